# SPDX-License-Identifier: MIT
# bbs_man_page(PAGE): PAGE is a man page such as "matchclean.1" whose source PAGE.in lies in the
# current source directory. The source is configured into build/man/ (its @PROJECT_VERSION@
# becomes the build's version, so the .TH line never goes stale) and installed from there into
# the section directory its last character names.
function(bbs_man_page page)
  string(REGEX MATCH "[1-9]$" section "${page}")
  if(NOT section)
    message(FATAL_ERROR "bbs_man_page: ${page} has no section number at its end")
  endif()
  set(out ${PROJECT_BINARY_DIR}/man/${page})
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/${page}.in ${out} @ONLY)
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()
