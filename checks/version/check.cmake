# The version of an installed CallbackManager, as its three sources give it:
# the header <callbackmanager/version.h> (major, minor, patch, the
# comparable number and the text), the CMake package's version file and the
# pkg-config file. Each must be VERSION, and the number major * 10000 +
# minor * 100 + patch. As a CTest test (BUILD_DIR installed into a scratch
# prefix) or against the installed packages (no BUILD_DIR):
#   cmake -DVERSION=<x.y.z> -DWORK_DIR=<scratch> [-DBUILD_DIR=<built tree>]
#         [-DCXX=<compiler>] -P check.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

include("${CMAKE_CURRENT_LIST_DIR}/../run.cmake")

set(configure_args -G Ninja)
set(env "")
if(CXX)
  list(APPEND configure_args "-DCMAKE_CXX_COMPILER=${CXX}")
endif()
if(BUILD_DIR)
  set(prefix "${WORK_DIR}/prefix")
  run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
  list(APPEND configure_args "-DCMAKE_PREFIX_PATH=${prefix}")
  file(GLOB pcdir "${prefix}/lib*/pkgconfig" "${prefix}/lib*/*/pkgconfig")
  set(env "PKG_CONFIG_PATH=${pcdir}")
endif()

run(${CMAKE_COMMAND} -S "${CMAKE_CURRENT_LIST_DIR}" -B build ${configure_args})
string(REGEX MATCH "CMake package version: ([^\n]*)" found "${output}")
set(package "${CMAKE_MATCH_1}")
run(${CMAKE_COMMAND} --build build)
run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH "${WORK_DIR}/build/version")
string(STRIP "${output}" header)
run(${CMAKE_COMMAND} -E env ${env} pkg-config --modversion callbackmanager)
string(STRIP "${output}" pc)

string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$" valid "${VERSION}")
if(NOT valid)
  message(FATAL_ERROR "VERSION '${VERSION}' is not major.minor.patch")
endif()
math(EXPR number "${CMAKE_MATCH_1} * 10000 + ${CMAKE_MATCH_2} * 100 + ${CMAKE_MATCH_3}")
set(failures "")
if(NOT header STREQUAL "${VERSION} ${number} ${VERSION}")
  string(APPEND failures "callbackmanager/version.h says '${header}' "
    "(major.minor.patch, number, text), not '${VERSION} ${number} ${VERSION}'\n")
endif()
if(NOT package STREQUAL VERSION)
  string(APPEND failures "the CMake package's version file says '${package}', not ${VERSION}\n")
endif()
if(NOT pc STREQUAL VERSION)
  string(APPEND failures "callbackmanager.pc says '${pc}', not ${VERSION}\n")
endif()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "version ${VERSION} (${number}): header, CMake package and .pc agree")
