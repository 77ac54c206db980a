# Writes the pkg-config file vocade.pc that `cmake --install` puts in LIBDIR/pkgconfig. With a relative LIBDIR
# the prefix is found from the file's own place, so a prefix given at install time holds too; an absolute
# LIBDIR does not move with the install prefix, and the file then names the configured prefix. Each of LIBDIR
# and INCLUDEDIR is named under the prefix when relative and as it is when absolute.
#
#   vocade_write_pc_file(OUTPUT PREFIX LIBDIR INCLUDEDIR VERSION)
function(vocade_write_pc_file output prefix libdir includedir version)
    if(IS_ABSOLUTE "${libdir}")
        set(VOCADE_PC_PREFIX "${prefix}")
    else()
        file(RELATIVE_PATH to_prefix "${prefix}/${libdir}/pkgconfig" "${prefix}")
        string(REGEX REPLACE "/$" "" to_prefix "${to_prefix}")
        set(VOCADE_PC_PREFIX "\${pcfiledir}/${to_prefix}")
    endif()
    foreach(kind libdir includedir)
        string(TOUPPER ${kind} upper)
        if(IS_ABSOLUTE "${${kind}}")
            set(VOCADE_PC_${upper} "${${kind}}")
        else()
            set(VOCADE_PC_${upper} "\${prefix}/${${kind}}")
        endif()
    endforeach()
    set(VOCADE_PC_VERSION "${version}")
    configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/vocade.pc.in "${output}" @ONLY)
endfunction()
