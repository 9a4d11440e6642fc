# What a host of the library sees, as CTest tests of label "package" that
# cmake/package-check.sh runs: this build installed into a prefix below the
# build tree, examples/host built against it with CMake and with pkg-config,
# the Debian packages (contents, dependencies, lintian), installed as root
# and built against as the system copy, and the API reference.

if(NOT BUILD_TESTING)
    return()
endif()
if(BDL2_SANITIZE)
    # A host without the sanitizers cannot load an instrumented library.
    message(STATUS "Sanitizer build: no package tests")
    return()
endif()

set(bdl2_check ${CMAKE_CURRENT_LIST_DIR}/package-check.sh)
set(bdl2_check_dir ${CMAKE_BINARY_DIR}/package-check)
set(bdl2_prefix ${bdl2_check_dir}/prefix)
file(MAKE_DIRECTORY ${bdl2_check_dir})

# The public headers by their installed names.
get_target_property(bdl2_header_paths Bdl2CommonCore HEADER_SET)
set(bdl2_header_names "")
foreach(header IN LISTS bdl2_header_paths)
    cmake_path(GET header FILENAME name)
    list(APPEND bdl2_header_names ${name})
endforeach()

function(bdl2_add_package_test name)
    add_test(NAME package_${name} COMMAND ${ARGN})
    set_tests_properties(package_${name} PROPERTIES LABELS package SKIP_RETURN_CODE 77)
endfunction()

bdl2_add_package_test(install ${bdl2_check} install ${CMAKE_BINARY_DIR} ${bdl2_prefix})
set_tests_properties(package_install PROPERTIES FIXTURES_SETUP bdl2_prefix)

if(TARGET bdl2)
    bdl2_add_package_test(tool ${bdl2_check} tool ${bdl2_prefix})
    set_tests_properties(package_tool PROPERTIES FIXTURES_REQUIRED bdl2_prefix)
endif()

bdl2_add_package_test(host_cmake
    ${CMAKE_CTEST_COMMAND} --build-and-test ${PROJECT_SOURCE_DIR}/examples/host ${bdl2_check_dir}/host-cmake
        --build-generator ${CMAKE_GENERATOR}
        --build-options -DCMAKE_PREFIX_PATH=${bdl2_prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
        --test-command ${bdl2_check} host ${bdl2_check_dir}/host-cmake
            ${bdl2_prefix}/${CMAKE_INSTALL_LIBDIR}/cmake/Bdl2CommonCore)
bdl2_add_package_test(host_pkg_config
    ${bdl2_check} pkg-config ${PROJECT_SOURCE_DIR} ${bdl2_prefix}/${CMAKE_INSTALL_LIBDIR} ${bdl2_check_dir}
        ${bdl2_header_names})
set_tests_properties(package_host_cmake package_host_pkg_config PROPERTIES FIXTURES_REQUIRED bdl2_prefix)

# The API reference in the -dev package, where this tree installs it.
set(bdl2_reference "")
if(bdl2_install_reference)
    set(bdl2_reference html/index.html)
    if(BDL2_QHELPGENERATOR)
        string(APPEND bdl2_reference :${PROJECT_NAME}.qch)
    endif()
endif()
# cpack and the docs target build in this tree, which one build at a time may do.
bdl2_add_package_test(debs ${bdl2_check} debs ${CMAKE_BINARY_DIR} ${bdl2_check_dir} ${bdl2_header_names})
set_tests_properties(package_debs PROPERTIES
    FIXTURES_SETUP bdl2_debs
    RESOURCE_LOCK bdl2_build_tree
    ENVIRONMENT BDL2_REFERENCE_FILES=${bdl2_reference})
bdl2_add_package_test(lintian ${bdl2_check} lintian ${CMAKE_BINARY_DIR})
bdl2_add_package_test(system ${bdl2_check} system ${CMAKE_BINARY_DIR} ${bdl2_check_dir} ${PROJECT_SOURCE_DIR}
    ${bdl2_header_names})
set_tests_properties(package_lintian package_system PROPERTIES FIXTURES_REQUIRED bdl2_debs)
# Installs the packages into the system and removes them again; skipped without root.
set_property(TEST package_system APPEND PROPERTY LABELS root)

if(TARGET docs)
    bdl2_add_package_test(docs ${bdl2_check} docs ${CMAKE_BINARY_DIR})
    set_tests_properties(package_docs PROPERTIES RESOURCE_LOCK bdl2_build_tree)
endif()
