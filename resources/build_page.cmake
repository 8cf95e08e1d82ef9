# Writes one served page or script: the source with its marker lines replaced by the parts in shared/ that
# they name, so that each page is still one file and the shared parts exist once in the sources.
#   cmake -D PAGE=<source> -D SHARED=<folder of the shared parts> -D VERSION=<version>
#         -D FACTS=<script veloxa_page_facts wrote> -D OUT=<served file> -P build_page.cmake
# A marker is a line of its own, "/* shared: pages.css */" or "// shared: <name>.js", and names a part at
# most once; "@VELOXA_VERSION@" anywhere becomes the version of this build (the app's own), and
# "@VELOXA_AGENT_NAMES@" and "@VELOXA_AGENT_COLOURS@" the built-in assistants' names (as HTML text, in id
# order, joined by " · ") and colours (a script's list of strings, in id order). The file is
# written beside its final name and renamed onto it, so a server reading the folder meanwhile never sees
# half a page.
file(READ "${PAGE}" text)

foreach(part "/* shared: pages.css */=pages.css" "// shared: pages.js=pages.js" "// shared: records.js=records.js")
  string(FIND "${part}" "=" split REVERSE)
  string(SUBSTRING "${part}" 0 ${split} marker)
  math(EXPR name_at "${split} + 1")
  string(SUBSTRING "${part}" ${name_at} -1 name)

  string(FIND "${text}" "\n${marker}\n" first)
  string(FIND "${text}" "\n${marker}\n" last REVERSE)
  if(first EQUAL -1)
    continue()
  endif()
  if(NOT first EQUAL last)
    message(FATAL_ERROR "${PAGE}: the line \"${marker}\" appears more than once")
  endif()
  file(READ "${SHARED}/${name}" shared)
  string(REPLACE "\n${marker}\n" "\n${shared}" text "${text}")
endforeach()

string(REPLACE "@VELOXA_VERSION@" "${VERSION}" text "${text}")
include("${FACTS}")
string(REPLACE "@VELOXA_AGENT_NAMES@" "${agent_names}" text "${text}")
string(REPLACE "@VELOXA_AGENT_COLOURS@" "${agent_colours}" text "${text}")

if(text MATCHES "/\\* shared: |// shared: ")
  message(FATAL_ERROR "${PAGE}: a shared-part marker is left that names no shared part")
endif()

file(WRITE "${OUT}.part" "${text}")
file(RENAME "${OUT}.part" "${OUT}")
