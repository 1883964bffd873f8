# Chooses the Android platform layer the registry is built on and provides it
# as the interface target `callbackmanager_platform`, which carries the
# <utils/RefBase.h>, <utils/StrongPointer.h>, <android/log.h> and
# <binder/IInterface.h> headers and the libraries behind them.
#
#   SYSTEM   Debian's android-libutils-dev and android-liblog-dev
#   BUNDLED  this project's own layer in platform/
#   AUTO     SYSTEM when both packages are found, else BUNDLED (default)
set(_cbm_platforms AUTO SYSTEM BUNDLED)
set(CALLBACKMANAGER_PLATFORM AUTO CACHE STRING
  "Android platform layer: one of ${_cbm_platforms}")
set_property(CACHE CALLBACKMANAGER_PLATFORM PROPERTY STRINGS ${_cbm_platforms})
string(TOUPPER "${CALLBACKMANAGER_PLATFORM}" _cbm_platform)
if(NOT _cbm_platform IN_LIST _cbm_platforms)
  list(JOIN _cbm_platforms ", " _cbm_valid)
  message(FATAL_ERROR
    "CALLBACKMANAGER_PLATFORM is '${CALLBACKMANAGER_PLATFORM}'; valid values are ${_cbm_valid}")
endif()

if(NOT _cbm_platform STREQUAL "BUNDLED")
  include(CallbackManagerFindAndroid)
  if(CallbackManagerAndroid_FOUND)
    set(_cbm_platform SYSTEM)
  elseif(_cbm_platform STREQUAL "SYSTEM")
    message(FATAL_ERROR
      "CALLBACKMANAGER_PLATFORM is SYSTEM but android-libutils-dev and android-liblog-dev "
      "were not found (install them, or choose BUNDLED)")
  else()
    set(_cbm_platform BUNDLED)
  endif()
endif()
set(CALLBACKMANAGER_PLATFORM_RESOLVED ${_cbm_platform} CACHE INTERNAL "Platform layer in use")
message(STATUS "CallbackManager: platform layer ${_cbm_platform}")

add_subdirectory(${PROJECT_SOURCE_DIR}/platform ${PROJECT_BINARY_DIR}/platform)
