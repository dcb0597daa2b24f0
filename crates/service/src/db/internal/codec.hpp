// The compact form in which the repository keeps a record: one allocation
// holding the id, the version and every field, each text as a varint length
// and its bytes. A field that is absent, empty or false costs one bit. The
// owner id of a package or an item is not kept: the repository's owner link
// holds it. Stateless; safe to use from any thread.
//
// Layout of a payload:
//   varint id length, id bytes, varint version (as unsigned),
//   a bit set of ceil(fields / 8) bytes (bit i: field i present, non-empty
//   or true), then, in field order, each present field's data: a text as
//   varint length and bytes, a list as varint count and its texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "../../internal/assert.hpp"
#include "../../internal/text.hpp"
#include "../../model/internal/schema.hpp"
#include "../../model/records.hpp"

namespace service::internal {

// An owned payload. Allocated with operator new[], so that allocation
// failures surface as std::bad_alloc like every other allocation.
using Payload = std::unique_ptr<std::byte[]>;

// A list of texts as it lies in a payload, read without copying.
class TextListView {
 public:
  TextListView() = default;
  TextListView(std::uint64_t count, const std::byte* data) noexcept
      : count_(count), data_(data) {}

  [[nodiscard]] std::uint64_t size() const noexcept { return count_; }
  [[nodiscard]] bool empty() const noexcept { return count_ == 0; }

  // Calls `visit(std::string_view)` for each text, in order.
  template <typename Visitor>
  void for_each(Visitor&& visit) const;

  [[nodiscard]] std::vector<std::string> to_vector() const;

 private:
  std::uint64_t count_ = 0;
  const std::byte* data_ = nullptr;
};

namespace codec_detail {

inline std::size_t varint_size(std::uint64_t value) noexcept {
  std::size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

inline std::byte* put_varint(std::byte* out, std::uint64_t value) noexcept {
  while (value >= 0x80) {
    *out++ = static_cast<std::byte>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<std::byte>(value);
  return out;
}

inline std::uint64_t get_varint(const std::byte*& in) noexcept {
  std::uint64_t value = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto byte = static_cast<std::uint64_t>(*in++);
    value |= (byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return value;
  }
}

inline std::size_t text_size(std::string_view text) noexcept {
  return varint_size(text.size()) + text.size();
}

inline std::byte* put_text(std::byte* out, std::string_view text) noexcept {
  out = put_varint(out, text.size());
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

inline std::string_view get_text(const std::byte*& in) noexcept {
  const std::uint64_t size = get_varint(in);
  const auto* chars = reinterpret_cast<const char*>(in);
  in += size;
  return {chars, static_cast<std::size_t>(size)};
}

// A leaf's value as the codec sees it: whether its bit is set, how many
// bytes its data takes, how it is written and how it is read back.
inline bool bit_of(const std::optional<std::string>& value) noexcept {
  return value.has_value();
}
inline bool bit_of(const std::vector<std::string>& value) noexcept {
  return !value.empty();
}
inline bool bit_of(bool value) noexcept { return value; }
inline bool bit_of(const std::string& /*always written*/) noexcept {
  return true;
}

inline std::size_t data_size(const std::optional<std::string>& value) noexcept {
  return value ? text_size(*value) : 0;
}
inline std::size_t data_size(const std::vector<std::string>& value) noexcept {
  std::size_t size = varint_size(value.size());
  for (const std::string& text : value) size += text_size(text);
  return size;
}
inline std::size_t data_size(bool /*only its bit*/) noexcept { return 0; }
inline std::size_t data_size(const std::string& value) noexcept {
  return text_size(value);
}

inline std::byte* put_data(std::byte* out,
                           const std::optional<std::string>& value) noexcept {
  return value ? put_text(out, *value) : out;
}
inline std::byte* put_data(std::byte* out,
                           const std::vector<std::string>& value) noexcept {
  out = put_varint(out, value.size());
  for (const std::string& text : value) out = put_text(out, text);
  return out;
}
inline std::byte* put_data(std::byte* out, bool /*only its bit*/) noexcept {
  return out;
}
inline std::byte* put_data(std::byte* out, const std::string& value) noexcept {
  return put_text(out, value);
}

// Reads a leaf's data, whose bit is `present`, into its view form...
inline void get_data(const std::byte*& in, bool present,
                     std::optional<std::string_view>& value) noexcept {
  if (present) {
    value = get_text(in);
  } else {
    value.reset();
  }
}
inline void get_data(const std::byte*& in, bool present,
                     TextListView& value) noexcept {
  if (!present) {
    value = TextListView();
    return;
  }
  const std::uint64_t count = get_varint(in);
  value = TextListView(count, in);
  for (std::uint64_t i = 0; i < count; ++i) (void)get_text(in);
}
inline void get_data(const std::byte*& /*in*/, bool present,
                     bool& value) noexcept {
  value = present;
}
inline void get_data(const std::byte*& in, bool present,
                     std::string_view& value) noexcept {
  value = present ? get_text(in) : std::string_view();
}

// ... or into the record's own form, which starts value-initialised.
inline void get_data(const std::byte*& in, bool present,
                     std::optional<std::string>& value) {
  if (present) {
    const std::string_view text = get_text(in);
    value.emplace(text.data(), text.size());
  }
}
inline void get_data(const std::byte*& in, bool present,
                     std::vector<std::string>& value) {
  if (!present) return;
  const std::uint64_t count = get_varint(in);
  value.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::string_view text = get_text(in);
    value.emplace_back(text.data(), text.size());
  }
}
inline void get_data(const std::byte*& in, bool present, std::string& value) {
  if (present) construct_text(value, get_text(in));  // `value` is empty
}

// A leaf's value in a view: texts as std::string_view into the payload.
template <typename Value>
struct ViewOfValue {
  using type = Value;  // bool, std::int64_t
};
template <>
struct ViewOfValue<std::string> {
  using type = std::string_view;
};
template <>
struct ViewOfValue<std::optional<std::string>> {
  using type = std::optional<std::string_view>;
};
template <>
struct ViewOfValue<std::vector<std::string>> {
  using type = TextListView;
};

template <typename Leaves>
struct ViewValues;
template <typename... Leaves>
struct ViewValues<std::tuple<Leaves...>> {
  using type =
      std::tuple<typename ViewOfValue<typename Leaves::Value>::type...>;
};

}  // namespace codec_detail

template <typename Visitor>
void TextListView::for_each(Visitor&& visit) const {
  const std::byte* in = data_;
  for (std::uint64_t i = 0; i < count_; ++i) {
    visit(codec_detail::get_text(in));
  }
}

inline std::vector<std::string> TextListView::to_vector() const {
  std::vector<std::string> texts;
  texts.reserve(count_);
  for_each([&texts](std::string_view text) { texts.emplace_back(text); });
  return texts;
}

// A record's fields as they lie in a payload, without copies: one value per
// leaf of Schema<Record>, read with value_of<&Record::member>(view). decode()
// sets every leaf but the owner id, which the store fills in from its owner
// link.
template <typename Record>
struct View {
  using ViewedRecord = Record;
  typename codec_detail::ViewValues<
      std::remove_const_t<decltype(kLeaves<Record>)>>::type values;
};

namespace codec_detail {

// The leaves a payload holds in its bit set: all but the id, the version
// and the owner id.
template <typename L>
inline constexpr bool kInBits = L::role == FieldRole::kData;

template <typename Record>
inline constexpr std::size_t kBitCount = [] {
  std::size_t count = 0;
  for_each_leaf<Record>([&count](const auto& leaf) {
    if (leaf.role == FieldRole::kData) ++count;
  });
  return count;
}();
template <typename Record>
inline constexpr std::size_t kBitBytes = (kBitCount<Record> + 7) / 8;

// Calls `visit(leaf, bit)` for every leaf in the bit set, in order, with its
// bit's number.
template <typename Record, typename Visitor>
void for_each_data_leaf(Visitor&& visit) {
  std::size_t bit = 0;
  for_each_leaf<Record>([&](const auto& leaf) {
    if constexpr (kInBits<std::remove_cvref_t<decltype(leaf)>>) {
      visit(leaf, bit);
      ++bit;
    }
  });
}

inline bool bit_set(const std::byte* bits, std::size_t bit) noexcept {
  return (bits[bit / 8] & static_cast<std::byte>(1U << (bit % 8))) !=
         std::byte{0};
}

// Reads a payload's leaves into `out`, a View<Record> or a Record, and
// returns where the payload ends. The owner id is left as it is.
template <typename Record, typename Out>
const std::byte* read_payload(const std::byte* payload, Out& out) {
  SERVICE_ASSERT(payload != nullptr, "read_payload: no payload");
  const std::string_view id = get_text(payload);
  const auto version = static_cast<std::int64_t>(get_varint(payload));
  for_each_leaf<Record>([&](const auto& leaf) {
    using L = std::remove_cvref_t<decltype(leaf)>;
    auto& value = value_of<L::kOuter, L::kInner>(out);
    if constexpr (L::role == FieldRole::kId) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>,
                                   std::string>) {
        construct_text(value, id);
      } else {
        value = id;
      }
    } else if constexpr (L::role == FieldRole::kVersion) {
      value = version;
    }
  });
  const std::byte* bits = payload;
  payload += kBitBytes<Record>;
  for_each_data_leaf<Record>([&](const auto& leaf, std::size_t bit) {
    using L = std::remove_cvref_t<decltype(leaf)>;
    get_data(payload, bit_set(bits, bit), value_of<L::kOuter, L::kInner>(out));
  });
  return payload;
}

}  // namespace codec_detail

// Encodes `record` with `version` in place of its own; the owner id is not
// kept. Throws std::bad_alloc.
template <typename Record>
Payload encode(const Record& record, std::int64_t version) {
  using namespace codec_detail;
  const std::string& id = value_of<&Record::id>(record);
  std::size_t size = text_size(id) +
                     varint_size(static_cast<std::uint64_t>(version)) +
                     kBitBytes<Record>;
  for_each_data_leaf<Record>([&](const auto& leaf, std::size_t) {
    const auto& value = leaf.of(record);
    if (bit_of(value)) size += data_size(value);
  });
  Payload payload(new std::byte[size]);
  std::byte* out = put_text(payload.get(), id);
  out = put_varint(out, static_cast<std::uint64_t>(version));
  std::byte* bits = out;
  std::memset(bits, 0, kBitBytes<Record>);
  out += kBitBytes<Record>;
  for_each_data_leaf<Record>([&](const auto& leaf, std::size_t bit) {
    const auto& value = leaf.of(record);
    if (bit_of(value)) {
      bits[bit / 8] |= static_cast<std::byte>(1U << (bit % 8));
      out = put_data(out, value);
    }
  });
  SERVICE_ASSERT(out == payload.get() + size,
                 "encode: wrote other than the bytes it allocated");
  return payload;
}

// Encodes `id` and `version` with every field absent: what the store keeps
// of an id that is not stored (a placeholder's or an erased record's).
// Throws std::bad_alloc.
template <typename Record>
Payload encode_empty(std::string_view id, std::int64_t version) {
  using namespace codec_detail;
  const std::size_t size = text_size(id) +
                           varint_size(static_cast<std::uint64_t>(version)) +
                           kBitBytes<Record>;
  Payload payload(new std::byte[size]);
  std::byte* out = put_text(payload.get(), id);
  out = put_varint(out, static_cast<std::uint64_t>(version));
  std::memset(out, 0, kBitBytes<Record>);
  return payload;
}

// Whether a payload written by encode<Record> holds no field: all it has
// is its id and its version.
template <typename Record>
bool payload_is_empty(const std::byte* payload) noexcept {
  SERVICE_ASSERT(payload != nullptr, "payload_is_empty: no payload");
  (void)codec_detail::get_text(payload);
  (void)codec_detail::get_varint(payload);
  for (std::size_t byte = 0; byte < codec_detail::kBitBytes<Record>; ++byte) {
    if (payload[byte] != std::byte{0}) return false;
  }
  return true;
}

// The id a payload starts with.
inline std::string_view payload_id(const std::byte* payload) noexcept {
  SERVICE_ASSERT(payload != nullptr, "payload_id: no payload");
  return codec_detail::get_text(payload);
}
inline std::string_view payload_id(const Payload& payload) noexcept {
  return payload_id(payload.get());
}

// The version a payload holds.
inline std::int64_t payload_version(const std::byte* payload) noexcept {
  SERVICE_ASSERT(payload != nullptr, "payload_version: no payload");
  (void)codec_detail::get_text(payload);
  return static_cast<std::int64_t>(codec_detail::get_varint(payload));
}
inline std::int64_t payload_version(const Payload& payload) noexcept {
  return payload_version(payload.get());
}

// Decodes a payload written by encode<Record> into its view; the owner id
// is left empty. The view points into the payload.
template <typename Record>
View<Record> decode(const std::byte* payload) noexcept {
  View<Record> view;
  (void)codec_detail::read_payload<Record>(payload, view);
  return view;
}

// Decodes a payload written by encode<Record> into `record`, which must be
// value-initialised (fields left out of the payload stay as they are); the
// owner id is the caller's to fill in. Throws std::bad_alloc; `record` may
// then hold part of the payload.
template <typename Record>
void decode_into(const std::byte* payload, Record& record) {
  (void)codec_detail::read_payload<Record>(payload, record);
}

// The number of bytes of a payload written by encode<Record>.
template <typename Record>
std::size_t payload_size(const std::byte* payload) noexcept {
  View<Record> view;
  return static_cast<std::size_t>(
      codec_detail::read_payload<Record>(payload, view) - payload);
}

}  // namespace service::internal
