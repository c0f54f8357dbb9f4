# SPDX-License-Identifier: MIT
# The Debian package of everything that is installed: the programs with their man pages,
# libbbsmatch (shared and static), its headers, bbsmatch.pc and the CMake package, under /usr.
# `make package` (or cpack -G DEB in the build directory) writes bbsmatch_VERSION_ARCH.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME bbsmatch)
set(CPACK_PACKAGE_VENDOR "the bbsmatch authors")
set(CPACK_PACKAGE_CONTACT "the bbsmatch authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "BBS matchmaker clean-up utility and the ISAM and B-tree record manager under it")
set(CPACK_PACKAGE_DESCRIPTION "\
matchclean deletes the matchmaker entries of users who have left the BBS; it runs beside live
BBS processes, on the files and locks they use. The package also holds libbbsmatch, the record
manager it stands on (ISAM records and indexes, a B-tree engine shared between processes, a
block buffer pool), with its C headers, pkg-config and CMake files, and the tools cbcheck and
isamtool.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "the bbsmatch authors")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# With the file utility, which CPack needs to tell the shared library and the programs: a shlibs
# file for libbbsmatch.so.MAJOR (packages built against it then depend on it, and installing runs
# ldconfig) and, with dpkg-shlibdeps too, the dependencies taken from what the binaries link.
# Without them the dependencies are stated: what g++ 12 on Debian 12 links against.
find_program(BBS_FILE_UTILITY file)
find_program(BBS_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(BBS_FILE_UTILITY)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
endif()
if(BBS_FILE_UTILITY AND BBS_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12)")
  if(NOT BBS_FILE_UTILITY)
    message(STATUS "file not found (Debian: file): the .deb states its dependencies, no shlibs")
  else()
    message(STATUS "dpkg-shlibdeps not found (Debian: dpkg-dev): the .deb states its dependencies")
  endif()
endif()
include(CPack)
