// The storage behind a Repository: per record kind, a pool of nodes holding
// compact payloads and a keyed-hash id table; owner rings that keep each
// owner's records in first-store order. Not installed: the public headers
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
#include <unordered_map>
#include <vector>

#include "../repository.hpp"
#include "codec.hpp"
#include "siphash.hpp"
#include "table.hpp"

namespace service::internal {

// One record kind: its nodes and the table that finds them by id.
template <typename Record>
struct Kind {
  NodePool<Record> pool;
  IdTable table;
};

// What one write allocates and finds before anything of the store changes.
// What it finds stays true up to its commit only where nothing that comes in
// between can change it: a stored node is never released, while a
// placeholder may be erased, and an id not found may be stored, by a batch's
// earlier writes.
struct Prepared {
  // How the write's owner is found at commit.
  enum class OwnerPlan : std::uint8_t {
    kStays,   // the record is stored under this owner already
    kKnown,   // `owner`, a stored node (or, for a single upsert, any node)
    kLookUp,  // look again; `placeholder` is ready in case there is none
  };

  Payload payload;      // the record as it will be stored
  Payload placeholder;  // for an owner that may have to be created
  std::uint64_t hash = 0;
  std::uint64_t owner_hash = 0;
  Ref ref = kNoRef;        // the record's node, when `ref_known`
  bool ref_known = false;  // else it is looked up again at commit
  OwnerPlan owner_plan = OwnerPlan::kLookUp;
  Ref owner = kNoRef;  // with kKnown; kNoRef there means "create it"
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
  [[nodiscard]] BatchOutcome apply(
      const std::vector<WriteBatch::AnyWrite>& writes);

  template <typename Record>
  [[nodiscard]] std::optional<Record> get(std::string_view id) const;

  [[nodiscard]] std::optional<RecipientAggregate> aggregate(
      std::string_view id) const;

  // The node of the recipient stored under `id`, or nullptr.
  [[nodiscard]] const Node* stored_recipient(
      std::string_view id) const noexcept;

  // Calls `visit(const Node&)` for each of `owner`'s packages, in order.
  template <typename Visitor>
  void for_each_package(const Node& owner, Visitor&& visit) const;

  // Calls `visit(const View<Package>&)` for each of `recipient`'s packages,
  // in order, with recipient_id set.
  template <typename Visitor>
  void for_each_package_view(const Node& recipient, Visitor&& visit) const;

  // Calls `visit(const Node&, View<Item>&)` for each active item of
  // `package`, in order; the view's package_id is left empty.
  template <typename Visitor>
  void for_each_active_item_of(const Node& package, Visitor&& visit) const;

  // Calls `visit(const Node&, View<Item>&)` for each active item of each of
  // `recipient`'s packages, merged into first-store order, with package_id
  // set. Allocates only for recipients with more than 16 packages: one
  // array of cursors.
  template <typename Visitor>
  void for_each_active_item(const Node& recipient, Visitor&& visit) const;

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
  auto& kind() noexcept;
  template <typename Record>
  const auto& kind() const noexcept;

  template <typename Record>
  [[nodiscard]] Ref find(const Kind<Record>& kind, std::string_view id,
                         std::uint64_t hash) const noexcept;
  template <typename Record>
  [[nodiscard]] std::uint64_t hash_of(const Kind<Record>& kind,
                                      Ref ref) const noexcept;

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

  // Gives back table and pool room that the records have fallen far below,
  // where that is cheap; a failed allocation only keeps the room.
  void give_back_room() noexcept;

  // Puts child `ref` of `children` into `owner`'s ring at its seq's place.
  template <typename Record>
  static void attach(Node& owner, Ref owner_ref, NodePool<Record>& children,
                     Ref ref) noexcept;
  // Takes child `ref` out of its owner's ring; erases the owner when it is a
  // placeholder left without records.
  template <typename Owner, typename Record>
  void detach(Kind<Owner>& owners, NodePool<Record>& children,
              Ref ref) noexcept;

  friend struct StoreTestPeer;  // plants broken invariants in tests

  // Invariants. For every kind K:
  //  1. K's table holds exactly the nodes in use in K's pool, each under the
  //     id its payload starts with, at a slot probing for that id's hash
  //     reaches; no two nodes of K have one id.
  //  2. A node is a placeholder (seq 0) or stored (seq in 1..last_seq_, each
  //     seq used by one stored node of any kind). Only recipients and
  //     packages have placeholders: a placeholder holds an id that stored
  //     records of the kind below name as their owner, and nothing else
  //     (version 0, every field absent). It has no owner and a non-empty
  //     ring, and is erased when its ring empties, so it exists exactly
  //     while some record names it.
  //  3. Every stored package and item has an owner node in the kind above,
  //     whose id is its recipient_id or package_id; inactive items too. It
  //     is in that owner's ring and no other, exactly once.
  //  4. A ring runs through `next` from the head (last_child's next) to
  //     last_child in strictly increasing seq: an owner's records in the
  //     order each was first stored. Only stored nodes are in rings.
  //  5. References point into the pool of the kind they name; a pool never
  //     moves a node, so they stay valid until the node is released, which
  //     happens only to a placeholder whose ring emptied (2).
  // Every write allocates first (payloads, pool nodes, table room) and then
  // commits with operations that cannot fail, so a throw leaves all of this
  // as it was.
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

// A ring walk: head to last, each node once.
template <typename Record>
class RingCursor {
 public:
  RingCursor(const NodePool<Record>& pool, const Node& owner) noexcept
      : pool_(&pool), last_(owner.last_child) {
    next_ = last_ == kNoRef ? kNoRef : pool.at(last_).next;
  }
  [[nodiscard]] bool done() const noexcept { return next_ == kNoRef; }
  [[nodiscard]] const Node& node() const noexcept { return pool_->at(next_); }
  void advance() noexcept { next_ = next_ == last_ ? kNoRef : node().next; }

 private:
  const NodePool<Record>* pool_;
  Ref last_;
  Ref next_;
};

template <typename Visitor>
void Store::for_each_package(const Node& owner, Visitor&& visit) const {
  for (RingCursor cursor(packages_.pool, owner); !cursor.done();
       cursor.advance()) {
    visit(cursor.node());
  }
}

template <typename Visitor>
void Store::for_each_package_view(const Node& recipient,
                                  Visitor&& visit) const {
  const std::string_view recipient_id = payload_id(recipient.payload);
  for_each_package(recipient, [&](const Node& node) {
    auto package = decode<Package>(node.payload.get());
    value_of<&Package::recipient_id>(package) = recipient_id;
    visit(std::as_const(package));
  });
}

template <typename Visitor>
void Store::for_each_active_item_of(const Node& package,
                                    Visitor&& visit) const {
  for (RingCursor cursor(items_.pool, package); !cursor.done();
       cursor.advance()) {
    auto item = decode<Item>(cursor.node().payload.get());
    if (value_of<&Item::active>(item)) visit(cursor.node(), item);
  }
}

template <typename Visitor>
void Store::for_each_active_item(const Node& recipient, Visitor&& visit) const {
  const Ref last = recipient.last_child;
  if (last == kNoRef) return;
  const Node& last_package = packages_.pool.at(last);
  if (last_package.next == last) {
    const std::string_view package_id = payload_id(last_package.payload);
    for_each_active_item_of(last_package, [&](const Node& node, auto& item) {
      value_of<&Item::package_id>(item) = package_id;
      visit(node, item);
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
  for_each_package(recipient, [&](const Node& package) {
    if (package.last_child == kNoRef) return;
    if (live == kInlineCursors) {
      heap_cursors.assign(inline_cursors.begin(), inline_cursors.end());
    }
    const Cursor cursor{items_.pool.at(package.last_child).next,
                        package.last_child};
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
    const Node& node = items_.pool.at(cursor.next);
    auto item = decode<Item>(node.payload.get());
    if (value_of<&Item::active>(item)) {
      value_of<&Item::package_id>(item) =
          payload_id(packages_.pool.at(node.owner).payload);
      visit(node, item);
    }
    if (cursor.next == cursor.last) return false;
    cursor.next = node.next;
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
