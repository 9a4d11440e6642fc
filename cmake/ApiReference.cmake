# API reference of the public headers: `cmake --build <build dir> --target docs`
# writes HTML to <build dir>/docs/html. Any Doxygen warning, an undocumented
# public type or function above all, fails the build.

find_package(Doxygen)
if(NOT DOXYGEN_FOUND)
    message(STATUS "Doxygen not found: no docs target")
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

# The README is the reference's main page: what a bindle is, the two roads,
# sharing a bindle, the thread rules and traps.
set(DOXYGEN_USE_MDFILE_AS_MAINPAGE ${PROJECT_SOURCE_DIR}/README.md)

# The library's public headers, as its header set names them.
get_target_property(bdl2_header_dir Bdl2CommonCore SOURCE_DIR)
get_target_property(bdl2_headers Bdl2CommonCore HEADER_SET)
list(TRANSFORM bdl2_headers REPLACE "^([^/])" "${bdl2_header_dir}/\\1")

doxygen_add_docs(docs
    ${PROJECT_SOURCE_DIR}/README.md
    ${bdl2_headers}
    COMMENT "Building the API reference")
