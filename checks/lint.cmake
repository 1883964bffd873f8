# Lint steps, as CTest tests:
#   cmake -DTOOL=clang-format -DSOURCE_DIR=<src> -P lint.cmake
#   cmake -DTOOL=clang-tidy -DSOURCE_DIR=<src> -DBUILD_DIR=<build> -DFILES=<a|b> -P lint.cmake
cmake_minimum_required(VERSION 3.25)
if(TOOL STREQUAL "clang-format")
  file(GLOB_RECURSE FILES
    "${SOURCE_DIR}/include/*.h" "${SOURCE_DIR}/src/*.h" "${SOURCE_DIR}/src/*.cpp"
    "${SOURCE_DIR}/platform/*.h" "${SOURCE_DIR}/platform/*.cpp"
    "${SOURCE_DIR}/tests/*.h" "${SOURCE_DIR}/tests/*.cpp" "${SOURCE_DIR}/checks/*.h" "${SOURCE_DIR}/checks/*.cpp"
    "${SOURCE_DIR}/examples/*.cpp" "${SOURCE_DIR}/bench/*.h" "${SOURCE_DIR}/bench/*.cpp")
  execute_process(COMMAND clang-format --dry-run -Werror ${FILES}
    RESULT_VARIABLE rc ERROR_VARIABLE out OUTPUT_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Not clang-formatted (run clang-format -i on these):\n${out}")
  endif()
elseif(TOOL STREQUAL "clang-tidy")
  string(REPLACE "|" ";" FILES "${FILES}")
  execute_process(COMMAND clang-tidy -p "${BUILD_DIR}" --quiet ${FILES}
    WORKING_DIRECTORY "${SOURCE_DIR}" RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "clang-tidy found problems:\n${out}\n${err}")
  endif()
else()
  message(FATAL_ERROR "unknown TOOL '${TOOL}'")
endif()
message(STATUS "${TOOL}: clean")
