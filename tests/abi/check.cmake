# Guards the binary interface of libcallbackmanager.so with libabigail.
#   cmake -DLIBRARY=<.so> -DBASELINE=<.abi> [-DUPDATE=ON] -P check.cmake
# Without UPDATE, describes the built library and fails if it differs from
# the baseline in any way (a field moved or retyped, a signature changed, a
# symbol added or removed). With UPDATE, rewrites the baseline.
cmake_minimum_required(VERSION 3.25)
find_program(ABIDW abidw REQUIRED)
find_program(ABIDIFF abidiff REQUIRED)

get_filename_component(name "${BASELINE}" NAME)
set(current "${CMAKE_CURRENT_BINARY_DIR}/${name}.current")
# The description is kept to what the exported interface reaches, and each
# type is named by a hash of itself rather than by its place in the dump: the
# same library always gives the same text, and a change inside the
# implementation touches only the lines of the types it adds or drops instead
# of renumbering every type.
execute_process(
  COMMAND "${ABIDW}" --no-corpus-path --no-comp-dir-path --no-show-locs
          --exported-interfaces-only --type-id-style hash "${LIBRARY}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE abi ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "abidw failed on ${LIBRARY}: ${err}")
endif()
# Keep build-machine paths out of the description.
string(REGEX REPLACE "path='[^']*/(src/[^']*)'" "path='\\1'" abi "${abi}")
file(WRITE "${current}" "${abi}")

if(UPDATE)
  file(COPY_FILE "${current}" "${BASELINE}")
  message(STATUS "ABI baseline written: ${BASELINE}")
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
    "  cmake --build <build dir> --target abi-baseline")
endif()
message(STATUS "ABI of ${LIBRARY} matches ${BASELINE}")
