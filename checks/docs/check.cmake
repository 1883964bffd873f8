# The API reference is reproducible: written twice by
# cmake/CallbackManagerRunDoxygen.cmake, from the same headers staged in two
# different folders, with different SOURCE_DATE_EPOCH, time zone and
# locale, it must give the same files byte for byte, and name neither
# folder nor the source or build tree. Any doxygen warning fails it too.
#   cmake <the docs target's -D arguments> -DSOURCE_DIR=<src> -DBUILD_DIR=<build>
#         -DWORK_DIR=<scratch> -P check.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK_DIR}")
set(script "${SOURCE_DIR}/cmake/CallbackManagerRunDoxygen.cmake")
set(first "${WORK_DIR}/first")
set(second "${WORK_DIR}/second/elsewhere")
set(runs "${first}|SOURCE_DATE_EPOCH=1000000000|TZ=UTC|LC_ALL=C"
         "${second}|SOURCE_DATE_EPOCH=1900000000|TZ=Pacific/Kiritimati|LC_ALL=C.UTF-8")
foreach(run IN LISTS runs)
  string(REPLACE "|" ";" run "${run}")
  list(POP_FRONT run dir)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${run}
      ${CMAKE_COMMAND} -DDOXYGEN=${DOXYGEN} -DTEMPLATE=${TEMPLATE} "-DHEADERS=${HEADERS}"
        -DMAINPAGE=${MAINPAGE} -DVERSION=${VERSION} "-DDESCRIPTION=${DESCRIPTION}" -DDIR=${dir}
        -P "${script}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "writing the reference into ${dir} failed:\n${out}")
  endif()
endforeach()

file(GLOB_RECURSE files RELATIVE "${first}/html" "${first}/html/*")
file(GLOB_RECURSE others RELATIVE "${second}/html" "${second}/html/*")
list(SORT files)
list(SORT others)
if(NOT files STREQUAL others)
  message(FATAL_ERROR "the two runs wrote different files:\n${files}\n---\n${others}")
endif()
if(NOT "index.html" IN_LIST files)
  message(FATAL_ERROR "no index.html among ${files}")
endif()
set(failures "")
foreach(file IN LISTS files)
  file(SHA256 "${first}/html/${file}" a)
  file(SHA256 "${second}/html/${file}" b)
  if(NOT a STREQUAL b)
    string(APPEND failures "${file} differs between the runs\n")
  endif()
  file(READ "${second}/html/${file}" text)
  foreach(folder "${WORK_DIR}" "${SOURCE_DIR}" "${BUILD_DIR}")
    string(FIND "${text}" "${folder}" at)
    if(NOT at EQUAL -1)
      string(APPEND failures "${file} names ${folder}\n")
    endif()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "the API reference is not reproducible:\n${failures}")
endif()
list(LENGTH files n)
message(STATUS "API reference: ${n} files, the same from both folders and dates")
