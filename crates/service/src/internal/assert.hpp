// SERVICE_ASSERT(condition, message): checks a stated precondition or
// invariant of the library's internals. On in builds without NDEBUG and in
// builds that define SERVICE_ENABLE_ASSERTIONS (the Debug, asan and tsan
// presets); off in Release, where the condition is not evaluated. A failed
// check writes the message and the place to stderr and aborts. Not
// installed; stateless and safe from any thread.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <source_location>

namespace service::internal {

[[noreturn]] inline void assertion_failed(const char* condition,
                                          const char* message,
                                          std::source_location where) noexcept {
  std::fprintf(stderr, "%s:%u: service assertion failed: %s (%s)\n",
               where.file_name(), static_cast<unsigned>(where.line()), message,
               condition);
  std::abort();
}

}  // namespace service::internal

#if defined(SERVICE_ENABLE_ASSERTIONS) || !defined(NDEBUG)
#define SERVICE_ASSERTIONS_ENABLED 1
// A macro, so that the condition is not evaluated when checks are off and
// the failure names the caller's line.
#define SERVICE_ASSERT(condition, message)              \
  ((condition) ? static_cast<void>(0)                   \
               : ::service::internal::assertion_failed( \
                     #condition, message, std::source_location::current()))
#else
#define SERVICE_ASSERTIONS_ENABLED 0
// Still compiled, so that a check cannot rot, but never evaluated.
#define SERVICE_ASSERT(condition, message) \
  static_cast<void>(sizeof(static_cast<bool>(condition)) + sizeof(message))
#endif
