# SPDX-License-Identifier: MIT
# The Debian package of everything that is installed: the programs with their man pages,
# libbbsmatch (shared and static), its headers, bbsmatch.pc and the CMake package, under /usr.
# `make package` (or cpack -G DEB in the build directory) writes bbsmatch_VERSION_ARCH.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME bbsmatch)
set(CPACK_PACKAGE_VENDOR "the bbsmatch authors")
set(CPACK_PACKAGE_CONTACT "${BBS_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "BBS matchmaker clean-up utility and the ISAM and B-tree record manager under it")
# Lines of at most 80 columns, as a Debian description wants them.
set(CPACK_PACKAGE_DESCRIPTION "\
matchclean deletes the matchmaker entries of users who have left the BBS; it
runs beside live BBS processes, on the files and locks they use. The package
also holds libbbsmatch, the record manager it stands on (ISAM records and
indexes, a B-tree engine shared between processes, a block buffer pool), with
its C headers, pkg-config and CMake files, and the tools cbcheck and isamtool.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The programs and the shared library stripped (cmake --install --strip), the static library
# without its debug information (BbsLibrary.cmake).
set(CPACK_STRIP_FILES ON)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BBS_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Control files beside the generated ones, written here rather than by CPack: a shlibs file for
# libbbsmatch.so.MAJOR (packages built against it then depend on this version or a later one),
# and the ldconfig trigger that refreshes the linker's cache once dpkg has installed or removed
# the library. CPack's own shlibs option would add maintainer scripts that call ldconfig
# instead, which a trigger replaces.
set(bbs_control ${PROJECT_BINARY_DIR}/debian-control)
file(WRITE ${bbs_control}/shlibs
  "libbbsmatch ${PROJECT_VERSION_MAJOR} ${CPACK_PACKAGE_NAME} (>= ${PROJECT_VERSION})\n")
file(WRITE ${bbs_control}/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${bbs_control}/shlibs ${bbs_control}/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Depends: taken from what the binaries link by dpkg-shlibdeps when the package is made
# (BbsDebDepends.cmake); without it, stated: what g++ 12 on Debian 12 links against.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12)")
find_program(BBS_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(BBS_DPKG_SHLIBDEPS)
  set(CPACK_BBS_DPKG_SHLIBDEPS ${BBS_DPKG_SHLIBDEPS})
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(CPACK_BBS_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
  else()
    set(CPACK_BBS_LIBDIR "${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}")
  endif()
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/BbsDebDepends.cmake)
else()
  message(STATUS "dpkg-shlibdeps not found (Debian: dpkg-dev): the .deb states its dependencies")
endif()
include(CPack)
