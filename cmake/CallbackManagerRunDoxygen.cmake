# Writes the API reference into <DIR>/html: stages the public headers (the
# source tree's and the generated ones) and the main page in <DIR>/input, as
# one callbackmanager/ folder like the installed one, configures
# docs/Doxyfile.in for it and runs doxygen, whose warnings fail the run.
#   cmake -DDOXYGEN=<doxygen> -DTEMPLATE=<Doxyfile.in> -DHEADERS=<a.h>|...
#         -DMAINPAGE=<reference.md> -DDIR=<folder> -DVERSION=<x.y.z>
#         -DDESCRIPTION=<text> -P CallbackManagerRunDoxygen.cmake
# The `docs` target runs it, and so does the docs.reproducible check.
cmake_minimum_required(VERSION 3.25)
foreach(var DOXYGEN TEMPLATE HEADERS MAINPAGE DIR VERSION)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "CallbackManagerRunDoxygen.cmake needs -D${var}=...")
  endif()
endforeach()
if(NOT EXISTS "${DOXYGEN}")
  message(FATAL_ERROR "doxygen not found (${DOXYGEN}); install doxygen")
endif()
string(REPLACE "|" ";" HEADERS "${HEADERS}")
file(REMOVE_RECURSE "${DIR}/input" "${DIR}/html")
file(MAKE_DIRECTORY "${DIR}/input/callbackmanager")
file(COPY ${HEADERS} DESTINATION "${DIR}/input/callbackmanager")
file(COPY_FILE "${MAINPAGE}" "${DIR}/input/reference.md")

set(PROJECT_VERSION "${VERSION}")
set(PROJECT_DESCRIPTION "${DESCRIPTION}")
set(CALLBACKMANAGER_DOCS_INPUT "${DIR}/input")
set(CALLBACKMANAGER_DOCS_OUTPUT "${DIR}")
configure_file("${TEMPLATE}" "${DIR}/Doxyfile" @ONLY)
execute_process(COMMAND "${DOXYGEN}" "${DIR}/Doxyfile" WORKING_DIRECTORY "${DIR}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
  message(FATAL_ERROR "doxygen failed (${rc}); each warning counts:\n${out}${err}")
endif()
message(STATUS "API reference: ${DIR}/html/index.html")
