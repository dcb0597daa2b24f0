// The storage's own checks, checked: the invariant checker against one
// planted corruption per numbered invariant, the hash key against a store
// that draws only half of it, and the record limits against stores whose
// limits are lowered so that a test can reach them.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/internal/store.hpp"
#include "service.hpp"
#include "test_support.hpp"

namespace service::internal {

// Reaches the members of a store, to break what its writes keep.
struct StoreTestPeer {
  static Store& of(Repository& repository) {
    return StoreAccess::get_or_create(repository);
  }
  template <typename Record>
  static Kind<Record>& kind(Store& store) {
    if constexpr (std::is_same_v<Record, Recipient>) {
      return store.recipients_;
    } else if constexpr (std::is_same_v<Record, Package>) {
      return store.packages_;
    } else {
      return store.items_;
    }
  }
  template <typename Record>
  static std::uint64_t hash_of(const Store& store, const Kind<Record>& own,
                               Ref ref) {
    return hash_id(store.key_, payload_id(own.pool.payload(ref)));
  }
  template <typename Record>
  static Node<Record>& node(Store& store, std::string_view id) {
    auto& own = kind<Record>(store);
    return own.pool.at(ref(store, own, id));
  }
  template <typename Record>
  static Payload& payload(Store& store, std::string_view id) {
    auto& own = kind<Record>(store);
    return own.pool.payload(ref(store, own, id));
  }
  template <typename Record>
  static Ref ref(Store& store, const Kind<Record>& own, std::string_view id) {
    const Ref found = own.table.find(id, hash_id(store.key_, id), [&](Ref r) {
      return payload_id(own.pool.payload(r));
    });
    EXPECT_NE(found, kNoRef) << id;
    return found;
  }
  template <typename Record>
  static Ref ref(Store& store, std::string_view id) {
    return ref(store, kind<Record>(store), id);
  }
  // Re-encodes the node's payload as `record` (version 1), under whatever
  // id the record has.
  template <typename Record>
  static void rewrite(Store& store, std::string_view id, const Record& record) {
    payload<Record>(store, id) = encode(record, 1);
  }
  // Adds a table entry for `ref` under the hash of `id`.
  template <typename Record>
  static void enter(Store& store, std::string_view id, Ref ref) {
    kind<Record>(store).table.insert(hash_id(store.key_, id), ref);
  }
  // The node that held `id` before it was forgotten: the one node of the
  // kind that no lookup of `other` finds.
  template <typename Record>
  static Ref ref_of_node(Store& store, std::string_view other,
                         std::string_view id) {
    auto& own = kind<Record>(store);
    Ref found = kNoRef;
    own.pool.for_each([&](Ref r) {
      if (payload_id(own.pool.payload(r)) == id) found = r;
    });
    EXPECT_NE(found, ref(store, own, other));
    return found;
  }
  // Takes the node out of its kind's table, leaving it in its pool.
  template <typename Record>
  static void forget(Store& store, std::string_view id) {
    auto& own = kind<Record>(store);
    const Ref found = ref(store, own, id);
    own.table.erase(found, hash_id(store.key_, id),
                    [&](Ref r) { return hash_of(store, own, r); });
  }
  static std::uint32_t& last_seq(Store& store) { return store.last_seq_; }
  static void limit_seq(Store& store, std::uint32_t limit) {
    store.seq_limit_ = limit;
  }
  template <typename Record>
  static void limit_chunks(Store& store, std::size_t chunks) {
    kind<Record>(store).pool.max_chunks_ = chunks;
  }
  static SipKey key(Repository& repository) { return of(repository).key_; }
};

}  // namespace service::internal

namespace {

// A recipient has no owner and an item no records of its own: their nodes
// have no link for either, so no write can give them one.
template <typename N>
concept HasOwner = requires(N node) { node.owner; };
template <typename N>
concept HasRecords = requires(N node) { node.last_child; };
static_assert(!HasOwner<service::internal::Node<service::Recipient>>);
static_assert(!HasRecords<service::internal::Node<service::Item>>);

using service::Item;
using service::Package;
using service::Recipient;
using service::Repository;
using service::RepositoryPeer;
using service::internal::kNoRef;
using service::internal::Store;
using Peer = service::internal::StoreTestPeer;
using testing_support::item;
using testing_support::package;

// r holds p1 (with i1 and i2) and p2; i3 sits in "ph", a package that is
// only named.
Repository small_store() {
  Repository repository;
  EXPECT_EQ(repository.upsert_recipient({.id = "r"}, 0),
            testing_support::updated(1));
  EXPECT_EQ(repository.upsert_package(package("p1", "r"), 0),
            testing_support::updated(1));
  EXPECT_EQ(repository.upsert_package(package("p2", "r"), 0),
            testing_support::updated(1));
  EXPECT_EQ(repository.upsert_item(item("i1", "p1"), 0),
            testing_support::updated(1));
  EXPECT_EQ(repository.upsert_item(item("i2", "p1"), 0),
            testing_support::updated(1));
  EXPECT_EQ(repository.upsert_item(item("i3", "ph"), 0),
            testing_support::updated(1));
  EXPECT_EQ(RepositoryPeer::check_invariants(repository), "");
  return repository;
}

struct Corruption {
  const char* invariant;
  std::function<void(Store&)> plant;
  std::string reported;  // the checker's first finding
};

TEST(InvariantCheckerTest, ReportsOnePlantedCorruptionPerInvariant) {
  const std::vector<Corruption> corruptions = {
      // 1: tables and pools agree.
      {"1: a node missing from its table",
       [](Store& s) { Peer::forget<Item>(s, "i2"); },
       "item: table holds 2 entries, pool 3 nodes"},
      {"1: a node whose id no probe for it reaches",
       [](Store& s) { Peer::rewrite(s, "i2", item("moved", "p1")); },
       R"(item "moved": not where probing finds it)"},
      {"1: a table entry twice, and a node in none",
       [](Store& s) {
         Peer::forget<Item>(s, "i2");
         Peer::enter<Item>(s, "i1", Peer::ref<Item>(s, "i1"));
       },
       R"(item "i2": not found under its id)"},
      {"1: a table entry that names no node, where a lookup meets it",
       [](Store& s) {
         Peer::forget<Item>(s, "i1");
         Peer::enter<Item>(s, "i1", 900);
       },
       "item: table entry 900 names no node in use"},
      {"1: two nodes of one kind with one id",
       [](Store& s) {
         Peer::forget<Item>(s, "i2");
         const auto i2 = Peer::ref_of_node<Item>(s, "i1", "i2");
         Peer::kind<Item>(s).pool.payload(i2) =
             service::internal::encode(item("i1", "p1"), 1);
         Peer::enter<Item>(s, "i1", i2);
       },
       R"(item "i1": not found under its id)"},
      // 2: placeholders and seqs.
      {"2: an item placeholder",
       [](Store& s) {
         Peer::node<Item>(s, "i1").seq = 0;
         Peer::payload<Item>(s, "i1") =
             service::internal::encode_empty<Item>("i1", 0);
       },
       R"(item "i1": a placeholder of a kind that owns nothing)"},
      {"2: a tombstone that keeps its fields",
       [](Store& s) { Peer::node<Item>(s, "i1").seq = 0; },
       R"(item "i1": tombstone with fields)"},
      {"2: a tombstone in a ring",
       [](Store& s) {
         Peer::node<Item>(s, "i1").seq = 0;
         Peer::payload<Item>(s, "i1") =
             service::internal::encode_empty<Item>("i1", 2);
       },
       R"(item "i1": tombstone with an owner)"},
      {"2: a placeholder with fields",
       [](Store& s) {
         Peer::payload<Package>(s, "ph") =
             service::internal::encode(package("ph", "r", "Sent"), 0);
       },
       R"(package "ph": placeholder with fields)"},
      {"2: a tombstone of a negative version",
       [](Store& s) {
         Peer::payload<Package>(s, "ph") =
             service::internal::encode_empty<Package>("ph", -3);
       },
       R"(package "ph": tombstone of version -3)"},
      {"2: a placeholder with an owner",
       [](Store& s) {
         Peer::node<Package>(s, "ph").owner = Peer::ref<Recipient>(s, "r");
       },
       R"(package "ph": placeholder with an owner)"},
      {"2: a placeholder that no record names",
       [](Store& s) { Peer::node<Package>(s, "ph").last_child = kNoRef; },
       R"(package "ph": placeholder that no record names)"},
      {"2: one seq on two records",
       [](Store& s) {
         Peer::node<Package>(s, "p2").seq = Peer::node<Package>(s, "p1").seq;
       },
       R"(package "p2": seq 2 out of range or used twice)"},
      {"2: a seq past the last given", [](Store& s) { --Peer::last_seq(s); },
       R"(item "i3": seq 6 out of range or used twice)"},
      // 3: owners and rings.
      {"3: a record in another owner's ring",
       [](Store& s) {
         Peer::node<Item>(s, "i2").owner = Peer::ref<Package>(s, "p2");
       },
       R"(item "i2": in a ring of another owner)"},
      {"3: a stored record in no ring",
       [](Store& s) {
         // p1 alone in r's ring; p2 still names r.
         auto& p1 = Peer::node<Package>(s, "p1");
         p1.next = Peer::ref<Package>(s, "p1");
         Peer::node<Recipient>(s, "r").last_child = Peer::ref<Package>(s, "p1");
       },
       "packages: 2 stored, 1 in rings"},
      // 4: rings in first-store order, items in the ring of their flag.
      {"4: an inactive item in the active ring",
       [](Store& s) {
         Peer::rewrite(s, "i2", item("i2", "p1", /*active=*/false));
       },
       R"(item "i2": in the ring of the other flag)"},
      {"4: a ring out of first-store order",
       [](Store& s) {
         std::swap(Peer::node<Item>(s, "i1").seq,
                   Peer::node<Item>(s, "i2").seq);
       },
       R"(item "i2": ring out of first-store order)"},
      {"4: a ring that never comes back to its last",
       [](Store& s) {
         auto& i1 = Peer::node<Item>(s, "i1");
         i1.next = Peer::ref<Item>(s, "i1");
       },
       R"(item "i1": ring out of first-store order)"},
      // 5: references into the pool of the kind they name.
      {"5: an owner reference past its pool",
       [](Store& s) { Peer::node<Item>(s, "i3").owner = 900; },
       R"(item "i3": in a ring of another owner)"},
      {"5: a ring reference past its pool",
       [](Store& s) { Peer::node<Item>(s, "i1").next = 900; },
       R"(items of "p1": the ring leads to no item)"},
      {"5: a ring's last past its pool",
       [](Store& s) { Peer::node<Package>(s, "p1").last_child = 900; },
       R"(items of "p1": the ring's last is no item)"},
      // 6: order indexes.
      {"6: a stored record missing from its listing",
       [](Store& s) {
         auto& items = Peer::kind<Item>(s);
         items.order.remove(
             Peer::ref<Item>(s, "i2"), Peer::node<Item>(s, "i2").seq,
             [&](service::internal::Ref r) { return items.pool.at(r).seq; });
       },
       "items in first-store order: 2 entries, 3 stored"},
      {"6: a listing out of first-store order",
       [](Store& s) {
         // i2 and i3 have different owners, so their rings stay in order.
         std::swap(Peer::node<Item>(s, "i2").seq,
                   Peer::node<Item>(s, "i3").seq);
       },
       R"(item "i3": out of first-store order in its listing)"},
  };
  for (const Corruption& corruption : corruptions) {
    SCOPED_TRACE(corruption.invariant);
    Repository repository = small_store();
    corruption.plant(Peer::of(repository));
    EXPECT_EQ(RepositoryPeer::check_invariants(repository),
              corruption.reported);
  }
}

// Both halves of the hash key are drawn: a store that drew only one would
// run its tables on a 64-bit key.
TEST(HashKeyTest, EveryStoreDrawsBothHalvesOfItsKey) {
  std::set<std::uint64_t> first_halves;
  std::set<std::uint64_t> second_halves;
  for (int n = 0; n < 8; ++n) {
    Repository repository;
    const auto key = Peer::key(repository);
    first_halves.insert(key.k0);
    second_halves.insert(key.k1);
  }
  EXPECT_EQ(first_halves.size(), 8U);
  EXPECT_EQ(second_halves.size(), 8U);
}

// The limits past which a store refuses records, lowered so that they are
// reached: a refused write throws std::length_error and changes nothing.
TEST(RecordLimitTest, UpsertsAndBatchesPastTheLimitThrowAndStoreNothing) {
  struct Limit {
    const char* what;
    std::function<void(Store&)> lower;
  };
  const std::vector<Limit> limits = {
      {"first-store numbers", [](Store& s) { Peer::limit_seq(s, 3); }},
      {"item nodes", [](Store& s) { Peer::limit_chunks<Item>(s, 0); }},
  };
  for (const Limit& limit : limits) {
    SCOPED_TRACE(limit.what);
    Repository repository;
    ASSERT_EQ(repository.upsert_recipient({.id = "r"}, 0),
              testing_support::updated(1));
    ASSERT_EQ(repository.upsert_package(package("p", "r"), 0),
              testing_support::updated(1));
    limit.lower(Peer::of(repository));
    if (std::string_view(limit.what) == "first-store numbers") {
      ASSERT_EQ(repository.upsert_item(item("i0", "p"), 0),
                testing_support::updated(1));
    }
    const std::string before = RepositoryPeer::dump(repository);
    EXPECT_THROW((void)repository.upsert_item(item("i1", "p"), 0),
                 std::length_error);
    service::WriteBatch batch;
    batch.upsert_package(package("p", "r"), 1);
    batch.upsert_item(item("i1", "p"), 0);
    EXPECT_THROW((void)repository.apply(std::move(batch)), std::length_error);
    EXPECT_EQ(RepositoryPeer::dump(repository), before);
    EXPECT_EQ(RepositoryPeer::check_invariants(repository), "");
    // Updates need no new record and still go through.
    EXPECT_EQ(repository.upsert_package(package("p", "r"), 1),
              testing_support::updated(2));
  }
}

}  // namespace
