# Installation and packages, included by CMakeLists.txt after the targets are defined.
#
# `cmake --install BUILD --prefix X` lays the tool out as each platform expects it:
# - Linux and other POSIX systems (GNUInstallDirs): X/bin/uptree, the manual page
#   X/share/man/man1/uptree.1, and usage.txt with README.md in X/share/doc/uptree;
# - Windows: uptree.exe and usage.txt side by side at the top of X. The tool reads usage.txt
#   from the current directory, so a user runs it from that folder.
#
# `cpack` in the build directory then makes the packages: on Linux a Debian package and a
# .tar.gz of the same tree, on Windows (or the mingw-w64 cross build) a .zip. The version is
# the project's VERSION.

if(WIN32)
  install(TARGETS uptree RUNTIME DESTINATION .)
  install(FILES usage.txt DESTINATION .)
else()
  include(GNUInstallDirs)
  install(TARGETS uptree RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES doc/uptree.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES usage.txt README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_PACKAGE_NAME uptree)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "bring a destination directory tree up to date with a source tree")
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)
# The values below reach the packages as written here, quotes and line breaks included.
set(CPACK_VERBATIM_VARIABLES ON)
# The source package (`make package_source`) leaves out git's files and every build directory.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\.git(/|$)" "/build[^/]*/")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CPACK_GENERATOR DEB TGZ)
else()
  set(CPACK_GENERATOR TGZ)
endif()

# The maintainer named in the Debian package; whoever builds packages for others sets their own.
set(UPTREE_PACKAGE_MAINTAINER "uptree developers <uptree@example.org>" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${UPTREE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# CPack puts the summary above this text as the description's first line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "uptree walks a source tree and compares every file with the file of the same relative
path under a destination tree: whether it exists, then the sizes, then every byte, on a
bounded set of worker threads. It reports each file on one line, \"+\" for a file that
differs or is missing and \"-\" for the others. On request it copies the changed files over
the destination, gathers them into a third tree, or deletes the source files that the
destination holds (a move, together with the update).")
# The library dependencies are read off the binary where dpkg-shlibdeps (dpkg-dev) is
# installed; elsewhere the package names the C and C++ run-time libraries it links.
find_program(UPTREE_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(UPTREE_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6")
endif()

include(CPack)
