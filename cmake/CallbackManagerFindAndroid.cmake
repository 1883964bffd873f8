# Finds Debian's Android utility and log libraries and defines the imported
# targets CallbackManager::android_utils and CallbackManager::android_log.
# Sets CallbackManagerAndroid_FOUND. Debian keeps the libraries in the
# multiarch libdir's private android/ folder and the headers under
# /usr/include/android.
if(TARGET CallbackManager::android_utils AND TARGET CallbackManager::android_log)
  set(CallbackManagerAndroid_FOUND TRUE)
  return()
endif()

set(_cbm_android_suffixes android)
if(CMAKE_LIBRARY_ARCHITECTURE)
  list(PREPEND _cbm_android_suffixes "${CMAKE_LIBRARY_ARCHITECTURE}/android")
endif()
find_path(CallbackManager_ANDROID_INCLUDE_DIR utils/RefBase.h PATH_SUFFIXES android)
find_path(CallbackManager_ANDROID_LOG_INCLUDE_DIR android/log.h PATH_SUFFIXES android)
find_library(CallbackManager_ANDROID_UTILS_LIBRARY NAMES utils libutils.so.0
  PATH_SUFFIXES ${_cbm_android_suffixes} NO_CACHE)
find_library(CallbackManager_ANDROID_LOG_LIBRARY NAMES log liblog.so.0
  PATH_SUFFIXES ${_cbm_android_suffixes} NO_CACHE)

if(CallbackManager_ANDROID_INCLUDE_DIR AND CallbackManager_ANDROID_LOG_INCLUDE_DIR
   AND CallbackManager_ANDROID_UTILS_LIBRARY AND CallbackManager_ANDROID_LOG_LIBRARY
   AND CallbackManager_ANDROID_UTILS_LIBRARY MATCHES "/android/"
   AND CallbackManager_ANDROID_LOG_LIBRARY MATCHES "/android/")
  set(CallbackManagerAndroid_FOUND TRUE)
  get_filename_component(CallbackManager_ANDROID_LIBDIR "${CallbackManager_ANDROID_UTILS_LIBRARY}" DIRECTORY)
  add_library(CallbackManager::android_log SHARED IMPORTED)
  set_target_properties(CallbackManager::android_log PROPERTIES
    IMPORTED_LOCATION "${CallbackManager_ANDROID_LOG_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${CallbackManager_ANDROID_LOG_INCLUDE_DIR}")
  add_library(CallbackManager::android_utils SHARED IMPORTED)
  set_target_properties(CallbackManager::android_utils PROPERTIES
    IMPORTED_LOCATION "${CallbackManager_ANDROID_UTILS_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${CallbackManager_ANDROID_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES CallbackManager::android_log)
else()
  set(CallbackManagerAndroid_FOUND FALSE)
endif()
