# cmake -DPROGRAM=<program> -DCONNINFO_FILE=<file> -P run_with_conninfo.cmake
#
# Runs PROGRAM with the first line of CONNINFO_FILE (a connection string that
# a test fixture wrote at run time, so that CTest cannot name it) as its one
# argument, and fails when it exits non-zero.
file(STRINGS "${CONNINFO_FILE}" conninfo LIMIT_COUNT 1)
if(NOT conninfo)
  message(FATAL_ERROR "no connection string in ${CONNINFO_FILE}")
endif()
execute_process(COMMAND "${PROGRAM}" "${conninfo}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} failed: ${status}")
endif()
