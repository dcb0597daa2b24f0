// The three check forms of the tests: equality (`check_eq`), truth (`CHECK`)
// and unwrapping a std::expected (`unwrap`). A check that fails throws
// CheckFailure with its message and the position of the check; `run_checked`
// turns that into a GoogleTest fatal failure reported at that position, so a
// failed check stops its case at once and unwinds everything built so far.
// Stateless; the checks may run on any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "render.hpp"

namespace checks {

// A check that did not hold: its message and where the check stands.
class CheckFailure : public std::exception {
 public:
  CheckFailure(std::string message, const std::source_location& where)
      : message_(std::move(message)),
        file_(where.file_name()),
        line_(static_cast<int>(where.line())) {}

  [[nodiscard]] const char* what() const noexcept override {
    return message_.c_str();
  }
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] const char* file() const noexcept { return file_; }
  [[nodiscard]] int line() const noexcept { return line_; }

 private:
  std::string message_;
  const char* file_;
  int line_;
};

// Compares integers by value whatever their signedness.
template <typename L, typename R>
bool equal(const L& left, const R& right) {
  if constexpr (std::integral<L> && std::integral<R> &&
                !std::same_as<L, bool> && !std::same_as<R, bool>) {
    return std::cmp_equal(left, right);
  } else {
    return left == right;
  }
}

// Checks that `obtained == expected`. On failure throws with the message
//   assertion failed: left == right
//     left: <obtained>
//    right: <expected>
template <typename L, typename R>
void check_eq(
    const L& obtained, const R& expected,
    const std::source_location where = std::source_location::current()) {
  if (equal(obtained, expected)) return;
  throw CheckFailure("assertion failed: left == right\n  left: " +
                         rendered(obtained) + "\n right: " + rendered(expected),
                     where);
}

// Checks `condition`; on failure throws "assertion failed: " + `text`. Use the
// CHECK macro, which passes the condition as written.
inline void check_true(
    bool condition, std::string_view text,
    const std::source_location where = std::source_location::current()) {
  if (condition) return;
  throw CheckFailure("assertion failed: " + std::string(text), where);
}

// Returns the value of `result`. When it holds an error, throws with the
// message `text` + ": " + the error's rendering.
template <typename T, typename E>
T unwrap(std::expected<T, E> result, std::string_view text,
         const std::source_location where = std::source_location::current()) {
  if (!result.has_value()) {
    throw CheckFailure(std::string(text) + ": " + rendered(result.error()),
                       where);
  }
  return std::move(*result);
}

// Runs `body`; a CheckFailure it throws becomes a fatal GoogleTest failure at
// the failed check's file and line, carrying exactly the check's message.
template <typename Body>
void run_checked(Body&& body) {
  try {
    std::forward<Body>(body)();
  } catch (const CheckFailure& failure) {
    GTEST_MESSAGE_AT_(failure.file(), failure.line(), failure.message().c_str(),
                      ::testing::TestPartResult::kFatalFailure);
  }
}

}  // namespace checks

// The truth check, quoting the condition as the test source writes it.
#define CHECK(condition) \
  ::checks::check_true(static_cast<bool>(condition), #condition)
