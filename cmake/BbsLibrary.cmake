# SPDX-License-Identifier: MIT
# libbbsmatch: every layer in one library, as a C library ships. One name that cannot clash in a
# system library directory, one -l, and no link order to know. Both forms are built from the same
# position-independent objects as the per-layer archives that the tests and tools link:
#   libbbsmatch.so.MAJOR.MINOR.PATCH  shared, soname libbbsmatch.so.MAJOR
#   libbbsmatch.a                     static, position independent (links into shared objects)
# Installed with the public headers, bbsmatch.pc for pkg-config and a CMake package that gives
# the imported targets bbsmatch::bbsmatch (shared) and bbsmatch::bbsmatch_static.
#
# Only the interface is visible to a program. The objects are compiled with hidden visibility;
# the installed headers switch it back to default around their declarations, so the calls,
# globals and file-access table they declare are the library's only global names, and a new
# call in one of them is exported without more ado (tests/install/exports.txt lists them, and a
# test holds the library to that list). Beyond that:
#   shared  the version script makes the C++ names that the standard library's templates leave
#           visible local, and -Bsymbolic-functions binds the library's own calls of its public
#           functions inside it: a program's function of the same name, internal or public,
#           never takes over the library's calls;
#   static  the objects are linked into one relocatable object whose hidden names objcopy then
#           makes local, so that no internal name can clash with a program's. The public helpers
#           that nothing in the library calls (stricmp, memicmp; older BBS programs define their
#           own) stay archive members of their own, taken only by a program that uses them.
#           Every function and datum is in a section of its own: a program linked with
#           -Wl,--gc-sections keeps only what it uses.
include(CMakePackageConfigHelpers)

set(BBS_LIBRARY_LAYERS blockio btree isam isammaint matchdb)
set(BBS_STANDALONE_OBJECTS stricmp memicmp)
set(bbs_objects)
foreach(layer ${BBS_LIBRARY_LAYERS})
  set_target_properties(${layer} PROPERTIES C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden)
  target_compile_options(${layer} PRIVATE -ffunction-sections -fdata-sections)
  list(APPEND bbs_objects $<TARGET_OBJECTS:${layer}>)
endforeach()

add_library(bbsmatch SHARED ${bbs_objects})
set_target_properties(bbsmatch PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR} LINKER_LANGUAGE CXX)
set(bbs_version_script ${PROJECT_SOURCE_DIR}/cmake/bbsmatch.map)
target_link_options(bbsmatch PRIVATE -Wl,--version-script=${bbs_version_script}
  -Wl,-Bsymbolic-functions -Wl,--gc-sections)
set_property(TARGET bbsmatch APPEND PROPERTY LINK_DEPENDS ${bbs_version_script})
# Every symbol the library needs is in it or in the C and C++ runtimes. (clang links the
# sanitizers' runtime into programs only, so that a sanitized shared library leaves its calls to
# be bound in the program.)
if(NOT (BBS_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
  target_link_options(bbsmatch PRIVATE -Wl,--no-undefined)
endif()

# The static library's members: the one relocatable object of everything else (its internal
# names made local), and the stand-alone objects.
set(bbs_standalone_regex "/(${BBS_STANDALONE_OBJECTS})\\.cpp\\.o$")
string(REPLACE ";" "|" bbs_standalone_regex "${bbs_standalone_regex}")
set(bbs_merged $<FILTER:${bbs_objects},EXCLUDE,${bbs_standalone_regex}>)
set(bbs_standalone $<FILTER:${bbs_objects},INCLUDE,${bbs_standalone_regex}>)
set(bbs_merged_object ${CMAKE_CURRENT_BINARY_DIR}/bbsmatch_objects.o)
add_custom_command(OUTPUT ${bbs_merged_object}
  COMMAND ${CMAKE_LINKER} -r -o ${bbs_merged_object} "${bbs_merged}"
  COMMAND ${CMAKE_OBJCOPY} --localize-hidden ${bbs_merged_object}
  DEPENDS ${BBS_LIBRARY_LAYERS} "${bbs_merged}"
  COMMENT "Linking the static library's internals into one object"
  COMMAND_EXPAND_LISTS VERBATIM)

# What a C program linking the static library must add: the C++ runtime, that is the libraries
# the C++ compiler links implicitly and the C compiler does not (stdc++ and m with g++). The
# static target carries them, so that a C-only project links it too; bbsmatch.pc lists them as
# its private libraries.
set(BBS_CXX_RUNTIME ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
list(REMOVE_ITEM BBS_CXX_RUNTIME ${CMAKE_C_IMPLICIT_LINK_LIBRARIES})
list(REMOVE_DUPLICATES BBS_CXX_RUNTIME)

add_library(bbsmatch_static STATIC ${bbs_merged_object} "${bbs_standalone}")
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
# A stripping install (cmake --install --strip, make install, the .deb) strips the programs and
# the shared library but leaves archives as they are; the installed static library loses its debug
# information here, and the sections a link does not read, as Debian strips its own. Its symbol
# table stays: a program links against it.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    set(archive \"${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:bbsmatch_static>\")
    if(NOT IS_ABSOLUTE \"\${archive}\")
      set(archive \"\${CMAKE_INSTALL_PREFIX}/\${archive}\")
    endif()
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --remove-section=.comment
      --remove-section=.note --enable-deterministic-archives \"\$ENV{DESTDIR}\${archive}\"
      RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR \"could not strip \$ENV{DESTDIR}\${archive}\")
    endif()
  endif()
")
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
