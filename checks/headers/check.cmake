# Every public header, with one compiler and one language standard: included
# first in a translation unit, it must compile on its own (it includes what
# it uses), and included a second time in the same unit it must add nothing
# (its include guard):
#   cmake -DCXX=<compiler> -DSTD=<17|20> -DHEADER_ROOTS=<dir>|... \
#     -DINCLUDES=<dir>|... -DDEFINITIONS=<name[=value]>|... \
#     -DSOURCE_DIR=<src> -DBUILD_DIR=<build> -DWORK_DIR=<dir> -P check.cmake
# The headers are found under HEADER_ROOTS when the test runs, so a header
# added later, or generated into the build tree, is checked without another
# configure; a root that does not exist (yet) is passed over. INCLUDES are
# the include folders the library's users get: those outside the source and
# build trees (Debian's Android headers) are system folders to them, as CMake
# makes them, so warnings in those are not ours to fix.
cmake_minimum_required(VERSION 3.25)
foreach(var CXX STD HEADER_ROOTS SOURCE_DIR BUILD_DIR WORK_DIR)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "check.cmake needs -D${var}=...")
  endif()
endforeach()
string(REPLACE "|" ";" HEADER_ROOTS "${HEADER_ROOTS}")
string(REPLACE "|" ";" INCLUDES "${INCLUDES}")
string(REPLACE "|" ";" DEFINITIONS "${DEFINITIONS}")

set(flags -std=c++${STD} -fsyntax-only -Wall -Wextra -Wpedantic -Werror)
set(headers "")
foreach(root IN LISTS HEADER_ROOTS)
  if(NOT IS_DIRECTORY "${root}")
    continue()
  endif()
  list(APPEND flags "-I${root}")
  file(GLOB_RECURSE found RELATIVE "${root}" "${root}/*.h" "${root}/*.hpp")
  list(SORT found)
  list(APPEND headers ${found})
endforeach()
if(NOT headers)
  message(FATAL_ERROR "no header found under ${HEADER_ROOTS}")
endif()
foreach(dir IN LISTS INCLUDES)
  if(dir STREQUAL "" OR dir IN_LIST HEADER_ROOTS)
    continue()
  endif()
  string(FIND "${dir}/" "${SOURCE_DIR}/" in_source)
  string(FIND "${dir}/" "${BUILD_DIR}/" in_build)
  if(in_source EQUAL 0 OR in_build EQUAL 0)
    list(APPEND flags "-I${dir}")
  else()
    list(APPEND flags -isystem "${dir}")
  endif()
endforeach()
foreach(definition IN LISTS DEFINITIONS)
  if(NOT definition STREQUAL "")
    list(APPEND flags "-D${definition}")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(failures "")
foreach(header IN LISTS headers)
  string(MAKE_C_IDENTIFIER "${header}" unit)
  file(WRITE "${WORK_DIR}/${unit}.cpp" "#include <${header}>\n#include <${header}>\n")
  execute_process(COMMAND "${CXX}" ${flags} "${WORK_DIR}/${unit}.cpp"
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(status EQUAL 0)
    message(STATUS "${header}: compiles alone and twice (C++${STD})")
  else()
    string(APPEND failures "${header} with ${CXX} -std=c++${STD}:\n${output}\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "a public header does not compile alone, or not twice in one unit:\n${failures}")
endif()
