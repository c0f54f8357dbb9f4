# SPDX-License-Identifier: MIT
# The public headers of a layer keep one include form everywhere: <bbsmatch/LAYER/HEADER.h>.
# Installed, they sit in include/bbsmatch/LAYER/; in the build tree the same names exist under
# build/generated/bbsmatch/LAYER/ as links to the sources, so a program compiled against the
# build tree includes them exactly as it would under the prefix. (The headers include each other
# by paths relative to their own directory, which hold in both places.)
set(BBS_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/generated)

# bbs_public_headers(HEADER...): the public headers of the layer in the current source directory
# (the layer is named after the directory).
function(bbs_public_headers)
  get_filename_component(layer ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(dir ${BBS_GENERATED_INCLUDE_DIR}/bbsmatch/${layer})
  file(MAKE_DIRECTORY ${dir})
  foreach(header ${ARGN})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${dir}/${header} SYMBOLIC)
  endforeach()
  install(FILES ${ARGN} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/bbsmatch/${layer})
endfunction()
