# Installation, the CMake and pkg-config packages, and the Debian packages.
#
# Three install components, one Debian package each:
#   runtime      the library, what the host component loads;
#   development  headers, the CMake package and the pkg-config file;
#   tool         the bdl2 command-line tool and its manual page.
# What only the Debian packages need is in debian/.
# Every generated file is relocatable, so `cmake --install --prefix <dir>`
# gives a usable copy anywhere.

include(CMakePackageConfigHelpers)

set(BDL2_QT_MIN_VERSION 6.4)
set(bdl2_include_dir ${CMAKE_INSTALL_INCLUDEDIR}/Bdl2CommonCore)
set(bdl2_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Bdl2CommonCore)
set(bdl2_pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The library has no SOVERSION, so there is no name link: the one file
# libBdl2CommonCore.so is what both the host and the linker use.
install(TARGETS Bdl2CommonCore
    EXPORT Bdl2CommonCoreTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
    FILE_SET HEADERS DESTINATION ${bdl2_include_dir} COMPONENT development)

install(EXPORT Bdl2CommonCoreTargets
    NAMESPACE Bdl2CommonCore::
    DESTINATION ${bdl2_cmake_dir}
    COMPONENT development)

configure_package_config_file(
    ${CMAKE_CURRENT_LIST_DIR}/Bdl2CommonCoreConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/Bdl2CommonCoreConfig.cmake
    INSTALL_DESTINATION ${bdl2_cmake_dir}
    NO_SET_AND_CHECK_MACRO)
write_basic_package_version_file(
    ${CMAKE_CURRENT_BINARY_DIR}/Bdl2CommonCoreConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES
        ${CMAKE_CURRENT_BINARY_DIR}/Bdl2CommonCoreConfig.cmake
        ${CMAKE_CURRENT_BINARY_DIR}/Bdl2CommonCoreConfigVersion.cmake
    DESTINATION ${bdl2_cmake_dir}
    COMPONENT development)

# The prefix is the one installed to, written when installing: pkg-config
# joins a prefix found from ${pcfiledir} to the paths below it unnormalised
# ("lib/pkgconfig/../../../include"). The .pc of each prefix is made in a
# folder of its own, so that installs into several prefixes do not meet.
set(BDL2_PC_PREFIX @BDL2_PC_PREFIX@)
configure_file(${CMAKE_CURRENT_LIST_DIR}/Bdl2CommonCore.pc.in
    ${CMAKE_CURRENT_BINARY_DIR}/Bdl2CommonCore.pc.in @ONLY)
install(CODE "
    string(MD5 bdl2_pc_dir \"\${CMAKE_INSTALL_PREFIX}\")
    set(bdl2_pc_dir \"${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/\${bdl2_pc_dir}\")
    set(BDL2_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/Bdl2CommonCore.pc.in\"
        \"\${bdl2_pc_dir}/Bdl2CommonCore.pc\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${bdl2_pkgconfig_dir}\" TYPE FILE
        FILES \"\${bdl2_pc_dir}/Bdl2CommonCore.pc\")"
    COMPONENT development)

if(TARGET bdl2)
    # Relative to the binary, so that a copy installed under any prefix
    # finds the library installed beside it.
    file(RELATIVE_PATH bdl2_bin_to_lib
        ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
    set_target_properties(bdl2 PROPERTIES INSTALL_RPATH "$ORIGIN/${bdl2_bin_to_lib}")
    install(TARGETS bdl2 RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
endif()

# The JSON Schemas of the documents of a bindle (the scripts index, the
# topics document), for page authors and tools that read a bindle, go with
# the headers; those of bdl2's --json output beside the tool that prints it.
set(bdl2_document_schemas
    ${PROJECT_SOURCE_DIR}/schemas/scripts-index.schema.json
    ${PROJECT_SOURCE_DIR}/schemas/topics.schema.json)
install(FILES ${bdl2_document_schemas}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bdl2commoncore/schemas
    COMPONENT development)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/schemas/
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bdl2commoncore/schemas
    COMPONENT tool
    FILES_MATCHING PATTERN "bdl2-*.schema.json")

# Debian wants manual pages and changelogs compressed with `gzip -9n`: no
# name and no time in the header, so every build gives the same file. man
# reads compressed pages everywhere, so the page is installed so everywhere.
find_program(BDL2_GZIP gzip REQUIRED)
function(bdl2_add_gzipped name source)
    set(copy ${CMAKE_CURRENT_BINARY_DIR}/gzipped/${name})
    add_custom_command(OUTPUT ${copy}.gz
        COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
        COMMAND ${BDL2_GZIP} -9nf ${copy}
        DEPENDS ${source}
        VERBATIM)
    add_custom_target(bdl2-gzip-${name} ALL DEPENDS ${copy}.gz)
endfunction()

# The manual page and the Debian changelog are written by hand and name the
# version; a new version needs them brought up to date.
string(REPLACE "." "\\." bdl2_version_pattern "${PROJECT_VERSION}")
if(TARGET bdl2)
    file(STRINGS ${PROJECT_SOURCE_DIR}/cli/bdl2.1 bdl2_man_title REGEX "^\\.TH ")
    if(NOT bdl2_man_title MATCHES "\"bdl2 ${bdl2_version_pattern}\"")
        message(FATAL_ERROR "cli/bdl2.1 does not name version ${PROJECT_VERSION} in its .TH line")
    endif()
    bdl2_add_gzipped(bdl2.1 ${PROJECT_SOURCE_DIR}/cli/bdl2.1)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/gzipped/bdl2.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT tool)
endif()

set(BDL2_PACKAGE_MAINTAINER "Bdl2CommonCore developers <devel@bdl2commoncore.invalid>")

set(CPACK_PACKAGE_NAME Bdl2CommonCore)
set(CPACK_PACKAGE_VENDOR "The Bdl2CommonCore developers")
set(CPACK_PACKAGE_CONTACT "${BDL2_PACKAGE_MAINTAINER}")
# CPack puts the summary in front of each package's own description; every
# package below names its own synopsis instead.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
# The packages carry stripped binaries and no debug symbols: a -dbgsym
# package of the library would bring back the maintainer scripts that the
# ldconfig trigger replaces (see debian/cpack-project-config.cmake), and the
# RelWithDebInfo build tree keeps the unstripped binaries for debugging.
set(CPACK_STRIP_FILES ON)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/debian/cpack-project-config.cmake)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
if(TARGET bdl2)
    list(APPEND CPACK_COMPONENTS_ALL tool)
endif()
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_COMPONENT_TOOL_DEPENDS runtime)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# dpkg-shlibdeps (from dpkg-dev) declares the versioned C, C++ and Qt runtime
# packages that the binaries actually link; the tool's own library is found in
# the build tree. Without it only Qt is declared.
find_program(BDL2_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(BDL2_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    get_target_property(bdl2_library_build_dir Bdl2CommonCore BINARY_DIR)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${bdl2_library_build_dir})
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS OFF)
    set(CPACK_BDL2_DPKG_SHLIBDEPS ${BDL2_DPKG_SHLIBDEPS})
    set(CPACK_BDL2_LIBRARY_FILE ${bdl2_library_build_dir}/libBdl2CommonCore.so)
    set(CPACK_BDL2_SHLIBDEPS_DIR ${CMAKE_CURRENT_BINARY_DIR}/shlibdeps)
else()
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libqt6core6 (>= ${BDL2_QT_MIN_VERSION})")
    set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "libqt6core6 (>= ${BDL2_QT_MIN_VERSION})")
endif()

# In each description the first line is the synopsis; CPack indents the
# lines after it and marks an empty one as a paragraph break.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libbdl2commoncore)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "common core of the bindle manager: shared library
A bindle is a directory tree of exported scripts below a package root.
libBdl2CommonCore names every file of a bindle, reads and writes the JS
documents a bindle consists of and holds the records they carry.

This package holds the shared library that hosts load.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_BDL2_MULTI_ARCH_SAME_PACKAGE ${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME})
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/multi-arch.cmake)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libbdl2commoncore-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "common core of the bindle manager: development files
A bindle is a directory tree of exported scripts below a package root;
libBdl2CommonCore reads and writes its files.

This package holds the headers, the CMake package Bdl2CommonCore and the
pkg-config file Bdl2CommonCore.pc, for building hosts of the library
against Qt 6, and the API reference, as HTML and as a Qt help file.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "qt6-base-dev (>= ${BDL2_QT_MIN_VERSION})")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME bdl2)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
# The completion script is installed where bash-completion loads it from.
set(CPACK_DEBIAN_TOOL_PACKAGE_RECOMMENDS bash-completion)
set(CPACK_DEBIAN_TOOL_DESCRIPTION "command-line tool to inspect, check and edit bindles
A bindle is a directory tree of exported scripts below a package root.
bdl2 lists its scripts index, shows records, their topics and the places
of their files, adds and removes records, and checks the whole bindle for
missing and stray files.")

# What Debian wants in every package beside its files: the copyright in the
# machine-readable format, the changelog and, where a tag stands for
# something this project keeps, the lintian overrides with the reason. Only
# the packages (component installs) carry them.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog bdl2_changelog_head LIMIT_COUNT 1)
if(NOT bdl2_changelog_head MATCHES "^[a-z0-9.+-]+ \\(${bdl2_version_pattern}\\) ")
    message(FATAL_ERROR "cmake/debian/changelog does not begin with an entry for version ${PROJECT_VERSION}")
endif()
bdl2_add_gzipped(changelog ${CMAKE_CURRENT_LIST_DIR}/debian/changelog)

file(READ ${PROJECT_SOURCE_DIR}/LICENSE bdl2_license)
string(REGEX MATCH "\nCopyright \\(c\\) ([^\n]+)\n\n(.*)" bdl2_license "${bdl2_license}")
set(BDL2_COPYRIGHT "${CMAKE_MATCH_1}")
string(STRIP "${CMAKE_MATCH_2}" bdl2_license_text)
# The licence as a field: every line indented, an empty line as " .".
string(REPLACE "\n\n" "\n.\n" bdl2_license_text "${bdl2_license_text}")
string(REPLACE "\n" "\n " BDL2_LICENSE_TEXT " ${bdl2_license_text}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in ${CMAKE_CURRENT_BINARY_DIR}/copyright @ONLY)

foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER ${component} bdl2_component)
    set(package ${CPACK_DEBIAN_${bdl2_component}_PACKAGE_NAME})
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright ${CMAKE_CURRENT_BINARY_DIR}/gzipped/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
        COMPONENT ${component}
        EXCLUDE_FROM_ALL)
    set(overrides ${CMAKE_CURRENT_LIST_DIR}/debian/${package}.lintian-overrides)
    if(EXISTS ${overrides})
        install(FILES ${overrides}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
            RENAME ${package}
            COMPONENT ${component}
            EXCLUDE_FROM_ALL)
    endif()
endforeach()

include(CPack)
