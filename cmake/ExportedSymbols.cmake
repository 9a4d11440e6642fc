# The exported interface of the library is kept stable: the checked-in list
# holds every dynamic symbol it exports, and a test fails on any difference.
# After an intended change, `cmake --build <build dir> --target symbols-update`
# rewrites the list, to be committed together with the change.

set(bdl2_symbols_list ${PROJECT_SOURCE_DIR}/Plugins/BindleManager/BDL2/Common2Core/exported-symbols.txt)
set(bdl2_symbols_script ${CMAKE_CURRENT_LIST_DIR}/exported-symbols.sh)

add_custom_target(symbols-update
    COMMAND ${bdl2_symbols_script} update $<TARGET_FILE:Bdl2CommonCore> ${bdl2_symbols_list}
    DEPENDS Bdl2CommonCore
    COMMENT "Refreshing the list of exported symbols"
    VERBATIM)

if(BUILD_TESTING)
    add_test(NAME exported_symbols
        COMMAND ${bdl2_symbols_script} check $<TARGET_FILE:Bdl2CommonCore> ${bdl2_symbols_list}
                ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target symbols-update)
    set_tests_properties(exported_symbols PROPERTIES LABELS package)
endif()
