# SPDX-License-Identifier: MIT
# libbbsmatch: every layer in one library, as a C library ships. One name that cannot clash in a
# system library directory, one -l, and no link order to know; a static link still takes only
# the objects a program uses, so a program that needs B-trees alone gets the B-tree engine and
# the block layer. Both forms are built from the same position-independent objects as the
# per-layer archives that the tests and tools link:
#   libbbsmatch.so.MAJOR.MINOR.PATCH  shared, soname libbbsmatch.so.MAJOR
#   libbbsmatch.a                     static, position independent (links into shared objects)
# Installed with the public headers, bbsmatch.pc for pkg-config and a CMake package that gives
# the imported targets bbsmatch::bbsmatch (shared) and bbsmatch::bbsmatch_static.
include(CMakePackageConfigHelpers)

set(BBS_LIBRARY_LAYERS blockio btree isam account matchdb)
set(bbs_objects)
foreach(layer ${BBS_LIBRARY_LAYERS})
  list(APPEND bbs_objects $<TARGET_OBJECTS:${layer}>)
endforeach()

add_library(bbsmatch SHARED ${bbs_objects})
set_target_properties(bbsmatch PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR} LINKER_LANGUAGE CXX)
# Every symbol the library needs is in it or in the C and C++ runtimes.
target_link_options(bbsmatch PRIVATE -Wl,--no-undefined)

# What a C program linking the static library must add: the C++ runtime, that is the libraries
# the C++ compiler links implicitly and the C compiler does not (stdc++ and m with g++). The
# static target carries them, so that a C-only project links it too; bbsmatch.pc lists them as
# its private libraries.
set(BBS_CXX_RUNTIME ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
list(REMOVE_ITEM BBS_CXX_RUNTIME ${CMAKE_C_IMPLICIT_LINK_LIBRARIES})
list(REMOVE_DUPLICATES BBS_CXX_RUNTIME)

add_library(bbsmatch_static STATIC ${bbs_objects})
set_target_properties(bbsmatch_static PROPERTIES OUTPUT_NAME bbsmatch LINKER_LANGUAGE CXX)
target_link_libraries(bbsmatch_static INTERFACE ${BBS_CXX_RUNTIME})

foreach(lib bbsmatch bbsmatch_static)
  target_include_directories(${lib} INTERFACE
    $<BUILD_INTERFACE:${BBS_GENERATED_INCLUDE_DIR}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  add_library(bbsmatch::${lib} ALIAS ${lib})
endforeach()

install(TARGETS bbsmatch bbsmatch_static EXPORT bbsmatch-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${BBS_GENERATED_INCLUDE_DIR}/bbsmatch/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/bbsmatch)

# CMake package: find_package(bbsmatch 1.0) in lib/cmake/bbsmatch/; a later minor version
# satisfies an earlier request, another major version does not (it has another soname).
set(bbs_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/bbsmatch)
install(EXPORT bbsmatch-targets NAMESPACE bbsmatch:: FILE bbsmatchTargets.cmake
  DESTINATION ${bbs_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/bbsmatchConfig.cmake.in
  ${PROJECT_BINARY_DIR}/bbsmatchConfig.cmake INSTALL_DESTINATION ${bbs_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/bbsmatchConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/bbsmatchConfig.cmake
  ${PROJECT_BINARY_DIR}/bbsmatchConfigVersion.cmake DESTINATION ${bbs_cmake_dir})

# pkg-config: bbsmatch.pc is written when it is installed, since only then is the prefix known
# (cmake --install --prefix, or the package's /usr); the paths in it are absolute.
install(CODE "
  set(BBS_PC_TEMPLATE \"${PROJECT_SOURCE_DIR}/cmake/bbsmatch.pc.in\")
  set(BBS_PC_WORK_DIR \"${PROJECT_BINARY_DIR}/pkgconfig\")
  set(BBS_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(BBS_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(BBS_PC_VERSION \"${PROJECT_VERSION}\")
  set(BBS_PC_CXX_RUNTIME \"${BBS_CXX_RUNTIME}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/BbsInstallPc.cmake\")
")
