# The API reference (CALLBACKMANAGER_BUILD_DOCS, the `docs` preset): the
# `docs` target writes <build>/reference/html from the public headers' comments
# with doxygen, every warning an error (an undocumented public entity
# among them). Not part of `all`: a package build makes it only for the
# architecture-independent documentation package. Without doxygen, configure
# says so and the target fails with the same advice.
option(CALLBACKMANAGER_BUILD_DOCS "Define the docs target: the API reference (doxygen)" OFF)
if(NOT CALLBACKMANAGER_BUILD_DOCS)
  return()
endif()
find_program(CALLBACKMANAGER_DOXYGEN doxygen)
if(NOT CALLBACKMANAGER_DOXYGEN)
  message(STATUS "CallbackManager: docs target fails and docs.reproducible is off (doxygen not found; install doxygen)")
  set(CALLBACKMANAGER_DOXYGEN "doxygen-not-found")
endif()
file(GLOB CALLBACKMANAGER_DOCS_HEADERS CONFIGURE_DEPENDS
  "${PROJECT_SOURCE_DIR}/include/callbackmanager/*.h")
list(APPEND CALLBACKMANAGER_DOCS_HEADERS
  "${CALLBACKMANAGER_GENERATED_INCLUDEDIR}/callbackmanager/version.h"
  "${CALLBACKMANAGER_GENERATED_INCLUDEDIR}/callbackmanager/build_config.h")
list(JOIN CALLBACKMANAGER_DOCS_HEADERS "|" _cbm_docs_headers)
set(CALLBACKMANAGER_DOCS_ARGS
  -DDOXYGEN=${CALLBACKMANAGER_DOXYGEN}
  -DTEMPLATE=${PROJECT_SOURCE_DIR}/docs/Doxyfile.in
  "-DHEADERS=${_cbm_docs_headers}"
  -DMAINPAGE=${PROJECT_SOURCE_DIR}/docs/reference.md
  -DVERSION=${PROJECT_VERSION}
  "-DDESCRIPTION=${PROJECT_DESCRIPTION}")
set(CALLBACKMANAGER_DOCS_DIR "${PROJECT_BINARY_DIR}/reference")
add_custom_command(OUTPUT "${CALLBACKMANAGER_DOCS_DIR}/html/index.html"
  COMMAND ${CMAKE_COMMAND} ${CALLBACKMANAGER_DOCS_ARGS} -DDIR=${CALLBACKMANAGER_DOCS_DIR}
    -P "${PROJECT_SOURCE_DIR}/cmake/CallbackManagerRunDoxygen.cmake"
  DEPENDS ${CALLBACKMANAGER_DOCS_HEADERS} "${PROJECT_SOURCE_DIR}/docs/Doxyfile.in"
    "${PROJECT_SOURCE_DIR}/docs/reference.md"
    "${PROJECT_SOURCE_DIR}/cmake/CallbackManagerRunDoxygen.cmake"
  COMMENT "API reference (doxygen): ${CALLBACKMANAGER_DOCS_DIR}/html/index.html"
  VERBATIM)
add_custom_target(docs DEPENDS "${CALLBACKMANAGER_DOCS_DIR}/html/index.html")

# The same reference, written twice from copies in other folders at other
# dates, must be the same files byte for byte, and name none of the folders.
if(NOT CALLBACKMANAGER_DOXYGEN STREQUAL "doxygen-not-found")
  enable_testing()
  add_test(NAME docs.reproducible
    COMMAND ${CMAKE_COMMAND} ${CALLBACKMANAGER_DOCS_ARGS}
      -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DBUILD_DIR=${PROJECT_BINARY_DIR}
      -DWORK_DIR=${PROJECT_BINARY_DIR}/docs-reproducible
      -P "${PROJECT_SOURCE_DIR}/checks/docs/check.cmake")
  set_tests_properties(docs.reproducible PROPERTIES LABELS docs TIMEOUT 300)
endif()
