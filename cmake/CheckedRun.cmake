# Runs a test program for CTest and passes only when it ends with status 0 and its output
# matches PASS. The output alone would pass a program that crashes after its last verdict; the
# status alone one that never started (under Wine a 32-bit program that cannot start may end
# with 0 and print nothing). A FAIL_REGULAR_EXPRESSION on the test still applies on top.
#   cmake -DPROGRAM=<file> [-DEMULATOR=<runner>] [-DARGS=<arg;...>] -DPASS=<regex> -P CheckedRun.cmake
foreach(required PROGRAM PASS)
    if(NOT DEFINED ${required})
        message(FATAL_ERROR "CheckedRun.cmake needs -D${required}=...")
    endif()
endforeach()
execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${ARGS}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output
    ECHO_OUTPUT_VARIABLE ECHO_ERROR_VARIABLE)
if(NOT status STREQUAL "0")
    message(FATAL_ERROR "${PROGRAM} ended with status ${status}")
endif()
if(NOT output MATCHES "${PASS}")
    message(FATAL_ERROR "${PROGRAM} ended with status 0 but printed no \"${PASS}\"")
endif()
