// Room follows the records: a batch reserves only for the records it
// creates, a store gives room back when its records fall far below it, and
// a copy takes only what its records need.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "db/internal/table.hpp"
#include "service.hpp"
#include "test_support.hpp"

namespace {

using service::Repository;
using service::RepositoryPeer;
using testing_support::item;
using testing_support::numbered;

// Items until the item table is one insert short of growing, so that any
// room reserved beyond what a write creates shows as a larger table.
Repository store_just_below_growth() {
  Repository repository;
  EXPECT_EQ(repository.upsert_recipient({.id = "r"}, 0),
            testing_support::updated(1));
  EXPECT_EQ(repository.upsert_package({.id = "p", .recipient_id = "r"}, 0),
            testing_support::updated(1));
  const std::size_t slots = [&] {
    EXPECT_EQ(repository.upsert_item(item("i0", "p"), 0),
              testing_support::updated(1));
    return RepositoryPeer::room(repository).table_slots[2];
  }();
  std::size_t stored = 1;
  std::size_t capacity = slots;
  for (;; ++stored) {
    // The next insert would grow the table when the table is 3/4 full.
    if (stored + 1 > capacity / 4 * 3) {
      if (capacity >= 4096) break;
      capacity *= 2;
    }
    EXPECT_EQ(repository.upsert_item(item(numbered("i", stored), "p"), 0),
              testing_support::updated(1));
  }
  return repository;
}

TEST(RoomTest, ABatchOfUpdatesReservesNothing) {
  Repository repository = store_just_below_growth();
  const auto before = RepositoryPeer::room(repository);
  service::WriteBatch batch;
  for (std::int64_t version = 1; version <= 1000; ++version) {
    batch.upsert_item(item("i0", "p"), version);
  }
  const auto outcome = repository.apply(std::move(batch));
  ASSERT_TRUE(std::holds_alternative<service::Applied>(outcome));
  EXPECT_EQ(RepositoryPeer::room(repository), before);
  EXPECT_EQ(repository.get_item("i0")->version, 1001);
  EXPECT_EQ(RepositoryPeer::check_invariants(repository), "");
}

TEST(RoomTest, ABatchThatCreatesRecordsStillHasRoomForThem) {
  Repository repository = store_just_below_growth();
  service::WriteBatch batch;
  batch.upsert_item(item("i0", "p"), 1);         // an update
  batch.upsert_item(item("new-1", "p-new"), 0);  // a record and an owner
  batch.upsert_item(item("new-1", "p-new"), 1);  // the same again
  batch.upsert_package({.id = "p-new", .recipient_id = "r"}, 0);
  const auto outcome = repository.apply(std::move(batch));
  EXPECT_EQ(outcome, service::BatchOutcome(service::Applied{{2, 1, 2, 1}}));
  EXPECT_EQ(RepositoryPeer::check_invariants(repository), "");
}

// Placeholders come and go with the records that name them: once they are
// gone, the package table shrinks and a copy holds only what is left.
TEST(RoomTest, RoomIsGivenBackWhenRecordsFallFarBelowIt) {
  Repository repository;
  constexpr int kOwners = 20'000;
  for (int n = 0; n < kOwners; ++n) {
    ASSERT_EQ(
        repository.upsert_item(item(numbered("i", n), numbered("p", n)), 0),
        testing_support::updated(1));
  }
  const auto grown = RepositoryPeer::room(repository);
  // Every item moves to one package: every other placeholder goes.
  for (int n = 0; n < kOwners; ++n) {
    ASSERT_EQ(repository.upsert_item(item(numbered("i", n), "p0"), 1),
              testing_support::updated(2));
  }
  ASSERT_EQ(RepositoryPeer::check_invariants(repository), "");
  const auto left = RepositoryPeer::room(repository);
  EXPECT_LT(left.table_slots[1] * 64, grown.table_slots[1]);

  const Repository copy = repository;
  const auto copied = RepositoryPeer::room(copy);
  EXPECT_LE(copied.table_slots[1], 8U);
  EXPECT_EQ(copied.table_slots[2], left.table_slots[2]);
  EXPECT_EQ(RepositoryPeer::check_invariants(copy), "");
  EXPECT_EQ(copy.get_item("i7"), repository.get_item("i7"));
}

TEST(RoomTest, AnEmptyStoreCopiesToNothing) {
  Repository repository;
  ASSERT_EQ(repository.upsert_item(item("i", "p"), 0),
            testing_support::updated(1));
  ASSERT_EQ(repository.upsert_item(item("i", "q"), 1),
            testing_support::updated(2));
  const Repository copy = repository;
  EXPECT_EQ(RepositoryPeer::check_invariants(copy), "");
  EXPECT_EQ(copy.get_item("i"), repository.get_item("i"));
}

// A trim gives back the chunks past the last node in use and hands the
// nodes after it in the chunk it keeps out again, which must then be as
// fresh as a new chunk's: the free list's links they held are gone.
TEST(NodePoolTest, NodesTakenAfterATrimAreFresh) {
  using service::internal::kNoRef;
  using service::internal::NodePool;
  using service::internal::Ref;
  constexpr int kNodes = 3000;
  NodePool<service::Item> pool;
  pool.reserve(kNodes);
  std::vector<Ref> refs;
  for (int n = 0; n < kNodes; ++n) {
    refs.push_back(pool.take());
    pool.payload(refs.back()) =
        service::internal::encode(item(numbered("i", n), "p"), 1);
  }
  // All but the first two go back, the last first, so that each free node
  // links to another.
  for (std::size_t n = kNodes; n-- > 2;) pool.release(refs[n]);
  ASSERT_TRUE(pool.worth_trimming());
  pool.trim();
  EXPECT_EQ(pool.chunk_count(), 1U);
  EXPECT_EQ(pool.size(), 2U);
  pool.reserve(3);
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    const Ref ref = pool.take();
    const service::internal::Node<service::Item>& node = pool.at(ref);
    EXPECT_EQ(pool.payload(ref), nullptr);
    EXPECT_EQ(node.seq, 0U);
    EXPECT_EQ(node.owner, kNoRef);
    EXPECT_EQ(node.next, kNoRef);
  }
}

}  // namespace
