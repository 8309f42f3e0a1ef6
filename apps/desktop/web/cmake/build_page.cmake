# Runs `vite build` for the page into OUT_DIR and checks what it made: the document and exactly the
# script and style sheet it names, nothing else (the embed step serves only those three).
#   cmake -DWEB_DIR=... -DOUT_DIR=... -DWEB_ORIGIN=... -DTOKEN_PREFIX=... -DNODE=... [-DPROBE=ON] -P build_page.cmake
# PROBE ON compiles the bench probe in (src/bench/pageProbe.ts); without it the probe is left out.
if(NOT EXISTS "${WEB_DIR}/node_modules/vite/bin/vite.js")
  message(FATAL_ERROR "The page's packages are not installed (${WEB_DIR}/node_modules): run make deps")
endif()
if(EXISTS "${WEB_DIR}/package-lock.json" AND EXISTS "${WEB_DIR}/node_modules/.package-lock.json")
  file(TIMESTAMP "${WEB_DIR}/package-lock.json" lock_time "%s" UTC)
  file(TIMESTAMP "${WEB_DIR}/node_modules/.package-lock.json" installed_time "%s" UTC)
  if(lock_time GREATER installed_time)
    message(FATAL_ERROR "The page's lock file is newer than its installed packages: run make deps")
  endif()
endif()

set(ENV{HALVEX_WEB_ORIGIN} "${WEB_ORIGIN}")
set(ENV{HALVEX_TOKEN_PREFIX} "${TOKEN_PREFIX}")
set(ENV{HALVEX_PAGE_OUT} "${OUT_DIR}")
if(PROBE)
  set(ENV{HALVEX_PAGE_PROBE} "1")
else()
  set(ENV{HALVEX_PAGE_PROBE} "0")
endif()
set(ENV{NO_COLOR} "1")
execute_process(
  COMMAND "${NODE}" "${WEB_DIR}/node_modules/vite/bin/vite.js" build --logLevel warn
  WORKING_DIRECTORY "${WEB_DIR}"
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "vite build failed:\n${output}")
endif()

file(READ "${OUT_DIR}/index.html" document)
string(REGEX MATCHALL "(src|href)=\"/assets/[^\"]+\"" named "${document}")
set(expected "index.html")
foreach(ref IN LISTS named)
  string(REGEX REPLACE "^(src|href)=\"/(.*)\"$" "\\2" path "${ref}")
  list(APPEND expected "${path}")
endforeach()
file(GLOB_RECURSE made RELATIVE "${OUT_DIR}" "${OUT_DIR}/*")
list(SORT expected)
list(SORT made)
list(LENGTH expected named_count)
if(NOT made STREQUAL expected OR NOT named_count EQUAL 3)
  message(FATAL_ERROR "The page build made [${made}], but its document names [${expected}]: "
                      "the embedded page holds the document, one script and one style sheet only")
endif()
