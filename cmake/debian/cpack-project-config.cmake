# Read by cpack before it builds the packages.
#
# CPack gives every package whose shared libraries it scans for dependencies
# maintainer scripts that run ldconfig, where Debian wants the ldconfig
# trigger. So the library's package is left unscanned, and its dependencies
# come from dpkg-shlibdeps here, run on the library in the build tree.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_BDL2_DPKG_SHLIBDEPS)
    # dpkg-shlibdeps insists on a debian/control in its working directory.
    file(MAKE_DIRECTORY "${CPACK_BDL2_SHLIBDEPS_DIR}/debian")
    file(TOUCH "${CPACK_BDL2_SHLIBDEPS_DIR}/debian/control")
    execute_process(
        COMMAND "${CPACK_BDL2_DPKG_SHLIBDEPS}" -O "${CPACK_BDL2_LIBRARY_FILE}"
        WORKING_DIRECTORY "${CPACK_BDL2_SHLIBDEPS_DIR}"
        OUTPUT_VARIABLE substvars
        ERROR_VARIABLE errors
        RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT substvars MATCHES "shlibs:Depends=([^\n]+)")
        message(FATAL_ERROR "dpkg-shlibdeps found no dependencies of ${CPACK_BDL2_LIBRARY_FILE}: ${errors}")
    endif()
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
endif()
