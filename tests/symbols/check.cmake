# Compares a shared library's exported (defined, dynamic) symbols with a
# list kept in the repository, as a CTest test:
#   cmake -DLIBRARY=<.so> -DEXPECTED=<list> -P check.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND nm -D -C --defined-only "${LIBRARY}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}: ${err}")
endif()
string(REGEX REPLACE "[0-9a-f]+ [A-Za-z] " "" out "${out}")
string(REPLACE "\n" ";" actual "${out}")
list(FILTER actual EXCLUDE REGEX "^$")
list(REMOVE_DUPLICATES actual)
list(SORT actual)
file(STRINGS "${EXPECTED}" expected)
list(SORT expected)
if(NOT actual STREQUAL expected)
  set(extra ${actual})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  list(REMOVE_ITEM missing ${actual})
  list(JOIN extra "\n  " extra)
  list(JOIN missing "\n  " missing)
  message(FATAL_ERROR "${LIBRARY} exports other symbols than ${EXPECTED}\n"
    "exported but not listed:\n  ${extra}\nlisted but not exported:\n  ${missing}")
endif()
message(STATUS "${LIBRARY}: exports exactly the listed symbols")
