# Test helpers.
#
#   mv_add_gtest(NAME n SOURCES ... [LIBS ...] LABELS unit|integration|ui
#                [GUI] [QTEST] [LEAN] [FIXTURES f ...] [ENVIRONMENT K=V ...] [TIMEOUT s] [RUN_SERIAL]
#                [COST s])
#
# COST: about how many seconds the test takes on a quiet machine, for the few long
# ones. A parallel ctest starts the costliest first; without it, a fresh build folder
# (no timings recorded yet) starts tests in the order they were added, and a long test
# begun near the end holds up the whole run.
#
# LEAN tests link only the lean test support (fake clock, header helpers) and what they
# name in LIBS, not App. Tests labelled tsan also run in the thread-sanitizer build,
# which builds nothing else (target mv_tsan_tests).
#
# GoogleTest executables get a main with a QCoreApplication (QApplication with GUI);
# QTEST sources bring their own QTEST_MAIN. Every test runs on the offscreen
# platform with QStandardPaths' test mode, so no test touches the user's folders.
#
#   mv_add_server_fixture(NAME n SCRIPT path [ARGS ...])
#
# Starts a real server before the tests that list n in FIXTURES and stops it after
# them. The script is called as `SCRIPT start STATE_DIR [ARGS]` and
# `SCRIPT stop STATE_DIR`; it writes what clients need (port, credentials) into
# STATE_DIR, which tests find in the environment as MV_FIXTURE_<N>.

set(MV_FIXTURE_ROOT "${CMAKE_BINARY_DIR}/test-fixtures")

# No test reaches beyond this machine or a system daemon: peer discovery broadcasts on
# loopback only, and the system bus is a path where nothing listens unless a test's
# fixture provides one. Tests added by hand (add_test) list these in their ENVIRONMENT.
set(MV_TEST_NETWORK_ENV "MURNAVELLE_DISCOVERY_TARGETS=127.255.255.255")
set(MV_TEST_NO_SYSTEM_BUS "DBUS_SYSTEM_BUS_ADDRESS=unix:path=${MV_FIXTURE_ROOT}/no-system-bus")

# Every unit-labelled test program, so the sanitizer build can build those and what
# they link, and nothing else (App's screens and the program are not among them).
add_custom_target(mv_unit_tests)

function(mv_add_server_fixture)
    cmake_parse_arguments(F "" "NAME;SCRIPT" "ARGS" ${ARGN})
    set(state "${MV_FIXTURE_ROOT}/${F_NAME}")
    add_test(NAME fixture.${F_NAME}.start COMMAND bash "${F_SCRIPT}" start "${state}" ${F_ARGS})
    add_test(NAME fixture.${F_NAME}.stop COMMAND bash "${F_SCRIPT}" stop "${state}")
    set_tests_properties(fixture.${F_NAME}.start PROPERTIES FIXTURES_SETUP ${F_NAME} LABELS integration TIMEOUT 300)
    set_tests_properties(fixture.${F_NAME}.stop PROPERTIES FIXTURES_CLEANUP ${F_NAME} LABELS integration TIMEOUT 60)
    mv_scale_timeout(fixture.${F_NAME}.start fixture.${F_NAME}.stop)
    set_tests_properties(fixture.${F_NAME}.start fixture.${F_NAME}.stop PROPERTIES
        ENVIRONMENT "${MV_TEST_NETWORK_ENV};${MV_TEST_NO_SYSTEM_BUS}")
endfunction()

if(NOT TARGET mv_tsan_tests)
    add_custom_target(mv_tsan_tests)
endif()

# mv_test_pch(target GUI|CORE): the test program compiles with the precompiled header
# of its kind (tests/support/CMakeLists.txt): GUI for programs that link the widget test
# support, CORE for the others that link the test support (not the lean one).
# mv_add_gtest does this itself; a test program made with add_executable calls it.
function(mv_test_pch target kind)
    string(TOLOWER "${kind}" kind)
    if(TARGET mv_test_pch_${kind})
        target_precompile_headers(${target} REUSE_FROM mv_test_pch_${kind})
        # The moc output of a test is most often empty: loading the header would cost
        # more than the file.
        set_source_files_properties("${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/mocs_compilation.cpp"
            TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
endfunction()

# A test's TIMEOUT is a ceiling on a hang, never a measure of speed: it is given as the
# test's time on an idle machine with room to spare, and stretched here so that a
# machine busy with other work (a shared CI host, a sanitizer build) cannot fail a
# test that is merely slow.
set(MV_TEST_TIMEOUT_SCALE 3 CACHE STRING "Factor applied to every test's own time-out")

# For tests whose properties are set by hand: stretches the TIMEOUT already set on each
# named test (in the same folder) by the same factor.
function(mv_scale_timeout)
    foreach(test IN LISTS ARGN)
        get_test_property(${test} TIMEOUT seconds)
        if(seconds)
            math(EXPR seconds "${seconds} * ${MV_TEST_TIMEOUT_SCALE}")
            set_tests_properties(${test} PROPERTIES TIMEOUT ${seconds})
        endif()
    endforeach()
endfunction()

function(mv_add_gtest)
    cmake_parse_arguments(T "GUI;QTEST;RUN_SERIAL;LEAN" "NAME;TIMEOUT;COST" "SOURCES;LIBS;LABELS;FIXTURES;ENVIRONMENT" ${ARGN})
    if(T_GUI AND NOT MV_BUILD_UI_TESTS)
        return()
    endif()
    if(NOT T_LABELS)
        set(T_LABELS unit)
    endif()
    add_executable(${T_NAME} ${T_SOURCES})
    # The sanitizer build runs the unit label only: the others are not built there
    # unless asked for by name.
    if(MV_SANITIZE AND NOT "unit" IN_LIST T_LABELS)
        set_target_properties(${T_NAME} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
    if(MV_SANITIZE_THREAD AND NOT "tsan" IN_LIST T_LABELS)
        set_target_properties(${T_NAME} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
    if("tsan" IN_LIST T_LABELS)
        add_dependencies(mv_tsan_tests ${T_NAME})
    endif()
    if(T_LEAN)
        target_link_libraries(${T_NAME} PRIVATE mv_test_core ${T_LIBS})
    else()
        target_link_libraries(${T_NAME} PRIVATE mv_test_support ${T_LIBS})
    endif()
    if("unit" IN_LIST T_LABELS)
        add_dependencies(mv_unit_tests ${T_NAME})
    endif()
    if(T_QTEST)
        target_link_libraries(${T_NAME} PRIVATE Qt6::Test)
    elseif(T_GUI)
        target_link_libraries(${T_NAME} PRIVATE mv_test_main_gui)
    elseif(T_LEAN)
        target_link_libraries(${T_NAME} PRIVATE mv_test_main_lean)
    else()
        target_link_libraries(${T_NAME} PRIVATE mv_test_main_core)
    endif()
    if(T_GUI)
        mv_test_pch(${T_NAME} GUI)
    elseif(NOT T_LEAN)
        mv_test_pch(${T_NAME} CORE)
    endif()
    set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/bin")
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    # Pictures are decoded by the media module, opened from the build tree.
    if(TARGET murnavelle-media)
        add_dependencies(${T_NAME} murnavelle-media)
    endif()
    # Tests may load App's library from the build tree (not the sanitizer build's unit tests).
    if(NOT MV_SANITIZE AND NOT T_LEAN)
        add_dependencies(${T_NAME} murnavelle-app)
    endif()
    set(env QT_QPA_PLATFORM=offscreen MV_SOURCE_DIR=${CMAKE_SOURCE_DIR} MV_BUILD_DIR=${CMAKE_BINARY_DIR}
            ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
            "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_SOURCE_DIR}/tests/tsan.supp"
            ${MV_TEST_NETWORK_ENV})
    # A test that brings a system bus of its own names it in ENVIRONMENT.
    if(NOT T_ENVIRONMENT MATCHES "DBUS_SYSTEM_BUS_ADDRESS=")
        list(APPEND env "${MV_TEST_NO_SYSTEM_BUS}")
    endif()
    list(APPEND env ${T_ENVIRONMENT})
    foreach(fixture ${T_FIXTURES})
        string(TOUPPER "${fixture}" upper)
        string(MAKE_C_IDENTIFIER "${upper}" upper)
        list(APPEND env "MV_FIXTURE_${upper}=${MV_FIXTURE_ROOT}/${fixture}")
    endforeach()
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" ENVIRONMENT "${env}")
    if(T_COST)
        set_tests_properties(${T_NAME} PROPERTIES COST ${T_COST})
    endif()
    if(T_FIXTURES)
        set_tests_properties(${T_NAME} PROPERTIES FIXTURES_REQUIRED "${T_FIXTURES}")
    endif()
    if(T_TIMEOUT)
        math(EXPR timeout "${T_TIMEOUT} * ${MV_TEST_TIMEOUT_SCALE}")
        set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${timeout})
    endif()
    if(T_RUN_SERIAL)
        set_tests_properties(${T_NAME} PROPERTIES RUN_SERIAL ON)
    endif()
endfunction()
