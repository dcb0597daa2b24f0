# Strict warnings, as errors, for the project's own targets only: they are
# PRIVATE so that nothing leaks into a consumer's build.
function(service_set_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Werror
    -Wconversion -Wsign-conversion -Wshadow -Wnon-virtual-dtor
    -Wold-style-cast -Woverloaded-virtual -Wimplicit-fallthrough)
endfunction()
