// The rules of the recipient snapshot, written once: from a recipient, its
// packages and its active items, each in the order rule, every store builds
// its snapshots here. The inputs are records or views of them (see get() in
// schema.hpp), so a store need not copy what the snapshot leaves out. Not
// installed; stateless, safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "../../db/repository.hpp"
#include "../../internal/text.hpp"
#include "../../model/internal/schema.hpp"
#include "../recipients.hpp"

namespace service::internal {

// The error of a snapshot of an id that no recipient has: its message holds
// the id exactly as asked for.
inline ApiError recipient_not_found(std::string_view id) {
  std::string message;
  message.reserve(id.size() + 20);
  message.append("recipient ").append(id).append(" not found");
  return ApiError{ApiError::Kind::NotFound, std::move(message)};
}

namespace snapshot_detail {

inline std::string_view as_view(const std::string& text) noexcept {
  return text;
}
inline std::string_view as_view(std::string_view text) noexcept { return text; }
inline std::optional<std::string_view> as_view(
    const std::optional<std::string>& text) noexcept {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}
inline std::optional<std::string_view> as_view(
    const std::optional<std::string_view>& text) noexcept {
  return text;
}

inline std::optional<std::string> owned(
    const std::optional<std::string_view>& text) {
  return text ? std::optional<std::string>(std::in_place, *text) : std::nullopt;
}

// A list of texts: a std::vector<std::string> or a view with for_each and
// to_vector.
template <typename List, typename Visitor>
void for_each_text(const List& list, Visitor&& visit) {
  if constexpr (requires { list.for_each(visit); }) {
    list.for_each(visit);
  } else {
    for (const std::string& text : list) visit(std::string_view(text));
  }
}
template <typename List>
std::vector<std::string> owned_list(const List& list) {
  if constexpr (requires { list.to_vector(); }) {
    return list.to_vector();
  } else {
    return list;
  }
}

}  // namespace snapshot_detail

// Builds the snapshot of `recipient` (a Recipient or a view of one).
// `for_each_package(visit)` calls `visit(package)` for each of its packages,
// and `for_each_item(visit)` calls `visit(item)` for each active item of
// those packages, in the order rule, with `package_id` set; each argument is
// a record or a view. The texts an argument holds or views must stay valid
// until derive_snapshot returns, not only for the call that passes it: the
// primary's id and status, the note and the item names are copied into the
// snapshot only once every package and item was seen, so that the lists are
// sized once (a store's views point into its payloads, an aggregate's
// records stay in the aggregate). Costs one pass over each;
// allocates what it returns, plus, beyond 64 active items, one array of
// their names that grows geometrically. Throws std::bad_alloc.
template <typename RecipientLike, typename ForEachPackage, typename ForEachItem>
RecipientSnapshot derive_snapshot(const RecipientLike& recipient,
                                  ForEachPackage&& for_each_package,
                                  ForEachItem&& for_each_item);

// As derive_snapshot, into `snapshot`, which must be as its default
// constructor leaves it, so that the caller chooses where it is built.
template <typename RecipientLike, typename ForEachPackage, typename ForEachItem>
void derive_snapshot_into(RecipientSnapshot& snapshot,
                          const RecipientLike& recipient,
                          ForEachPackage&& for_each_package,
                          ForEachItem&& for_each_item) {
  using snapshot_detail::as_view;
  using snapshot_detail::owned;

  // The primary package is the first with a status (an empty one counts),
  // else the first; the note is the first package note present.
  bool have_primary = false;
  std::string_view primary_id;
  std::optional<std::string_view> primary_status;
  std::optional<std::string_view> note;
  std::uint64_t package_count = 0;
  for_each_package([&](const auto& package) {
    ++package_count;
    const std::optional<std::string_view> status =
        as_view(value_of<&Package::status>(package));
    if (!primary_status && (!have_primary || status)) {
      have_primary = true;
      primary_id = as_view(value_of<&Package::id>(package));
      primary_status = status;
    }
    if (!note) note = as_view(value_of<&Package::note>(package));
  });

  // One pass collects every active item's name and whether it is in the
  // primary, so that the lists below are sized once.
  struct Entry {  // trivial, so that the inline array costs nothing to make
    const char* name;
    std::size_t size;
    bool in_primary;
  };
  constexpr std::size_t kInlineEntries = 64;
  std::array<Entry, kInlineEntries> inline_entries;  // written before read
  std::vector<Entry> more_entries;
  std::size_t item_count = 0;
  std::size_t primary_items = 0;
  for_each_item([&](const auto& item) {
    const std::string_view name = as_view(value_of<&Item::name>(item));
    const bool in_primary =
        have_primary &&
        as_view(value_of<&Item::package_id>(item)) == primary_id;
    const Entry entry{name.data(), name.size(), in_primary};
    if (item_count < kInlineEntries) {
      inline_entries[item_count] = entry;
    } else {
      if (more_entries.empty()) {
        more_entries.reserve(2 * kInlineEntries);
        more_entries.assign(inline_entries.begin(), inline_entries.end());
      }
      more_entries.push_back(entry);
    }
    ++item_count;
    primary_items += in_primary ? 1 : 0;
  });
  const std::span<const Entry> entries =
      item_count <= kInlineEntries
          ? std::span<const Entry>(inline_entries.data(), item_count)
          : std::span<const Entry>(more_entries);

  const std::string_view id = as_view(value_of<&Recipient::id>(recipient));
  const std::optional<std::string_view> handle =
      as_view(value_of<&Recipient::handle>(recipient));
  const auto& data_flags = value_of<&Recipient::data_flags>(recipient);

  const std::string_view display_name = handle.value_or(id);
  // Both are empty: `snapshot` is as its default constructor leaves it.
  construct_text(snapshot.recipient_id, id);
  construct_text(snapshot.display_name, display_name);
  snapshot.handle = owned(handle);
  snapshot.handle_number =
      owned(as_view(value_of<&Recipient::handle_number>(recipient)));
  snapshot.detail_a = owned(as_view(value_of<&Recipient::detail_a>(recipient)));
  snapshot.detail_b = owned(as_view(value_of<&Recipient::detail_b>(recipient)));
  if (note) {
    snapshot.notes.reserve(1);
    snapshot.notes.emplace_back().text.assign(*note);
  }

  snapshot.all_item_names.reserve(entries.size());
  for (const Entry& entry : entries) {
    snapshot.all_item_names.emplace_back(entry.name, entry.size);
  }
  snapshot.item_names = snapshot.all_item_names;

  bool stale = false;
  snapshot_detail::for_each_text(data_flags, [&stale](std::string_view flag) {
    stale = stale || flag == "stale";
  });
  snapshot.stale = stale;
  snapshot.contact_confirmed =
      value_of<&Recipient::contact_check, &ConfirmedText::confirmed>(recipient);
  snapshot.contact_value = owned(as_view(
      value_of<&Recipient::contact_check, &ConfirmedText::value>(recipient)));
  snapshot.partial_data = !data_flags.empty();
  snapshot.package_count = package_count;
  snapshot.item_count = entries.size();
  snapshot.data_flags = snapshot_detail::owned_list(data_flags);

  if (have_primary) {
    if (primary_status) snapshot.current_package_id.emplace(primary_id);
    snapshot.current_package_items.reserve(primary_items);
    for (const Entry& entry : entries) {
      if (entry.in_primary) {
        snapshot.current_package_items.emplace_back(entry.name, entry.size);
      }
    }
    snapshot.package_status = owned(primary_status);
    snapshot.current_package_status = snapshot.package_status;
  }
}

template <typename RecipientLike, typename ForEachPackage, typename ForEachItem>
RecipientSnapshot derive_snapshot(const RecipientLike& recipient,
                                  ForEachPackage&& for_each_package,
                                  ForEachItem&& for_each_item) {
  RecipientSnapshot snapshot;
  derive_snapshot_into(snapshot, recipient, for_each_package, for_each_item);
  return snapshot;
}

// The snapshot of an aggregate's recipient: what every store's snapshot of
// that recipient gives.
inline RecipientSnapshot snapshot_of(const RecipientAggregate& aggregate) {
  return derive_snapshot(
      aggregate.recipient,
      [&aggregate](auto&& visit) {
        for (const Package& package : aggregate.packages) visit(package);
      },
      [&aggregate](auto&& visit) {
        for (const Item& item : aggregate.items) visit(item);
      });
}

}  // namespace service::internal
