# Rewrites the README's relative links for its installed copy in
# /usr/share/doc/libcallbackmanager-dev (debian/rules runs it on that copy):
#   cmake -DREADME=<installed README.md> -P debian/installed-readme.cmake
# A link to a file the packages install points at it: the headers in
# /usr/include/callbackmanager, the API reference's main page at
# libcallbackmanager-doc's HTML; examples/ and docs/ lie beside the README
# as in the source tree, so those links stay. A link to a file that only
# the source package has (the tests', checks' and benchmarks' READMEs,
# debian/README.source) becomes its plain text. In-page links stay.
cmake_minimum_required(VERSION 3.25)
file(READ "${README}" text)
set(out "")
while(TRUE)
  string(REGEX MATCH "\\[([^]\n]*)\\]\\(([^)#\n]*)(#[^)\n]*)?\\)" link "${text}")
  if(link STREQUAL "")
    break()
  endif()
  set(label "${CMAKE_MATCH_1}")
  set(target "${CMAKE_MATCH_2}")
  set(anchor "${CMAKE_MATCH_3}")
  string(FIND "${text}" "${link}" at)
  string(SUBSTRING "${text}" 0 ${at} before)
  string(LENGTH "${link}" length)
  math(EXPR after "${at} + ${length}")
  string(SUBSTRING "${text}" ${after} -1 text)
  if(target STREQUAL "" OR target MATCHES "^[a-z]+:")
    set(replacement "${link}")  # in-page or absolute URL
  elseif(target STREQUAL "docs/reference.md")
    set(replacement "[${label}](/usr/share/doc/libcallbackmanager-doc/html/index.html)")
  elseif(target MATCHES "^include/(callbackmanager/[^/]+\\.h)$")
    set(replacement "[${label}](/usr/include/${CMAKE_MATCH_1}${anchor})")
  elseif(target MATCHES "^(examples|docs)/[^/]+$")
    set(replacement "${link}")
  else()
    set(replacement "${label}")
  endif()
  string(APPEND out "${before}${replacement}")
endwhile()
string(APPEND out "${text}")
file(WRITE "${README}" "${out}")
