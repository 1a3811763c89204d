# The installed layout: tulk in the bin directory; its command names as links in a
# directory of their own, which users put first in PATH when they want tulk to
# answer to those names (with TULK_LINKS_IN_BINDIR, beside tulk instead); the man
# page, the bash completion under every name, and the README.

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

# First of all rules: note which destination directories this install creates, so
# that uninstall removes those (when empty) and nothing that was there before.
set(dirs ${CMAKE_INSTALL_BINDIR} ${TULK_LINKDIR} ${CMAKE_INSTALL_MANDIR}/man1 ${TULK_COMPLETIONDIR}
  ${CMAKE_INSTALL_DOCDIR})
install(CODE "
  set(tulk_install_dirs \"${dirs}\")
  set(tulk_record_dir \"${CMAKE_BINARY_DIR}\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/record-dirs.cmake\")")

install(TARGETS tulk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The links are made in the build tree and installed as links, so that the
# manifest and the packages hold them like any other file. Their text is relative
# where both directories are, so the prefix can still change at install time.
if(IS_ABSOLUTE ${CMAKE_INSTALL_BINDIR} OR IS_ABSOLUTE ${TULK_LINKDIR})
  set(link_text ${CMAKE_INSTALL_FULL_BINDIR}/tulk)
else()
  file(RELATIVE_PATH link_text /prefix/${TULK_LINKDIR} /prefix/${CMAKE_INSTALL_BINDIR}/tulk)
endif()
set(stage ${CMAKE_BINARY_DIR}/install-links)
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${stage}/names ${stage}/completions)
set(name_links)
set(completion_links)
foreach(name IN LISTS TULK_NAMES TULK_BACKUP_NAMES)
  file(CREATE_LINK ${link_text} ${stage}/names/${name} SYMBOLIC)
  file(CREATE_LINK tulk ${stage}/completions/${name} SYMBOLIC)
  list(APPEND name_links ${stage}/names/${name})
  list(APPEND completion_links ${stage}/completions/${name})
endforeach()
install(FILES ${name_links} DESTINATION ${TULK_LINKDIR})

install(FILES ${CMAKE_SOURCE_DIR}/man/tulk.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# bash-completion loads a command's completion from the file of its name.
install(FILES ${CMAKE_SOURCE_DIR}/completion/tulk ${completion_links} DESTINATION ${TULK_COMPLETIONDIR})
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DTULK_BUILD_DIR=${CMAKE_BINARY_DIR} -P ${CMAKE_SOURCE_DIR}/cmake/uninstall.cmake
  COMMENT "Removing the files of install_manifest.txt"
  VERBATIM)
