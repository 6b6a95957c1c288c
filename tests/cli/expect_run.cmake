# Runs vantor-cli as a program (through the emulator when cross-built) and checks its exit code and
# output. Lists arrive joined with '|', since a ';' would split the test's command line.
#   EXE, EMULATOR (may be empty), ARGS, EXPECT_EXIT, EXPECT_OUTPUT (a regex over stdout + stderr),
#   PREPARE (arguments of a first run that must succeed, may be empty)
foreach(var EMULATOR ARGS PREPARE)
    string(REPLACE "|" ";" ${var} "${${var}}")
endforeach()

if(PREPARE)
    execute_process(COMMAND ${EMULATOR} ${EXE} ${PREPARE} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                    ERROR_VARIABLE out TIMEOUT 120)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "vantor-cli ${PREPARE} failed (${rc}):\n${out}")
    endif()
endif()

execute_process(COMMAND ${EMULATOR} ${EXE} ${ARGS} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE err TIMEOUT 120)
message("vantor-cli ${ARGS} -> ${rc}\n${out}${err}")
if(NOT rc EQUAL EXPECT_EXIT)
    message(FATAL_ERROR "exit code ${rc}, expected ${EXPECT_EXIT}")
endif()
if(NOT "${out}${err}" MATCHES "${EXPECT_OUTPUT}")
    message(FATAL_ERROR "the output does not match: ${EXPECT_OUTPUT}")
endif()
