# Packages of the install layout: `cpack` in a build tree makes a .tar.gz and a
# .deb (prefix /usr); `cpack -G DEB` only the .deb.
set(CPACK_PACKAGE_NAME tulk)
set(CPACK_PACKAGE_VENDOR "tulk authors")
set(CPACK_PACKAGE_CONTACT "${TULK_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_STRIP_FILES ON)
# The staging install takes the one component by name (see cmake/install.cmake).
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};tulk;/")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TULK_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The long description below the summary line; CPack indents it.
string(JOIN "\n" CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "The executable is installed as /usr/bin/tulk; its command names are links in"
  "/usr/libexec/tulk/bin, which a user puts first in PATH to have them answer to"
  "cp, ln, mv, rm and the others. See tulk(1).")
find_program(TULK_DPKG_SHLIBDEPS dpkg-shlibdeps)
mark_as_advanced(TULK_DPKG_SHLIBDEPS)
if(TULK_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
endif()

# The help text names the README's directory as configured: a package for /usr
# wants a tree configured with that prefix.
set(TULK_CONFIGURED_DOCDIR ${CMAKE_INSTALL_FULL_DOCDIR})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackProjectConfig.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE} "
if(CPACK_GENERATOR STREQUAL \"DEB\" AND NOT \"${CMAKE_INSTALL_PREFIX}\" STREQUAL \"/usr\")
  message(STATUS \"tulk: this tree was configured for ${CMAKE_INSTALL_PREFIX}: the help text in the .deb \"
    \"names ${CMAKE_INSTALL_FULL_DOCDIR}; configure with -DCMAKE_INSTALL_PREFIX=/usr for a package\")
endif()
")

# CPack counts a link in Installed-Size at the size of the file it leads to; the
# script sets the field as dpkg counts it.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/deb-size.cmake)

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/fuzz/corpus-")
include(CPack)
