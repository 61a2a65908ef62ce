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
#             [TIMEOUT s] [SERIAL] [RT_GUARD] [HARNESS_BUS] [FILTER gtest-filter])
# Builds one test binary and registers it (qv_register_test explains the rest).
# RT_GUARD: links tests/support/rt_guard.cpp, the counting allocator, lock and
# system-call entry points that real-time tests use (tests/support/rt_guard.h).
function(qv_add_test name)
    if(NOT QV_TESTS)
        return()
    endif()
    cmake_parse_arguments(A "SERIAL;RT_GUARD;HARNESS_BUS" "TIMEOUT;FILTER" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    if(A_RT_GUARD)
        qv_test_rtguard_target()
        target_link_libraries(${name} PRIVATE qv_test_rtguard)
    endif()
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
    qv_tsan_suppressions(${name})
    target_compile_definitions(${name} PRIVATE QV_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data"
                                               QV_BINARY_DIR="${PROJECT_BINARY_DIR}")
    set(flags)
    if(A_SERIAL)
        list(APPEND flags SERIAL)
    endif()
    if(A_HARNESS_BUS)
        list(APPEND flags HARNESS_BUS)
    endif()
    qv_register_test(${name} COMMAND ${name} LABELS ${A_LABELS} TIMEOUT ${A_TIMEOUT} ${flags}
                     FILTER ${A_FILTER})
endfunction()

# The system bus address every test gets outside the DNS-SD harness: nothing
# listens there, so no test reaches (or advertises through) a daemon that the
# machine happens to run, and every test sees the same "no DNS-SD" world.
set(QV_TEST_NO_BUS "unix:path=/nonexistent/quaverly-test-no-system-bus")

# qv_register_test(NAME COMMAND cmd ... [LABELS ...] [TIMEOUT s] [SERIAL] [HARNESS_BUS]
#                  [FILTER gtest-filter])
# One ctest registration with the project's test environment:
# - labels (default "unit"): "threaded" puts the test in the TSan run; "dnssd"
#   runs only inside the network-namespace harness (scripts/dnssd-tests); "sdk"
#   needs the plug-in bundle;
# - SERIAL: the test binds fixed ports (the station port, the local probe
#   range) and must not run beside another such test;
# - FILTER: the GoogleTest filter of this registration (one binary may be
#   registered twice, its fixed-port tests apart from the rest);
# - its own tap directory, so a broadcast running on the machine (or another
#   test) never holds the names a test publishes;
# - the system bus: tests labelled dnssd, and those marked HARNESS_BUS that the
#   harness also runs, keep the harness's bus inside the harness and get none
#   outside it (tests/support/harness-bus.sh); every other test gets
#   QV_TEST_NO_BUS.
function(qv_register_test name)
    if(NOT QV_TESTS)
        return()
    endif()
    cmake_parse_arguments(A "SERIAL;HARNESS_BUS" "TIMEOUT;FILTER" "COMMAND;LABELS" ${ARGN})
    if(NOT A_LABELS)
        set(A_LABELS unit)
    endif()
    if(NOT A_TIMEOUT)
        set(A_TIMEOUT 300)
    endif()
    set(environment "QUAVERLY_TAP_DIR=${PROJECT_BINARY_DIR}/test-taps/${name}"
                    "QV_TEST_NO_BUS=${QV_TEST_NO_BUS}")
    if(A_FILTER)
        list(APPEND environment "GTEST_FILTER=${A_FILTER}")
    endif()
    list(GET A_COMMAND 0 program)
    if(TARGET ${program})
        list(REMOVE_AT A_COMMAND 0)
        list(PREPEND A_COMMAND $<TARGET_FILE:${program}>)
    endif()
    if("dnssd" IN_LIST A_LABELS OR A_HARNESS_BUS)
        add_test(NAME ${name} COMMAND sh ${PROJECT_SOURCE_DIR}/tests/support/harness-bus.sh ${A_COMMAND})
    else()
        list(APPEND environment "DBUS_SYSTEM_BUS_ADDRESS=${QV_TEST_NO_BUS}")
        add_test(NAME ${name} COMMAND ${A_COMMAND})
    endif()
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
                         ENVIRONMENT "${environment}")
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

# qv_add_tool(NAME [DESCRIPTION "one line for its manual page"] SOURCES tools/x.cpp LIBS lib ...)
function(qv_add_tool name)
    cmake_parse_arguments(A "" "DESCRIPTION" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_LIBS})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    qv_tsan_suppressions(${name})
    target_compile_definitions(${name} PRIVATE QV_VERSION="${PROJECT_VERSION}")
    install(TARGETS ${name} RUNTIME DESTINATION bin COMPONENT tools)
    qv_add_man_page(${name} "${A_DESCRIPTION}")
endfunction()

# The tool's manual page, made by help2man from its own --help and --version
# so that the two never disagree, and installed beside it (share/man/man1).
# Without help2man (scripts/packages.sh installs it) no page is made.
find_program(QV_HELP2MAN help2man)
function(qv_add_man_page name description)
    if(NOT QV_HELP2MAN OR CMAKE_CROSSCOMPILING)
        return()
    endif()
    if(NOT description)
        set(description "a command-line tool of Quaverly")
    endif()
    set(page ${PROJECT_BINARY_DIR}/man/${name}.1.gz)
    add_custom_command(OUTPUT ${page}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
        COMMAND ${QV_HELP2MAN} --no-info --section=1 --source=Quaverly "--name=${description}"
                --output=${PROJECT_BINARY_DIR}/man/${name}.1 $<TARGET_FILE:${name}>
        COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/man/${name}.1
        DEPENDS ${name}
        COMMENT "Manual page of ${name}"
        VERBATIM)
    add_custom_target(${name}-man ALL DEPENDS ${page})
    install(FILES ${page} DESTINATION share/man/man1 COMPONENT tools OPTIONAL)
endfunction()

# In a -DQV_SANITIZE=thread build, the thread sanitizer's suppressions for the
# libraries a test or tool loads (tests/support/tsan_suppressions.cpp): kept
# with the build that needs them, out of the product's code.
function(qv_tsan_suppressions name)
    if(QV_SANITIZE MATCHES "thread")
        target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/tsan_suppressions.cpp)
    endif()
endfunction()
