// The storage codec: every combination of fields, with texts whose lengths
// need varints of every width the tests can afford, comes back whole from
// decode_into, from its view, and from a copy of exactly payload_size bytes
// (which the sanitizers check is no more than the payload holds).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "db/internal/codec.hpp"
#include "render.hpp"

namespace service {
namespace {

using internal::FieldRole;
using internal::Payload;

// What a view's leaf holds, as the record's own type, for comparing.
std::optional<std::string> owned(const std::optional<std::string_view>& v) {
  return v ? std::optional<std::string>(*v) : std::nullopt;
}
std::string owned(std::string_view v) { return std::string(v); }
std::vector<std::string> owned(const internal::TextListView& v) {
  return v.to_vector();
}
bool owned(bool v) { return v; }
std::int64_t owned(std::int64_t v) { return v; }

// Draws every data leaf of `record` from `texts` and `lists`, or leaves it
// as its default; ids too.
template <typename Record, typename Choose>
Record draw(const std::vector<std::optional<std::string>>& texts,
            const std::vector<std::vector<std::string>>& lists,
            Choose&& choose) {
  Record record;
  internal::for_each_leaf<Record>([&](const auto& leaf) {
    using Leaf = std::remove_cvref_t<decltype(leaf)>;
    auto& value = leaf.of(record);
    using Value = std::remove_cvref_t<decltype(value)>;
    if constexpr (Leaf::role == FieldRole::kVersion) {
      value = 7;  // replaced by encode's version
    } else if constexpr (std::is_same_v<Value, std::optional<std::string>>) {
      value = texts[choose(texts.size())];
    } else if constexpr (std::is_same_v<Value, std::vector<std::string>>) {
      value = lists[choose(lists.size())];
    } else if constexpr (std::is_same_v<Value, bool>) {
      value = choose(2) == 0;
    } else {
      static_assert(std::is_same_v<Value, std::string>);
      value = texts[choose(texts.size())].value_or("");
    }
  });
  return record;
}

// Encodes `record` and checks every way of reading it back.
template <typename Record>
void expect_round_trip(const Record& record, std::int64_t version) {
  const Payload payload = internal::encode(record, version);
  Record expected = record;
  expected.version = version;
  // The owner id is the store's to keep, not the payload's.
  if constexpr (requires { expected.recipient_id; }) {
    expected.recipient_id.clear();
  }
  if constexpr (requires { expected.package_id; }) {
    expected.package_id.clear();
  }

  // A copy of exactly payload_size bytes reads back the same.
  const std::size_t size = internal::payload_size<Record>(payload.get());
  const auto copy = std::make_unique<std::byte[]>(size);
  std::memcpy(copy.get(), payload.get(), size);
  for (const std::byte* bytes : {payload.get(), copy.get()}) {
    Record decoded{};
    internal::decode_into(bytes, decoded);
    EXPECT_EQ(decoded, expected) << checks::rendered(decoded);
    EXPECT_EQ(internal::payload_id(bytes), record.id);
    EXPECT_EQ(internal::payload_version(bytes), version);

    const internal::View<Record> view = internal::decode<Record>(bytes);
    internal::for_each_leaf<Record>([&](const auto& leaf) {
      using Leaf = std::remove_cvref_t<decltype(leaf)>;
      SCOPED_TRACE(leaf.name);
      EXPECT_EQ(owned(internal::value_of<Leaf::kOuter, Leaf::kInner>(view)),
                leaf.of(expected));
    });
  }
}

template <typename Record>
void check_combinations(std::uint32_t seed) {
  static const std::vector<std::optional<std::string>> kTexts = {
      std::nullopt,          "",
      std::string("\0", 1),  std::string("a\0b", 3),
      std::string(127, 'a'), std::string(128, 'b')};
  static const std::vector<std::vector<std::string>> kLists = {
      {}, {""}, {"", ""}, {std::string("\0x", 2), std::string(128, 'c')}};
  std::mt19937 random(seed);
  const auto choose = [&random](std::size_t bound) {
    return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random);
  };
  const std::int64_t versions[] = {0, 1, 127, 128,
                                   std::numeric_limits<std::int64_t>::max()};
  for (int n = 0; n < 300; ++n) {
    const auto record = draw<Record>(kTexts, kLists, choose);
    SCOPED_TRACE(checks::rendered(record));
    expect_round_trip(record, versions[choose(std::size(versions))]);
    if (testing::Test::HasFailure()) return;
  }
}

TEST(CodecTest, EveryCombinationOfFieldsComesBackWhole) {
  {
    SCOPED_TRACE("Recipient");
    check_combinations<Recipient>(1);
  }
  {
    SCOPED_TRACE("Package");
    check_combinations<Package>(2);
  }
  {
    SCOPED_TRACE("Item");
    check_combinations<Item>(3);
  }
}

// Lengths on both sides of each varint width: one byte up to 2^7 - 1, two
// up to 2^14 - 1, three up to 2^21 - 1, then four. Every text of the record
// has the length, and so does each text of each list.
TEST(CodecTest, TextsOfEveryVarintWidthComeBackWhole) {
  const std::size_t lengths[] = {
      (std::size_t{1} << 14) - 1, std::size_t{1} << 14,
      (std::size_t{1} << 21) - 1, std::size_t{1} << 21};
  for (const std::size_t length : lengths) {
    SCOPED_TRACE(length);
    std::string text(length, 'x');
    text[length / 2] = '\0';
    const std::vector<std::optional<std::string>> texts = {text};
    const std::vector<std::vector<std::string>> lists = {{text, "", text}};
    const auto first = [](std::size_t) { return std::size_t{0}; };
    expect_round_trip(draw<Recipient>(texts, lists, first), 3);
    expect_round_trip(draw<Package>(texts, lists, first), 3);
    expect_round_trip(draw<Item>(texts, lists, first), 3);
  }
}

}  // namespace
}  // namespace service
