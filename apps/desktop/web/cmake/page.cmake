# The page: `vite build` into this build tree whenever a page file or the lock changes, embedded
# into the static library `halvex_desktop_page` (halvex_desktop::shell::embedded_page()).
# Included from apps/desktop/CMakeLists.txt after halvex_embed_page and the shell are defined.

# The service's web origin and the user-token prefix are the build constants of
# apps/desktop/CMakeLists.txt (HALVEX_SERVICE_WEB_ORIGIN, HALVEX_USER_TOKEN_PREFIX), which the
# host, the shell's policy and grants, and the page all take.
option(HALVEX_PAGE_DEV_SERVER "Load the page from Vite's server on http://127.0.0.1:5173 (development only)" OFF)
if(HALVEX_PAGE_DEV_SERVER)
  target_compile_definitions(halvex_desktop_shell PRIVATE HALVEX_PAGE_DEV_SERVER="http://127.0.0.1:5173/")
endif()

set(HALVEX_WEB_DIR ${CMAKE_CURRENT_SOURCE_DIR}/web)
set(HALVEX_PAGE_DIST ${CMAKE_CURRENT_BINARY_DIR}/page/dist)

find_program(HALVEX_NODE node)
set(HALVEX_NODE_OK FALSE)
if(HALVEX_NODE)
  execute_process(COMMAND ${HALVEX_NODE} --version OUTPUT_VARIABLE node_version OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX REPLACE "^v" "" node_version "${node_version}")
  if(node_version VERSION_GREATER_EQUAL 20.19)
    set(HALVEX_NODE_OK TRUE)
  endif()
endif()
if(NOT HALVEX_NODE_OK)
  message(FATAL_ERROR "The page needs Node.js 20.19 or newer (found `${HALVEX_NODE}` ${node_version}): run make deps")
endif()

# The page's package states the build's version too: a version raised in one place only stops here.
file(READ ${HALVEX_WEB_DIR}/package.json halvex_page_package)
string(JSON halvex_page_version GET "${halvex_page_package}" version)
if(NOT halvex_page_version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "web/package.json has version ${halvex_page_version}, the build ${PROJECT_VERSION}: make them equal")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${HALVEX_WEB_DIR}/package.json)

file(GLOB_RECURSE halvex_page_sources CONFIGURE_DEPENDS ${HALVEX_WEB_DIR}/src/*)
set(halvex_page_inputs ${halvex_page_sources} ${HALVEX_WEB_DIR}/index.html ${HALVEX_WEB_DIR}/vite.config.ts
    ${HALVEX_WEB_DIR}/tsconfig.json ${HALVEX_WEB_DIR}/package.json ${HALVEX_WEB_DIR}/package-lock.json
    ${HALVEX_WEB_DIR}/cmake/build_page.cmake)

# Builds the page into DIST and embeds it as the static library TARGET. PROBE ON builds the page
# with its bench probe (src/bench/), for the benchmark's own desktop only; the product's page
# never carries it.
function(halvex_page_library target dist probe)
  set(page_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/${target}_embedded_page.cpp)
  add_custom_command(OUTPUT ${dist}/index.html
    COMMAND ${CMAKE_COMMAND} -DWEB_DIR=${HALVEX_WEB_DIR} -DOUT_DIR=${dist}
            -DWEB_ORIGIN=${HALVEX_SERVICE_WEB_ORIGIN} -DTOKEN_PREFIX=${HALVEX_USER_TOKEN_PREFIX} -DNODE=${HALVEX_NODE}
            -DPROBE=${probe} -P ${HALVEX_WEB_DIR}/cmake/build_page.cmake
    DEPENDS ${halvex_page_inputs}
    COMMENT "Building the page with vite into ${dist}"
    VERBATIM)
  # The embedded table: the same embed tool as halvex_embed_page, over the freshly built folder
  # (whose file names change with their content, so the folder, not a file list, is the input).
  add_custom_command(OUTPUT ${page_cpp}
    COMMAND halvex-embed-page ${page_cpp} ${dist} ${HALVEX_PAGE_API_SCRIPT}
    DEPENDS halvex-embed-page ${dist}/index.html ${HALVEX_PAGE_API_SCRIPT}
    COMMENT "Embedding the page built into ${dist}"
    VERBATIM)
  add_library(${target} STATIC ${page_cpp})
  target_link_libraries(${target} PUBLIC halvex_desktop_web)
endfunction()

halvex_page_library(halvex_desktop_page ${HALVEX_PAGE_DIST} OFF)
# Built only when the benchmark's desktop asks for it (bench/CMakeLists.txt).
halvex_page_library(halvex_desktop_probe_page ${CMAKE_CURRENT_BINARY_DIR}/probe_page/dist ON)
set_target_properties(halvex_desktop_probe_page PROPERTIES EXCLUDE_FROM_ALL ON)

# C++ checks of the embedded page against the built files.
halvex_add_test_suite(page_tests ${HALVEX_WEB_DIR}/cpp_tests/*.cpp)
target_link_libraries(page_tests PRIVATE halvex_desktop_page)
target_compile_definitions(page_tests PRIVATE HALVEX_PAGE_DIST="${HALVEX_PAGE_DIST}")

# The page's own checks: the type check and the Vitest suites.
add_test(NAME web_unit
  COMMAND sh -c "\"$1\" node_modules/typescript/bin/tsc --noEmit && \"$1\" node_modules/vitest/vitest.mjs run --reporter=dot"
          web_unit ${HALVEX_NODE}
  WORKING_DIRECTORY ${HALVEX_WEB_DIR})
set_tests_properties(web_unit PROPERTIES TIMEOUT 600 ENVIRONMENT "NO_COLOR=1;CI=1")

# The built page on loopback HTTP for the browser tests (testing/page_server).
add_executable(halvex-page-server ${PROJECT_SOURCE_DIR}/testing/page_server/main.cpp)
target_link_libraries(halvex-page-server PRIVATE halvex_desktop_page fake_service)

# The built page in Debian's chromium, driven by playwright-core (browser/run.mjs).
find_program(HALVEX_CHROMIUM chromium)
if(HALVEX_CHROMIUM)
  add_test(NAME web_browser
    COMMAND ${HALVEX_NODE} ${HALVEX_WEB_DIR}/browser/run.mjs $<TARGET_FILE:halvex-page-server>
    WORKING_DIRECTORY ${HALVEX_WEB_DIR})
  set_tests_properties(web_browser PROPERTIES TIMEOUT 300 ENVIRONMENT "HALVEX_CHROMIUM=${HALVEX_CHROMIUM}")
else()
  message(STATUS "chromium missing: the page's browser test only reports that (run make deps)")
  halvex_add_missing_tools_test(web_browser chromium)
endif()
