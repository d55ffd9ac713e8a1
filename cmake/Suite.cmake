# Shared build settings: warnings, sanitizers and the test helpers every folder uses.

set(SUITE_SANITIZE "" CACHE STRING "Sanitizer build: empty, 'address' (ASan+UBSan) or 'thread' (TSan)")
# On in the developers' builds and in CI (tools/setup.sh, .ci/run); off for everyone else, whose
# compiler may well warn where ours does not, and who should still get a build.
option(SUITE_WERROR "Treat compiler warnings as errors" OFF)

add_library(suite_warnings INTERFACE)
add_library(suite::warnings ALIAS suite_warnings)
target_compile_options(suite_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(SUITE_WERROR)
    target_compile_options(suite_warnings INTERFACE -Werror)
endif()

if(SUITE_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
elseif(SUITE_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(NOT SUITE_SANITIZE STREQUAL "")
    message(FATAL_ERROR "SUITE_SANITIZE must be empty, 'address' or 'thread'")
endif()

# A QtTest program running in-process without a display.
# LABELS: 'gui' for widget tests, 'threads' for code worth running under ThreadSanitizer.
function(suite_add_qt_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE Qt6::Test suite::warnings ${ARG_LIBS})
    add_test(NAME ${name} COMMAND ${name})
    # A program that skipped something (QSKIP) and failed nothing counts as skipped, so that the
    # skip is seen (./test.sh prints the reasons); a failure still fails it.
    set_tests_properties(${name} PROPERTIES
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_ACCESSIBILITY=0"
        SKIP_REGULAR_EXPRESSION "Totals: [0-9]+ passed, 0 failed, [1-9][0-9]* skipped"
        LABELS "${ARG_LABELS}" TIMEOUT 120)
endfunction()

# A GoogleTest program; each test program is one CTest entry.
function(suite_add_gtest name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main suite::warnings ${ARG_LIBS})
    if(WIN32)
        suite_add_checked_test(${name} PASS "\\[  PASSED  \\]" COMMAND ${name})
        set_tests_properties(${name} PROPERTIES FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\]")
    else()
        add_test(NAME ${name} COMMAND ${name})
    endif()
    # As with QtTest: a program that skipped tests and failed none counts as skipped, so the skip
    # is seen. GoogleTest lists the skipped tests last when nothing failed; a failure is listed
    # behind them, and then the exit status fails the program as usual.
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300
        SKIP_REGULAR_EXPRESSION
        "\\[  SKIPPED \\] [0-9]+ tests?, listed below:(\n\\[  SKIPPED \\] [^\n]*)*\n*$")
endfunction()

# A Windows test (run under Wine when cross-built) that passes on its exit status 0 together with
# output matching PASS (cmake/CheckedRun.cmake): under Wine a program that cannot start at all
# (a 32-bit one on a 64-bit-only Wine) may end with 0 and print nothing.
#   suite_add_checked_test(name PASS regex COMMAND target [args...])
function(suite_add_checked_test name)
    cmake_parse_arguments(ARG "" "PASS" "COMMAND" ${ARGN})
    list(POP_FRONT ARG_COMMAND target)
    add_test(NAME ${name}
        COMMAND ${CMAKE_COMMAND} "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
                "-DPROGRAM=$<TARGET_FILE:${target}>" "-DARGS=${ARG_COMMAND}" "-DPASS=${ARG_PASS}"
                -P ${PROJECT_SOURCE_DIR}/cmake/CheckedRun.cmake)
endfunction()

# Starts the real program in a real window under Xvfb and waits for a window with the caption.
function(suite_add_smoke_test name target caption)
    add_test(NAME ${name}
        COMMAND ${CMAKE_SOURCE_DIR}/tools/smoke-window.sh $<TARGET_FILE:${target}> "${caption}")
    set_tests_properties(${name} PROPERTIES LABELS "smoke" TIMEOUT 60 RUN_SERIAL TRUE)
endfunction()
