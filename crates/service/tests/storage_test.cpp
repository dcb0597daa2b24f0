// The storage under the repository: the keyed hash, immunity to ids built to
// collide, and the invariants through churn that grows and shrinks the id
// tables.

#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/internal/siphash.hpp"
#include "flood_ids.hpp"
#include "model.hpp"
#include "test_support.hpp"

namespace service {
namespace {

using testing_support::numbered;

using internal::SipKey;
using testing_support::item;
using testing_support::package;
using testing_support::recipient;
using testing_support::updated;

// SipHash-2-4 with the key 00 01 .. 0f on the messages 00 01 .. (n - 1): the
// reference implementation's vectors; 15 bytes is the paper's worked example.
TEST(SipHashTest, MatchesTheReferenceVectors) {
  const SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  const std::uint64_t expected[] = {
      0x726fdb47dd0e0e31, 0x74f839c593dc67fd, 0x0d6c8009d9a94f5a,
      0x85676696d7fb7e2d, 0xcf2794e0277187b7, 0x18765564cd99a68d,
      0xcbc9466e58fee3ce, 0xab0200f58b01d137, 0x93f5f5799a932462,
      0x9e0082df0ba9e4b0, 0x7a5dbbc594ddb9f3, 0xf4b32f46226bada7,
      0x751e8fbc860ee5fb, 0x14ea5627c0843d90, 0xf723ca908e7af2ee,
      0xa129ca6149be45e5};
  std::string message;
  for (std::uint64_t want : expected) {
    SCOPED_TRACE(message.size());
    EXPECT_EQ((internal::siphash<2, 4>(key, message)), want);
    message.push_back(static_cast<char>(message.size()));
  }
}

TEST(SipHashTest, DependsOnTheKey) {
  const SipKey a{1, 2};
  const SipKey b{1, 3};
  EXPECT_NE(internal::hash_id(a, "r-1"), internal::hash_id(b, "r-1"));
  EXPECT_EQ(internal::hash_id(a, "r-1"), internal::hash_id(a, "r-1"));
}

TEST(FloodTest, IdsThatCollideUnderStdHashDoNotUnderTheRepositorysHash) {
  const std::vector<std::string> ids = flood::colliding_ids(14);
  std::set<std::size_t> std_hashes;
  for (const std::string& id : ids)
    std_hashes.insert(std::hash<std::string>{}(id));
  ASSERT_EQ(std_hashes.size(), 1U) << "the construction no longer collides";

  std::random_device device;
  const SipKey key{(std::uint64_t{device()} << 32) | device(),
                   (std::uint64_t{device()} << 32) | device()};
  std::set<std::uint64_t> hashes;
  std::vector<int> home_slots(std::size_t{1} << 15);
  int crowded = 0;
  for (const std::string& id : ids) {
    const std::uint64_t hash = internal::hash_id(key, id);
    hashes.insert(hash);
    crowded = std::max(crowded, ++home_slots[hash & (home_slots.size() - 1)]);
  }
  EXPECT_EQ(hashes.size(), ids.size());
  // 2^14 keys over 2^15 slots: a random function's fullest slot holds about
  // 7; far more would mean the hash is not spreading these ids.
  EXPECT_LT(crowded, 16);
}

TEST(FloodTest, CraftedIdsAreStoredAndReadLikeAnyOther) {
  const std::vector<std::string> ids = flood::colliding_ids(10);
  Repository repository;
  for (const std::string& id : ids) {
    ASSERT_EQ(repository.upsert_recipient(recipient(id), 0), updated(1));
    ASSERT_EQ(repository.upsert_package(package(id, id, "Sent"), 0),
              updated(1));
  }
  EXPECT_EQ(RepositoryPeer::check_invariants(repository), "");
  const Repository copy = repository;
  for (const std::string& id : ids) {
    const auto snapshot = recipient_snapshot(copy, id);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->current_package_id, id);
  }
}

// Records move among many owners that are mostly not stored, so that
// placeholders are created and erased again and again: the tables grow, and
// erase with backward shifts, far beyond what the model test's few ids reach.
TEST(ChurnTest, ManyOwnersComeAndGoAndTheModelAgrees) {
  std::mt19937 random(7);
  const auto pick = [&random](int bound) {
    return std::uniform_int_distribution<int>(0, bound - 1)(random);
  };
  Repository repository;
  model::Model reference;
  std::vector<std::string> recipients;
  for (int n = 0; n < 40; ++n) {
    recipients.push_back(numbered("r", n));
    ASSERT_EQ(repository.upsert_recipient(recipient(recipients.back()), 0),
              reference.upsert(reference.recipients,
                               recipient(recipients.back()), 0));
  }
  for (int step = 0; step < 6000; ++step) {
    if (pick(2) == 0) {
      Package p = package(numbered("p", pick(300)), numbered("r", pick(400)));
      const std::int64_t version =
          model::stored_version(reference.packages, p.id);
      ASSERT_EQ(repository.upsert_package(p, version),
                reference.upsert(reference.packages, p, version));
    } else {
      Item i = item(numbered("i", pick(900)), numbered("p", pick(600)),
                    pick(3) != 0);
      const std::int64_t version = model::stored_version(reference.items, i.id);
      ASSERT_EQ(repository.upsert_item(i, version),
                reference.upsert(reference.items, i, version));
    }
    if (step % 500 == 0) {
      ASSERT_EQ(RepositoryPeer::check_invariants(repository), "")
          << "step " << step;
    }
  }
  ASSERT_EQ(RepositoryPeer::check_invariants(repository), "");
  const Repository copy = repository;
  ASSERT_EQ(RepositoryPeer::check_invariants(copy), "");
  for (const std::string& id : recipients) {
    SCOPED_TRACE(id);
    EXPECT_EQ(copy.recipient_aggregate(id), reference.aggregate(id));
  }
}

// The checker is worth calling only if it sees a broken store.
TEST(InvariantTest, TheCheckerReportsABrokenPlaceholder) {
  Repository repository;
  ASSERT_EQ(repository.upsert_item(item("i", "p"), 0), updated(1));
  ASSERT_EQ(RepositoryPeer::check_invariants(repository), "");
  // "p" is only named, so it is a placeholder (version 0); an id not stored
  // with a version is a tombstone, whose versions are never negative.
  RepositoryPeer::set_package_version(repository, "p", -5);
  EXPECT_EQ(RepositoryPeer::check_invariants(repository),
            R"(package "p": tombstone of version -5)");
}

// More than 16 packages, each with items, take the merge's heap path.
TEST(MergeTest, ManyPackagesInterleaveTheirItemsInFirstStoreOrder) {
  Repository repository;
  model::Model reference;
  ASSERT_EQ(repository.upsert_recipient(recipient("r"), 0), updated(1));
  (void)reference.upsert(reference.recipients, recipient("r"), 0);
  constexpr int kPackages = 40;
  for (int p = 0; p < kPackages; ++p) {
    const Package record = package(numbered("p", p), "r");
    ASSERT_EQ(repository.upsert_package(record, 0), updated(1));
    (void)reference.upsert(reference.packages, record, 0);
  }
  for (int n = 0; n < 400; ++n) {
    const Item record =
        item(numbered("i", n), numbered("p", n * 17 % kPackages), n % 5 != 0);
    ASSERT_EQ(repository.upsert_item(record, 0), updated(1));
    (void)reference.upsert(reference.items, record, 0);
  }
  EXPECT_EQ(repository.recipient_aggregate("r"), reference.aggregate("r"));
  const auto snapshot = recipient_snapshot(repository, "r");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(*snapshot, *reference.snapshot("r"));
  EXPECT_EQ(snapshot->item_count, 320U);
}

}  // namespace
}  // namespace service
