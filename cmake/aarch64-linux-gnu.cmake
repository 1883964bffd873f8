# Cross build for 64-bit Arm Linux (the `arm64` preset) with Debian's cross
# compiler, g++-aarch64-linux-gnu. The build's programs (tests, examples,
# GoogleTest's test discovery) run on this machine under qemu-user, which
# finds the Arm C and C++ runtime libraries in the cross compiler's folder.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(_cbm_cross_prefix aarch64-linux-gnu)
set(_cbm_cross_root /usr/${_cbm_cross_prefix})
# GoogleTest's own project enables C as well.
set(CMAKE_C_COMPILER ${_cbm_cross_prefix}-gcc)
set(CMAKE_CXX_COMPILER ${_cbm_cross_prefix}-g++)

# Libraries, headers and CMake packages only for the target; programs
# (pkg-config, clang-format, the emulator) from this machine.
set(CMAKE_FIND_ROOT_PATH ${_cbm_cross_root})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(CALLBACKMANAGER_QEMU_AARCH64 qemu-aarch64)
if(NOT CALLBACKMANAGER_QEMU_AARCH64)
  message(FATAL_ERROR "The arm64 build runs its tests under qemu-aarch64: install qemu-user")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${CALLBACKMANAGER_QEMU_AARCH64} -L ${_cbm_cross_root})
