# Usage: cmake -DLIBRARY=libservice.so -DNM=nm -P this
# Fails unless the shared library exports the public API and nothing of the
# library's internals: no symbol of service::internal and no render_to (the
# renderings behind every operator<<). A symbol of each public header must be
# there, so that a library that exports nothing cannot pass.
execute_process(COMMAND "${NM}" -D --defined-only -C "${LIBRARY}"
  OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${LIBRARY}")
endif()
string(REPLACE "\n" ";" symbols "${symbols}")

set(leaked "")
foreach(symbol IN LISTS symbols)
  # The symbol's name, without its parameters: a public member may take an
  # internal type (ConcurrentRepository's lock_shared, which its inline
  # read() calls), but no function of the internals may be exported.
  string(REGEX REPLACE "\\(.*" "" name "${symbol}")
  # One seam is exported on purpose: ReplicaAccess, through which the
  # PostgreSQL follower (another library) applies rows to the in-memory
  # store as the server holds them. Its header is not installed.
  if(name MATCHES " service::internal::ReplicaAccess::")
    continue()
  endif()
  if(name MATCHES "service::internal|render_to")
    string(APPEND leaked "\n  ${symbol}")
  endif()
endforeach()
if(leaked)
  message(FATAL_ERROR "${LIBRARY} exports internal symbols:${leaked}")
endif()

foreach(wanted IN ITEMS
    "service::recipient_snapshot(service::Repository const&"
    "service::ConcurrentRepository::apply("
    "service::Repository::upsert_recipient("
    "service::WriteBatch::upsert_item("
    "service::write_quoted("
    "service::operator<<(std::ostream&, service::Item const&)"
    "service::ServiceRuntime::mark_ready()")
  string(FIND "${symbols}" "${wanted}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${LIBRARY} does not export ${wanted}...")
  endif()
endforeach()
