# The Debian packages the README tells a reader to install are those .ci/run
# installs, group by group, and the source package's build dependencies are
# among them:
#   cmake -DSOURCE_DIR=<src> -P packages.cmake
# .ci/packages holds one group per line (<group>: <packages>); the README's
# k-th "apt-get install --no-install-recommends" command in a sh block names
# exactly the k-th group.
cmake_minimum_required(VERSION 3.25)
file(STRINGS "${SOURCE_DIR}/.ci/packages" groups REGEX "^[a-z0-9]+:")
set(all "")
set(failures "")

file(READ "${SOURCE_DIR}/README.md" readme)
string(REGEX MATCHALL "\n```sh\n[^`]*```" blocks "${readme}")
set(commands "")
foreach(block IN LISTS blocks)
  string(REPLACE "\\\n" " " block "${block}")
  string(REGEX MATCHALL "apt-get install --no-install-recommends [^\n#]*" found "${block}")
  list(APPEND commands ${found})
endforeach()

list(LENGTH groups ngroups)
list(LENGTH commands ncommands)
if(NOT ngroups EQUAL ncommands)
  string(APPEND failures "README has ${ncommands} apt-get install commands, .ci/packages ${ngroups} groups\n")
endif()
set(i 0)
foreach(group IN LISTS groups)
  string(REGEX REPLACE "^([a-z0-9]+):.*$" "\\1" name "${group}")
  string(REGEX REPLACE "^[a-z0-9]+: *" "" want "${group}")
  separate_arguments(want UNIX_COMMAND "${want}")
  list(APPEND all ${want})
  if(i LESS ncommands)
    list(GET commands ${i} command)
    string(REGEX REPLACE "^apt-get install --no-install-recommends +" "" have "${command}")
    separate_arguments(have UNIX_COMMAND "${have}")
    if(NOT have STREQUAL want)
      string(APPEND failures "README's apt-get command ${i} (${have}) is not group ${name} (${want})\n")
    endif()
  endif()
  math(EXPR i "${i} + 1")
endforeach()

# Build-Depends: every package named, version and profile restrictions aside.
file(READ "${SOURCE_DIR}/debian/control" control)
string(REGEX MATCH "\nBuild-Depends:[^\n]*(\n [^\n]*)*" depends "${control}")
string(REGEX REPLACE "^\nBuild-Depends:" "" depends "${depends}")
string(REGEX REPLACE "\\([^)]*\\)|<[^>]*>|\n| " "" depends "${depends}")
string(REPLACE "," ";" depends "${depends}")
list(FILTER depends EXCLUDE REGEX "^$|^debhelper-compat$")
foreach(package IN LISTS depends)
  if(NOT package IN_LIST all)
    string(APPEND failures "debian/control builds with ${package}, which .ci/packages lacks\n")
  endif()
endforeach()
# debhelper-compat comes with debhelper.
if(NOT "debhelper" IN_LIST all)
  string(APPEND failures ".ci/packages lacks debhelper\n")
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "README, debian/control and .ci/packages agree on ${ngroups} package groups")
