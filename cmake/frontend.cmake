# The window pages: esbuild builds frontend/ into frontend-build/, and
# molvex::assets embeds every built file in the executable (.incbin, so even
# megabytes of fonts and scripts cost the compiler nothing).

set(MOLVEX_FRONTEND_DIR "${PROJECT_SOURCE_DIR}/frontend")
set(MOLVEX_FRONTEND_OUT "${PROJECT_SOURCE_DIR}/frontend-build")

find_program(MOLVEX_NODE node)
if(NOT MOLVEX_NODE)
  message(FATAL_ERROR "node was not found; the window pages are built with Node.js (Debian: nodejs npm)")
endif()
if(NOT EXISTS "${MOLVEX_FRONTEND_DIR}/node_modules/esbuild/package.json")
  message(FATAL_ERROR
    "${MOLVEX_FRONTEND_DIR}/node_modules is missing or incomplete.\n"
    "Install the page toolchain from the lock file first:\n"
    "  cd ${MOLVEX_FRONTEND_DIR} && npm ci")
endif()

file(GLOB_RECURSE molvex_frontend_sources ${MOLVEX_CONFIGURE_DEPENDS} "${MOLVEX_FRONTEND_DIR}/src/*")
set(molvex_frontend_gen "${PROJECT_BINARY_DIR}/frontend")
set(molvex_frontend_stamp "${molvex_frontend_gen}/build.stamp")

# One command for build and embedding: the generated sources always match the
# tree that was just built. The generator rewrites them on every run, so the
# .incbin object is reassembled whenever the pages change.
add_custom_command(
  OUTPUT "${molvex_frontend_stamp}" "${molvex_frontend_gen}/assets.cpp" "${molvex_frontend_gen}/assets.s"
  COMMAND "${MOLVEX_NODE}" build.mjs
  COMMAND "${CMAKE_COMMAND}" "-DASSET_ROOT=${MOLVEX_FRONTEND_OUT}" "-DOUT_DIR=${molvex_frontend_gen}"
          -P "${PROJECT_SOURCE_DIR}/cmake/frontend_assets.cmake"
  COMMAND "${CMAKE_COMMAND}" -E touch "${molvex_frontend_stamp}"
  DEPENDS ${molvex_frontend_sources}
          "${MOLVEX_FRONTEND_DIR}/build.mjs"
          "${MOLVEX_FRONTEND_DIR}/import-rules.mjs"
          "${MOLVEX_FRONTEND_DIR}/zip-plugin.mjs"
          "${MOLVEX_FRONTEND_DIR}/package.json"
          "${MOLVEX_FRONTEND_DIR}/package-lock.json"
          "${PROJECT_SOURCE_DIR}/cmake/frontend_assets.cmake"
  WORKING_DIRECTORY "${MOLVEX_FRONTEND_DIR}"
  COMMENT "Building and embedding the window pages"
  VERBATIM)
add_custom_target(molvex_frontend DEPENDS "${molvex_frontend_stamp}")

add_library(molvex_assets STATIC "${molvex_frontend_gen}/assets.cpp" "${molvex_frontend_gen}/assets.s")
add_dependencies(molvex_assets molvex_frontend)
target_include_directories(molvex_assets PUBLIC "${PROJECT_SOURCE_DIR}/src")
add_library(molvex::assets ALIAS molvex_assets)
molvex_include_rule(assets PREFIXES "platform/assets.h" NOCHECK)

if(MOLVEX_TESTS)
  enable_testing()
  # ctest does not build; this fixture brings frontend-build up to date so the
  # page tests never run against a stale tree.
  add_test(NAME pages_frontend_build
           COMMAND "${CMAKE_COMMAND}" --build "${PROJECT_BINARY_DIR}" --target molvex_frontend)
  set_tests_properties(pages_frontend_build PROPERTIES FIXTURES_SETUP molvex_frontend LABELS pages)
  # One ctest per page test file, so ctest spreads them over the machine; the
  # runtime and bridge files are registered with their own hosts elsewhere.
  file(GLOB molvex_page_tests ${MOLVEX_CONFIGURE_DEPENDS} "${MOLVEX_FRONTEND_DIR}/tests/*.test.mjs")
  foreach(file ${molvex_page_tests})
    get_filename_component(name "${file}" NAME)
    if(name STREQUAL "runtime.test.mjs" OR name STREQUAL "bridge.test.mjs")
      continue()
    endif()
    string(REPLACE ".test.mjs" "" stem "${name}")
    add_test(NAME pages.${stem} COMMAND "${MOLVEX_NODE}" --test "tests/${name}"
             WORKING_DIRECTORY "${MOLVEX_FRONTEND_DIR}")
    set_tests_properties(pages.${stem} PROPERTIES FIXTURES_REQUIRED molvex_frontend LABELS pages TIMEOUT 600)
    set_property(GLOBAL APPEND PROPERTY MOLVEX_PAGE_TESTS pages.${stem})
  endforeach()
  # The test build's setup key is known only once src/backup is configured,
  # after this file: the page tests get their environment at the end.
  function(_molvex_page_test_environment)
    get_property(tests GLOBAL PROPERTY MOLVEX_PAGE_TESTS)
    foreach(t IN LISTS tests)
      set_tests_properties(${t} PROPERTIES
        ENVIRONMENT "MOLVEX_PAGE_TEST_HOST=$<TARGET_FILE:MolvexPageTestHost>;MOLVEX_FAKE_CRYPTOPRO_DIR=${PROJECT_BINARY_DIR}/tests/fakes/cryptopro-bin;MOLVEX_TEST_SETUP_KEY=${MOLVEX_EFFECTIVE_SETUP_KEY}")
    endforeach()
  endfunction()
  cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL _molvex_page_test_environment)
endif()
