// The in-memory store of recipients, packages and items, written through
// versioned (optimistic-concurrency) upserts, and the service's health probe.
//
// Thread safety: const members may run concurrently with each other; a
// write needs exclusive access to the repository (no internal locking).
#pragma once

#include <cstddef>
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

// An erase removed its record; the id keeps `version`, the version of the
// erase, so that no version of it is given twice.
struct Erased {
  std::int64_t version = 0;
  bool operator==(const Erased&) const = default;
};

// The result of every erase: `Conflict` when the record was not stored with
// the version expected.
using EraseOutcome = std::variant<Erased, Conflict>;

// Render as `Updated { new_version: 1 }`, `Conflict { expected: 2, actual:
// 3 }` and `Erased { version: 4 }`; an outcome renders as its alternative.
// Like every rendering of this library, each is built first and written
// whole (a throw writes nothing), does not depend on the stream's flags,
// width or fill, and resets the width to 0 as the standard inserters do.
SERVICE_EXPORT std::ostream& operator<<(std::ostream& out,
                                        const Updated& outcome);
SERVICE_EXPORT std::ostream& operator<<(std::ostream& out,
                                        const Conflict& outcome);
SERVICE_EXPORT std::ostream& operator<<(std::ostream& out,
                                        const UpsertOutcome& outcome);
SERVICE_EXPORT std::ostream& operator<<(std::ostream& out,
                                        const Erased& outcome);
SERVICE_EXPORT std::ostream& operator<<(std::ostream& out,
                                        const EraseOutcome& outcome);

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

// One page of a listing: records of one kind in the order each was first
// stored, and `next`, the cursor of the following page, or nullopt when no
// record followed this page's last when it was read.
template <typename Record>
struct Page {
  std::vector<Record> records{};
  std::optional<std::string> next{};
  bool operator==(const Page&) const = default;
};

// How many records of each kind are stored now (erased ones not counted).
struct StoreCounts {
  std::uint64_t recipients = 0;
  std::uint64_t packages = 0;
  std::uint64_t items = 0;
  bool operator==(const StoreCounts&) const = default;
};

// Render as `Page { records: [Item { ... }], next: Some("i12") }` (the
// cursor quoted like any text) and `StoreCounts { recipients: 1, packages:
// 2, items: 4 }`.
SERVICE_EXPORT std::ostream& operator<<(std::ostream& out,
                                        const Page<Recipient>& page);
SERVICE_EXPORT std::ostream& operator<<(std::ostream& out,
                                        const Page<Package>& page);
SERVICE_EXPORT std::ostream& operator<<(std::ostream& out,
                                        const Page<Item>& page);
SERVICE_EXPORT std::ostream& operator<<(std::ostream& out,
                                        const StoreCounts& counts);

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
// active items, whatever else the repository holds (inactive items among
// them included).
//
// Ids are found through tables keyed with a secret hash key drawn from
// std::random_device for each repository, so that no choice of ids can make
// them collide on purpose; results never depend on the key.
//
// Versions: a stored record's version is never 0, so a write that expects
// version 0 creates a record or conflicts, never replaces one. No version of
// an id is ever given twice: an erased record's id keeps the version of its
// erase, so that a writer holding a version read before the erase cannot
// store the record again; only a create (expecting 0) or a writer who saw
// the erase (expecting its version) can.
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
  // 1 when no recipient was ever stored under that id (`expected_version` is
  // not consulted); the stored version + 1 when `expected_version` equals
  // the stored version; and, for an id whose recipient was erased, the
  // version of the erase + 1 when `expected_version` is 0 or that version,
  // the record then taking its place in first-stored order as one first
  // stored now. The stored record carries the new version, whatever
  // `record.version` held. O(1) on average; moving a record between owners,
  // or an item between active and inactive, adds the length of the lists it
  // leaves and joins.
  //
  // Returns `Conflict { expected_version, stored version }` and stores nothing
  // when a recipient with that id is stored under another version, and
  // `Conflict { expected_version, version of the erase }` for an erased id
  // when `expected_version` is neither 0 nor that version.
  //
  // Throws std::overflow_error, storing nothing, when the stored version is
  // the largest std::int64_t; std::bad_alloc when memory runs out;
  // std::length_error past 2^32 - 1 records of one kind, or once 2^32 - 1
  // first stores (re-creations after an erase count too) have been made.
  // Either way the repository is unchanged.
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

  // Erases the recipient stored under `id` when it carries
  // `expected_version`, and returns `Erased` with the version of the erase,
  // the stored version + 1. The recipient then leaves every read (point
  // reads, aggregates, snapshots, listings, counts) and its fields are freed
  // at once; the id alone keeps the version of the erase (see Versions
  // above). Nothing else is erased: its packages stay stored, as packages
  // whose recipient is not stored, and join its aggregate again once a
  // recipient is stored under `id` again.
  //
  // Returns `Conflict { expected_version, actual }` and changes nothing when
  // no recipient is stored under `id` with that version: `actual` is the
  // stored version; the version of the erase for an erased recipient; 0 for
  // an id under which no recipient was ever stored. Only a stored record is
  // erased, so `Conflict { 4, 4 }` answers an erase of a recipient erased
  // at version 4 and `Conflict { 0, 0 }` one of an id never stored; a
  // failed erase leaves nothing behind.
  //
  // O(log n) amortised for n stored recipients (the listing's index; the
  // id is found in O(1) on average). Throws std::overflow_error when the
  // stored version is the largest std::int64_t, std::bad_alloc when memory
  // runs out; the repository is then unchanged.
  [[nodiscard]] EraseOutcome erase_recipient(std::string_view id,
                                             std::int64_t expected_version);

  // As erase_recipient, for packages: its items stay stored, as items whose
  // package is not stored, and are read into aggregates again once a
  // package is stored under `id` again. Adds the length of its recipient's
  // list of packages.
  [[nodiscard]] EraseOutcome erase_package(std::string_view id,
                                           std::int64_t expected_version);

  // As erase_recipient, for items. Adds the length of its package's list of
  // active or inactive items, as the item is one or the other.
  [[nodiscard]] EraseOutcome erase_item(std::string_view id,
                                        std::int64_t expected_version);

  // Applies the writes of `batch` in order, each under the upsert and erase
  // rules above against the state that the batch's earlier writes leave; so
  // one batch may store a record and then update or erase it, or erase a
  // recipient together with its packages.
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
  // upserts and erases do; nothing of the batch is then stored.
  [[nodiscard]] BatchOutcome apply(WriteBatch batch);

  // Return a copy of the record stored under `id`, with its version, or
  // nullopt when no record of that kind is stored under it (an id that
  // records only name as their owner is not stored, nor an erased one).
  // Inactive items, and packages whose recipient is not stored, are read like
  // any other. O(1) on average plus the record's size; allocates only what it
  // returns. Throws std::bad_alloc.
  [[nodiscard]] std::optional<Recipient> get_recipient(
      std::string_view id) const;
  [[nodiscard]] std::optional<Package> get_package(std::string_view id) const;
  [[nodiscard]] std::optional<Item> get_item(std::string_view id) const;

  // Lists the stored recipients in the order each was first stored (its
  // first store, or its re-creation after an erase), `limit` at a time (0
  // means 1). `cursor` is empty for the first page, else the `next` of an
  // earlier page of recipients from this repository; the page holds the
  // recipients that follow that page's last, as of one instant. Every page
  // but the last holds exactly max(limit, 1) records, and `next` is nullopt
  // exactly when no recipient followed the page's last at that instant. A
  // walk through every page lists once each recipient stored before its
  // first page and neither erased nor stored again before its last;
  // recipients stored meanwhile come after those and are listed when the
  // walk reaches them; erased ones leave. Never changes the repository.
  //
  // Throws std::invalid_argument when `cursor` is not empty and not a
  // cursor of recipients; a cursor of another repository (a copy of this
  // one included) gives a page whose records are unspecified. Costs O(log n
  // + limit) for n stored recipients, plus the records' size; allocates what
  // it returns. Throws std::bad_alloc when memory runs out.
  [[nodiscard]] Page<Recipient> list_recipients(std::string_view cursor = {},
                                                std::size_t limit = 1000) const;
  // As list_recipients, for packages (with recipient_id set, as get_package
  // gives it) and items (inactive ones too).
  [[nodiscard]] Page<Package> list_packages(std::string_view cursor = {},
                                            std::size_t limit = 1000) const;
  [[nodiscard]] Page<Item> list_items(std::string_view cursor = {},
                                      std::size_t limit = 1000) const;

  // How many records of each kind are stored now. O(1); allocates nothing.
  [[nodiscard]] StoreCounts counts() const noexcept;

  // Returns a copy of the recipient stored under `id` with copies of the
  // stored packages whose `recipient_id` is `id` and of the stored active
  // items whose `package_id` names one of those packages, in the order rule
  // above. Returns nullopt when no recipient is stored under that id. Never
  // changes the repository. Throws std::bad_alloc when memory runs out.
  [[nodiscard]] std::optional<RecipientAggregate> recipient_aggregate(
      std::string_view id) const;

 private:
  friend struct internal::StoreAccess;

  // The store, created on the first write.
  internal::Store& store();

  std::unique_ptr<internal::Store> store_;
};

}  // namespace service
