# The release: its version is the project's (CMakeLists.txt), its date the one of
# that version's entry in CHANGELOG.md, which must be the newest. The code gets
# both from a configured header (tulk_version.h); cmake/docs.cmake gives them to
# the man page and the packages' changelog.
#
# Sets TULK_RELEASE_DATE, and TULK_CHANGELOG_ENTRIES: one "VERSION|DATE|ITEMS" a
# release, newest first, ITEMS the item lines with "- " or "  " in front, joined
# by "\n". The file's ";" , "[" and "]" are kept as <semi>, <lb> and <rb>, which
# a CMake list would take apart.

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/CHANGELOG.md)
file(READ ${CMAKE_SOURCE_DIR}/CHANGELOG.md text)
string(REPLACE ";" "<semi>" text "${text}")
string(REPLACE "[" "<lb>" text "${text}")
string(REPLACE "]" "<rb>" text "${text}")
string(REPLACE "\n" ";" lines "${text}")

set(TULK_CHANGELOG_ENTRIES)
set(entry)
set(items)
foreach(line IN LISTS lines)
  if(line MATCHES "^## ([0-9][0-9.]*) \\(([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])\\)$")
    if(entry)
      list(APPEND TULK_CHANGELOG_ENTRIES "${entry}|${items}")
    endif()
    set(entry "${CMAKE_MATCH_1}|${CMAKE_MATCH_2}")
    set(items)
  elseif(line MATCHES "^##")
    message(FATAL_ERROR "CHANGELOG.md: a release is \"## VERSION (YYYY-MM-DD)\", not \"${line}\"")
  elseif(entry AND line MATCHES "^(- |  )")
    string(REGEX REPLACE "<(semi|lb|rb)>" "x" plain "${line}")
    string(LENGTH "${plain}" n)
    if(n GREATER 76)
      message(FATAL_ERROR "CHANGELOG.md: an item's line is at most 76 characters: \"${plain}\"")
    endif()
    if(items)
      string(APPEND items "\n")
    endif()
    string(APPEND items "${line}")
  endif()
endforeach()
if(entry)
  list(APPEND TULK_CHANGELOG_ENTRIES "${entry}|${items}")
endif()

if(NOT TULK_CHANGELOG_ENTRIES)
  message(FATAL_ERROR "CHANGELOG.md holds no release (\"## VERSION (YYYY-MM-DD)\")")
endif()
list(GET TULK_CHANGELOG_ENTRIES 0 newest)
string(REPLACE "|" ";" newest "${newest}")
list(GET newest 0 newest_version)
list(GET newest 1 TULK_RELEASE_DATE)
if(NOT newest_version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "CHANGELOG.md's newest release is ${newest_version}, the project's version is "
    "${PROJECT_VERSION}: give the release its entry (\"## ${PROJECT_VERSION} (YYYY-MM-DD)\")")
endif()

configure_file(${CMAKE_SOURCE_DIR}/cmake/version.h.in ${CMAKE_BINARY_DIR}/generated/tulk_version.h @ONLY)
