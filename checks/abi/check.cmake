# Guards the binary interface of libcallbackmanager.so with libabigail.
#   cmake -DLIBRARY=<.so> -DBASELINE=<.abi> -DSOURCE_DIR=<src> [-DUPDATE=ON]
#         [-DOUTPUT=<file>] -P check.cmake
# Without UPDATE, describes the built library and fails if it differs from
# the baseline in any way (a field moved or retyped, a signature changed, a
# symbol added or removed), or if the baseline does not hold the lines of
# the description this build gives, so a stale baseline cannot hide behind
# abidiff's tolerance.
# With UPDATE, writes the description to OUTPUT (default: the baseline).
cmake_minimum_required(VERSION 3.25)
find_program(ABIDW abidw REQUIRED)
find_program(ABIDIFF abidiff REQUIRED)

# Where the description goes: OUTPUT (or the baseline itself) with UPDATE,
# else beside the test's working folder.
if(UPDATE AND OUTPUT)
  set(current "${OUTPUT}")
elseif(UPDATE)
  set(current "${BASELINE}")
else()
  get_filename_component(name "${BASELINE}" NAME)
  set(current "${CMAKE_CURRENT_BINARY_DIR}/${name}.current")
endif()
# The description is kept to what the exported interface reaches, and to the
# types the public headers (and those of the types they use) define: the
# implementation's private types are dropped. Each type is named by a hash
# of itself rather than by its place in the dump, so the same library always
# gives the same text.
execute_process(
  COMMAND "${ABIDW}" --no-corpus-path --no-comp-dir-path --no-show-locs
          --exported-interfaces-only --type-id-style hash
          --headers-dir "${SOURCE_DIR}/include" --headers-dir "${SOURCE_DIR}/platform/binder/include"
          --drop-private-types --suppressions "${CMAKE_CURRENT_LIST_DIR}/internal.suppr"
          "${LIBRARY}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE abi ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "abidw failed on ${LIBRARY}: ${err}")
endif()
# Keep build-machine paths out of the description.
string(REGEX REPLACE "path='[^']*/(src/[^']*)'" "path='\\1'" abi "${abi}")
# abidw keeps the pointer, reference and const forms of a private type it
# dropped when the implementation's own functions use them, though nothing
# public reaches them: they would make the description change with the
# implementation's internals. Lines whose type is defined nowhere in the
# description go, until none is left (a form of a form).
string(REPLACE ";" "@SEMI@" abi "${abi}")
string(REPLACE "\n" ";" lines "${abi}")
while(TRUE)
  set(defined " ")
  foreach(line IN LISTS lines)
    if(line MATCHES " id='([0-9a-f]+)'")
      string(APPEND defined "${CMAKE_MATCH_1} ")
    endif()
  endforeach()
  set(kept "")
  set(dropped 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "^ *<(pointer|reference|qualified)-type-def type-id='([0-9a-f]+)'")
      string(FIND "${defined}" " ${CMAKE_MATCH_2} " at)
      if(at EQUAL -1)
        math(EXPR dropped "${dropped} + 1")
        continue()
      endif()
    endif()
    list(APPEND kept "${line}")
  endforeach()
  set(lines "${kept}")
  if(dropped EQUAL 0)
    break()
  endif()
endwhile()
string(REPLACE ";" "\n" abi "${lines}")
string(REPLACE "@SEMI@" ";" abi "${abi}")
file(WRITE "${current}" "${abi}")

if(UPDATE)
  message(STATUS "ABI description written: ${current}")
  return()
endif()

execute_process(COMMAND "${ABIDIFF}" "${BASELINE}" "${current}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE report ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR
    "The ABI of ${LIBRARY} differs from the baseline ${BASELINE} "
    "(abidiff status ${rc}):\n${report}${err}\n"
    "Callers build against the class layout and these signatures. If the change is "
    "intended, bump the SOVERSION where it breaks callers and refresh the baseline with\n"
    "  checks/abi/regenerate")
endif()
# libabigail orders some types differently when the tree lies in another
# folder, so the lines are compared as sorted lists.
foreach(file BASELINE current)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C sort "${${file}}"
    OUTPUT_VARIABLE ${file}_sorted RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "sort failed on ${${file}}")
  endif()
endforeach()
if(NOT BASELINE_sorted STREQUAL current_sorted)
  message(FATAL_ERROR
    "${BASELINE} is not the description of this build, though abidiff finds no change "
    "that matters (lines differ, not only their order); refresh it with\n  checks/abi/regenerate")
endif()
message(STATUS "ABI of ${LIBRARY} matches ${BASELINE}")
