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

// One field of a record, as the codec sees it: whether its bit is set, how
// many bytes its data takes and how it is written.
inline bool bit_of(const std::optional<std::string>& field) noexcept {
  return field.has_value();
}
inline bool bit_of(const std::vector<std::string>& field) noexcept {
  return !field.empty();
}
inline bool bit_of(bool field) noexcept { return field; }
inline bool bit_of(const std::string& /*always written*/) noexcept {
  return true;
}

inline std::size_t data_size(const std::optional<std::string>& field) noexcept {
  return field ? text_size(*field) : 0;
}
inline std::size_t data_size(const std::vector<std::string>& field) noexcept {
  std::size_t size = varint_size(field.size());
  for (const std::string& text : field) size += text_size(text);
  return size;
}
inline std::size_t data_size(bool /*only its bit*/) noexcept { return 0; }
inline std::size_t data_size(const std::string& field) noexcept {
  return text_size(field);
}

inline std::byte* put_data(std::byte* out,
                           const std::optional<std::string>& field) noexcept {
  return field ? put_text(out, *field) : out;
}
inline std::byte* put_data(std::byte* out,
                           const std::vector<std::string>& field) noexcept {
  out = put_varint(out, field.size());
  for (const std::string& text : field) out = put_text(out, text);
  return out;
}
inline std::byte* put_data(std::byte* out, bool /*only its bit*/) noexcept {
  return out;
}
inline std::byte* put_data(std::byte* out, const std::string& field) noexcept {
  return put_text(out, field);
}

// Reads a field's data into its view form; `present` is its bit.
inline void get_data(const std::byte*& in, bool present,
                     std::optional<std::string_view>& field) noexcept {
  if (present) field = get_text(in);
}
inline void get_data(const std::byte*& in, bool present,
                     TextListView& field) noexcept {
  if (!present) return;
  const std::uint64_t count = get_varint(in);
  field = TextListView(count, in);
  for (std::uint64_t i = 0; i < count; ++i) (void)get_text(in);
}
inline void get_data(const std::byte*& /*in*/, bool present,
                     bool& field) noexcept {
  field = present;
}
inline void get_data(const std::byte*& in, bool present,
                     std::string_view& field) noexcept {
  if (present) field = get_text(in);
}

// Copies a field's view back into the record's own form.
inline void materialize(std::optional<std::string>& out,
                        const std::optional<std::string_view>& view) {
  if (view) out.emplace(*view);
}
inline void materialize(std::vector<std::string>& out,
                        const TextListView& view) {
  out = view.to_vector();
}
inline void materialize(bool& out, bool view) noexcept { out = view; }
inline void materialize(std::string& out, std::string_view view) {
  out.assign(view);
}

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

// Views: a record's fields as they lie in a payload, without copies. Each has
// the members of its record that the payload holds, under the same names.
// decode() sets every member; they have no initializers of their own, so that
// making a view does not first clear a few hundred bytes.
struct RecipientView {
  std::string_view id;
  std::optional<std::string_view> project_item_id;
  std::optional<std::string_view> detail_a;
  std::optional<std::string_view> detail_b;
  std::optional<std::string_view> handle;
  std::optional<std::string_view> handle_number;
  TextListView data_flags;
  struct {
    bool confirmed;
    std::optional<std::string_view> value;
  } contact_check;
  struct {
    std::optional<std::string_view> value;
  } extra_slot;
  std::int64_t version;
  std::optional<std::string_view> extra_1;
  std::optional<std::string_view> extra_2;
  std::optional<std::string_view> extra_3;
  TextListView list_a;
  TextListView list_b;
};

struct PackageView {
  std::string_view id;
  std::optional<std::string_view> status;
  std::optional<std::string_view> note;
  TextListView labels;
  std::int64_t version;
};

struct ItemView {
  std::string_view id;
  std::string_view name;
  std::optional<std::string_view> detail_1;
  std::optional<std::string_view> detail_2;
  bool active;
  std::int64_t version;
};

// The fields a payload holds besides id and version, in payload order. Each
// calls `field(a.member, b.member...)` for every argument's member, so one
// list serves records and views alike.
template <typename Field, typename... Records>
void for_each_field(Field&& field, Records&... records) {
  using First =
      std::remove_const_t<std::tuple_element_t<0, std::tuple<Records...>>>;
  if constexpr (std::is_same_v<First, Recipient> ||
                std::is_same_v<First, RecipientView>) {
    field(records.project_item_id...);
    field(records.detail_a...);
    field(records.detail_b...);
    field(records.handle...);
    field(records.handle_number...);
    field(records.data_flags...);
    field(records.contact_check.confirmed...);
    field(records.contact_check.value...);
    field(records.extra_slot.value...);
    field(records.extra_1...);
    field(records.extra_2...);
    field(records.extra_3...);
    field(records.list_a...);
    field(records.list_b...);
  } else if constexpr (std::is_same_v<First, Package> ||
                       std::is_same_v<First, PackageView>) {
    field(records.status...);
    field(records.note...);
    field(records.labels...);
  } else {
    static_assert(std::is_same_v<First, Item> ||
                  std::is_same_v<First, ItemView>);
    field(records.name...);
    field(records.detail_1...);
    field(records.detail_2...);
    field(records.active...);
  }
}

// The record kind a view shows.
template <typename View>
struct RecordOfView;
template <>
struct RecordOfView<RecipientView> {
  using type = Recipient;
};
template <>
struct RecordOfView<PackageView> {
  using type = Package;
};
template <>
struct RecordOfView<ItemView> {
  using type = Item;
};
template <typename View>
using RecordOf = typename RecordOfView<View>::type;

template <typename Record>
constexpr std::size_t field_count() {
  if constexpr (std::is_same_v<Record, Recipient>) {
    return 14;
  } else if constexpr (std::is_same_v<Record, Package>) {
    return 3;
  } else {
    return 4;
  }
}
template <typename Record>
constexpr std::size_t kFieldCount = field_count<Record>();
template <typename Record>
constexpr std::size_t kBitBytes = (kFieldCount<Record> + 7) / 8;

// Encodes `record` with `version` in place of its own. Throws std::bad_alloc.
template <typename Record>
Payload encode(const Record& record, std::int64_t version) {
  using namespace codec_detail;
  std::size_t size = text_size(record.id) +
                     varint_size(static_cast<std::uint64_t>(version)) +
                     kBitBytes<Record>;
  for_each_field(
      [&size](const auto& field) {
        if (bit_of(field)) size += data_size(field);
      },
      record);
  Payload payload(new std::byte[size]);
  std::byte* out = put_text(payload.get(), record.id);
  out = put_varint(out, static_cast<std::uint64_t>(version));
  std::byte* bits = out;
  std::memset(bits, 0, kBitBytes<Record>);
  out += kBitBytes<Record>;
  std::size_t index = 0;
  for_each_field(
      [&](const auto& field) {
        if (bit_of(field)) {
          bits[index / 8] |= static_cast<std::byte>(1U << (index % 8));
          out = put_data(out, field);
        }
        ++index;
      },
      record);
  return payload;
}

// The id a payload starts with.
inline std::string_view payload_id(const std::byte* payload) noexcept {
  return codec_detail::get_text(payload);
}

// The version a payload holds.
inline std::int64_t payload_version(const std::byte* payload) noexcept {
  (void)codec_detail::get_text(payload);
  return static_cast<std::int64_t>(codec_detail::get_varint(payload));
}

// Decodes a payload written by encode<Record> into its view; stores in
// `*end`, when given, where the payload ends.
template <typename View>
View decode(const std::byte* payload,
            const std::byte** end = nullptr) noexcept {
  using namespace codec_detail;
  View view;
  view.id = get_text(payload);
  view.version = static_cast<std::int64_t>(get_varint(payload));
  const std::byte* bits = payload;
  payload += kBitBytes<RecordOf<View>>;
  std::size_t index = 0;
  for_each_field(
      [&](auto& field) {
        const bool present =
            (bits[index / 8] & static_cast<std::byte>(1U << (index % 8))) !=
            std::byte{0};
        get_data(payload, present, field);
        ++index;
      },
      view);
  if (end != nullptr) *end = payload;
  return view;
}

// The number of bytes of a payload written by encode<RecordOf<View>>.
template <typename View>
std::size_t payload_size(const std::byte* payload) noexcept {
  const std::byte* end = nullptr;
  (void)decode<View>(payload, &end);
  return static_cast<std::size_t>(end - payload);
}

// Copies a view into its record; the owner id is the caller's to fill in.
template <typename Record, typename View>
Record materialize(const View& view) {
  Record record;
  record.id.assign(view.id);
  record.version = view.version;
  for_each_field(
      [](auto& out, const auto& in) { codec_detail::materialize(out, in); },
      record, view);
  return record;
}

}  // namespace service::internal
