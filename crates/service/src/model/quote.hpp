// Quoting of texts for diagnostics: the one rendering of a text that every
// `operator<<` of this library and its tests uses. Stateless; safe to call
// from any thread.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

namespace service {

// Writes `text` to `out` in double quotes. `"` and `\` become `\"` and `\\`;
// line feed, carriage return and tab become `\n`, `\r` and `\t`; NUL becomes
// `\0`; every other control character (U+0000 to U+001F, U+007F to U+009F)
// becomes `\u{hh}`; every byte that is not part of well-formed UTF-8 becomes
// `\xhh`. Printable characters, ASCII or not, are written as they are.
//
// The result is always printable UTF-8, and two different texts never give
// the same result. Returns `out`.
std::ostream& write_quoted(std::ostream& out, std::string_view text);

// Returns what `write_quoted` writes for `text`.
[[nodiscard]] std::string quote(std::string_view text);

}  // namespace service
