// The listings' cursors, shared by every store: a cursor is the kind's
// letter and the first-store position of the last record of its page, in
// decimal without sign or leading zeros. Pure functions, safe from any
// thread. Not installed.
#pragma once

#include <charconv>
#include <concepts>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "../../model/records.hpp"

namespace service::internal {

// What each kind's listing calls itself, in its cursors and its errors.
template <typename Record>
struct Listing;
template <>
struct Listing<Recipient> {
  static constexpr char kLetter = 'r';
  static constexpr std::string_view kName = "list_recipients";
};
template <>
struct Listing<Package> {
  static constexpr char kLetter = 'p';
  static constexpr std::string_view kName = "list_packages";
};
template <>
struct Listing<Item> {
  static constexpr char kLetter = 'i';
  static constexpr std::string_view kName = "list_items";
};

// The cursor of a page whose last record has first-store position `seq`.
// Precondition: seq >= 1.
template <typename Record, std::integral Seq>
[[nodiscard]] std::string cursor_of(Seq seq) {
  std::string cursor(1, Listing<Record>::kLetter);
  cursor += std::to_string(seq);
  return cursor;
}

// The position that `cursor` names: 0 for the empty cursor, which starts at
// the first record. Throws std::invalid_argument when `cursor` is not
// exactly what cursor_of<Record> writes for some Seq value of at least 1.
template <typename Record, std::integral Seq>
[[nodiscard]] Seq cursor_seq(std::string_view cursor) {
  if (cursor.empty()) return 0;
  Seq seq = 0;
  const char* const digits = cursor.data() + 1;
  const char* const end = cursor.data() + cursor.size();
  // The first digit is checked before from_chars, which takes a sign for a
  // signed Seq; a leading zero is refused, so each position has one cursor.
  const bool leads = digits != end && *digits >= '1' && *digits <= '9';
  const auto [stop, error] =
      leads ? std::from_chars(digits, end, seq)
            : std::from_chars_result{digits, std::errc::invalid_argument};
  if (cursor.front() != Listing<Record>::kLetter || error != std::errc{} ||
      stop != end) {
    throw std::invalid_argument(std::string(Listing<Record>::kName) +
                                ": not a cursor of this listing");
  }
  return seq;
}

}  // namespace service::internal
