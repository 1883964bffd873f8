# Install rules: the library with its SONAME links, the public headers
# (CallbackManager.h, and callbackmanager/ClientWatch.h), the platform
# headers (also under include/callbackmanager, so that the generic utils/,
# android/ and binder/ folders never land directly in a system include
# directory), the bundled platform libraries when they are in use,
# an exported CMake package and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(CALLBACKMANAGER_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/CallbackManager")
set(CALLBACKMANAGER_PLATFORM_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/callbackmanager")

set(_cbm_targets callbackmanager callbackmanager_platform callbackmanager_binder)
if(CALLBACKMANAGER_PLATFORM_RESOLVED STREQUAL "BUNDLED")
  list(APPEND _cbm_targets callbackmanager_android_utils callbackmanager_android_log)
endif()
install(TARGETS ${_cbm_targets}
  EXPORT CallbackManagerTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES "${PROJECT_SOURCE_DIR}/include/CallbackManager.h"
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES "${PROJECT_SOURCE_DIR}/include/callbackmanager/ClientWatch.h"
  DESTINATION ${CALLBACKMANAGER_PLATFORM_INCLUDEDIR})
install(DIRECTORY "${PROJECT_SOURCE_DIR}/platform/binder/include/"
  DESTINATION ${CALLBACKMANAGER_PLATFORM_INCLUDEDIR})
if(CALLBACKMANAGER_PLATFORM_RESOLVED STREQUAL "BUNDLED")
  install(DIRECTORY "${PROJECT_SOURCE_DIR}/platform/utils/include/"
                    "${PROJECT_SOURCE_DIR}/platform/log/include/"
    DESTINATION ${CALLBACKMANAGER_PLATFORM_INCLUDEDIR})
endif()

# CMake package.
install(EXPORT CallbackManagerTargets
  NAMESPACE CallbackManager::
  DESTINATION ${CALLBACKMANAGER_INSTALL_CMAKEDIR})
configure_package_config_file(
  "${PROJECT_SOURCE_DIR}/cmake/CallbackManagerConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/CallbackManagerConfig.cmake"
  INSTALL_DESTINATION ${CALLBACKMANAGER_INSTALL_CMAKEDIR})
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/CallbackManagerConfigVersion.cmake"
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
set(_cbm_package_files
  "${PROJECT_BINARY_DIR}/CallbackManagerConfig.cmake"
  "${PROJECT_BINARY_DIR}/CallbackManagerConfigVersion.cmake")
if(CALLBACKMANAGER_PLATFORM_RESOLVED STREQUAL "SYSTEM")
  list(APPEND _cbm_package_files "${PROJECT_SOURCE_DIR}/cmake/CallbackManagerFindAndroid.cmake")
endif()
install(FILES ${_cbm_package_files} DESTINATION ${CALLBACKMANAGER_INSTALL_CMAKEDIR})

# pkg-config. The file finds its prefix relative to itself, so the install
# can be moved (or made with `cmake --install --prefix`).
file(RELATIVE_PATH CALLBACKMANAGER_PC_PREFIX_FROM_PCDIR
  "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" CALLBACKMANAGER_PC_PREFIX_FROM_PCDIR
  "${CALLBACKMANAGER_PC_PREFIX_FROM_PCDIR}")
if(CALLBACKMANAGER_PLATFORM_RESOLVED STREQUAL "SYSTEM")
  set(CALLBACKMANAGER_PC_CFLAGS " -I${CallbackManager_ANDROID_INCLUDE_DIR}")
  if(NOT CallbackManager_ANDROID_LOG_INCLUDE_DIR STREQUAL CallbackManager_ANDROID_INCLUDE_DIR)
    string(APPEND CALLBACKMANAGER_PC_CFLAGS " -I${CallbackManager_ANDROID_LOG_INCLUDE_DIR}")
  endif()
  set(CALLBACKMANAGER_PC_LIBS
    " -L${CallbackManager_ANDROID_LIBDIR} -Wl,-rpath,${CallbackManager_ANDROID_LIBDIR} -lutils -llog")
else()
  set(CALLBACKMANAGER_PC_CFLAGS "")
  set(CALLBACKMANAGER_PC_LIBS " -lcallbackmanager-android-utils -lcallbackmanager-android-log")
endif()
configure_file("${PROJECT_SOURCE_DIR}/cmake/callbackmanager.pc.in"
  "${PROJECT_BINARY_DIR}/callbackmanager.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/callbackmanager.pc"
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
