# Install rules: the library with its SONAME links, the public headers
# (callbackmanager/CallbackManager.h, ClientWatch.h, and the generated
# version.h and build_config.h), the platform headers (also under
# include/callbackmanager, so that the generic utils/, android/ and binder/
# folders never land directly in a system include directory), the bundled
# platform libraries when they are in use, an exported CMake package and a
# pkg-config file.
#
# Include paths. The CMake target and the pkg-config file both put
# <includedir> and <includedir>/callbackmanager on a user's include path:
# the first for <callbackmanager/CallbackManager.h>, the second for
# <CallbackManager.h> (the spelling of the first releases) and for the
# platform headers the public ones include (<binder/IInterface.h>, and with
# the bundled layer <utils/...> and <android/...>).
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
install(FILES "${PROJECT_SOURCE_DIR}/include/callbackmanager/CallbackManager.h"
              "${PROJECT_SOURCE_DIR}/include/callbackmanager/ClientWatch.h"
              "${CALLBACKMANAGER_GENERATED_INCLUDEDIR}/callbackmanager/version.h"
              "${CALLBACKMANAGER_GENERATED_INCLUDEDIR}/callbackmanager/build_config.h"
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

# pkg-config. The file is written when it is installed, with the prefix
# installed into (`cmake --install --prefix` included) as an absolute,
# normalised path, so that `pkg-config --cflags` prints plain folders; a
# DESTDIR staging install (a package build's) still names the final prefix.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(CALLBACKMANAGER_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(CALLBACKMANAGER_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(CALLBACKMANAGER_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(CALLBACKMANAGER_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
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
# Everything but the prefix now; the prefix at install time.
set(CALLBACKMANAGER_PC_PREFIX "@CALLBACKMANAGER_PC_PREFIX@")
configure_file("${PROJECT_SOURCE_DIR}/cmake/callbackmanager.pc.in"
  "${PROJECT_BINARY_DIR}/callbackmanager.pc.in" @ONLY)
install(CODE "
  set(CALLBACKMANAGER_PC_TEMPLATE \"${PROJECT_BINARY_DIR}/callbackmanager.pc.in\")
  set(CALLBACKMANAGER_PC_SCRATCH \"${PROJECT_BINARY_DIR}/pkgconfig-install\")
  set(CALLBACKMANAGER_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/CallbackManagerWritePkgConfig.cmake\")")
