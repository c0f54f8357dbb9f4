# SPDX-License-Identifier: MIT
# The changelog as installed: CHANGELOG.md made into a Debian changelog (debian-changelog.awk) and
# compressed, build/changelog.gz, installed as DOCDIR/changelog.gz by every install and so by the
# .deb, where it is the native package's Debian changelog. Included by the top CMakeLists.txt; the
# build runs this same file as a script (cmake -P) to make the file.
#
# The entry of the version being worked on is dated by the build (SOURCE_DATE_EPOCH when set);
# its trailer and the package's Maintainer field name BBS_PACKAGE_MAINTAINER. BBS_GZIP comes from
# BbsManPages.cmake, included before.
if(CMAKE_SCRIPT_MODE_FILE)
  # cmake -DAWK= -DSCRIPT= -DGZIP= -DCHANGELOG= -DOUTPUT= -DPACKAGE= -DMAINTAINER= -DTODAY= -P
  execute_process(
    COMMAND "${AWK}" -v "package=${PACKAGE}" -v "maintainer=${MAINTAINER}" -v "today=${TODAY}"
      -f "${SCRIPT}" "${CHANGELOG}"
    OUTPUT_FILE "${OUTPUT}" RESULT_VARIABLE status)
  if(status EQUAL 0)
    execute_process(COMMAND "${GZIP}" -9nf "${OUTPUT}" RESULT_VARIABLE status)
  endif()
  if(NOT status EQUAL 0)
    file(REMOVE "${OUTPUT}" "${OUTPUT}.gz")
    message(FATAL_ERROR "the Debian changelog could not be made from ${CHANGELOG}")
  endif()
  return()
endif()

find_program(BBS_AWK NAMES awk mawk gawk REQUIRED)
set(BBS_PACKAGE_MAINTAINER "bbsmatch maintainers <bbsmatch@example.org>" CACHE STRING
  "Name <address> of whoever answers for the packages built here (the .deb's Maintainer)")
if(NOT BBS_PACKAGE_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
  message(FATAL_ERROR "BBS_PACKAGE_MAINTAINER is \"${BBS_PACKAGE_MAINTAINER}\"; "
    "give it as NAME <ADDRESS>")
endif()
string(TIMESTAMP bbs_today "%Y-%m-%d" UTC)
set(bbs_changelog ${PROJECT_BINARY_DIR}/changelog)
add_custom_command(OUTPUT ${bbs_changelog}.gz
  COMMAND ${CMAKE_COMMAND} -DAWK=${BBS_AWK} -DSCRIPT=${PROJECT_SOURCE_DIR}/cmake/debian-changelog.awk
    -DGZIP=${BBS_GZIP} -DCHANGELOG=${PROJECT_SOURCE_DIR}/CHANGELOG.md -DOUTPUT=${bbs_changelog}
    -DPACKAGE=${PROJECT_NAME} -DMAINTAINER=${BBS_PACKAGE_MAINTAINER} -DTODAY=${bbs_today}
    -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/cmake/debian-changelog.awk
    ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Making the Debian changelog from CHANGELOG.md" VERBATIM)
add_custom_target(changelog ALL DEPENDS ${bbs_changelog}.gz)
install(FILES ${bbs_changelog}.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
