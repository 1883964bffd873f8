# Builds every C++ block of the README with every CMake block, as a CTest
# test (against a build tree installed into a scratch prefix) or as a test
# of the installed packages (no BUILD_DIR):
#   cmake -DREADME=<README.md> -DWORK_DIR=<scratch> [-DBUILD_DIR=<built tree>]
#         [-DCXX=<compiler>] -P check.cmake
# A CMake block is a whole consumer project that compiles service.cpp; each
# C++ block is a whole program, compiled as that file with warnings as
# errors. A block that is deliberately partial has the line
# <!-- partial: <why> --> right before its opening fence and is left out.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

# Code is full of semicolons, CMake's list separator: they travel as @SEMI@.
file(READ "${README}" rest)
string(REPLACE ";" "@SEMI@" rest "${rest}")
set(line 1)
set(cpp "")
set(projects "")
while(TRUE)
  string(FIND "${rest}" "\n```" fence)
  if(fence EQUAL -1)
    break()
  endif()
  math(EXPR fence "${fence} + 1")
  string(SUBSTRING "${rest}" 0 ${fence} before)
  string(SUBSTRING "${rest}" ${fence} -1 rest)
  string(REGEX MATCHALL "\n" newlines "${before}")
  list(LENGTH newlines n)
  math(EXPR line "${line} + ${n}")
  string(REGEX MATCH "^```([a-z]*)\n" opening "${rest}")
  set(lang "${CMAKE_MATCH_1}")
  string(LENGTH "${opening}" skip)
  string(SUBSTRING "${rest}" ${skip} -1 rest)
  string(FIND "${rest}" "\n```" close)
  if(close EQUAL -1)
    message(FATAL_ERROR "README line ${line}: the block is never closed")
  endif()
  math(EXPR close "${close} + 1")
  string(SUBSTRING "${rest}" 0 ${close} body)
  math(EXPR after "${close} + 3")
  string(SUBSTRING "${rest}" ${after} -1 rest)
  string(REGEX MATCHALL "\n" newlines "${opening}${body}```")
  list(LENGTH newlines n)
  set(at ${line})
  math(EXPR line "${line} + ${n}")

  if(before MATCHES "<!-- partial: [^\n]*-->\n$" OR NOT lang MATCHES "^(cpp|cmake)$")
    continue()
  endif()
  string(REPLACE "@SEMI@" ";" body "${body}")
  if(lang STREQUAL "cpp")
    file(WRITE "${WORK_DIR}/block-${at}.cpp" "${body}")
    list(APPEND cpp ${at})
  else()
    if(NOT body MATCHES "add_executable\\([^ ]+ service\\.cpp\\)")
      message(FATAL_ERROR "README line ${at}: a CMake block must build service.cpp "
        "(or carry <!-- partial: ... --> before it)")
    endif()
    file(WRITE "${WORK_DIR}/block-${at}.cmake" "${body}")
    list(APPEND projects ${at})
  endif()
endwhile()
if(NOT cpp OR NOT projects)
  message(FATAL_ERROR "${README}: found C++ blocks at lines '${cpp}' and CMake blocks at "
    "lines '${projects}'; expected at least one of each")
endif()

set(configure_args -G Ninja "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Wpedantic -Werror")
if(CXX)
  list(APPEND configure_args "-DCMAKE_CXX_COMPILER=${CXX}")
endif()
if(BUILD_DIR)
  execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${WORK_DIR}/prefix"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot install ${BUILD_DIR}:\n${out}")
  endif()
  list(APPEND configure_args "-DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix")
endif()
foreach(project IN LISTS projects)
  foreach(block IN LISTS cpp)
    set(dir "${WORK_DIR}/project-${project}-block-${block}")
    file(MAKE_DIRECTORY "${dir}")
    file(COPY_FILE "${WORK_DIR}/block-${project}.cmake" "${dir}/CMakeLists.txt")
    file(COPY_FILE "${WORK_DIR}/block-${block}.cpp" "${dir}/service.cpp")
    execute_process(COMMAND ${CMAKE_COMMAND} -S "${dir}" -B "${dir}/build" ${configure_args}
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(rc EQUAL 0)
      execute_process(COMMAND ${CMAKE_COMMAND} --build "${dir}/build"
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    endif()
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "README line ${block}: the C++ block does not build with the CMake "
        "project of line ${project}:\n${out}")
    endif()
    message(STATUS "README line ${block}: builds with the project of line ${project}")
  endforeach()
endforeach()
