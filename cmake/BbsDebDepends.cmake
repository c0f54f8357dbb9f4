# SPDX-License-Identifier: MIT
# Run by cpack (CPACK_PRE_BUILD_SCRIPTS, see BbsPackage.cmake) once the files of the .deb are
# staged: the package's Depends taken by dpkg-shlibdeps from what its ELF files link. CPack's own
# option for this (CPACK_DEBIAN_PACKAGE_SHLIBDEPS) also adds maintainer scripts that call
# ldconfig, which the package's ldconfig trigger replaces. Without dpkg-shlibdeps, or when it
# fails, the stated dependencies of BbsPackage.cmake stand.
if(NOT CPACK_GENERATOR STREQUAL "DEB" OR NOT CPACK_BBS_DPKG_SHLIBDEPS)
  return()
endif()

set(root "${CPACK_TEMPORARY_DIRECTORY}")
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${root}/*")
set(elf_files)
foreach(f IN LISTS staged)
  if(NOT IS_SYMLINK "${f}")
    file(READ "${f}" magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46")
      list(APPEND elf_files "${f}")
    endif()
  endif()
endforeach()
if(NOT elf_files)
  return()
endif()

# dpkg-shlibdeps wants a debian/control under its working directory; this one lies beside the
# staged tree, so nothing of it is packed. The staged library directory is searched first, for a
# program that links the package's own library.
set(work "${CPACK_TOPLEVEL_DIRECTORY}/bbs-shlibdeps")
file(REMOVE_RECURSE "${work}")
file(WRITE "${work}/debian/control" "")
execute_process(
  COMMAND "${CPACK_BBS_DPKG_SHLIBDEPS}" -O --ignore-missing-info "-l${root}${CPACK_BBS_LIBDIR}"
    ${elf_files}
  WORKING_DIRECTORY "${work}"
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
file(REMOVE_RECURSE "${work}")
if(status EQUAL 0 AND out MATCHES "shlibs:Depends=([^\n]+)")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
else()
  message(WARNING "dpkg-shlibdeps failed (${err}); the .deb states its dependencies: "
    "${CPACK_DEBIAN_PACKAGE_DEPENDS}")
endif()
