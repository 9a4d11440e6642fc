# The Qt help file of the API reference, from the index.qhp that Doxygen
# writes: run as
#   cmake -DQHP=<html>/index.qhp -DQCH=<file.qch> -DQHELPGENERATOR=<path> -P QtHelpFile.cmake
#
# Doxygen gives every keyword an id with a suffix: "_" after a class, "_"
# and the member's anchor after a member ("BindleManager::ScriptsJsParser_",
# "BindleManager::ScriptsJsParser::save_a1b2..."). Qt Creator's context help
# (F1) asks for the plain names, the qualified class or member name, so the
# ids lose the suffix; overloads share an id, as they do in Qt's own help.

file(READ ${QHP} qhp)
string(REGEX REPLACE "(<keyword [^>]* id=\"[^\"]*)_(a[0-9a-f]+)?\"" "\\1\"" qhp "${qhp}")
file(WRITE ${QHP} "${qhp}")

cmake_path(GET QHP PARENT_PATH html)
execute_process(COMMAND ${QHELPGENERATOR} ${QHP} -o ${QCH}
    WORKING_DIRECTORY ${html}
    OUTPUT_VARIABLE out
    ERROR_VARIABLE out
    RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "qhelpgenerator failed (${status}):\n${out}")
endif()
