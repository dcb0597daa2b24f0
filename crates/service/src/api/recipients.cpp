#include "api/recipients.hpp"

#include <algorithm>
#include <ostream>
#include <utility>

#include "../db/internal/store.hpp"
#include "../model/quote.hpp"

namespace service {
namespace {

constexpr std::string_view kind_name(ApiError::Kind kind) noexcept {
  switch (kind) {
    case ApiError::Kind::NotFound:
      return "NotFound";
    case ApiError::Kind::Conflict:
      return "Conflict";
    case ApiError::Kind::Unavailable:
      return "Unavailable";
  }
  return "Unknown";
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ApiError& error) {
  out << kind_name(error.kind) << '(';
  return write_quoted(out, error.message) << ')';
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
  const auto recipient = internal::decode<internal::RecipientView>(slot->payload);

  // One pass over the packages finds the primary (the first with a status,
  // else the first) and the first note.
  const Node* primary = nullptr;
  PackageView primary_view;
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
  std::uint64_t item_count = 0;
  store->for_each_active_item(
      *slot, [&item_count](const Node&, const ItemView&) { ++item_count; });

  const auto copy = [](const std::optional<std::string_view>& text) {
    return text ? std::optional<std::string>(std::in_place, *text)
                : std::nullopt;
  };
  // Built in place, so that returning it moves nothing.
  std::expected<RecipientSnapshot, ApiError> result(std::in_place);
  RecipientSnapshot& snapshot = *result;
  snapshot.recipient_id.assign(recipient.id);
  snapshot.display_name.assign(recipient.handle.value_or(recipient.id));
  snapshot.handle = copy(recipient.handle);
  snapshot.handle_number = copy(recipient.handle_number);
  snapshot.detail_a = copy(recipient.detail_a);
  snapshot.detail_b = copy(recipient.detail_b);
  if (note) snapshot.notes.push_back(SnapshotNote{.text = std::string(*note)});

  snapshot.all_item_names.reserve(item_count);
  store->for_each_active_item(*slot, [&snapshot](const Node&,
                                                 const ItemView& item) {
    snapshot.all_item_names.emplace_back(item.name);
  });
  snapshot.item_names = snapshot.all_item_names;

  bool stale = false;
  recipient.data_flags.for_each(
      [&stale](std::string_view flag) { stale = stale || flag == "stale"; });
  snapshot.stale = stale;
  snapshot.contact_confirmed = recipient.contact_check.confirmed;
  snapshot.contact_value = copy(recipient.contact_check.value);
  snapshot.partial_data = !recipient.data_flags.empty();
  snapshot.package_count = package_count;
  snapshot.item_count = item_count;
  snapshot.data_flags = recipient.data_flags.to_vector();

  if (primary != nullptr) {
    if (primary_view.status) snapshot.current_package_id.emplace(primary_view.id);
    // The primary's own ring is ordered by the same rule as the merged one,
    // so it is exactly the merged list filtered to this package.
    store->for_each_active_item_of(
        *primary, [&snapshot](const Node&, const ItemView& item) {
          snapshot.current_package_items.emplace_back(item.name);
        });
    snapshot.package_status = copy(primary_view.status);
    snapshot.current_package_status = snapshot.package_status;
  }
  return result;
}

std::expected<RecipientSnapshot, ApiError> recipient_snapshot(
    const ConcurrentRepository& repository, std::string_view id) {
  return repository.read([id](const Repository& stored) {
    return recipient_snapshot(stored, id);
  });
}

}  // namespace service
