#include "api/recipients.hpp"

#include <algorithm>
#include <ostream>
#include <utility>

#include "model/quote.hpp"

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
  using PackageSlot = Repository::PackageSlot;
  const Repository::RecipientSlot* slot = repository.find_recipient(id);
  if (slot == nullptr) {
    std::string message;
    message.reserve(id.size() + 20);
    message.append("recipient ").append(id).append(" not found");
    return std::unexpected(
        ApiError{ApiError::Kind::NotFound, std::move(message)});
  }
  const Recipient& recipient = slot->record;
  const auto& packages = slot->packages;

  const PackageSlot* primary = nullptr;
  const std::string* note = nullptr;
  std::size_t item_count = 0;
  for (const auto& member : packages) {
    const PackageSlot* package = member.slot;
    if (primary == nullptr && package->record.status.has_value()) {
      primary = package;
    }
    if (note == nullptr && package->record.note.has_value()) {
      note = &*package->record.note;
    }
    item_count += package->items.size();
  }
  if (primary == nullptr && !packages.empty()) primary = packages.front().slot;

  // Built in place, so that returning it moves nothing.
  std::expected<RecipientSnapshot, ApiError> result(std::in_place);
  RecipientSnapshot& snapshot = *result;
  snapshot.recipient_id = recipient.id;
  snapshot.display_name = recipient.handle.value_or(recipient.id);
  snapshot.handle = recipient.handle;
  snapshot.handle_number = recipient.handle_number;
  snapshot.detail_a = recipient.detail_a;
  snapshot.detail_b = recipient.detail_b;
  if (note != nullptr) snapshot.notes.push_back(SnapshotNote{.text = *note});

  snapshot.all_item_names.reserve(item_count);
  Repository::for_each_item(*slot, [&snapshot](const auto& item) {
    snapshot.all_item_names.push_back(item.record.name);
  });
  snapshot.item_names = snapshot.all_item_names;

  const auto& flags = recipient.data_flags;
  snapshot.stale =
      std::ranges::find(flags, std::string_view("stale")) != flags.end();
  snapshot.contact_confirmed = recipient.contact_check.confirmed;
  snapshot.contact_value = recipient.contact_check.value;
  snapshot.partial_data = !flags.empty();
  snapshot.package_count = packages.size();
  snapshot.item_count = item_count;
  snapshot.data_flags = flags;

  if (primary != nullptr) {
    const Package& package = primary->record;
    if (package.status.has_value()) snapshot.current_package_id = package.id;
    // The primary's own list is ordered by the same rule as the merged one,
    // so it is exactly the merged list filtered to this package.
    snapshot.current_package_items.reserve(primary->items.size());
    for (const auto& item : primary->items) {
      snapshot.current_package_items.push_back(item.slot->record.name);
    }
    snapshot.package_status = package.status;
    snapshot.current_package_status = package.status;
  }
  return result;
}

}  // namespace service
