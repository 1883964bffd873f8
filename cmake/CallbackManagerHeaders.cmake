# The generated public headers, in <build>/include/callbackmanager beside
# the source tree's: version.h from the project's version, and
# build_config.h from how this build compiles C++ (its standard library, and
# whether libstdc++'s debug containers are on), probed with the flags and
# definitions the library itself is compiled with. The library's own sources
# include build_config.h through CallbackManager.h, so a probe that got the
# mode wrong (say, a definition added to the target alone) stops the
# library's build rather than reaching a caller.
include(CheckCXXSourceCompiles)

set(CALLBACKMANAGER_GENERATED_INCLUDEDIR "${PROJECT_BINARY_DIR}/include")

# One comparable number: major * 10000 + minor * 100 + patch.
foreach(_part MINOR PATCH)
  if(PROJECT_VERSION_${_part} GREATER 99)
    message(FATAL_ERROR "CallbackManager's version ${PROJECT_VERSION}: the ${_part} part must stay "
      "below 100 for CALLBACKMANAGER_VERSION (major * 10000 + minor * 100 + patch)")
  endif()
endforeach()
math(EXPR CALLBACKMANAGER_VERSION_NUMBER
  "${PROJECT_VERSION_MAJOR} * 10000 + ${PROJECT_VERSION_MINOR} * 100 + ${PROJECT_VERSION_PATCH}")
configure_file("${PROJECT_SOURCE_DIR}/include/callbackmanager/version.h.in"
  "${CALLBACKMANAGER_GENERATED_INCLUDEDIR}/callbackmanager/version.h" @ONLY)

# Each probe's result is cached under a name made from everything that
# decides it, so that changing the flags probes again.
get_directory_property(_cbm_directory_definitions COMPILE_DEFINITIONS)
set(CMAKE_REQUIRED_DEFINITIONS "")
foreach(_definition IN LISTS _cbm_directory_definitions)
  list(APPEND CMAKE_REQUIRED_DEFINITIONS "-D${_definition}")
endforeach()
if(CMAKE_BUILD_TYPE)
  set(CMAKE_TRY_COMPILE_CONFIGURATION "${CMAKE_BUILD_TYPE}")
  string(TOUPPER "${CMAKE_BUILD_TYPE}" _cbm_config)
  set(_cbm_config_flags "${CMAKE_CXX_FLAGS_${_cbm_config}}")
else()
  set(_cbm_config_flags "")
endif()
string(MD5 _cbm_probe_key
  "${CMAKE_CXX_COMPILER};${CMAKE_CXX_FLAGS};${_cbm_config_flags};${CMAKE_REQUIRED_DEFINITIONS}")
string(SUBSTRING "${_cbm_probe_key}" 0 12 _cbm_probe_key)
set(CMAKE_REQUIRED_QUIET ON)
foreach(_probe "LIBCXX=_LIBCPP_VERSION" "GLIBCXX_DEBUG=_GLIBCXX_DEBUG")
  string(REGEX REPLACE "=.*$" "" _name "${_probe}")
  string(REGEX REPLACE "^[^=]*=" "" _macro "${_probe}")
  set(_var "CALLBACKMANAGER_PROBE_${_name}_${_cbm_probe_key}")
  check_cxx_source_compiles("
#include <cstddef>
#ifndef ${_macro}
#error not defined
#endif
int main() { return 0; }" ${_var})
  if(${_var})
    set(CALLBACKMANAGER_BUILT_WITH_${_name} 1)
  else()
    set(CALLBACKMANAGER_BUILT_WITH_${_name} 0)
  endif()
endforeach()
unset(CMAKE_REQUIRED_DEFINITIONS)
unset(CMAKE_REQUIRED_QUIET)
unset(CMAKE_TRY_COMPILE_CONFIGURATION)
if(CALLBACKMANAGER_BUILT_WITH_LIBCXX)
  set(_cbm_stdlib libc++)
else()
  set(_cbm_stdlib libstdc++)
endif()
if(CALLBACKMANAGER_BUILT_WITH_GLIBCXX_DEBUG)
  string(APPEND _cbm_stdlib " with _GLIBCXX_DEBUG")
endif()
message(STATUS "CallbackManager: standard library ${_cbm_stdlib} (callbackmanager/build_config.h)")
configure_file("${PROJECT_SOURCE_DIR}/include/callbackmanager/build_config.h.in"
  "${CALLBACKMANAGER_GENERATED_INCLUDEDIR}/callbackmanager/build_config.h" @ONLY)
