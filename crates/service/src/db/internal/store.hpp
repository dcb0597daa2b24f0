// The storage behind a Repository: per record kind, a pool of nodes holding
// compact payloads and a keyed-hash id table; owner rings that keep each
// owner's records in first-store order; tombstones that keep the versions of
// erased ids. Not installed: the public headers
// name it only through a pointer. No locking; see Repository.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "../concurrent_repository.hpp"
#include "../repository.hpp"
#include "codec.hpp"
#include "order_index.hpp"
#include "siphash.hpp"
#include "table.hpp"

namespace service::internal {

// One record kind: its nodes, the table that finds them by id, and the
// index that lists its stored records in first-store order.
template <typename Record>
struct Kind {
  using Stored = Record;
  NodePool<Record> pool;
  IdTable table;
  OrderIndex order;
};

// What one write (an upsert or an erase) allocates and finds before
// anything of the store changes. What it finds stays true up to its commit
// only where nothing that comes in between can change it: the node of a
// stored record or of a tombstone is never released (it may turn from one
// into the other), while a placeholder may be released, and an id not found
// may be stored, by a batch's earlier writes.
struct Prepared {
  // How the write's owner is found at commit.
  enum class OwnerPlan : std::uint8_t {
    kStays,   // the record is stored under this owner already
    kKnown,   // `owner`, a stored node (or, for a single upsert, any node)
    kLookUp,  // look again; `placeholder` is ready in case there is none
  };

  Payload payload;      // the record as it will be stored, or its tombstone
  Payload placeholder;  // for an owner that may have to be created
  std::uint64_t hash = 0;
  std::uint64_t owner_hash = 0;
  Ref ref = kNoRef;        // the record's node, when `ref_known`
  bool ref_known = false;  // else it is looked up again at commit
  OwnerPlan owner_plan = OwnerPlan::kLookUp;
  Ref owner = kNoRef;  // with kKnown; kNoRef there means "create it"
  // An erase of a record not stored, as a replica meets it: the tombstone
  // replaces a placeholder or a tombstone, or takes a node of its own.
  bool tombstone_only = false;
};

class Store {
 public:
  // A store with a fresh random key. Throws what std::random_device throws.
  Store();
  // The same records under the same key, in only the room they need.
  // Throws std::bad_alloc.
  Store(const Store& other);
  Store& operator=(const Store&) = delete;
  ~Store() = default;

  template <typename Record>
  [[nodiscard]] UpsertOutcome upsert(const Record& record,
                                     std::int64_t expected_version);
  template <typename Record>
  [[nodiscard]] EraseOutcome erase(std::string_view id,
                                   std::int64_t expected_version);
  [[nodiscard]] BatchOutcome apply(
      const std::vector<WriteBatch::AnyWrite>& writes);

  // Stores `rows` as another store holds them, at one instant and all or
  // nothing, without the version rules: a Write is the record as stored
  // there, its version included (its expected_version is not read); an
  // Erase is a tombstone whose version is its expected_version, whether or
  // not the record is stored here. A row that stores an id not stored here
  // (never, or erased) is a first store, taking the next seq; one of an id
  // stored here keeps its place. So a replica that is given every
  // transaction of a store, in commit order, holds what that store holds,
  // with first-store order in commit order. Throws std::bad_alloc or
  // std::length_error as apply does, storing nothing.
  void apply_rows(const std::vector<WriteBatch::AnyWrite>& rows);

  template <typename Record>
  [[nodiscard]] std::optional<Record> get(std::string_view id) const;

  // Up to max(limit, 1) stored records of kind Record whose seq is above
  // `after`, in first-store order; see Repository::list_recipients.
  template <typename Record>
  [[nodiscard]] Page<Record> list(std::uint32_t after, std::size_t limit) const;

  [[nodiscard]] StoreCounts counts() const noexcept {
    return {recipients_.order.size(), packages_.order.size(),
            items_.order.size()};
  }

  [[nodiscard]] std::optional<RecipientAggregate> aggregate(
      std::string_view id) const;

  // The node of the recipient stored under `id`, or kNoRef.
  [[nodiscard]] Ref stored_recipient(std::string_view id) const noexcept;

  // The view of the payload of node `ref` of kind Record; the owner id is
  // left empty. REQUIRES: the node is in use.
  template <typename Record>
  [[nodiscard]] View<Record> view(Ref ref) const noexcept {
    SERVICE_ASSERT(kind<Record>().pool.holds(ref), "Store::view: no node");
    return decode<Record>(kind<Record>().pool.payload(ref).get());
  }

  // Calls `visit(Ref)` for each package of recipient node `owner`, in order.
  template <typename Visitor>
  void for_each_package(Ref owner, Visitor&& visit) const;

  // Calls `visit(const View<Package>&)` for each of `recipient`'s packages,
  // in order, with recipient_id set.
  template <typename Visitor>
  void for_each_package_view(Ref recipient, Visitor&& visit) const;

  // Calls `visit(Ref, View<Item>&)` for each active item of package node
  // `package`, in order; the view's package_id is left empty. Costs what
  // the active items cost: inactive ones are not visited.
  template <typename Visitor>
  void for_each_active_item_of(Ref package, Visitor&& visit) const;

  // Calls `visit(Ref, View<Item>&)` for each active item of each of
  // `recipient`'s packages, merged into first-store order, with package_id
  // set. Allocates only for recipients with more than 16 packages: one
  // array of cursors.
  template <typename Visitor>
  void for_each_active_item(Ref recipient, Visitor&& visit) const;

  // Returns "" when every invariant below holds, else a description of the
  // first one found broken. Costs O(n log n); for tests.
  [[nodiscard]] std::string check_invariants() const;

  // For tests: re-encodes the node of kind Record under `id` (a stored
  // record or a placeholder) with `version`. REQUIRES: there is one.
  template <typename Record>
  void set_version(std::string_view id, std::int64_t version);

  // For tests: the room each kind holds, in id-table slots and pool chunks
  // (recipients, packages, items).
  struct Room {
    std::array<std::size_t, 3> table_slots{};
    std::array<std::size_t, 3> pool_chunks{};
    bool operator==(const Room&) const = default;
  };
  [[nodiscard]] Room room() const noexcept {
    return {{recipients_.table.capacity(), packages_.table.capacity(),
             items_.table.capacity()},
            {recipients_.pool.chunk_count(), packages_.pool.chunk_count(),
             items_.pool.chunk_count()}};
  }

  // For tests: one line per node of every kind, sorted.
  [[nodiscard]] std::string dump() const;
  [[nodiscard]] std::size_t node_count() const noexcept {
    return recipients_.pool.size() + packages_.pool.size() + items_.pool.size();
  }

 private:
  template <typename Record>
  Kind<Record>& kind() noexcept {
    if constexpr (std::is_same_v<Record, Recipient>) {
      return recipients_;
    } else if constexpr (std::is_same_v<Record, Package>) {
      return packages_;
    } else {
      return items_;
    }
  }
  template <typename Record>
  const Kind<Record>& kind() const noexcept {
    return const_cast<Store*>(this)->kind<Record>();
  }

  template <typename Record>
  [[nodiscard]] Ref find(const Kind<Record>& kind, std::string_view id,
                         std::uint64_t hash) const noexcept;
  template <typename Record>
  [[nodiscard]] std::uint64_t hash_of(const Kind<Record>& kind,
                                      Ref ref) const noexcept;
  // A copy of stored record `ref` of kind Record, its owner id set.
  template <typename Record>
  [[nodiscard]] Record copy_of(Ref ref) const;

  // Encodes `record` with `new_version` and plans its commit. `ref` is what
  // a lookup of its id found; `settled` says that nothing will change the
  // store before the commit (a single upsert), else the plan assumes only
  // what a batch's earlier writes cannot change. `first_in_batch`: no
  // earlier write of the batch has this id.
  template <typename Record>
  [[nodiscard]] Prepared prepare(const Record& record, std::int64_t new_version,
                                 std::uint64_t hash, Ref ref, bool settled,
                                 bool first_in_batch) const;
  template <typename Record>
  void commit(const Record& record, Prepared& prepared) noexcept;
  // Encodes the tombstone of `id` at `version` and plans the erase; `ref` is
  // what a lookup of `id` found, the node of a record stored now or before
  // the batch's earlier writes.
  template <typename Record>
  [[nodiscard]] Prepared prepare_erase(std::string_view id,
                                       std::int64_t version, std::uint64_t hash,
                                       Ref ref) const;
  template <typename Record>
  void commit_erase(std::string_view id, Prepared& prepared) noexcept;
  // Plans and commits a tombstone of `id` at `version` for an id not
  // stored (see Prepared::tombstone_only).
  template <typename Record>
  [[nodiscard]] Prepared prepare_tombstone(std::string_view id,
                                           std::int64_t version,
                                           std::uint64_t hash, Ref ref) const;
  template <typename Record>
  void commit_tombstone(std::string_view id, Prepared& prepared) noexcept;

  // apply and apply_rows: with `as_stored`, each write's version is taken
  // as given instead of decided by the version rules.
  [[nodiscard]] BatchOutcome apply_writes(
      const std::vector<WriteBatch::AnyWrite>& writes, bool as_stored);

  // Gives back table and pool room that the records have fallen far below,
  // where that is cheap; a failed allocation only keeps the room.
  void give_back_room() noexcept;

  // Puts child `ref` of `children` into the ring ending at `last_link` (an
  // owner's link) at its seq's place, with `owner_ref` as its owner.
  template <typename Record>
  static void attach(Ref& last_link, Ref owner_ref, NodePool<Record>& children,
                     Ref ref) noexcept;
  // Takes child `ref` out of the ring ending at `last_link`, which holds it.
  template <typename Record>
  static void unlink(Ref& last_link, NodePool<Record>& children,
                     Ref ref) noexcept;
  // Releases owner node `ref` when it is a placeholder that no record names.
  template <typename Owner>
  void release_if_unused(Kind<Owner>& owners, Ref ref) noexcept;

  friend struct StoreTestPeer;  // plants broken invariants in tests

  // Invariants. For every kind K:
  //  1. K's table holds exactly the nodes in use in K's pool, each under the
  //     id its payload starts with, at a slot probing for that id's hash
  //     reaches; no two nodes of K have one id.
  //  2. A node is stored (seq in 1..last_seq_, each seq used by one stored
  //     node of any kind) or not stored (seq 0). A node not stored holds its
  //     id and a version and nothing else (every field absent), has no
  //     owner and is in no ring. It is one of:
  //     a. a placeholder, version 0: an id that stored records of the kind
  //        below name as their owner. Only recipients and packages have
  //        them. Its rings are not all empty, and it is released when they
  //        empty, so it exists exactly while some record names it;
  //     b. a tombstone, version > 0: the id of an erased record, keeping
  //        the version of its erase for good, so that no version of the id
  //        is given twice. It may be named as an owner like a placeholder.
  //     Storing a record under its id turns either into a stored node, with
  //     a fresh seq; erasing a stored record turns it into a tombstone.
  //  3. Every stored package and item has an owner node in the kind above
  //     (stored, a placeholder or a tombstone), whose id is its recipient_id
  //     or package_id; inactive items too. It is in that owner's ring for it
  //     (4) and no other, exactly once.
  //  4. A ring runs through `next` from the head (its last node's next) to
  //     its last node in strictly increasing seq: an owner's records in the
  //     order each was first stored. Only stored nodes are in rings. A
  //     recipient's ring (last_child) holds its packages; a package's
  //     last_child ring holds its active items and its last_inactive ring
  //     its inactive ones.
  //  5. References point into the pool of the kind they name; a pool never
  //     moves a node, so they stay valid until the node is released, which
  //     happens only to a placeholder whose rings emptied (2a).
  //  6. K's order index holds each stored node of K once, in strictly
  //     increasing seq, and nothing else: a listing of K walks it, and its
  //     size is K's count. A node joins it when it is stored with a fresh
  //     seq (2) and leaves it when it is erased. Every block but the last
  //     holds an entry, and no two neighbouring blocks short of the last fit
  //     in one, so that a walk of n entries touches O(n / block size + 1)
  //     blocks.
  // Every write allocates first (payloads, pool nodes, table and index
  // room) and then commits with operations that cannot fail, so a throw
  // leaves all of this as it was.
  SipKey key_;
  Kind<Recipient> recipients_;
  Kind<Package> packages_;
  Kind<Item> items_;
  std::uint32_t last_seq_ = 0;  // the seq of the latest first store
  // The last seq that may be given; tests lower it to reach the limit.
  std::uint32_t seq_limit_ = std::numeric_limits<std::uint32_t>::max();
  std::unordered_map<std::string, std::vector<ExtraEntry>> extra_lists_;
};

// Reaches a repository's store from inside the library and its tests.
struct StoreAccess {
  // The store, or nullptr for a repository that never stored anything.
  static const Store* get(const Repository& repository) noexcept {
    return repository.store_.get();
  }
  static Store& get_or_create(Repository& repository) {
    return repository.store();
  }
};

// How a replica of another store (the PostgreSQL follower) writes into the
// in-memory stores: rows as that store holds them (see Store::apply_rows),
// and its whole contents replaced at once. Exported, as the follower's
// library reaches it from outside this one.
struct SERVICE_EXPORT ReplicaAccess {
  // Store::apply_rows on `repository`. Throws as it does, storing nothing.
  static void apply_rows(Repository& repository,
                         const std::vector<WriteBatch::AnyWrite>& rows);
  // Store::apply_rows on `replica`, with exclusive access: readers see all
  // of the rows or none. Throws as it does, storing nothing.
  static void apply_rows(ConcurrentRepository& replica,
                         const std::vector<WriteBatch::AnyWrite>& rows);
  // Swaps what `replica` holds with `contents` at one instant, so that
  // readers see the one or the other whole; the old contents are left in
  // `contents`, to be freed after the lock is let go. O(1) inside the lock.
  // Throws std::logic_error, as every write does, inside a read of `replica`
  // on the same thread.
  static void replace(ConcurrentRepository& replica, Repository& contents);
};

// A ring walk: head to last, each node once.
template <typename Record>
class RingCursor {
 public:
  // Walks the ring whose last node is `last` (kNoRef: an empty ring).
  RingCursor(const NodePool<Record>& pool, Ref last) noexcept
      : pool_(&pool), last_(last) {
    next_ = last_ == kNoRef ? kNoRef : pool.at(last_).next;
  }
  [[nodiscard]] bool done() const noexcept { return next_ == kNoRef; }
  [[nodiscard]] Ref ref() const noexcept { return next_; }
  void advance() noexcept {
    next_ = next_ == last_ ? kNoRef : pool_->at(next_).next;
  }

 private:
  const NodePool<Record>* pool_;
  Ref last_;
  Ref next_;
};

template <typename Visitor>
void Store::for_each_package(Ref owner, Visitor&& visit) const {
  for (RingCursor cursor(packages_.pool, recipients_.pool.at(owner).last_child);
       !cursor.done(); cursor.advance()) {
    visit(cursor.ref());
  }
}

template <typename Visitor>
void Store::for_each_package_view(Ref recipient, Visitor&& visit) const {
  const std::string_view recipient_id =
      payload_id(recipients_.pool.payload(recipient));
  for_each_package(recipient, [&](Ref ref) {
    auto package = view<Package>(ref);
    value_of<&Package::recipient_id>(package) = recipient_id;
    visit(std::as_const(package));
  });
}

template <typename Visitor>
void Store::for_each_active_item_of(Ref package, Visitor&& visit) const {
  for (RingCursor cursor(items_.pool, packages_.pool.at(package).last_child);
       !cursor.done(); cursor.advance()) {
    auto item = view<Item>(cursor.ref());
    visit(cursor.ref(), item);
  }
}

template <typename Visitor>
void Store::for_each_active_item(Ref recipient, Visitor&& visit) const {
  const Ref last = recipients_.pool.at(recipient).last_child;
  if (last == kNoRef) return;
  if (packages_.pool.at(last).next == last) {
    const std::string_view package_id =
        payload_id(packages_.pool.payload(last));
    for_each_active_item_of(last, [&](Ref ref, auto& item) {
      value_of<&Item::package_id>(item) = package_id;
      visit(ref, item);
    });
    return;
  }
  // A k-way merge of the packages' rings, each already in seq order. Few
  // packages are merged by scanning their heads, which is cheapest for the
  // common case; many through a min-heap of cursors.
  struct Cursor {  // trivial, so that the inline array costs nothing to make
    Ref next;
    Ref last;
  };
  constexpr std::size_t kInlineCursors = 16;
  std::array<Cursor, kInlineCursors> inline_cursors;  // written before read
  std::vector<Cursor> heap_cursors;
  Cursor* cursors = inline_cursors.data();
  std::size_t live = 0;
  for_each_package(recipient, [&](Ref package) {
    const Ref last_item = packages_.pool.at(package).last_child;
    if (last_item == kNoRef) return;
    if (live == kInlineCursors) {
      heap_cursors.assign(inline_cursors.begin(), inline_cursors.end());
    }
    const Cursor cursor{items_.pool.at(last_item).next, last_item};
    if (live < kInlineCursors) {
      inline_cursors[live] = cursor;
    } else {
      heap_cursors.push_back(cursor);
    }
    ++live;
  });
  if (live > kInlineCursors) cursors = heap_cursors.data();
  const auto seq = [&](const Cursor& cursor) {
    return items_.pool.at(cursor.next).seq;
  };
  // Visits the head of `cursor` and advances it; returns false when that
  // cursor is exhausted.
  const auto visit_next = [&](Cursor& cursor) {
    const Ref ref = cursor.next;
    auto item = view<Item>(ref);
    value_of<&Item::package_id>(item) =
        payload_id(packages_.pool.payload(items_.pool.at(ref).owner));
    visit(ref, item);
    if (cursor.next == cursor.last) return false;
    cursor.next = items_.pool.at(ref).next;
    return true;
  };
  if (live <= kInlineCursors) {
    while (live > 0) {
      std::size_t first = 0;
      for (std::size_t n = 1; n < live; ++n) {
        if (seq(cursors[n]) < seq(cursors[first])) first = n;
      }
      if (!visit_next(cursors[first])) cursors[first] = cursors[--live];
    }
    return;
  }
  const auto later = [&](const Cursor& a, const Cursor& b) {
    return seq(a) > seq(b);
  };
  std::make_heap(cursors, cursors + live, later);
  while (live > 0) {
    std::pop_heap(cursors, cursors + live, later);
    if (visit_next(cursors[live - 1])) {
      std::push_heap(cursors, cursors + live, later);
    } else {
      --live;
    }
  }
}

}  // namespace service::internal
