# Run by cpack after it built the packages (CPACK_POST_BUILD_SCRIPTS).
#
# The library's package is "Multi-Arch: same": its files lie in the
# multiarch library folder or are the same on every architecture, so copies
# for several architectures install side by side, as hosts built for each
# need. CPack of CMake 3.25 writes no Multi-Arch field, so the package is
# unpacked, the field added after Architecture, and the package built again
# from the same files.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
    cmake_path(GET deb FILENAME name)
    if(NOT name MATCHES "^${CPACK_BDL2_MULTI_ARCH_SAME_PACKAGE}_")
        continue()
    endif()
    set(tree "${deb}.tree")
    file(REMOVE_RECURSE "${tree}")
    execute_process(COMMAND dpkg-deb --raw-extract "${deb}" "${tree}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "dpkg-deb could not unpack ${deb}")
    endif()
    file(READ "${tree}/DEBIAN/control" control)
    if(NOT control MATCHES "(^|\n)Multi-Arch:")
        string(REGEX REPLACE "(^|\n)(Architecture: [^\n]+\n)" "\\1\\2Multi-Arch: same\n" control "${control}")
        file(WRITE "${tree}/DEBIAN/control" "${control}")
    endif()
    execute_process(COMMAND dpkg-deb --root-owner-group --build "${tree}" "${deb}"
        OUTPUT_QUIET RESULT_VARIABLE status)
    file(REMOVE_RECURSE "${tree}")
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "dpkg-deb could not build ${deb} again")
    endif()
endforeach()
