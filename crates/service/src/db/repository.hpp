// The in-memory store of recipients, packages and items, written through
// versioned (optimistic-concurrency) upserts, and the service's health probe.
//
// Thread safety: const members may run concurrently with each other; a
// write needs exclusive access to the repository (no internal locking).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "../export.hpp"
#include "../model/records.hpp"
#include "write_batch.hpp"

namespace service {

// The answer to "is the service up?". Both texts refer to literals of the
// program: copying or building one allocates nothing.
struct HealthStatus {
  std::string_view status{};        // "ok", or "starting" from a runtime
  std::string_view service_name{};  // always "tolvane-service"
  bool operator==(const HealthStatus&) const = default;
};

// Renders as `HealthStatus { status: "ok", service_name: "tolvane-service" }`.
SERVICE_EXPORT std::ostream& operator<<(std::ostream& out,
                                        const HealthStatus& status);

// The health probe: always `status` "ok" and `service_name`
// "tolvane-service". Reads no state.
constexpr HealthStatus health() noexcept { return {"ok", "tolvane-service"}; }

// An upsert stored its record, which now carries `new_version`.
struct Updated {
  std::int64_t new_version = 0;
  bool operator==(const Updated&) const = default;
};

// An upsert stored nothing: the caller expected version `expected`, but the
// stored record carries `actual`.
struct Conflict {
  std::int64_t expected = 0;
  std::int64_t actual = 0;
  bool operator==(const Conflict&) const = default;
};

// The result of every upsert.
using UpsertOutcome = std::variant<Updated, Conflict>;

// Render as `Updated { new_version: 1 }` and
// `Conflict { expected: 2, actual: 3 }`. Like every rendering of this
// library, each is built first and written whole (a throw writes nothing),
// does not depend on the stream's flags, width or fill, and resets the width
// to 0 as the standard inserters do.
SERVICE_EXPORT std::ostream& operator<<(std::ostream& out,
                                        const Updated& outcome);
SERVICE_EXPORT std::ostream& operator<<(std::ostream& out,
                                        const Conflict& outcome);
SERVICE_EXPORT std::ostream& operator<<(std::ostream& out,
                                        const UpsertOutcome& outcome);

// A recipient with copies of its packages and of the active items of those
// packages. It owns everything in it and does not change when the repository
// that produced it changes or goes away.
struct RecipientAggregate {
  Recipient recipient{};
  std::vector<Package> packages{};  // in the order they were first stored
  std::vector<Item> items{};        // in the order they were first stored
  bool operator==(const RecipientAggregate&) const = default;
};

// Renders as `RecipientAggregate { recipient: Recipient { ... }, packages:
// [Package { ... }], items: [] }`.
SERVICE_EXPORT std::ostream& operator<<(std::ostream& out,
                                        const RecipientAggregate& value);

// A five-text entry of the repository's extra lists, which no operation
// reads or writes.
struct ExtraEntry {
  std::string first{};
  std::string second{};
  std::optional<std::string> third{};
  std::optional<std::string> fourth{};
  std::string fifth{};
};

namespace internal {
class Store;
struct StoreAccess;
}  // namespace internal

// Keeps recipients, packages and items, each kind keyed by its own `id`; the
// three kinds are independent, so one id may name one record of each.
//
// Order rule: a recipient's packages come in the order in which each package
// was first stored, and its items in the order in which each item was first
// stored (across all of its packages). Re-storing a record keeps its place;
// moving it to another owner places it among that owner's records by the same
// rule. Reads cost O(p + n log p) for a recipient with p packages holding n
// items, whatever else the repository holds.
//
// Ids are found through tables keyed with a secret hash key drawn from
// std::random_device for each repository, so that no choice of ids can make
// them collide on purpose; results never depend on the key.
//
// Versions: a stored record's version is never 0, so a write that expects
// version 0 creates a record or conflicts, never replaces one.
//
// Every operation gives the strong exception guarantee: when it throws, the
// repository is exactly as it was before the call. Const members may run
// concurrently with each other; a write needs exclusive access (see
// ConcurrentRepository for a repository that any thread may call).
//
// Copying copies every record (a deep copy) and gives a repository with the
// same results. Moving leaves the source empty and valid.
class SERVICE_EXPORT Repository {
 public:
  // An empty repository. Allocates nothing until the first write.
  Repository() noexcept;
  Repository(const Repository& other);
  Repository& operator=(const Repository& other);
  Repository(Repository&& other) noexcept;
  Repository& operator=(Repository&& other) noexcept;
  ~Repository();

  // Stores `record` under its id and returns `Updated` with its new version:
  // 1 when no recipient has that id (`expected_version` is not consulted),
  // else the stored version + 1 when `expected_version` equals the stored
  // version. The stored record carries the new version, whatever
  // `record.version` held. O(1) on average; moving a record between owners
  // adds the length of their lists.
  //
  // Returns `Conflict { expected_version, stored version }` and stores nothing
  // when a recipient with that id is stored under another version.
  //
  // Throws std::overflow_error, storing nothing, when the stored version is
  // the largest std::int64_t; std::bad_alloc when memory runs out;
  // std::length_error past 2^32 - 1 records. Either way the repository is
  // unchanged.
  [[nodiscard]] UpsertOutcome upsert_recipient(Recipient record,
                                               std::int64_t expected_version);

  // As upsert_recipient, for packages. A package need not name a stored
  // recipient; it joins that recipient's packages once the recipient is
  // stored. Storing it with another `recipient_id` moves it there.
  [[nodiscard]] UpsertOutcome upsert_package(Package record,
                                             std::int64_t expected_version);

  // As upsert_recipient, for items. An item need not name a stored package.
  // Storing it with another `package_id` moves it there; only active items
  // are read into aggregates and snapshots.
  [[nodiscard]] UpsertOutcome upsert_item(Item record,
                                          std::int64_t expected_version);

  // Applies the writes of `batch` in order, each under the upsert rules
  // above against the state that the batch's earlier writes leave; so one
  // batch may store a record and then update it.
  //
  // Returns `Applied` with each write's new version, in order, when every
  // write holds: all of them are then stored, and readers see them at once.
  // Returns `BatchConflict` naming the first write that does not hold (its
  // index, the version it expected and the version it found) and stores
  // nothing. An empty batch stores nothing and returns `Applied` with no
  // versions. Costs what its writes cost one by one, whatever the
  // repository holds.
  //
  // Throws std::overflow_error, std::bad_alloc or std::length_error as the
  // upserts do; nothing of the batch is then stored.
  [[nodiscard]] BatchOutcome apply(WriteBatch batch);

  // Return a copy of the record stored under `id`, with its version, or
  // nullopt when no record of that kind was stored under it (an id that
  // records only name as their owner is not stored). Inactive items, and
  // packages whose recipient is not stored, are read like any other. O(1) on
  // average plus the record's size; allocates only what it returns. Throws
  // std::bad_alloc.
  [[nodiscard]] std::optional<Recipient> get_recipient(
      std::string_view id) const;
  [[nodiscard]] std::optional<Package> get_package(std::string_view id) const;
  [[nodiscard]] std::optional<Item> get_item(std::string_view id) const;

  // Returns a copy of the recipient stored under `id` with copies of the
  // packages whose `recipient_id` is `id` and of the active items whose
  // `package_id` names one of those packages, in the order rule above.
  // Returns nullopt when no recipient has that id. Never changes the
  // repository. Throws std::bad_alloc when memory runs out.
  [[nodiscard]] std::optional<RecipientAggregate> recipient_aggregate(
      std::string_view id) const;

 private:
  friend struct internal::StoreAccess;

  // The store, created on the first write.
  internal::Store& store();

  std::unique_ptr<internal::Store> store_;
};

}  // namespace service
