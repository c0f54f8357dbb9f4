# SPDX-License-Identifier: MIT
# Run at install time (see BbsLibrary.cmake): writes bbsmatch.pc for the prefix being installed
# into and installs it into LIBDIR/pkgconfig. Relative LIBDIR and INCLUDEDIR are taken under the
# prefix, absolute ones as they stand.
foreach(var LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${BBS_PC_${var}}")
    set(BBS_PC_${var}_PATH "${BBS_PC_${var}}")
  else()
    set(BBS_PC_${var}_PATH "\${prefix}/${BBS_PC_${var}}")
  endif()
endforeach()
set(BBS_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
list(TRANSFORM BBS_PC_CXX_RUNTIME PREPEND "-l")
list(JOIN BBS_PC_CXX_RUNTIME " " BBS_PC_LIBS_PRIVATE)
# One work file per destination, so that installs into two places at once (cpack beside
# cmake --install) do not write the same file.
string(MD5 destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(work "${BBS_PC_WORK_DIR}/bbsmatch-${destination}.pc")
configure_file("${BBS_PC_TEMPLATE}" "${work}" @ONLY)
if(IS_ABSOLUTE "${BBS_PC_LIBDIR}")
  set(pc_dir "${BBS_PC_LIBDIR}/pkgconfig")
else()
  set(pc_dir "${CMAKE_INSTALL_PREFIX}/${BBS_PC_LIBDIR}/pkgconfig")
endif()
file(INSTALL DESTINATION "${pc_dir}" TYPE FILE RENAME bbsmatch.pc FILES "${work}")
file(REMOVE "${work}")
