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
# A shlibs file for libbbsmatch.so.MAJOR, so that packages built against it depend on it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
find_program(BBS_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(BBS_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  # What g++ 12 on Debian 12 links the programs and the library against.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12)")
  message(STATUS "dpkg-shlibdeps not found (Debian: dpkg-dev): the .deb states its dependencies")
endif()
include(CPack)
