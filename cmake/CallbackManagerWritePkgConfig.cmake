# Part of `cmake --install` (CallbackManagerInstall.cmake): writes
# callbackmanager.pc with the prefix being installed into, made absolute and
# normalised (no "..", no trailing slash), and installs it into the libdir's
# pkgconfig folder. file(INSTALL) puts DESTDIR in front of the destination,
# so a staging install names the final prefix. Set before including:
#   CALLBACKMANAGER_PC_TEMPLATE  the configured file, @CALLBACKMANAGER_PC_PREFIX@ left in it
#   CALLBACKMANAGER_PC_SCRATCH   a folder of the build tree to write it in first (each
#                                install in a folder of its own below it, since installs
#                                into several prefixes may run at once)
#   CALLBACKMANAGER_PC_LIBDIR    CMAKE_INSTALL_LIBDIR (relative to the prefix, or absolute)
set(CALLBACKMANAGER_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
cmake_path(ABSOLUTE_PATH CALLBACKMANAGER_PC_PREFIX NORMALIZE)
string(REGEX REPLACE "(.)/+$" "\\1" CALLBACKMANAGER_PC_PREFIX "${CALLBACKMANAGER_PC_PREFIX}")
string(RANDOM LENGTH 12 _cbm_pc_run)
set(_cbm_pc_scratch "${CALLBACKMANAGER_PC_SCRATCH}/${_cbm_pc_run}")
configure_file("${CALLBACKMANAGER_PC_TEMPLATE}" "${_cbm_pc_scratch}/callbackmanager.pc" @ONLY)
if(IS_ABSOLUTE "${CALLBACKMANAGER_PC_LIBDIR}")
  set(_cbm_pcdir "${CALLBACKMANAGER_PC_LIBDIR}/pkgconfig")
else()
  set(_cbm_pcdir "${CALLBACKMANAGER_PC_PREFIX}/${CALLBACKMANAGER_PC_LIBDIR}/pkgconfig")
endif()
file(INSTALL DESTINATION "${_cbm_pcdir}" TYPE FILE FILES "${_cbm_pc_scratch}/callbackmanager.pc")
file(REMOVE_RECURSE "${_cbm_pc_scratch}")
