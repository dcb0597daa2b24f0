# Strict warnings for the project's own targets only: they are PRIVATE so
# that nothing leaks into a consumer's build. SERVICE_WERROR makes them
# errors (the presets and CI set it).
function(service_set_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic
    -Wconversion -Wsign-conversion -Wshadow -Wnon-virtual-dtor
    -Wold-style-cast -Woverloaded-virtual -Wimplicit-fallthrough
    # g++ 12 at -O2 and above reports overlapping copies inside
    # std::string's own operator+ that cannot happen (its bug 105329);
    # g++ 13 fixed it.
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>
    $<$<BOOL:${SERVICE_WERROR}>:-Werror>)
endfunction()
