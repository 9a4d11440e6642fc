# The library's ABI, as hosts built against it rely on: the checked-in
# baseline cmake/abi/libBdl2CommonCore.abi is libabigail's description of the
# library of this major version (exported functions and variables, and the
# size, members and enumerators of every type they reach through the public
# headers). `cmake --build <build dir> --target abi-check` fails on any change
# but an addition; after an intended change `--target abi-update` rewrites
# the baseline, to be committed with the change. The baseline is written from
# the RelWithDebInfo build (the default preset): abidw reads the DWARF. A
# second baseline, cmake/abi/public-types.abi, holds the layout of every
# type the README promises to keep, inline ones included, as the probe
# library below reaches them.
#
# GCC names every instance of an alias template alike (QVector<Topic> and
# QVector<ExportedScriptInformation> are both "QVector"), and libabigail takes
# same-named typedefs of one source file for one type. Moving code between
# source files can therefore report a parameter "const QVector&" as changed
# from one QList<T> to another; the types behind it are the ones to judge.

find_program(BDL2_ABIDW abidw)
find_program(BDL2_ABIDIFF abidiff)
if(NOT BDL2_ABIDW OR NOT BDL2_ABIDIFF)
    message(STATUS "abidw or abidiff not found (Debian: abigail-tools): no abi-check target")
    return()
endif()

set(bdl2_abi_baseline ${CMAKE_CURRENT_LIST_DIR}/abi/libBdl2CommonCore.abi)
set(bdl2_abi_types_baseline ${CMAKE_CURRENT_LIST_DIR}/abi/public-types.abi)
set(bdl2_abi_script ${CMAKE_CURRENT_LIST_DIR}/abi-check.sh)
set(bdl2_abi_dir ${CMAKE_BINARY_DIR}/abi)
# Every public header, the generated ones included, by absolute path.
set(bdl2_abi_headers ${bdl2_abi_dir}/public-headers.txt)
file(GENERATE OUTPUT ${bdl2_abi_headers}
    CONTENT "$<JOIN:$<TARGET_PROPERTY:Bdl2CommonCore,HEADER_SET>,\n>\n")

# The library's symbols reach only the types its exported functions use; the
# probe's two functions take every type of the README's stability promise,
# the inline ones too, so that their layout is compared as well. It is built
# for the check only, always with debug information, and never installed.
add_library(bdl2_abi_probe SHARED EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/abi/public_types_probe.cpp)
target_link_libraries(bdl2_abi_probe PRIVATE Bdl2CommonCore)
target_compile_options(bdl2_abi_probe PRIVATE -g)
set_target_properties(bdl2_abi_probe PROPERTIES
    OUTPUT_NAME Bdl2AbiProbe
    LIBRARY_OUTPUT_DIRECTORY ${bdl2_abi_dir})

add_custom_target(abi-check
    COMMAND ${bdl2_abi_script} check $<TARGET_FILE:Bdl2CommonCore> ${bdl2_abi_headers} ${bdl2_abi_baseline}
            ${bdl2_abi_dir}/libBdl2CommonCore.abi
            ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target abi-update
    COMMAND ${bdl2_abi_script} check $<TARGET_FILE:bdl2_abi_probe> ${bdl2_abi_headers} ${bdl2_abi_types_baseline}
            ${bdl2_abi_dir}/public-types.abi
            ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target abi-update
    DEPENDS Bdl2CommonCore bdl2_abi_probe
    COMMENT "Comparing the library's ABI and the layout of its public types with the baselines"
    VERBATIM)

add_custom_target(abi-update
    COMMAND ${bdl2_abi_script} update $<TARGET_FILE:Bdl2CommonCore> ${bdl2_abi_headers} ${bdl2_abi_baseline}
    COMMAND ${bdl2_abi_script} update $<TARGET_FILE:bdl2_abi_probe> ${bdl2_abi_headers} ${bdl2_abi_types_baseline}
    DEPENDS Bdl2CommonCore bdl2_abi_probe
    COMMENT "Rewriting the ABI baselines"
    VERBATIM)
