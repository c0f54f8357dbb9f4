# SPDX-License-Identifier: MIT
# bbs_man_page(PAGE): PAGE is a man page such as "matchclean.1" whose source PAGE.in lies in the
# current source directory. The source is configured into build/man/ (its @PROJECT_VERSION@
# becomes the build's version, so the .TH line never goes stale), compressed there as PAGE.gz
# by the build (gzip -9n: no name, no time stamp, so the same page gives the same bytes), and
# PAGE.gz is installed into the section directory its last character names. man reads the
# compressed page as it is; the plain build/man/PAGE stays for `man -l` and the page checks.
find_program(BBS_GZIP gzip REQUIRED)

function(bbs_man_page page)
  string(REGEX MATCH "[1-9]$" section "${page}")
  if(NOT section)
    message(FATAL_ERROR "bbs_man_page: ${page} has no section number at its end")
  endif()
  set(out ${PROJECT_BINARY_DIR}/man/${page})
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/${page}.in ${out} @ONLY)
  add_custom_command(OUTPUT ${out}.gz
    COMMAND ${BBS_GZIP} -9nkf ${out}
    DEPENDS ${out}
    COMMENT "Compressing the man page ${page}" VERBATIM)
  add_custom_target(man-${page} ALL DEPENDS ${out}.gz)
  install(FILES ${out}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()
