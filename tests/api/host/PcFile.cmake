# The pkg-config file as pkg-config reads it where `cmake --install` puts it (LIBDIR/pkgconfig), for relative
# and absolute library and header directories: the directories it names are those the install used.
#
#   cmake -DSCRATCH=DIR -P PcFile.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../../cmake/VocadePcFile.cmake)
find_program(PKG_CONFIG pkg-config REQUIRED)

file(REMOVE_RECURSE "${SCRATCH}")
set(prefix "${SCRATCH}/prefix")
# name | LIBDIR | INCLUDEDIR (a leading "/" stands for the scratch directory)
set(rows
    "lib|lib|include"
    "multiarch|lib/x86_64-linux-gnu|include"
    "absolute lib outside the prefix|/elsewhere/lib64|include"
    "absolute lib inside the prefix|/prefix/lib64|/prefix/include"
    "absolute include|lib|/headers")
set(failures 0)
foreach(row IN LISTS rows)
    string(REPLACE "|" ";" fields "${row}")
    list(GET fields 0 name)
    list(GET fields 1 libdir)
    list(GET fields 2 includedir)
    foreach(kind libdir includedir)
        if(${kind} MATCHES "^/")
            set(${kind} "${SCRATCH}${${kind}}")
            set(${kind}_installed "${${kind}}")
        else()
            set(${kind}_installed "${prefix}/${${kind}}")
        endif()
        file(MAKE_DIRECTORY "${${kind}_installed}")
    endforeach()
    file(REMOVE_RECURSE "${libdir_installed}/pkgconfig")
    vocade_write_pc_file("${libdir_installed}/pkgconfig/vocade.pc" "${prefix}" "${libdir}" "${includedir}" 1.2.3)
    foreach(kind libdir includedir)
        execute_process(COMMAND ${CMAKE_COMMAND} -E env "PKG_CONFIG_PATH=${libdir_installed}/pkgconfig"
                                ${PKG_CONFIG} --variable=${kind} vocade
                        OUTPUT_VARIABLE named OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
        set(resolved "")
        if(status EQUAL 0 AND IS_DIRECTORY "${named}")
            file(REAL_PATH "${named}" resolved)
        endif()
        file(REAL_PATH "${${kind}_installed}" expected)
        if(NOT resolved STREQUAL expected)
            message(SEND_ERROR "${name}: ${kind} is '${named}' (status ${status}), not ${expected}")
            math(EXPR failures "${failures} + 1")
        endif()
    endforeach()
endforeach()
file(REMOVE_RECURSE "${SCRATCH}")
if(failures GREATER 0)
    message(FATAL_ERROR "${failures} wrong directories in vocade.pc")
endif()
