#include "api/recipients.hpp"

#include <algorithm>
#include <array>
#include <ostream>
#include <span>
#include <type_traits>
#include <utility>

#include "../db/internal/store.hpp"
#include "../model/internal/render.hpp"
#include "../model/quote.hpp"

namespace service {
void render_to(std::string& out, ApiError::Kind kind);
void render_to(std::string& out, const SnapshotNote& note);
void render_to(std::string& out, const RecipientSnapshot& snapshot);

void render_to(std::string& out, ApiError::Kind kind) {
  switch (kind) {
    case ApiError::Kind::NotFound:
      out += "NotFound";
      return;
    case ApiError::Kind::Conflict:
      out += "Conflict";
      return;
    case ApiError::Kind::Unavailable:
      out += "Unavailable";
      return;
  }
  out += "Kind(";
  internal::render_value(
      out, static_cast<std::underlying_type_t<ApiError::Kind>>(kind));
  out += ')';
}

void render_to(std::string& out, const SnapshotNote& note) {
  internal::RecordRendering(out, "SnapshotNote")
      .field("label", note.label)
      .field("text", note.text)
      .field("reference", note.reference)
      .finish();
}

void render_to(std::string& out, const RecipientSnapshot& snapshot) {
  internal::RecordRendering(out, "RecipientSnapshot")
      .field("recipient_id", snapshot.recipient_id)
      .field("display_name", snapshot.display_name)
      .field("handle", snapshot.handle)
      .field("handle_number", snapshot.handle_number)
      .field("detail_a", snapshot.detail_a)
      .field("detail_b", snapshot.detail_b)
      .field("placeholder_a", snapshot.placeholder_a)
      .field("package_status", snapshot.package_status)
      .field("placeholder_b", snapshot.placeholder_b)
      .field("notes", snapshot.notes)
      .field("item_names", snapshot.item_names)
      .field("stale", snapshot.stale)
      .field("contact_confirmed", snapshot.contact_confirmed)
      .field("contact_value", snapshot.contact_value)
      .field("partial_data", snapshot.partial_data)
      .field("package_count", snapshot.package_count)
      .field("item_count", snapshot.item_count)
      .field("data_flags", snapshot.data_flags)
      .field("all_item_names", snapshot.all_item_names)
      .field("current_package_id", snapshot.current_package_id)
      .field("current_package_items", snapshot.current_package_items)
      .field("current_package_status", snapshot.current_package_status)
      .finish();
}

std::ostream& operator<<(std::ostream& out, const ApiError& error) {
  std::string rendering;
  render_to(rendering, error.kind);
  rendering += '(';
  internal::render_value(rendering, error.message);
  rendering += ')';
  return internal::write_rendering(out, rendering);
}

std::ostream& operator<<(std::ostream& out, ApiError::Kind kind) {
  return internal::render_to_stream(out, kind);
}

std::ostream& operator<<(std::ostream& out, const SnapshotNote& note) {
  return internal::render_to_stream(out, note);
}

std::ostream& operator<<(std::ostream& out, const RecipientSnapshot& snapshot) {
  return internal::render_to_stream(out, snapshot);
}

std::expected<RecipientSnapshot, ApiError> recipient_snapshot(
    const Repository& repository, std::string_view id) {
  using internal::ItemView;
  using internal::Node;
  using internal::PackageView;
  const internal::Store* store = internal::StoreAccess::get(repository);
  const Node* slot = store == nullptr ? nullptr : store->stored_recipient(id);
  if (slot == nullptr) {
    std::string message;
    message.reserve(id.size() + 20);
    message.append("recipient ").append(id).append(" not found");
    return std::unexpected(
        ApiError{ApiError::Kind::NotFound, std::move(message)});
  }
  const auto recipient =
      internal::decode<internal::RecipientView>(slot->payload);

  // One pass over the packages finds the primary (the first with a status,
  // else the first) and the first note.
  const Node* primary = nullptr;
  PackageView primary_view{};
  std::optional<std::string_view> note;
  std::uint64_t package_count = 0;
  store->for_each_package(*slot, [&](const Node& node) {
    ++package_count;
    if (primary_view.status && note) return;
    const auto package = internal::decode<PackageView>(node.payload);
    if (!primary_view.status && (primary == nullptr || package.status)) {
      primary = &node;
      primary_view = package;
    }
    if (!note && package.note) note = package.note;
  });
  // One merge collects every active item's name with its package, so that
  // the lists below are sized once and the primary's items are a filter.
  struct Entry {  // trivial, so that the inline array costs nothing to make
    const Node* package;
    const char* name;
    std::size_t size;
  };
  constexpr std::size_t kInlineEntries = 64;
  std::array<Entry, kInlineEntries> inline_entries;  // written before read
  std::vector<Entry> more_entries;
  std::size_t item_count = 0;
  store->for_each_active_item(
      *slot, [&](const Node& node, const ItemView& item) {
        const Entry entry{&store->package_at(node.owner), item.name.data(),
                          item.name.size()};
        if (item_count < kInlineEntries) {
          inline_entries[item_count] = entry;
        } else {
          if (more_entries.empty()) {
            more_entries.assign(inline_entries.begin(), inline_entries.end());
          }
          more_entries.push_back(entry);
        }
        ++item_count;
      });
  const std::span<const Entry> entries =
      item_count <= kInlineEntries
          ? std::span<const Entry>(inline_entries.data(), item_count)
          : std::span<const Entry>(more_entries);

  const auto copy = [](const std::optional<std::string_view>& text) {
    return text ? std::optional<std::string>(std::in_place, *text)
                : std::nullopt;
  };
  // Default-initialised, not value-initialised: that would zero the whole
  // record first, which costs more than the move into the result.
  RecipientSnapshot snapshot;
  snapshot.recipient_id.assign(recipient.id);
  snapshot.display_name.assign(recipient.handle.value_or(recipient.id));
  snapshot.handle = copy(recipient.handle);
  snapshot.handle_number = copy(recipient.handle_number);
  snapshot.detail_a = copy(recipient.detail_a);
  snapshot.detail_b = copy(recipient.detail_b);
  if (note) snapshot.notes.push_back(SnapshotNote{.text = std::string(*note)});

  snapshot.all_item_names.reserve(item_count);
  for (const Entry& entry : entries) {
    snapshot.all_item_names.emplace_back(entry.name, entry.size);
  }
  snapshot.item_names = snapshot.all_item_names;

  bool stale = false;
  recipient.data_flags.for_each(
      [&stale](std::string_view flag) { stale = stale || flag == "stale"; });
  snapshot.stale = stale;
  snapshot.contact_confirmed = recipient.contact_check.confirmed;
  snapshot.contact_value = copy(recipient.contact_check.value);
  snapshot.partial_data = !recipient.data_flags.empty();
  snapshot.package_count = package_count;
  snapshot.item_count = entries.size();
  snapshot.data_flags = recipient.data_flags.to_vector();

  if (primary != nullptr) {
    if (primary_view.status)
      snapshot.current_package_id.emplace(primary_view.id);
    std::size_t primary_items = 0;
    for (const Entry& entry : entries) {
      primary_items += entry.package == primary ? 1 : 0;
    }
    snapshot.current_package_items.reserve(primary_items);
    for (const Entry& entry : entries) {
      if (entry.package == primary) {
        snapshot.current_package_items.emplace_back(entry.name, entry.size);
      }
    }
    snapshot.package_status = copy(primary_view.status);
    snapshot.current_package_status = snapshot.package_status;
  }
  return snapshot;
}

std::expected<RecipientSnapshot, ApiError> recipient_snapshot(
    const ConcurrentRepository& repository, std::string_view id) {
  return repository.read([id](const Repository& stored) {
    return recipient_snapshot(stored, id);
  });
}

}  // namespace service
