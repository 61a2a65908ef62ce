# Helpers every module's CMakeLists.txt uses, so each folder registers its own
# library, tests, benchmarks, fuzzers and tools without touching a shared file.

# qv_module(NAME SOURCES a.cpp ... [DEPS lib ...] [PUBLIC_DEPS lib ...])
# A static, position-independent library (it is linked into the plug-in bundle).
function(qv_module name)
    cmake_parse_arguments(A "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    # Everything that ends up in the bundle stays hidden unless it is marked for export.
    set_target_properties(${name} PROPERTIES C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden)
    target_link_libraries(${name} PRIVATE ${A_DEPS} PUBLIC ${A_PUBLIC_DEPS})
endfunction()

# qv_add_test(NAME SOURCES tests/x_test.cpp ... LIBS lib ... [LABELS unit threaded dnssd ...]
#             [TIMEOUT s] [SERIAL] [RT_GUARD])
# Label "threaded" puts the test in the TSan run; "dnssd" runs only inside the
# network-namespace harness (scripts/dnssd-tests); "sdk" needs the plug-in bundle.
# SERIAL: the test binds fixed ports (the station port, the local probe range)
# and must not run beside another such test.
# RT_GUARD: links tests/support/rt_guard.cpp, the counting allocator, lock and
# system-call entry points that real-time tests use (tests/support/rt_guard.h).
function(qv_add_test name)
    if(NOT QV_TESTS)
        return()
    endif()
    cmake_parse_arguments(A "SERIAL;RT_GUARD" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    if(A_RT_GUARD)
        qv_test_rtguard_target()
        target_link_libraries(${name} PRIVATE qv_test_rtguard)
    endif()
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
    target_compile_definitions(${name} PRIVATE QV_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data"
                                               QV_BINARY_DIR="${PROJECT_BINARY_DIR}")
    add_test(NAME ${name} COMMAND ${name})
    if(NOT A_LABELS)
        set(A_LABELS unit)
    endif()
    if(NOT A_TIMEOUT)
        set(A_TIMEOUT 300)
    endif()
    # Each test binary gets its own tap directory, so a broadcast running on the
    # machine (or another test) never holds the names a test publishes.
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
                         ENVIRONMENT "QUAVERLY_TAP_DIR=${PROJECT_BINARY_DIR}/test-taps/${name}")
    if(A_SERIAL)
        set_tests_properties(${name} PROPERTIES RESOURCE_LOCK fixed_ports)
    endif()
endfunction()

# The real-time guard's objects, made once, on first use (after the build's
# compile options are set). An OBJECT library: its interposing definitions go
# into each test executable whole, never picked from an archive.
function(qv_test_rtguard_target)
    if(TARGET qv_test_rtguard)
        return()
    endif()
    add_library(qv_test_rtguard OBJECT ${PROJECT_SOURCE_DIR}/tests/support/rt_guard.cpp)
    target_include_directories(qv_test_rtguard PUBLIC ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(qv_test_rtguard PUBLIC Threads::Threads ${CMAKE_DL_LIBS})
endfunction()

# qv_add_bench(NAME SOURCES bench/x_bench.cpp ... LIBS lib ...)
function(qv_add_bench name)
    if(NOT QV_BENCH)
        return()
    endif()
    cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark benchmark::benchmark_main)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

# qv_add_fuzz(NAME SOURCES fuzz/x_fuzz.cpp LIBS lib ... [CORPUS dir])
# Built only in the fuzz configuration (clang, -fsanitize=fuzzer). The corpus
# directory is passed to the smoke run that CI does.
function(qv_add_fuzz name)
    if(NOT QV_FUZZ)
        return()
    endif()
    cmake_parse_arguments(A "" "CORPUS" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_LIBS})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY QV_FUZZ_TARGETS "${name}|${A_CORPUS}")
endfunction()

# qv_add_tool(NAME SOURCES tools/x.cpp LIBS lib ...)
function(qv_add_tool name)
    cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_LIBS})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    install(TARGETS ${name} RUNTIME DESTINATION bin)
endfunction()
