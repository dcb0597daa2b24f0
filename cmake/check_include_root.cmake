# Usage: cmake -DCXX=g++ -DINCLUDE_DIR=<root> -DSOURCE_DIR=<crates/service/src, absolute>
#              -DWORK_DIR=<scratch> -P this
# Compiles one-line programs (written to WORK_DIR) against the include root
# INCLUDE_DIR as an outside program would: the public headers must compile,
# and no header of an internal/ folder of SOURCE_DIR may be found there.
if(NOT CXX OR NOT INCLUDE_DIR OR NOT SOURCE_DIR OR NOT WORK_DIR)
  message(FATAL_ERROR "usage: cmake -DCXX=... -DINCLUDE_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -P check_include_root.cmake")
endif()
set(work "${WORK_DIR}")
file(MAKE_DIRECTORY "${work}")

# Sets `out_status` and `out_messages` to what the compiler returns and says
# for a program made of `#include <header>`.
function(compile header out_status out_messages)
  string(MAKE_C_IDENTIFIER "${header}" name)
  file(WRITE "${work}/${name}.cpp" "#include <${header}>\n")
  execute_process(
    COMMAND "${CXX}" -std=c++23 -fsyntax-only -I "${INCLUDE_DIR}" "${work}/${name}.cpp"
    RESULT_VARIABLE status OUTPUT_VARIABLE messages ERROR_VARIABLE messages)
  set(${out_status} "${status}" PARENT_SCOPE)
  set(${out_messages} "${messages}" PARENT_SCOPE)
endfunction()

foreach(header IN ITEMS service/service.hpp service/version.hpp service/export.hpp)
  compile(${header} status messages)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "<${header}> does not compile against ${INCLUDE_DIR}:\n${messages}")
  endif()
endforeach()

file(GLOB_RECURSE internals RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.hpp")
list(FILTER internals INCLUDE REGEX "(^|/)internal/")
if(NOT internals)
  message(FATAL_ERROR "no internal headers under ${SOURCE_DIR}")
endif()
foreach(internal IN LISTS internals)
  set(header service/${internal})
  compile(${header} status messages)
  # g++ says "No such file or directory", clang "file not found".
  if(status EQUAL 0 OR NOT messages MATCHES "No such file or directory|file not found")
    message(FATAL_ERROR "<${header}> is reachable through ${INCLUDE_DIR}:\n${messages}")
  endif()
endforeach()
