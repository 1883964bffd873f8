# callbackmanager/build_config.h, the record of how the library was built:
# a file that includes <CallbackManager.h> compiles when it uses the same
# standard library and libstdc++ debug mode as the library, and otherwise
# stops with exactly one error, the header's sentence for that mismatch.
#   cmake -DCXX=<compiler> [-DLIBCXX_CXX=<clang++ that has libc++>]
#     -DINCLUDES=<dir>|... -DDEFINITIONS=<name[=value]>|...
#     -DBUILT_LIBCXX=<0|1> -DBUILT_GLIBCXX_DEBUG=<0|1>
#     -DSOURCE_DIR=<src> -DBUILD_DIR=<build> -DWORK_DIR=<dir> -P check.cmake
# Each case records a library built one way (build_config.h configured from
# its template into a folder searched first) and compiles the caller
# another; one case uses the build's own record. Without LIBCXX_CXX the libc++
# callers are left out (configure says so).
cmake_minimum_required(VERSION 3.25)
foreach(var CXX SOURCE_DIR BUILD_DIR WORK_DIR BUILT_LIBCXX BUILT_GLIBCXX_DEBUG)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "check.cmake needs -D${var}=...")
  endif()
endforeach()
string(REPLACE "|" ";" INCLUDES "${INCLUDES}")
string(REPLACE "|" ";" DEFINITIONS "${DEFINITIONS}")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
file(WRITE "${WORK_DIR}/caller.cpp" "#include <CallbackManager.h>\n")

set(common -std=c++17 -fsyntax-only -Wall -Wextra -Wpedantic -Werror)
foreach(dir IN LISTS INCLUDES)
  string(FIND "${dir}/" "${SOURCE_DIR}/" in_source)
  string(FIND "${dir}/" "${BUILD_DIR}/" in_build)
  if(in_source EQUAL 0 OR in_build EQUAL 0)
    list(APPEND common "-I${dir}")
  else()
    list(APPEND common -isystem "${dir}")
  endif()
endforeach()
foreach(definition IN LISTS DEFINITIONS)
  if(NOT definition STREQUAL "")
    list(APPEND common "-D${definition}")
  endif()
endforeach()

# The messages, by what the caller does differently.
set(to_libcxx "built with libstdc\\+\\+, .* compiled with libc\\+\\+: compile it without -stdlib=libc\\+\\+")
set(from_libcxx "built with libc\\+\\+, .* compiled with another standard library: compile it with -stdlib=libc\\+\\+")
set(to_debug "built without _GLIBCXX_DEBUG, .*: compile this file without _GLIBCXX_DEBUG")
set(from_debug "built with _GLIBCXX_DEBUG, .*: compile this file with -D_GLIBCXX_DEBUG as well")

# name | the library: libcxx debug, or "build" for the build's own record |
# the caller: libstdc++ or libc++ | its definitions (,-separated) | ok or the message
set(cases
  "same-mode|0 0|libstdc++||ok"
  "assertions-are-harmless|0 0|libstdc++|_GLIBCXX_ASSERTIONS|ok"
  "caller-adds-debug|0 0|libstdc++|_GLIBCXX_DEBUG|to_debug"
  "caller-adds-debug-and-assertions|0 0|libstdc++|_GLIBCXX_DEBUG,_GLIBCXX_ASSERTIONS|to_debug"
  "caller-lacks-debug|0 1|libstdc++||from_debug"
  "caller-lacks-debug-keeps-assertions|0 1|libstdc++|_GLIBCXX_ASSERTIONS|from_debug"
  "both-debug|0 1|libstdc++|_GLIBCXX_DEBUG|ok"
  "caller-uses-libstdc++|1 0|libstdc++||from_libcxx"
  "caller-uses-libc++|0 0|libc++||to_libcxx"
  "caller-uses-libc++-library-debug|0 1|libc++||to_libcxx"
  "both-libc++|1 0|libc++||ok")
# The build's own record, and a caller that flips the debug mode.
if(NOT BUILT_LIBCXX)
  if(BUILT_GLIBCXX_DEBUG)
    list(APPEND cases "this-build-caller-lacks-debug|build|libstdc++||from_debug")
  else()
    list(APPEND cases "this-build-caller-adds-debug|build|libstdc++|_GLIBCXX_DEBUG|to_debug")
  endif()
endif()

set(failures "")
set(left_out "")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 name)
  list(GET case 1 library)
  list(GET case 2 caller)
  list(GET case 3 definitions)
  list(GET case 4 expected)
  set(flags "")
  if(NOT library STREQUAL "build")
    string(REPLACE " " ";" library "${library}")
    list(GET library 0 CALLBACKMANAGER_BUILT_WITH_LIBCXX)
    list(GET library 1 CALLBACKMANAGER_BUILT_WITH_GLIBCXX_DEBUG)
    configure_file("${SOURCE_DIR}/include/callbackmanager/build_config.h.in"
      "${WORK_DIR}/${name}/callbackmanager/build_config.h" @ONLY)
    list(APPEND flags "-I${WORK_DIR}/${name}")
  endif()
  if(caller STREQUAL "libc++")
    if(NOT LIBCXX_CXX)
      list(APPEND left_out "${name}")
      continue()
    endif()
    set(compiler "${LIBCXX_CXX}")
    list(APPEND flags -stdlib=libc++)
  else()
    set(compiler "${CXX}")
  endif()
  string(REPLACE "," ";" definitions "${definitions}")
  foreach(definition IN LISTS definitions)
    list(APPEND flags "-D${definition}")
  endforeach()
  set(failed "")
  execute_process(COMMAND "${compiler}" ${flags} ${common} "${WORK_DIR}/caller.cpp"
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REGEX MATCHALL "(^|\n)[^\n]*: (fatal )?error: [^\n]*" errors "${output}")
  list(LENGTH errors nerrors)
  if(expected STREQUAL "ok")
    if(NOT status EQUAL 0)
      set(failed "expected to compile:\n${output}")
    endif()
  elseif(status EQUAL 0)
    set(failed "compiled, expected the error '${${expected}}'")
  elseif(NOT nerrors EQUAL 1 OR NOT errors MATCHES "${${expected}}")
    set(failed "expected one error, '${${expected}}'; got ${nerrors}:\n${output}")
  endif()
  if(failed)
    string(APPEND failures "${name}: ${failed}\n")
  else()
    message(STATUS "${name}: as expected (${expected})")
  endif()
endforeach()
if(left_out)
  list(JOIN left_out ", " left_out)
  message(STATUS "left out (no clang++ with libc++): ${left_out}")
endif()
if(failures)
  message(FATAL_ERROR "callbackmanager/build_config.h:\n${failures}")
endif()
