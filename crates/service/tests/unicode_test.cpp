// Quoting against an independent classification: ICU's general categories
// for every code point, and random texts that mix every category. ICU is a
// dependency of this test only; the library carries its own table.

#include <unicode/uchar.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "model/quote.hpp"
#include "utf8.hpp"

namespace service {
namespace {

bool icu_printable(UChar32 c) {
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    case U_SPACE_SEPARATOR:
      return c == 0x20;
    default:
      return true;
  }
}

void append_utf8(std::string& out, UChar32 c) {
  out += testing_support::utf8(static_cast<char32_t>(c));
}

TEST(UnicodeTest, IcuAgreesOnTheUnicodeVersion) {
  UVersionInfo version;
  u_getUnicodeVersion(version);
  EXPECT_EQ(version[0], 15) << "the table was generated from Unicode 15 data";
}

// Every code point but the surrogates (which UTF-8 cannot carry) is written
// as it is exactly when ICU calls it printable; `"` and `\` are printable but
// always escaped.
TEST(UnicodeTest, EveryCodePointIsEscapedExactlyWhenIcuSaysNotPrintable) {
  int disagreements = 0;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string text;
    append_utf8(text, c);
    const bool kept = quote(text) == "\"" + text + "\"";
    const bool expected = icu_printable(c) && c != '"' && c != '\\';
    if (kept != expected && ++disagreements <= 10) {
      ADD_FAILURE() << "U+" << std::hex << c << ": "
                    << (kept ? "kept" : "escaped") << ", ICU says "
                    << (icu_printable(c) ? "printable" : "not printable");
    }
  }
  EXPECT_EQ(disagreements, 0);
}

// Decodes UTF-8 that the rendering is made of; returns false on anything
// ill-formed.
bool decode(std::string_view text, std::vector<UChar32>& code_points) {
  for (std::size_t i = 0; i < text.size();) {
    UChar32 c = 0;
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 4;
    if (lead < 0x80) {
      length = 1;
    } else if (lead < 0xE0) {
      length = 2;
    } else if (lead < 0xF0) {
      length = 3;
    }
    if (i + length > text.size()) return false;
    c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    code_points.push_back(c);
    i += length;
  }
  return true;
}

TEST(UnicodeTest, RenderingsOfMixedTextsHoldOnlyPrintableCodePoints) {
  // One code point of each category, and bytes that are not UTF-8.
  const std::vector<UChar32> samples = {
      'a',    ' ',    '"',     '\\',    0x00,    0x1B,   0x7F,   0x85,
      0xA0,   0xAD,   0xE9,    0x300,   0x378,   0x5D0,  0x2000, 0x200B,
      0x2028, 0x2029, 0x202E,  0x2066,  0x3000,  0x4E2D, 0xE000, 0xFEFF,
      0xFFFD, 0xFFFF, 0x1F4E6, 0xE0001, 0x10FFFF};
  std::mt19937 random(15);
  for (int n = 0; n < 3000; ++n) {
    std::string text;
    for (int k = static_cast<int>(random() % 8); k >= 0; --k) {
      if (random() % 6 == 0) {
        text += static_cast<char>(0x80 + random() % 0x80);
      } else {
        append_utf8(text, samples[random() % samples.size()]);
      }
    }
    const std::string rendering = quote(text);
    std::vector<UChar32> code_points;
    ASSERT_TRUE(decode(rendering, code_points)) << rendering;
    for (const UChar32 c : code_points) {
      ASSERT_TRUE(icu_printable(c))
          << "U+" << std::hex << c << " in " << rendering;
    }
  }
}

}  // namespace
}  // namespace service
