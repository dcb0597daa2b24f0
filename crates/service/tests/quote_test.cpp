#include "model/quote.hpp"

#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include <initializer_list>

#include <gtest/gtest.h>

#include "api/recipients.hpp"
#include "db/repository.hpp"
#include "render.hpp"
#include "utf8.hpp"

namespace service {
namespace {

using namespace std::string_literals;
using testing_support::utf8;

// The parts, one after another. (g++ 12 at -O2 warns falsely about
// "literal" + std::string.)
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const std::string_view part : parts) text += part;
  return text;
}

// Reads a rendering back into the text it came from, the way a person reading
// it would; fails the test on anything that is not a valid escape.
std::string unquote(std::string_view rendering) {
  EXPECT_GE(rendering.size(), 2U);
  EXPECT_EQ(rendering.front(), '"');
  EXPECT_EQ(rendering.back(), '"');
  rendering = rendering.substr(1, rendering.size() - 2);
  std::string text;
  const auto hex = [](std::string_view digits) {
    return static_cast<unsigned>(std::stoul(std::string(digits), nullptr, 16));
  };
  for (std::size_t i = 0; i < rendering.size(); ++i) {
    const char c = rendering[i];
    EXPECT_NE(c, '"') << "unescaped quote in " << rendering;
    if (c != '\\') {
      text += c;
      continue;
    }
    const char kind = rendering.at(++i);
    switch (kind) {
      case '"':
      case '\\':
        text += kind;
        break;
      case 'n':
        text += '\n';
        break;
      case 'r':
        text += '\r';
        break;
      case 't':
        text += '\t';
        break;
      case '0':
        text += '\0';
        break;
      case 'x':
        text += static_cast<char>(hex(rendering.substr(i + 1, 2)));
        i += 2;
        break;
      case 'u': {
        const std::size_t close = rendering.find('}', i);
        text += utf8(hex(rendering.substr(i + 2, close - i - 2)));
        i = close;
        break;
      }
      default:
        ADD_FAILURE() << "unknown escape \\" << kind << " in " << rendering;
    }
  }
  return text;
}

// True when `text` has no control characters and is well-formed UTF-8: then
// quoting it again escapes nothing but its quotes and backslashes.
bool printable(std::string_view text) {
  std::string expected = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
    if (c == '"' || c == '\\') expected += '\\';
    expected += c;
  }
  return quote(text) == expected + "\"";
}

TEST(QuoteTest, RendersEveryKindOfCharacterAsDocumented) {
  const struct {
    std::string text;
    std::string rendering;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nfeed\rreturn\ttab", R"("line\nfeed\rreturn\ttab")"},
      {"nul\0byte"s, R"("nul\0byte")"},
      {"\x01\x1b\x1f\x7f", R"("\u{01}\u{1b}\u{1f}\u{7f}")"},
      {"\xc2\x80\xc2\x9f", R"("\u{80}\u{9f}")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6\""},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xc3", R"("\xc3")"},                          // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\\x41", R"("\\x41")"},  // looks like an escape, is not one
  };
  std::set<std::string> renderings;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rendering);
    const std::string rendering = quote(c.text);
    EXPECT_EQ(rendering, c.rendering);
    EXPECT_TRUE(printable(rendering));
    EXPECT_EQ(unquote(rendering), c.text);
    std::ostringstream out;
    write_quoted(out, c.text);
    EXPECT_EQ(out.str(), rendering);
    // Error renderings and check messages quote through the same function.
    std::ostringstream error;
    error << ApiError{ApiError::Kind::Unavailable, c.text};
    EXPECT_EQ(error.str(), "Unavailable(" + rendering + ")");
    EXPECT_EQ(checks::rendered(std::optional<std::string>(c.text)),
              "Some(" + rendering + ")");
    renderings.insert(rendering);
  }
  EXPECT_EQ(renderings.size(), std::size(cases));
}

// What a reader could be fooled by, and the edges of every UTF-8 length:
// each boundary code point, the first and last valid continuation byte, and
// one past them.
TEST(QuoteTest, EscapesWhatIsNotPrintableAtEveryUtf8Boundary) {
  const struct {
    std::string text;
    std::string rendering;
  } cases[] = {
      // Invisible, reordering, line-breaking and look-alike characters.
      {utf8(0x2028) + utf8(0x2029), R"("\u{2028}\u{2029}")"},
      {utf8(0x202E) + "abc" + utf8(0x2066), R"("\u{202e}abc\u{2066}")"},
      {cat({"a", utf8(0x200B), "b"}), R"("a\u{200b}b")"},
      {utf8(0xFEFF) + utf8(0x00AD), R"("\u{feff}\u{ad}")"},
      {cat({"a", utf8(0x00A0), "b"}), R"("a\u{a0}b")"},
      {utf8(0x3000) + utf8(0x2000), R"("\u{3000}\u{2000}")"},  // Zs
      {utf8(0xE000) + utf8(0xF8FF) + utf8(0x10FFFD),
       R"("\u{e000}\u{f8ff}\u{10fffd}")"},                    // Co
      {utf8(0x0378) + utf8(0xFFFF), R"("\u{378}\u{ffff}")"},  // Cn
      // Boundaries of each length.
      {utf8(0x7F), R"("\u{7f}")"},
      {utf8(0x80), R"("\u{80}")"},
      {utf8(0x7FF), cat({"\"", utf8(0x7FF), "\""})},  // DF BF
      {utf8(0x800), cat({"\"", utf8(0x800), "\""})},  // E0 A0 80
      {utf8(0xD7FF), R"("\u{d7ff}")"},                // ED 9F BF
      {utf8(0xE000), R"("\u{e000}")"},
      {utf8(0xFFFF), R"("\u{ffff}")"},                    // EF BF BF
      {utf8(0x10000), cat({"\"", utf8(0x10000), "\""})},  // F0 90 80 80
      {utf8(0x10FFFF), R"("\u{10ffff}")"},                // F4 8F BF BF
      {"\xc2\xbf", "\"\xc2\xbf\""},           // last continuation byte: U+00BF
      {"\xc2\xc0", R"("\xc2\xc0")"},          // one past it
      {"\xc2\x7f", R"("\xc2\u{7f}")"},        // one before the first
      {"\xe0\xa0\xbf", R"("\u{83f}")"},       // BF ends a sequence: U+083F
      {"\xe0\x9f\xbf", R"("\xe0\x9f\xbf")"},  // overlong: E0 needs A0..BF
      {"\xe1\xbf\xc0", R"("\xe1\xbf\xc0")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // ED stops at 9F: surrogates
      {"\xf0\x8f\xbf\xbf", R"("\xf0\x8f\xbf\xbf")"},  // F0 needs 90..BF
      {"\xf0\x90\x80\xbf", "\"\xf0\x90\x80\xbf\""},   // U+1003F
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // F4 stops at 8F
      {"\xf5\x80\x80\x80", R"("\xf5\x80\x80\x80")"},
      {"\xc1\xbf", R"("\xc1\xbf")"},
  };
  std::set<std::string> renderings;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rendering);
    const std::string rendering = quote(c.text);
    EXPECT_EQ(rendering, c.rendering);
    EXPECT_EQ(unquote(rendering), c.text);
    renderings.insert(rendering);
  }
  EXPECT_EQ(renderings.size(), std::size(cases));
}

TEST(QuoteTest, RandomBytesRoundTripSoNoTwoTextsRenderAlike) {
  std::mt19937 random(20261220);
  std::uniform_int_distribution<int> length(0, 12);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int n = 0; n < 5000; ++n) {
    std::string text;
    for (int i = length(random); i > 0; --i)
      text += static_cast<char>(byte(random));
    const std::string rendering = quote(text);
    ASSERT_TRUE(printable(rendering)) << rendering;
    ASSERT_EQ(unquote(rendering), text) << rendering;
  }
}

TEST(RenderingTest, OutcomesAndErrorsRenderWithQuotedMessages) {
  const auto render = [](const auto& value) {
    std::ostringstream out;
    out << value;
    return out.str();
  };
  EXPECT_EQ(render(UpsertOutcome(Updated{1})), "Updated { new_version: 1 }");
  EXPECT_EQ(render(UpsertOutcome(Conflict{2, 3})),
            "Conflict { expected: 2, actual: 3 }");
  EXPECT_EQ(render(UpsertOutcome(Conflict{-1, 9223372036854775807})),
            "Conflict { expected: -1, actual: 9223372036854775807 }");
  EXPECT_EQ(
      render(ApiError{ApiError::Kind::NotFound, "recipient r-9 not found"}),
      R"(NotFound("recipient r-9 not found"))");
  EXPECT_EQ(render(ApiError{ApiError::Kind::Conflict, "a \"b\"\n"}),
            R"(Conflict("a \"b\"\n"))");
  EXPECT_EQ(render(ApiError{ApiError::Kind::Unavailable, "\xff\0"s}),
            R"(Unavailable("\xff\0"))");
}

}  // namespace
}  // namespace service
