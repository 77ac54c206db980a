# Shared build settings and the helpers that add test, benchmark and fuzz programs.

function(vocade_apply_compile_flags)
    add_compile_options(-Wall -Wextra)
    if(VOCADE_WERROR)
        add_compile_options(-Werror)
    endif()
    if(VOCADE_SANITIZE STREQUAL "address")
        add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer -fno-sanitize-recover=all)
        add_link_options(-fsanitize=address,undefined,float-cast-overflow)
    elseif(VOCADE_SANITIZE STREQUAL "thread")
        add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
        add_link_options(-fsanitize=thread)
    elseif(NOT VOCADE_SANITIZE STREQUAL "")
        message(FATAL_ERROR "VOCADE_SANITIZE must be empty, 'address' or 'thread'")
    endif()
    if(VOCADE_BUILD_FUZZ)
        # Instrument the whole library for coverage so the fuzzers see inside it.
        add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
        add_link_options(-fsanitize=address,undefined)
    endif()
endfunction()

# One test program per folder under tests/: every .cpp in the folder, discovered by CTest.
# LABELS are attached to every discovered test (the TSan pass runs the 'concurrency' label).
function(vocade_add_test_folder folder)
    cmake_parse_arguments(ARG "" "" "LABELS;LIBS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
    if(NOT sources)
        return()
    endif()
    set(target ${folder}_tests)
    add_executable(${target} ${sources})
    # Test files share most of their headers (GoogleTest, JSON, the engine): a batch parses them, and
    # emits the inline code they instantiate, once. Names local to a test file must therefore be unique
    # within its folder, which a whole-folder batch (VOCADE_UNITY_BATCH=0) checks; files with compile
    # options of their own are compiled alone.
    if(VOCADE_UNITY_TESTS)
        set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VOCADE_UNITY_BATCH})
    endif()
    # gtest_main first: libwebrtc_audio_processing exports a main of its own that would otherwise win.
    target_link_libraries(${target} PRIVATE GTest::gtest_main vocade_test_support ${ARG_LIBS})
    # Test code is glue around the library: optimising it costs most of the build and buys nothing, in
    # the Release tree too (the library there keeps its Release optimisation). clang's -Og is its -O1,
    # half of a test file's compile under the sanitizers, so clang compiles test code unoptimised; gcc's
    # -Og costs about what -O0 does and runs faster.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        target_compile_options(${target} PRIVATE -O0)
    else()
        target_compile_options(${target} PRIVATE -Og)
    endif()
    # The fuzzers' coverage counters belong in the library they explore, not in the tests that drive it.
    if(VOCADE_BUILD_FUZZ)
        target_compile_options(${target} PRIVATE
            -fno-sanitize-coverage=inline-8bit-counters,indirect-calls,trace-cmp,pc-table)
    endif()
    # Each test runs in a program started for it alone: a position-dependent program is spared the
    # millions of relocations (the sanitizers' metadata above all) a position-independent one applies at
    # every start, close to half of a short test's time.
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_link_options(${target} PRIVATE -no-pie)
    if("concurrency" IN_LIST ARG_LABELS)
        set_property(GLOBAL APPEND PROPERTY VOCADE_CONCURRENCY_TEST_TARGETS ${target})
    endif()
    set(props "")
    if(ARG_LABELS)
        set(props PROPERTIES LABELS "${ARG_LABELS}")
    endif()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST ${props})
endfunction()
