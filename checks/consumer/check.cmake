# Builds and runs the consumer project one way, as a CTest test:
#   cmake -DMETHOD=find_package|pkg-config|add_subdirectory -DBUILD_DIR=<built tree>
#         -DSOURCE_DIR=<source tree> -DWORK_DIR=<scratch> -DPLATFORM=<SYSTEM|BUNDLED>
#         -DCXX=<compiler> -P check.cmake
cmake_minimum_required(VERSION 3.25)
set(consumer_dir "${CMAKE_CURRENT_LIST_DIR}")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

include("${CMAKE_CURRENT_LIST_DIR}/../run.cmake")

# Runs the consumer without LD_LIBRARY_PATH: the binaries' own run paths
# must find every library.
function(run_consumer exe)
  run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH "${exe}")
  if(NOT output MATCHES "consumer: ok")
    message(FATAL_ERROR "consumer did not report success:\n${output}")
  endif()
  message(STATUS "${output}")
endfunction()

set(prefix "${WORK_DIR}/prefix")
if(NOT METHOD STREQUAL "add_subdirectory")
  # Given with a ".." and a trailing slash, which the .pc must not repeat.
  run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${WORK_DIR}/scratch/../prefix/")
  # The installed library must find its platform libraries by itself.
  file(GLOB libs "${prefix}/lib*/libcallbackmanager.so" "${prefix}/lib*/*/libcallbackmanager.so")
  run(readelf -d ${libs})
  if(PLATFORM STREQUAL "SYSTEM")
    set(expected "android\\]")
  else()
    set(expected "\\[\\$ORIGIN\\]")
  endif()
  if(NOT output MATCHES "RUNPATH[^\n]*${expected}")
    message(FATAL_ERROR "installed library lacks the expected RUNPATH:\n${output}")
  endif()
endif()

if(METHOD STREQUAL "find_package")
  run(${CMAKE_COMMAND} -S "${consumer_dir}" -B build -G Ninja "-DCMAKE_CXX_COMPILER=${CXX}"
      "-DCMAKE_PREFIX_PATH=${prefix}")
  if(NOT output MATCHES "CallbackManager 1\\.[0-9]+\\.[0-9]+ \\(${PLATFORM}\\)")
    message(FATAL_ERROR "find_package did not report the ${PLATFORM} build:\n${output}")
  endif()
  run(${CMAKE_COMMAND} --build build)
  run_consumer("${WORK_DIR}/build/consumer")
elseif(METHOD STREQUAL "pkg-config")
  file(GLOB pcdir "${prefix}/lib*/pkgconfig" "${prefix}/lib*/*/pkgconfig")
  run(${CMAKE_COMMAND} -E env "PKG_CONFIG_PATH=${pcdir}" pkg-config --cflags --libs callbackmanager)
  # Plain folders: the prefix as installed into, absolute and normalised.
  string(FIND "${output}" "-I${prefix}/include " plain)
  if(output MATCHES "/\\.\\.(/| |$)" OR plain EQUAL -1)
    message(FATAL_ERROR "pkg-config does not print the plain prefix ${prefix}:\n${output}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${output}")
  run(${CMAKE_COMMAND} -E env "PKG_CONFIG_PATH=${pcdir}" pkg-config --variable=libdir callbackmanager)
  string(STRIP "${output}" libdir)
  run("${CXX}" -std=c++17 "${consumer_dir}/main.cpp" "${consumer_dir}/spelling.cpp" -o consumer
      ${flags} "-Wl,-rpath,${libdir}")
  run_consumer("${WORK_DIR}/consumer")
  # A staging install (a package build's) writes the final prefix, not the
  # staging folder, into the file it puts under DESTDIR.
  set(final /opt/callbackmanager-check)
  run(${CMAKE_COMMAND} -E env "DESTDIR=${WORK_DIR}/staging"
      ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${final}")
  file(GLOB_RECURSE staged "${WORK_DIR}/staging/*/callbackmanager.pc")
  if(NOT staged MATCHES "^${WORK_DIR}/staging${final}/")
    message(FATAL_ERROR "the staging install put the .pc at '${staged}'")
  endif()
  file(STRINGS "${staged}" staged_prefix REGEX "^prefix=")
  if(NOT staged_prefix STREQUAL "prefix=${final}")
    message(FATAL_ERROR "the .pc of a DESTDIR install says '${staged_prefix}', not prefix=${final}")
  endif()
elseif(METHOD STREQUAL "add_subdirectory")
  run(${CMAKE_COMMAND} -S "${consumer_dir}" -B build -G Ninja "-DCMAKE_CXX_COMPILER=${CXX}"
      "-DCONSUMER_SOURCE_TREE=${SOURCE_DIR}" "-DCALLBACKMANAGER_PLATFORM=${PLATFORM}")
  run(${CMAKE_COMMAND} --build build)
  run_consumer("${WORK_DIR}/build/consumer")
else()
  message(FATAL_ERROR "unknown METHOD '${METHOD}'")
endif()
