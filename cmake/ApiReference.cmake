# API reference of the public headers: `cmake --build <build dir> --target docs`
# writes HTML to <build dir>/docs/html and, where Qt's qhelpgenerator is
# there, the Qt help file <build dir>/docs/Bdl2CommonCore.qch for Qt Creator
# and Qt Assistant. Any Doxygen warning, an undocumented public type or
# function above all, fails the build.
#
# With BDL2_INSTALL_REFERENCE the reference is built with everything else and
# installed with the development files (the -dev package), in the package's
# documentation folder. AUTO, the presets' setting, does so where Doxygen is
# found, so that a machine without it builds and tests the rest.

set(BDL2_INSTALL_REFERENCE ON CACHE STRING
    "Build the API reference with everything else and install it with the headers: ON (needs Doxygen), AUTO or OFF")
set_property(CACHE BDL2_INSTALL_REFERENCE PROPERTY STRINGS ON AUTO OFF)

find_package(Doxygen)
if(BDL2_INSTALL_REFERENCE STREQUAL "AUTO")
    set(bdl2_install_reference ${DOXYGEN_FOUND})
else()
    set(bdl2_install_reference ${BDL2_INSTALL_REFERENCE})
endif()
if(NOT DOXYGEN_FOUND)
    if(bdl2_install_reference)
        message(FATAL_ERROR "Doxygen not found: it builds the API reference that BDL2_INSTALL_REFERENCE installs")
    endif()
    message(STATUS "Doxygen not found (Debian: doxygen): no docs target, no reference in the -dev package")
    return()
endif()

set(DOXYGEN_PROJECT_NAME ${PROJECT_NAME})
set(DOXYGEN_PROJECT_NUMBER ${PROJECT_VERSION})
set(DOXYGEN_PROJECT_BRIEF "${PROJECT_DESCRIPTION}")
set(DOXYGEN_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/docs)
set(DOXYGEN_GENERATE_HTML YES)
set(DOXYGEN_GENERATE_LATEX NO)
set(DOXYGEN_HAVE_DOT NO)
set(DOXYGEN_QUIET YES)
set(DOXYGEN_WARNINGS YES)
set(DOXYGEN_WARN_IF_UNDOCUMENTED YES)
set(DOXYGEN_WARN_IF_DOC_ERROR YES)
set(DOXYGEN_WARN_NO_PARAMDOC NO)
set(DOXYGEN_WARN_AS_ERROR YES)
set(DOXYGEN_EXTRACT_ALL NO)
set(DOXYGEN_EXTRACT_PRIVATE NO)
set(DOXYGEN_JAVADOC_AUTOBRIEF YES)
set(DOXYGEN_DISTRIBUTE_GROUP_DOC YES)
set(DOXYGEN_FULL_PATH_NAMES NO)
# The export macros only set visibility; the reader needs the declarations.
set(DOXYGEN_ENABLE_PREPROCESSING YES)
set(DOXYGEN_MACRO_EXPANSION YES)
set(DOXYGEN_EXPAND_ONLY_PREDEF YES)
set(DOXYGEN_PREDEFINED BDL2COMMONCORE_EXPORT= Q_DECL_EXPORT=)

# The README is the reference's main page: what a bindle is, the tool and the
# library in short; the guides of docs/ it links to (the host guide, sharing
# a bindle, the thread rules and traps) are pages of the reference.
set(DOXYGEN_USE_MDFILE_AS_MAINPAGE ${PROJECT_SOURCE_DIR}/README.md)

# Qt's help generator is no tool of Qt's own PATH: Debian installs it in
# Qt's libexec folder (qt6-documentation-tools).
find_program(BDL2_QHELPGENERATOR qhelpgenerator HINTS "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_LIBEXECS}")
if(BDL2_QHELPGENERATOR)
    # Doxygen writes html/index.qhp; cmake/QtHelpFile.cmake turns it into
    # the help file once its keyword ids are the names Qt Creator asks for.
    set(DOXYGEN_GENERATE_QHP YES)
    set(DOXYGEN_QHP_NAMESPACE invalid.bdl2commoncore.${PROJECT_VERSION_MAJOR}${PROJECT_VERSION_MINOR}${PROJECT_VERSION_PATCH})
    set(DOXYGEN_QHP_VIRTUAL_FOLDER bdl2commoncore)
else()
    message(STATUS "qhelpgenerator not found (Debian: qt6-documentation-tools): the reference has no Qt help file")
endif()

set(bdl2_reference_all)
if(bdl2_install_reference)
    set(bdl2_reference_all ALL)
endif()

file(GLOB bdl2_guides CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
# The library's public headers, as its header set names them.
get_target_property(bdl2_headers Bdl2CommonCore HEADER_SET)
doxygen_add_docs(docs ${bdl2_reference_all}
    ${PROJECT_SOURCE_DIR}/README.md
    ${bdl2_guides}
    ${bdl2_headers}
    COMMENT "Building the API reference")
if(BDL2_QHELPGENERATOR)
    add_custom_command(TARGET docs POST_BUILD
        COMMAND ${CMAKE_COMMAND} -DQHP=${DOXYGEN_OUTPUT_DIRECTORY}/html/index.qhp
                -DQCH=${DOXYGEN_OUTPUT_DIRECTORY}/${PROJECT_NAME}.qch -DQHELPGENERATOR=${BDL2_QHELPGENERATOR}
                -P ${CMAKE_CURRENT_LIST_DIR}/QtHelpFile.cmake
        COMMENT "Writing the Qt help file"
        VERBATIM)
endif()

if(bdl2_install_reference)
    set(bdl2_reference_dir ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME})
    # index.qhp is only the help generator's input.
    install(DIRECTORY ${DOXYGEN_OUTPUT_DIRECTORY}/html
        DESTINATION ${bdl2_reference_dir}
        COMPONENT development
        PATTERN index.qhp EXCLUDE)
    if(BDL2_QHELPGENERATOR)
        install(FILES ${DOXYGEN_OUTPUT_DIRECTORY}/${PROJECT_NAME}.qch
            DESTINATION ${bdl2_reference_dir}
            COMPONENT development)
    endif()
endif()
