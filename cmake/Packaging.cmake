# Installation, the CMake and pkg-config packages, and the Debian packages.
#
# Three install components, one Debian package each:
#   runtime      the library, what the host component loads;
#   development  headers, the CMake package and the pkg-config file;
#   tool         the bdl2 command-line tool.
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
    PUBLIC_HEADER DESTINATION ${bdl2_include_dir} COMPONENT development)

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

# The prefix is found from the .pc file's own place, as the CMake package
# finds its own.
file(RELATIVE_PATH BDL2_PC_RELATIVE_PREFIX
    ${CMAKE_INSTALL_PREFIX}/${bdl2_pkgconfig_dir} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" BDL2_PC_RELATIVE_PREFIX "${BDL2_PC_RELATIVE_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/Bdl2CommonCore.pc.in
    ${CMAKE_CURRENT_BINARY_DIR}/Bdl2CommonCore.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/Bdl2CommonCore.pc
    DESTINATION ${bdl2_pkgconfig_dir}
    COMPONENT development)

if(TARGET bdl2)
    # Relative to the binary, so that a copy installed under any prefix
    # finds the library installed beside it.
    file(RELATIVE_PATH bdl2_bin_to_lib
        ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
    set_target_properties(bdl2 PROPERTIES INSTALL_RPATH "$ORIGIN/${bdl2_bin_to_lib}")
    install(TARGETS bdl2 RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
endif()

set(CPACK_PACKAGE_NAME Bdl2CommonCore)
set(CPACK_PACKAGE_VENDOR "Bdl2CommonCore maintainers")
set(CPACK_PACKAGE_CONTACT "Bdl2CommonCore maintainers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES OFF)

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
else()
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libqt6core6 (>= ${BDL2_QT_MIN_VERSION})")
    set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "libqt6core6 (>= ${BDL2_QT_MIN_VERSION})")
endif()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libbdl2commoncore)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "${PROJECT_DESCRIPTION}
 libBdl2CommonCore.so names every file of a bindle, reads and writes the JS
 documents a bindle consists of and holds the records they carry.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libbdl2commoncore-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "${PROJECT_DESCRIPTION} (development files)
 Headers, the CMake package Bdl2CommonCore and the pkg-config file
 Bdl2CommonCore.pc for building hosts of libBdl2CommonCore.so.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "qt6-base-dev (>= ${BDL2_QT_MIN_VERSION})")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME bdl2)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOL_DESCRIPTION "Command-line tool to inspect, check and edit bindles
 bdl2 works on a bindle from the shell, through libBdl2CommonCore.so.")

include(CPack)
