// The in-memory store of recipients, packages and items, written through
// versioned (optimistic-concurrency) upserts, and the service's health probe.
//
// Thread safety: const members may run concurrently with each other; an
// upsert needs exclusive access to the repository (no internal locking).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "model/records.hpp"

namespace service {

// The answer to "is the service up?". Both texts refer to literals of the
// program: copying or building one allocates nothing.
struct HealthStatus {
  std::string_view status{};        // "ok", or "starting" from a runtime
  std::string_view service_name{};  // always "tolvane-service"
};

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
// `Conflict { expected: 2, actual: 3 }`.
std::ostream& operator<<(std::ostream& out, const Updated& outcome);
std::ostream& operator<<(std::ostream& out, const Conflict& outcome);
std::ostream& operator<<(std::ostream& out, const UpsertOutcome& outcome);

// A recipient with copies of its packages and of the active items of those
// packages. It owns everything in it and does not change when the repository
// that produced it changes or goes away.
struct RecipientAggregate {
  Recipient recipient{};
  std::vector<Package> packages{};  // in the order they were first stored
  std::vector<Item> items{};        // in the order they were first stored
};

// A five-text entry of the repository's extra lists, which no operation
// reads or writes.
struct ExtraEntry {
  std::string first{};
  std::string second{};
  std::optional<std::string> third{};
  std::optional<std::string> fourth{};
  std::string fifth{};
};

struct ApiError;
struct RecipientSnapshot;

// Keeps recipients, packages and items, each kind keyed by its own `id`; the
// three kinds are independent, so one id may name one record of each.
//
// Order rule: a recipient's packages come in the order in which each package
// was first stored, and its items in the order in which each item was first
// stored (across all of its packages). Re-storing a record keeps its place;
// moving it to another owner places it among that owner's records by the same
// rule. Reads cost O(p + n log p) for a recipient with p packages holding n
// active items, whatever else the repository holds.
//
// Every operation gives the strong exception guarantee: when it throws, the
// repository is exactly as it was before the call. Const members may run
// concurrently with each other; an upsert needs exclusive access.
//
// Copying copies every record (a deep copy). A moved-from repository may only
// be assigned to or destroyed.
class Repository {
 public:
  Repository() = default;
  Repository(const Repository& other);
  Repository& operator=(const Repository& other);
  Repository(Repository&&) noexcept = default;
  Repository& operator=(Repository&&) noexcept = default;
  ~Repository() = default;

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
  // the largest std::int64_t; std::bad_alloc when memory runs out. Either way
  // the repository is unchanged.
  [[nodiscard]] UpsertOutcome upsert_recipient(Recipient record,
                                               std::int64_t expected_version);

  // As upsert_recipient, for packages. A package need not name a stored
  // recipient; it joins that recipient's packages once the recipient is
  // stored. Storing it with another `recipient_id` moves it there.
  [[nodiscard]] UpsertOutcome upsert_package(Package record,
                                             std::int64_t expected_version);

  // As upsert_recipient, for items. An item need not name a stored package.
  // Storing it with another `package_id` or another `active` moves it to, or
  // out of, that package's active items.
  [[nodiscard]] UpsertOutcome upsert_item(Item record,
                                          std::int64_t expected_version);

  // Returns a copy of the recipient stored under `id` with copies of the
  // packages whose `recipient_id` is `id` and of the active items whose
  // `package_id` names one of those packages, in the order rule above.
  // Returns nullopt when no recipient has that id. Never changes the
  // repository. Throws std::bad_alloc when memory runs out.
  [[nodiscard]] std::optional<RecipientAggregate> recipient_aggregate(
      std::string_view id) const;

 private:
  friend std::expected<RecipientSnapshot, ApiError> recipient_snapshot(
      const Repository& repository, std::string_view id);
  // Lets tests reach states that no realistic run of upserts does, such as a
  // version at its limit, and inspect the owner lists.
  friend struct RepositoryPeer;

  // Lets maps keyed by std::string be searched with a std::string_view
  // without building a key. Deliberately not noexcept: libstdc++ then keeps
  // each key's hash in its node, as it does for std::hash<std::string>, so
  // probes and rehashes do not hash the stored keys again.
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  template <typename Slot>
  using Map =
      std::unordered_map<std::string, Slot, StringHash, std::equal_to<>>;

  // A slot's `seq` is 0 while no record with that id has been stored: such a
  // placeholder only holds the records that already name it as their owner.
  // Otherwise `seq` numbers the first store of the record; owners list their
  // records ordered by it.
  //
  // An owner list holds each member's seq beside its slot, so that ordering
  // and merging never touch the members' own nodes.
  template <typename Slot>
  struct Member {
    std::uint64_t seq;
    const Slot* slot;
  };
  struct ItemSlot {
    Item record{};
    std::uint64_t seq = 0;
  };
  struct PackageSlot {
    Package record{};
    std::uint64_t seq = 0;
    std::vector<Member<ItemSlot>> items{};  // the active items naming this id
  };
  struct RecipientSlot {
    Recipient record{};
    std::uint64_t seq = 0;
    std::vector<Member<PackageSlot>> packages{};  // stored, naming this id
  };

  // Returns the slot of the recipient stored under `id`, or nullptr.
  const RecipientSlot* find_recipient(std::string_view id) const noexcept;

  // Calls `visit(const ItemSlot&)` for every active item of `recipient`'s
  // packages, in the order rule. Allocates only for recipients with more than
  // kInlineCursors packages.
  template <typename Visitor>
  static void for_each_item(const RecipientSlot& recipient, Visitor&& visit);

  // Points every owner list of this copy at this copy's own slots.
  void relink() noexcept;

  Map<RecipientSlot> recipients_;
  Map<PackageSlot> packages_;
  Map<ItemSlot> items_;
  Map<std::vector<ExtraEntry>> extra_lists_;
  std::uint64_t last_seq_ = 0;
};

template <typename Visitor>
void Repository::for_each_item(const RecipientSlot& recipient,
                               Visitor&& visit) {
  const auto& packages = recipient.packages;
  if (packages.size() == 1) {
    for (const Member<ItemSlot>& item : packages.front().slot->items) {
      visit(*item.slot);
    }
    return;
  }
  // A k-way merge of the packages' item lists, each already ordered by seq.
  // Few packages are merged by scanning their heads, which is cheapest for
  // the common case; many through a min-heap of cursors.
  struct Cursor {
    const Member<ItemSlot>* next;
    const Member<ItemSlot>* end;
  };
  constexpr std::size_t kInlineCursors = 16;
  std::array<Cursor, kInlineCursors> inline_cursors{};
  std::vector<Cursor> heap_cursors;
  Cursor* cursors = inline_cursors.data();
  if (packages.size() > kInlineCursors) {
    heap_cursors.resize(packages.size());
    cursors = heap_cursors.data();
  }
  std::size_t live = 0;
  for (const Member<PackageSlot>& package : packages) {
    const auto& items = package.slot->items;
    if (!items.empty()) {
      cursors[live++] = {items.data(), items.data() + items.size()};
    }
  }
  // Visits the head of cursors[index] and advances it; returns false when
  // that cursor is exhausted.
  const auto visit_next = [&](std::size_t index) {
    Cursor& cursor = cursors[index];
    visit(*cursor.next->slot);
    return ++cursor.next != cursor.end;
  };
  if (live <= kInlineCursors) {
    while (live > 0) {
      std::size_t first = 0;
      for (std::size_t n = 1; n < live; ++n) {
        if (cursors[n].next->seq < cursors[first].next->seq) first = n;
      }
      if (!visit_next(first)) cursors[first] = cursors[--live];
    }
    return;
  }
  const auto later = [](const Cursor& a, const Cursor& b) {
    return a.next->seq > b.next->seq;
  };
  std::make_heap(cursors, cursors + live, later);
  while (live > 0) {
    std::pop_heap(cursors, cursors + live, later);
    if (visit_next(live - 1)) {
      std::push_heap(cursors, cursors + live, later);
    } else {
      --live;
    }
  }
}

}  // namespace service
