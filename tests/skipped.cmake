# Prints one line per skipped GoogleTest case with the reason it gave, as the
# CTest test that runs after every case (a fixture cleanup):
#   cmake -DRESULTS=<folder of the cases' XML results> [-DREPORT=<file>] -P skipped.cmake
# The lines are written to REPORT, by default skipped.txt beside RESULTS
# (<build>/tests/skipped.txt), which each run rewrites: empty when nothing
# was skipped. CTest shows a passing test's output only with -V, so they also
# go to CTest's own terminal or pipe (see below); they are in this test's
# output either way. The results are removed once read, so the next run
# reports only its own cases.
cmake_minimum_required(VERSION 3.25)
file(GLOB_RECURSE results "${RESULTS}/*.xml")
set(lines "")
foreach(result IN LISTS results)
  file(READ "${result}" xml)
  # Entities end in a semicolon, CMake's list separator: it travels as @SEMI@.
  string(REPLACE ";" "@SEMI@" xml "${xml}")
  string(REGEX MATCHALL "<testcase name=\"[^\"]*\"[^>]*result=\"skipped\"[^>]*>[^<]*<skipped message=\"[^\"]*\""
    cases "${xml}")
  foreach(case IN LISTS cases)
    string(REGEX REPLACE "^<testcase name=\"([^\"]*)\".* classname=\"([^\"]*)\".*$" "\\2.\\1" name "${case}")
    string(REGEX REPLACE "^.*<skipped message=\"([^\"]*)\"$" "\\1" why "${case}")
    # The message starts with the file and line of the skip; the reason follows.
    string(REGEX REPLACE "^[^&]*:[0-9]+&#x0A@SEMI@" "" why "${why}")
    string(REPLACE "&#x0A@SEMI@" " " why "${why}")
    foreach(entity quot=\" apos=' lt=< gt=> amp=&)
      string(REPLACE "=" ";" entity "${entity}")
      list(GET entity 0 from)
      list(GET entity 1 to)
      string(REPLACE "&${from}@SEMI@" "${to}" why "${why}")
    endforeach()
    string(REPLACE "@SEMI@" ";" why "${why}")
    string(APPEND lines "skipped: ${name}: ${why}\n")
  endforeach()
endforeach()
file(REMOVE_RECURSE "${RESULTS}")
if(NOT REPORT)
  get_filename_component(REPORT "${RESULTS}" DIRECTORY)
  set(REPORT "${REPORT}/skipped.txt")
endif()
file(WRITE "${REPORT}" "${lines}")
if(lines STREQUAL "")
  return()
endif()
message("${lines}")

# CTest is this process's parent. Its standard output, else its standard
# error, takes the lines if it is a terminal, a pipe or a file opened for
# appending; CTest's next line would overwrite them in any other file.
file(READ /proc/self/stat stat)
string(REGEX REPLACE "^.*\\) [A-Za-z] ([0-9]+) .*$" "\\1" ctest "${stat}")
foreach(fd 1 2)
  file(READ_SYMLINK "/proc/${ctest}/fd/${fd}" out)
  file(STRINGS "/proc/${ctest}/fdinfo/${fd}" flags REGEX "^flags:")
  string(REGEX REPLACE "^flags:[ \t]*" "" flags "${flags}")
  # O_APPEND is 02000 (octal): the fourth digit from the right, bit 2.
  string(LENGTH "${flags}" n)
  set(append OFF)
  if(n GREATER_EQUAL 4)
    math(EXPR at "${n} - 4")
    string(SUBSTRING "${flags}" ${at} 1 digit)
    if(digit MATCHES "[2367]")
      set(append ON)
    endif()
  endif()
  if(out MATCHES "^(pipe:|/dev/pts/|/dev/tty)" OR append)
    file(APPEND "/proc/${ctest}/fd/${fd}" "${lines}")
    break()
  endif()
endforeach()
