# Writes one served page: the page's source with the marker lines replaced by the style and the script that
# every page shares, so that each page is still one file and the shared parts exist once in the sources.
#   cmake -D PAGE=<source page> -D SHARED=<folder of pages.css and pages.js> -D VERSION=<version> -D OUT=<served page>
#         -P build_page.cmake
# A page must hold each marker exactly once, on a line of its own; "@VELOXA_VERSION@" anywhere in it becomes
# the version of this build (the app's own). The page is written beside its final name
# and renamed onto it, so a server reading the folder meanwhile never sees half a page.
file(READ "${PAGE}" text)

foreach(part "/* shared: pages.css */=pages.css" "// shared: pages.js=pages.js")
  string(FIND "${part}" "=" split REVERSE)
  string(SUBSTRING "${part}" 0 ${split} marker)
  math(EXPR name_at "${split} + 1")
  string(SUBSTRING "${part}" ${name_at} -1 name)

  string(FIND "${text}" "\n${marker}\n" first)
  string(FIND "${text}" "\n${marker}\n" last REVERSE)
  if(first EQUAL -1 OR NOT first EQUAL last)
    message(FATAL_ERROR "${PAGE}: the line \"${marker}\" must appear exactly once")
  endif()
  file(READ "${SHARED}/${name}" shared)
  string(REPLACE "\n${marker}\n" "\n${shared}" text "${text}")
endforeach()

string(REPLACE "@VELOXA_VERSION@" "${VERSION}" text "${text}")

if(text MATCHES "/\\* shared: |// shared: ")
  message(FATAL_ERROR "${PAGE}: a shared-part marker is left that names no shared part")
endif()

file(WRITE "${OUT}.part" "${text}")
file(RENAME "${OUT}.part" "${OUT}")
