// Quoting of texts for diagnostics: the one rendering of a text that every
// `operator<<` of this library and its tests uses. Stateless; safe to call
// from any thread.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "../export.hpp"

namespace service {

// Writes `text` to `out` in double quotes. `"` and `\` become `\"` and `\\`;
// line feed, carriage return and tab become `\n`, `\r` and `\t`; NUL becomes
// `\0`; every other code point that is not printable becomes `\u{hex}` (lower
// case, at least two digits: `\u{1b}`, `\u{200b}`, `\u{10ffff}`); every byte
// that is not part of well-formed UTF-8 becomes `\xhh`. Printable code points,
// ASCII or not, are written as they are.
//
// Not printable, as Unicode 15 classifies code points: general categories
// Cc, Cf, Cs, Co, Cn (unassigned), Zl, Zp, and Zs other than U+0020. So
// invisible, reordering and line-breaking characters (U+200B, U+202E,
// U+2028, U+FEFF, U+00A0, ...) are escaped too.
//
// The result is always printable UTF-8, and two different texts never give
// the same result. The rendering is built first and written in one piece:
// when building it throws std::bad_alloc, nothing is written. It does not
// depend on the stream's flags, width or fill, and, like the standard
// inserters, it resets the width to 0 (flags and fill stay as they were).
// Returns `out`.
SERVICE_EXPORT std::ostream& write_quoted(std::ostream& out,
                                          std::string_view text);

// Returns what `write_quoted` writes for `text`.
[[nodiscard]] SERVICE_EXPORT std::string quote(std::string_view text);

}  // namespace service
