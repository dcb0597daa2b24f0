// The in-memory store's snapshot: the snapshot rules over views of the
// stored payloads, so that nothing the snapshot leaves out is copied. It
// lives with the API it defines and reaches down into the store.
#include <expected>
#include <string_view>

#include "../db/internal/store.hpp"
#include "../db/repository.hpp"
#include "internal/snapshot.hpp"
#include "recipients.hpp"

namespace service {

std::expected<RecipientSnapshot, ApiError> recipient_snapshot(
    const Repository& repository, std::string_view id) {
  const internal::Store* store = internal::StoreAccess::get(repository);
  const internal::Ref ref =
      store == nullptr ? internal::kNoRef : store->stored_recipient(id);
  if (ref == internal::kNoRef) {
    return std::unexpected(internal::recipient_not_found(id));
  }
  // Built in the result itself: a snapshot is large enough that moving it
  // in costs a good part of building it.
  std::expected<RecipientSnapshot, ApiError> result(std::in_place);
  internal::derive_snapshot_into(
      *result, store->view<Recipient>(ref),
      [&](auto&& visit) { store->for_each_package_view(ref, visit); },
      [&](auto&& visit) {
        store->for_each_active_item(
            ref, [&visit](internal::Ref, const auto& item) { visit(item); });
      });
  return result;
}

}  // namespace service
