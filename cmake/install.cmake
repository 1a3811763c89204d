# The installed layout: tulk in the bin directory; its command names as links in a
# directory of their own, which users put first in PATH when they want tulk to
# answer to those names (with TULK_LINKS_IN_BINDIR, beside tulk instead); the man
# page, also under every command name where man looks for that directory's pages;
# the bash completion under every name; the README, copyright and changelog.

# Every rule belongs to one component, and CPack installs that component by name:
# its staging install then writes install_manifest_tulk.txt and leaves the
# install_manifest.txt of a real install to the uninstall target.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME tulk)

if(TULK_LINKS_IN_BINDIR)
  set(TULK_LINKDIR ${CMAKE_INSTALL_BINDIR})
else()
  set(TULK_LINKDIR ${CMAKE_INSTALL_LIBEXECDIR}/tulk/bin)
endif()
set(TULK_COMPLETIONDIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
# man finds the pages of a PATH entry DIR/bin in DIR/share/man (and DIR/man).
if(TULK_LINKS_IN_BINDIR)
  set(TULK_MANLINKDIR ${CMAKE_INSTALL_MANDIR}/man1)
else()
  set(TULK_MANLINKDIR ${CMAKE_INSTALL_LIBEXECDIR}/tulk/share/man/man1)
endif()

# First of all rules: note which destination directories this install creates, so
# that uninstall removes those (when empty) and nothing that was there before.
set(dirs ${CMAKE_INSTALL_BINDIR} ${TULK_LINKDIR} ${CMAKE_INSTALL_MANDIR}/man1 ${TULK_MANLINKDIR}
  ${TULK_COMPLETIONDIR} ${CMAKE_INSTALL_DOCDIR})
install(CODE "
  set(tulk_install_dirs \"${dirs}\")
  set(tulk_record_dir \"${CMAKE_BINARY_DIR}\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/record-dirs.cmake\")")

install(TARGETS tulk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The links are made in the build tree and installed as links, so that the
# manifest and the packages hold them like any other file. Their text is relative
# where both directories are, so the prefix can still change at install time.
function(tulk_link_text var from_dir to_dir to_name)
  if(IS_ABSOLUTE ${from_dir} OR IS_ABSOLUTE ${to_dir})
    if(IS_ABSOLUTE ${to_dir})
      set(text ${to_dir}/${to_name})
    else()
      set(text ${CMAKE_INSTALL_PREFIX}/${to_dir}/${to_name})
    endif()
  else()
    file(RELATIVE_PATH text /prefix/${from_dir} /prefix/${to_dir}/${to_name})
  endif()
  set(${var} ${text} PARENT_SCOPE)
endfunction()
tulk_link_text(name_text ${TULK_LINKDIR} ${CMAKE_INSTALL_BINDIR} tulk)
tulk_link_text(page_text ${TULK_MANLINKDIR} ${CMAKE_INSTALL_MANDIR}/man1 tulk.1.gz)
set(stage ${CMAKE_BINARY_DIR}/install-links)
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${stage}/names ${stage}/completions ${stage}/pages)
set(name_links)
set(completion_links)
set(page_links)
foreach(name IN LISTS TULK_NAMES TULK_BACKUP_NAMES)
  file(CREATE_LINK ${name_text} ${stage}/names/${name} SYMBOLIC)
  file(CREATE_LINK tulk ${stage}/completions/${name} SYMBOLIC)
  file(CREATE_LINK ${page_text} ${stage}/pages/${name}.1.gz SYMBOLIC)
  list(APPEND name_links ${stage}/names/${name})
  list(APPEND completion_links ${stage}/completions/${name})
  list(APPEND page_links ${stage}/pages/${name}.1.gz)
endforeach()
install(FILES ${name_links} DESTINATION ${TULK_LINKDIR})

# The man page and its command names (cmake/docs.cmake makes the page).
install(FILES ${TULK_DOC_DIR}/tulk.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${page_links} DESTINATION ${TULK_MANLINKDIR})
# bash-completion loads a command's completion from the file of its name.
install(FILES ${CMAKE_SOURCE_DIR}/completion/tulk ${completion_links} DESTINATION ${TULK_COMPLETIONDIR})
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${TULK_DOC_DIR}/copyright ${TULK_DOC_DIR}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DTULK_BUILD_DIR=${CMAKE_BINARY_DIR} -P ${CMAKE_SOURCE_DIR}/cmake/uninstall.cmake
  COMMENT "Removing the files of install_manifest.txt"
  VERBATIM)
