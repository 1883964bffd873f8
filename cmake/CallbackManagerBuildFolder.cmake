# A configure run made before a working C++ compiler was installed caches
# "Unknown" as the executable format. CMake never determines it again in that
# folder, so every later run fails with errors about RPATHs on platforms that
# are not ELF-based, which say nothing of the cause. Only a fresh configure
# clears the cached result.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
  message(FATAL_ERROR
    "The build folder ${CMAKE_BINARY_DIR} was first configured without a working C++ "
    "compiler and keeps that result: rerun the same command with --fresh at its end "
    "(`cmake --workflow --preset <name> --fresh`).")
endif()
