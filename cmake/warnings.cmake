# Strict warnings for the project's own targets only: they are PRIVATE so
# that nothing leaks into a consumer's build. SERVICE_WERROR makes them
# errors (the presets and CI set it).
function(service_set_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic
    -Wconversion -Wsign-conversion -Wshadow -Wnon-virtual-dtor
    -Wold-style-cast -Woverloaded-virtual -Wimplicit-fallthrough
    $<$<BOOL:${SERVICE_WERROR}>:-Werror>)
endfunction()
