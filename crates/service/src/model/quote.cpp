#include "model/quote.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <ostream>

#include "internal/render.hpp"

namespace service {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void append_hex_byte(std::string& out, unsigned value) {
  out += kHexDigits[(value >> 4) & 0xF];
  out += kHexDigits[value & 0xF];
}

// Writes `\u{hex}`: lower-case digits, at least two, no other leading zeros.
void append_code_point_escape(std::string& out, std::uint32_t code_point) {
  out += "\\u{";
  int shift = 20;
  while (shift > 4 && ((code_point >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out += kHexDigits[(code_point >> shift) & 0xF];
  out += '}';
}

// The code points that are not printable, as sorted inclusive ranges.
struct Range {
  std::uint32_t first;
  std::uint32_t last;
};
constexpr Range kEscaped[] = {
#include "printable_table.inc"
};

bool escaped(std::uint32_t code_point) noexcept {
  if (code_point < 0x80) return code_point < 0x20 || code_point == 0x7F;
  const auto* after =
      std::ranges::upper_bound(kEscaped, code_point, {}, &Range::first);
  return after != std::begin(kEscaped) && code_point <= (after - 1)->last;
}

// Returns the length of the well-formed UTF-8 sequence that starts `text`,
// or 0 when its first byte does not start one (overlong forms, surrogates
// and code points above U+10FFFF are ill-formed). Stores the code point.
std::size_t utf8_sequence(std::string_view text, std::uint32_t& code_point) {
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint8_t>(text[i]);
  };
  const std::uint8_t lead = byte(0);
  std::size_t length = 0;
  std::uint8_t low = 0x80;  // allowed range of the second byte
  std::uint8_t high = 0xBF;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1FU;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0FU;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07U;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t next = byte(i);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) {
      return 0;
    }
    code_point = (code_point << 6) | (next & 0x3FU);
  }
  return length;
}

bool plain_ascii(char c) noexcept {
  return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
}

// Whether all eight bytes of `word` are plain ASCII, tested at once: no byte
// below 0x20, none with its top bit set, and no 0x7F, '"' or '\\'.
bool plain_ascii_word(std::uint64_t word) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const auto has_zero_byte = [](std::uint64_t v) {
    return ((v - kOnes) & ~v & kHighs) != 0;
  };
  const bool below_space = ((word - 0x20 * kOnes) & ~word & kHighs) != 0;
  return !below_space && (word & kHighs) == 0 &&
         !has_zero_byte(word ^ (0x7F * kOnes)) &&
         !has_zero_byte(word ^ ('"' * kOnes)) &&
         !has_zero_byte(word ^ ('\\' * kOnes));
}

// The length of the run of plain ASCII that starts `text`.
std::size_t plain_ascii_run(std::string_view text) noexcept {
  std::size_t run = 0;
  while (run + 8 <= text.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + run, sizeof word);
    if (!plain_ascii_word(word)) break;
    run += 8;
  }
  while (run < text.size() && plain_ascii(text[run])) ++run;
  return run;
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    // Runs of printable ASCII, the common case, are copied whole.
    const std::size_t run = plain_ascii_run(text);
    if (run > 0) {
      out.append(text.substr(0, run));
      text.remove_prefix(run);
      continue;
    }
    std::uint32_t code_point = 0;
    const std::size_t length = utf8_sequence(text, code_point);
    if (length == 0) {
      out += "\\x";
      append_hex_byte(out, static_cast<std::uint8_t>(text.front()));
      text.remove_prefix(1);
      continue;
    }
    switch (code_point) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (escaped(code_point)) {
          append_code_point_escape(out, code_point);
        } else {
          out.append(text.substr(0, length));
        }
    }
    text.remove_prefix(length);
  }
  out += '"';
}

}  // namespace

std::ostream& write_quoted(std::ostream& out, std::string_view text) {
  return internal::write_rendering(out, quote(text));
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

}  // namespace service
