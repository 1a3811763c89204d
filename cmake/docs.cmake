# The documents that every install and package holds beside the executable, made
# at configure time in TULK_DOC_DIR (CMake runs again when a source changes):
#   tulk.1, tulk.1.gz  the man page with the release filled in
#   changelog.gz       CHANGELOG.md in the form of a Debian changelog
#   copyright          the machine-readable copyright file, with LICENSE's text
# Packages want them compressed with gzip -9n: best compression, and no name or
# time in the header, so the same text gives the same file.

find_program(TULK_GZIP gzip REQUIRED)
mark_as_advanced(TULK_GZIP)
set(TULK_DOC_DIR ${CMAKE_BINARY_DIR}/doc)
set(TULK_MAINTAINER "tulk authors <tulk@users.noreply.github.com>")

# Writes file.gz beside file; an unchanged text leaves file.gz as it was.
function(tulk_gzip file)
  execute_process(COMMAND ${TULK_GZIP} -9n -c ${file} OUTPUT_FILE ${file}.gz.new RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${file}")
  endif()
  file(COPY_FILE ${file}.gz.new ${file}.gz ONLY_IF_DIFFERENT)
  file(REMOVE ${file}.gz.new)
endfunction()

# Writes text into file unless it holds that text already.
function(tulk_write file text)
  file(WRITE ${file}.new "${text}")
  file(COPY_FILE ${file}.new ${file} ONLY_IF_DIFFERENT)
  file(REMOVE ${file}.new)
endfunction()

configure_file(${CMAKE_SOURCE_DIR}/man/tulk.1.in ${TULK_DOC_DIR}/tulk.1 @ONLY)
tulk_gzip(${TULK_DOC_DIR}/tulk.1)

# The changelog: one entry a release of TULK_CHANGELOG_ENTRIES (cmake/release.cmake),
# "- " items as "  * ", their further lines indented to match. An entry is dated
# at noon UTC; one more release on the same day an hour earlier, so that every
# entry is newer than the one below it.
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
set(weekdays Sun Mon Tue Wed Thu Fri Sat)
set(month_offsets 0 3 2 5 0 3 5 1 4 6 2 4)
set(log)
set(previous_date)
set(hour 12)
foreach(entry IN LISTS TULK_CHANGELOG_ENTRIES)
  string(REGEX MATCH "^([^|]*)\\|([^|]*)\\|(.*)$" whole "${entry}")
  set(version ${CMAKE_MATCH_1})
  set(date ${CMAKE_MATCH_2})
  set(items "${CMAKE_MATCH_3}")
  if(date STREQUAL previous_date)
    math(EXPR hour "${hour} - 1")
  else()
    set(hour 12)
  endif()
  set(previous_date ${date})
  string(REGEX MATCH "^([0-9]+)-([0-9]+)-([0-9]+)$" whole ${date})
  set(y ${CMAKE_MATCH_1})
  set(dd ${CMAKE_MATCH_3})
  string(REGEX REPLACE "^0" "" m ${CMAKE_MATCH_2})
  string(REGEX REPLACE "^0" "" d ${dd})
  # The day of the week (0 is Sunday), counting January and February with the year before.
  math(EXPR i "${m} - 1")
  list(GET month_offsets ${i} offset)
  list(GET months ${i} month)
  set(yy ${y})
  if(m LESS 3)
    math(EXPR yy "${y} - 1")
  endif()
  math(EXPR wd "(${yy} + ${yy} / 4 - ${yy} / 100 + ${yy} / 400 + ${offset} + ${d}) % 7")
  list(GET weekdays ${wd} weekday)
  if(hour LESS 10)
    set(hour "0${hour}")
  endif()

  string(APPEND log "tulk (${version}) unstable; urgency=medium\n\n")
  string(REPLACE "\n" ";" item_lines "${items}")
  foreach(line IN LISTS item_lines)
    if(line MATCHES "^- (.*)$")
      string(APPEND log "  * ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^  (.*)$")
      string(APPEND log "    ${CMAKE_MATCH_1}\n")
    endif()
  endforeach()
  string(APPEND log "\n -- ${TULK_MAINTAINER}  ${weekday}, ${dd} ${month} ${y} ${hour}:00:00 +0000\n\n")
endforeach()
string(REGEX REPLACE "\n\n$" "\n" log "${log}")
string(REPLACE "<semi>" ";" log "${log}")
string(REPLACE "<lb>" "[" log "${log}")
string(REPLACE "<rb>" "]" log "${log}")
tulk_write(${TULK_DOC_DIR}/changelog "${log}")
tulk_gzip(${TULK_DOC_DIR}/changelog)

# The copyright file: LICENSE's copyright line and text, the text indented by one
# blank and its empty lines as " .".
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/LICENSE)
file(READ ${CMAKE_SOURCE_DIR}/LICENSE license)
if(NOT license MATCHES "Copyright \\(c\\) ([^\n]*)\n\n(.*)$")
  message(FATAL_ERROR "LICENSE: no \"Copyright (c) ...\" line followed by the licence's text")
endif()
set(holders "${CMAKE_MATCH_1}")
string(REGEX REPLACE "\n+$" "" text "${CMAKE_MATCH_2}")
string(REPLACE "\n\n" "\n.\n" text "${text}")
string(REPLACE "\n" "\n " text "${text}")
tulk_write(${TULK_DOC_DIR}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: tulk
Upstream-Contact: ${TULK_MAINTAINER}

Files: *
Copyright: ${holders}
License: Expat
 ${text}
")
