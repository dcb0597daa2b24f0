// The recipient API: the recipient snapshot, the service's read model of one
// recipient, and the API's error type. A snapshot owns everything in it;
// `recipient_snapshot` only reads its repository and may run concurrently
// with other reads of it, never with an upsert.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../db/concurrent_repository.hpp"
#include "../db/repository.hpp"
#include "../export.hpp"

namespace service {

// The error of the recipient API and of the stores that can fail.
//
// What each kind tells a caller of a store that can fail (the PostgreSQL
// store and its follower):
//   NotFound     the record asked for is not stored.
//   Conflict     kept for callers of 0.1.0; no store returns it (a version
//                conflict is an UpsertOutcome, not an error).
//   Unavailable  transient: the same call may succeed later. From a write it
//                means that nothing of the write was stored.
//   Refused      permanent until someone changes something (a right, a
//                setting, the connection string); retrying will not help.
//                The message names the cause and the server's SQLSTATE when
//                it gave one.
//   InDoubt      only from a write whose answer was lost after it was sent
//                and whose outcome could not be learnt in time: it may or may
//                not be stored; reading the record tells.
struct ApiError {
  enum class Kind { NotFound, Conflict, Unavailable, Refused, InDoubt };
  Kind kind = Kind::NotFound;
  std::string message{};
  bool operator==(const ApiError&) const = default;
};

// Renders as the kind's name with the message quoted (see `write_quoted`) in
// parentheses: `NotFound("recipient r-9 not found")`. A kind outside the
// enumeration renders with its number, `Kind(7)("...")`, so that unequal
// errors never render alike. Built first and written whole (a throw writes
// nothing); the stream's flags, width and fill play no part, and the width
// is reset to 0 as the standard inserters do.
SERVICE_EXPORT std::ostream& operator<<(std::ostream& out,
                                        const ApiError& error);

// Renders as the kind's name, `NotFound`, or `Kind(7)` outside the
// enumeration.
SERVICE_EXPORT std::ostream& operator<<(std::ostream& out, ApiError::Kind kind);

// A note shown with a snapshot. Snapshots build notes with an empty `label`
// and no `reference`.
struct SnapshotNote {
  std::string label{};
  std::string text{};
  std::optional<std::string> reference{};
  bool operator==(const SnapshotNote&) const = default;
};

// Renders as `SnapshotNote { label: "", text: "...", reference: None }`.
SERVICE_EXPORT std::ostream& operator<<(std::ostream& out,
                                        const SnapshotNote& note);

// The read model of one recipient. Every text and list is owned by the
// snapshot, which stays valid and unchanged after its repository changes or
// goes away.
//
// The primary package is the first of the recipient's packages, in the
// repository's order rule, whose `status` is present (an empty status counts);
// when none has a status, the first package; when there is no package, none.
struct RecipientSnapshot {
  std::string recipient_id{};
  std::string display_name{};  // `handle` when present (even empty), else id
  std::optional<std::string> handle{};
  std::optional<std::string> handle_number{};
  std::optional<std::string> detail_a{};
  std::optional<std::string> detail_b{};
  std::optional<std::string> placeholder_a{};   // always absent
  std::optional<std::string> package_status{};  // the primary's `status`
  std::optional<std::string> placeholder_b{};   // always absent
  std::vector<SnapshotNote> notes{};  // the first package note present, if any
  std::vector<std::string> item_names{};  // every item's name, in order
  bool stale = false;                     // some data flag is exactly "stale"
  bool contact_confirmed = false;
  std::optional<std::string> contact_value{};
  bool partial_data = false;  // the recipient has any data flag
  std::uint64_t package_count = 0;
  std::uint64_t item_count = 0;
  std::vector<std::string> data_flags{};
  std::vector<std::string> all_item_names{};  // equal to `item_names`
  // The primary's id when the primary package has a `status`; else absent.
  std::optional<std::string> current_package_id{};
  std::vector<std::string> current_package_items{};     // the primary's items
  std::optional<std::string> current_package_status{};  // = package_status
  bool operator==(const RecipientSnapshot&) const = default;
};

// Renders every field in declaration order:
// `RecipientSnapshot { recipient_id: "r-1", display_name: "ada", ... }`.
SERVICE_EXPORT std::ostream& operator<<(std::ostream& out,
                                        const RecipientSnapshot& snapshot);

// Returns the snapshot of the recipient stored in `repository` under `id`:
// what the rules above make of its aggregate (see
// Repository::recipient_aggregate), whose items are the active items of its
// packages, in the repository's order rule. The aggregate itself is never
// copied: the snapshot reads the stored records in place.
//
// Returns ApiError NotFound with the message "recipient " + id + " not found"
// (the id exactly as passed) when no recipient has that id. Never changes the
// repository. Costs O(p + n log p) for p packages holding n active items,
// whatever else the repository holds, and allocates only what it returns,
// plus two scratch arrays at most: one of merge cursors for a recipient with
// more than 16 packages, allocated once, and one of item names for more than
// 64 active items, which grows geometrically. Throws std::bad_alloc when
// memory runs out.
[[nodiscard]] SERVICE_EXPORT std::expected<RecipientSnapshot, ApiError>
recipient_snapshot(const Repository& repository, std::string_view id);

// As above, as of one instant of `repository`; may run concurrently with any
// call on it.
[[nodiscard]] SERVICE_EXPORT std::expected<RecipientSnapshot, ApiError>
recipient_snapshot(const ConcurrentRepository& repository, std::string_view id);

}  // namespace service
