// Makes the 1st, then the 2nd, ... allocation inside each operation throw
// std::bad_alloc until the operation completes, and checks after every failed
// attempt that the repository is exactly as it was. This program replaces the
// global operator new to do so, which is why it stands apart; it also counts
// the heap bytes in use, to check what erased records keep.

#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <new>
#include <spanstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "model.hpp"
#include "test_support.hpp"

namespace {

using testing_support::numbered;

// The allocation countdown: negative means no allocation fails.
std::int64_t allocations_before_failure = -1;

// Bytes in use through operator new, as malloc counts them (its rounding
// included). The tests run on one thread.
std::int64_t bytes_in_use = 0;

// Every allocation made through operator new, failed ones too.
std::int64_t allocations_made = 0;

bool next_allocation_fails() noexcept {
  ++allocations_made;
  if (allocations_before_failure < 0) return false;
  return allocations_before_failure-- == 0;
}

void* counted(void* memory) noexcept {
  if (memory != nullptr) {
    bytes_in_use += static_cast<std::int64_t>(malloc_usable_size(memory));
  }
  return memory;
}

void release(void* memory) noexcept {
  if (memory != nullptr) {
    bytes_in_use -= static_cast<std::int64_t>(malloc_usable_size(memory));
  }
  std::free(memory);
}

void* allocate(std::size_t size) {
  if (next_allocation_fails()) throw std::bad_alloc();
  if (void* memory = counted(std::malloc(size == 0 ? 1 : size))) return memory;
  throw std::bad_alloc();
}

void* allocate(std::size_t size, std::align_val_t alignment) {
  if (next_allocation_fails()) throw std::bad_alloc();
  const auto align = static_cast<std::size_t>(alignment);
  const std::size_t rounded = (size + align - 1) / align * align;
  if (void* memory =
          counted(std::aligned_alloc(align, rounded == 0 ? align : rounded))) {
    return memory;
  }
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate(size, alignment);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (next_allocation_fails()) return nullptr;
  return counted(std::malloc(size == 0 ? 1 : size));
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (next_allocation_fails()) return nullptr;
  return counted(std::malloc(size == 0 ? 1 : size));
}
void operator delete(void* memory) noexcept { release(memory); }
void operator delete[](void* memory) noexcept { release(memory); }
void operator delete(void* memory, std::size_t) noexcept { release(memory); }
void operator delete[](void* memory, std::size_t) noexcept { release(memory); }
void operator delete(void* memory, std::align_val_t) noexcept {
  release(memory);
}
void operator delete[](void* memory, std::align_val_t) noexcept {
  release(memory);
}
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept {
  release(memory);
}
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept {
  release(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
  release(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
  release(memory);
}

namespace service {
namespace {

using testing_support::item;
using testing_support::package;
using testing_support::recipient;

// Ids and texts longer than the small-string buffer, so that copying them
// allocates too.
std::string L(const std::string& text) {
  return text + " -- longer than the small-string buffer";
}

const std::vector<std::string> kRecipientIds = {
    L("r1"), L("r2"), L("r3"), L("ghost"), L("ghost2"), L("missing")};

// r1 holds p1 (with a status) and p2; r2 holds p3; "ghost" and "nowhere" are
// named by records but not stored themselves. "i-gone" was erased, and so
// was "p-erased", whose item "i-orphan" stays.
Repository fixture() {
  Repository repository;
  (void)repository.upsert_recipient(
      Recipient{
          .id = L("r1"), .handle = L("handle"), .data_flags = {L("flag")}},
      0);
  (void)repository.upsert_recipient(
      Recipient{.id = L("r2"), .handle = L("second"), .data_flags = {"stale"}},
      0);
  (void)repository.upsert_package(
      package(L("p1"), L("r1"), L("Sent"), L("fragile")), 0);
  (void)repository.upsert_package(package(L("p2"), L("r1")), 0);
  (void)repository.upsert_package(package(L("p3"), L("r2"), L("Not Shipped")),
                                  0);
  (void)repository.upsert_package(package(L("p-ghost"), L("ghost")), 0);
  (void)repository.upsert_item(item(L("i1"), L("p1")), 0);
  (void)repository.upsert_item(item(L("i2"), L("p2")), 0);
  (void)repository.upsert_item(item(L("i3"), L("p3")), 0);
  (void)repository.upsert_item(item(L("i-off"), L("p1"), false), 0);
  (void)repository.upsert_item(item(L("i-lost"), L("nowhere")), 0);
  (void)repository.upsert_item(item(L("i-gone"), L("p2")), 0);
  (void)repository.erase_item(L("i-gone"), 1);
  (void)repository.upsert_package(package(L("p-erased"), L("r2")), 0);
  (void)repository.upsert_item(item(L("i-orphan"), L("p-erased")), 0);
  (void)repository.erase_package(L("p-erased"), 1);
  return repository;
}

// Everything observable of the repository, and the owner lists behind it.
struct Observed {
  std::string internals;
  std::vector<std::optional<RecipientAggregate>> aggregates;
  std::vector<std::expected<RecipientSnapshot, ApiError>> snapshots;
  Page<Recipient> recipients;
  Page<Package> packages;
  Page<Item> items;
  StoreCounts counts;
};

Observed observe(const Repository& repository) {
  Observed observed{RepositoryPeer::dump(repository),
                    {},
                    {},
                    repository.list_recipients(),
                    repository.list_packages(),
                    repository.list_items(),
                    repository.counts()};
  for (const std::string& id : kRecipientIds) {
    observed.aggregates.push_back(repository.recipient_aggregate(id));
    observed.snapshots.push_back(recipient_snapshot(repository, id));
  }
  return observed;
}

bool same(const std::expected<RecipientSnapshot, ApiError>& a,
          const std::expected<RecipientSnapshot, ApiError>& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? *a == *b : a.error() == b.error();
}

void expect_same(const Observed& now, const Observed& before) {
  EXPECT_EQ(now.internals, before.internals);
  EXPECT_EQ(now.recipients, before.recipients);
  EXPECT_EQ(now.packages, before.packages);
  EXPECT_EQ(now.items, before.items);
  EXPECT_EQ(now.counts, before.counts);
  for (std::size_t n = 0; n < kRecipientIds.size(); ++n) {
    SCOPED_TRACE(kRecipientIds[n]);
    EXPECT_EQ(now.aggregates[n], before.aggregates[n]);
    EXPECT_TRUE(same(now.snapshots[n], before.snapshots[n]))
        << model::describe(now.snapshots[n]) << "\nbefore:\n"
        << model::describe(before.snapshots[n]);
  }
}

// r1 holds p1; the items c0 ... c29 were each stored in a package of their
// own that is only named ("q0" ... "q29"), so that the package table grew to
// 64 slots, and then c0 ... c6 moved to p1, erasing their placeholders: 24
// packages are left, the table has not shrunk and the pool's free list holds
// the 7 erased nodes.
Repository churned() {
  Repository repository;
  (void)repository.upsert_recipient(recipient(L("r1")), 0);
  (void)repository.upsert_package(package(L("p1"), L("r1"), "Sent"), 0);
  for (int n = 0; n < 30; ++n) {
    (void)repository.upsert_item(item(L(numbered("c", n)), L(numbered("q", n))),
                                 0);
  }
  for (int n = 0; n < 7; ++n) {
    (void)repository.upsert_item(item(L(numbered("c", n)), L("p1")), 1);
  }
  return repository;
}

// A copy of churned(): its package table is rehashed to 32 slots, which its
// 24 packages fill, and its pool holds the free nodes of the source.
Repository copy_of_churned() {
  const Repository source = churned();
  Repository copy = source;
  return copy;
}

// Runs `operation` on a fresh fixture with the n-th allocation failing, for
// n = 0, 1, ..., until it completes, checking after each failure that the
// repository is unchanged, and at the end that it is as a run without
// failures leaves it. Returns how many failure points it survived.
int exhaust(const std::function<void(Repository&)>& operation,
            const std::function<Repository()>& make_fixture = fixture) {
  Repository repository = make_fixture();
  const Observed before = observe(repository);
  for (int failing = 0;; ++failing) {
    allocations_before_failure = failing;
    try {
      operation(repository);
      allocations_before_failure = -1;
      EXPECT_EQ(RepositoryPeer::check_invariants(repository), "");
      // A failure that the operation absorbs (room it could not give back)
      // leaves it with the same results as a run without failures.
      Repository unfailed = make_fixture();
      operation(unfailed);
      expect_same(observe(repository), observe(unfailed));
      return failing;
    } catch (const std::bad_alloc&) {
      allocations_before_failure = -1;
    }
    SCOPED_TRACE(numbered("allocation ", failing + 1) + " failed");
    EXPECT_EQ(RepositoryPeer::check_invariants(repository), "");
    expect_same(observe(repository), before);
    if (testing::Test::HasFailure()) return failing;
  }
}

struct Case {
  const char* name;
  std::function<void(Repository&)> operation;
};

// Upserts are given records built before the countdown starts, so that only
// the repository's own allocations are counted.
template <typename Record>
std::function<void(Repository&)> upsert(Record record, std::int64_t expected) {
  return [record = std::move(record), expected](Repository& repository) {
    const std::int64_t countdown =
        std::exchange(allocations_before_failure, -1);
    Record copy = record;
    allocations_before_failure = countdown;
    UpsertOutcome outcome;
    if constexpr (std::is_same_v<Record, Recipient>) {
      outcome = repository.upsert_recipient(std::move(copy), expected);
    } else if constexpr (std::is_same_v<Record, Package>) {
      outcome = repository.upsert_package(std::move(copy), expected);
    } else {
      outcome = repository.upsert_item(std::move(copy), expected);
    }
    (void)outcome;
  };
}

// Erases of ids built before the countdown starts.
template <typename Record>
std::function<void(Repository&)> erase(std::string id, std::int64_t expected) {
  return [id = std::move(id), expected](Repository& repository) {
    EraseOutcome outcome;
    if constexpr (std::is_same_v<Record, Recipient>) {
      outcome = repository.erase_recipient(id, expected);
    } else if constexpr (std::is_same_v<Record, Package>) {
      outcome = repository.erase_package(id, expected);
    } else {
      outcome = repository.erase_item(id, expected);
    }
    (void)outcome;
  };
}

// A batch built before the countdown starts, like the upserts' records.
std::function<void(Repository&)> apply(WriteBatch batch) {
  return [batch = std::move(batch)](Repository& repository) {
    const std::int64_t countdown =
        std::exchange(allocations_before_failure, -1);
    WriteBatch copy = batch;
    allocations_before_failure = countdown;
    (void)repository.apply(std::move(copy));
  };
}

WriteBatch batch_with_moves() {
  WriteBatch batch;
  batch.upsert_recipient(recipient(L("r3")), 0);
  batch.upsert_package(package(L("p1"), L("r2")), 1);  // a move
  batch.upsert_package(package(L("p4"), L("r3"), "New"), 0);
  batch.upsert_item(item(L("i5"), L("p-new")), 0);  // a placeholder
  batch.upsert_item(item(L("i5"), L("p4")), 1);     // ... erased
  batch.upsert_item(item(L("i1"), L("p3")), 1);
  batch.upsert_item(item(L("i-lost"), L("p2")), 1);   // off "nowhere"
  batch.upsert_item(item(L("i6"), L("nowhere")), 0);  // ... and back
  batch.upsert_package(package(L("p-new"), L("r1")), 0);
  return batch;
}

// Enough new records of each kind that every table grows.
WriteBatch batch_that_grows_every_table() {
  WriteBatch batch;
  for (int n = 0; n < 12; ++n) {
    const std::string k = std::to_string(n);
    batch.upsert_recipient(recipient(L("grown-r" + k)), 0);
    batch.upsert_package(package(L("grown-p" + k), L("grown-r" + k)), 0);
    batch.upsert_item(item(L("grown-i" + k), L("grown-p" + k)), 0);
  }
  return batch;
}

WriteBatch batch_with_erases() {
  WriteBatch batch;
  batch.erase_item(L("i1"), 1);
  batch.upsert_item(item(L("i-gone"), L("p1")), 2);  // over a tombstone
  batch.erase_package(L("p1"), 1);
  batch.upsert_item(item(L("i7"), L("p1")), 0);  // into an erased package
  batch.erase_package(L("p-ghost"), 1);          // "ghost" goes
  batch.upsert_package(package(L("p-erased"), L("r1")), 0);  // back again
  batch.erase_recipient(L("r2"), 1);
  batch.upsert_item(item(L("i1"), L("p2")), 0);
  batch.erase_item(L("i1"), 3);
  return batch;
}

// More new items than one block of the listing index holds.
WriteBatch batch_that_fills_a_listing_block() {
  WriteBatch batch;
  for (int n = 0; n < 300; ++n) {
    batch.upsert_item(item(numbered("many-", n), L("p1")), 0);
  }
  batch.erase_item(L("i1"), 1);
  return batch;
}

WriteBatch batch_ending_in_conflict() {
  WriteBatch batch = batch_with_moves();
  batch.upsert_item(item(L("i5"), L("p4")), 1);  // i5 is at version 2 by now
  return batch;
}

// Moves c7 ... c18 of churned() to p1 in one batch: 12 placeholders go, and
// the package table, far larger than its 12 packages now need, shrinks.
WriteBatch batch_that_shrinks_a_table() {
  WriteBatch batch;
  for (int n = 7; n < 19; ++n) {
    batch.upsert_item(item(L(numbered("c", n)), L("p1")), 1);
  }
  return batch;
}

// Placeholders created and erased again within one batch of churned().
WriteBatch batch_of_placeholder_churn() {
  WriteBatch batch;
  batch.upsert_item(item(L("c20"), L("fresh")), 1);     // q20 goes, fresh comes
  batch.upsert_item(item(L("c21"), L("fresh")), 1);     // q21 goes
  batch.upsert_item(item(L("c20"), L("q20")), 2);       // q20 comes back
  batch.upsert_item(item(L("c21"), L("q22")), 2);       // fresh goes
  batch.upsert_package(package(L("q23"), L("r1")), 0);  // stored over it
  batch.upsert_item(item(L("new"), L("fresh")), 0);     // fresh comes back
  return batch;
}

TEST(AllocationFailureTest, EveryOperationLeavesTheRepositoryAsItWas) {
  const std::vector<Case> cases = {
      {"recipient insert", upsert(recipient(L("r3")), 0)},
      {"recipient insert over a placeholder", upsert(recipient(L("ghost")), 0)},
      {"recipient update", upsert(Recipient{.id = L("r1"), .handle = "h"}, 1)},
      {"recipient conflict", upsert(recipient(L("r1")), 7)},
      {"package insert", upsert(package(L("p4"), L("r1"), "New"), 0)},
      {"package insert for an unstored recipient",
       upsert(package(L("p4"), L("ghost2")), 0)},
      {"package insert over a placeholder",
       upsert(package(L("nowhere"), L("r2")), 0)},
      {"package update", upsert(package(L("p1"), L("r1"), "Lost"), 1)},
      {"package move", upsert(package(L("p1"), L("r2")), 1)},
      {"package move off a placeholder",
       upsert(package(L("p-ghost"), L("r1")), 1)},
      {"package move to an unstored recipient",
       upsert(package(L("p3"), L("ghost2")), 1)},
      {"package conflict", upsert(package(L("p1"), L("r2")), 0)},
      {"item insert", upsert(item(L("i4"), L("p2")), 0)},
      {"item insert, inactive", upsert(item(L("i4"), L("p2"), false), 0)},
      {"item insert for an unstored package",
       upsert(item(L("i4"), L("nowhere2")), 0)},
      {"item update", upsert(item(L("i1"), L("p1"), true, "renamed"), 1)},
      {"item move", upsert(item(L("i1"), L("p3")), 1)},
      {"item move off a placeholder", upsert(item(L("i-lost"), L("p2")), 1)},
      {"item deactivation", upsert(item(L("i1"), L("p1"), false), 1)},
      {"item activation", upsert(item(L("i-off"), L("p1")), 1)},
      {"item conflict", upsert(item(L("i1"), L("p3")), 3)},
      {"recipient erase, its packages staying", erase<Recipient>(L("r1"), 1)},
      {"package erase, its items staying", erase<Package>(L("p1"), 1)},
      {"package erase that releases its placeholder owner",
       erase<Package>(L("p-ghost"), 1)},
      {"item erase", erase<Item>(L("i1"), 1)},
      {"item erase, inactive", erase<Item>(L("i-off"), 1)},
      {"item erase that releases its placeholder owner",
       erase<Item>(L("i-lost"), 1)},
      {"erase conflict", erase<Package>(L("p1"), 2)},
      {"erase of a tombstone", erase<Item>(L("i-gone"), 2)},
      {"item re-creation over a tombstone",
       upsert(item(L("i-gone"), L("p1")), 0)},
      {"package re-creation, its items returning",
       upsert(package(L("p-erased"), L("r1")), 2)},
      {"re-creation conflict", upsert(package(L("p-erased"), L("r1")), 1)},
      {"batch with erases and re-creations", apply(batch_with_erases())},
      {"batch with moves, placeholders and dependent writes",
       apply(batch_with_moves())},
      {"batch ending in a conflict", apply(batch_ending_in_conflict())},
      {"batch that grows every table", apply(batch_that_grows_every_table())},
      {"batch that fills a listing block",
       apply(batch_that_fills_a_listing_block())},
      {"listing pages",
       [](Repository& r) {
         const Page<Item> first = r.list_items({}, 2);
         (void)r.list_items(first.next.value(), 3);
         (void)r.list_packages();
         (void)r.list_recipients({}, 1);
         (void)r.counts();
       }},
      {"point reads",
       [](Repository& r) {
         (void)r.get_recipient(L("r1"));
         (void)r.get_package(L("p1"));
         (void)r.get_item(L("i1"));
       }},
      {"aggregate",
       [](Repository& r) { (void)r.recipient_aggregate(L("r1")); }},
      {"snapshot", [](Repository& r) { (void)recipient_snapshot(r, L("r1")); }},
      {"snapshot not found",
       [](Repository& r) {
         (void)recipient_snapshot(r, "a recipient id too long for SSO");
       }},
      {"copy",
       [](Repository& r) {
         // The copy is what is tested.
         // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
         const Repository copy = r;
         (void)copy;
       }},
  };
  // After placeholder churn: shrinking, and copies whose tables were
  // rehashed to the room their records need.
  const std::vector<Case> churned_cases = {
      {"batch that shrinks a table", apply(batch_that_shrinks_a_table())},
      {"batch of placeholder churn", apply(batch_of_placeholder_churn())},
      {"copy", [](Repository& r) { (void)Repository(r); }},
  };
  const std::vector<Case> copied_cases = {
      {"item move to a new placeholder, which grows the full table",
       upsert(item(L("c0"), L("fresh")), 2)},
      {"item insert into a new placeholder",
       upsert(item(L("new"), L("fresh")), 0)},
      {"batch of placeholder churn", apply(batch_of_placeholder_churn())},
      {"copy", [](Repository& r) { (void)Repository(r); }},
  };
  std::ostringstream summary;
  const auto run = [&summary](const std::vector<Case>& list, const char* on,
                              const std::function<Repository()>& make) {
    for (const Case& c : list) {
      SCOPED_TRACE(std::string(c.name) + " on " + on);
      const int points = exhaust(c.operation, make);
      summary << "  " << c.name << " on " << on << ": " << points
              << " allocation points\n";
    }
  };
  run(cases, "the fixture", fixture);
  run(churned_cases, "a churned store", churned);
  run(copied_cases, "a copy of a churned store", copy_of_churned);
  std::cout << "Allocation failures survived, per operation:\n"
            << summary.str();
}

// Room is given back only when that gives a smaller table: a table that
// already has the least room a shrink would leave it is not rehashed again
// by every write.
TEST(AllocationCountTest, ASmallTableIsNotRehashedByEveryWrite) {
  Repository repository;
  // Seven placeholders grow the package table past its first 8 slots; the
  // moves then leave one.
  for (int n = 0; n < 7; ++n) {
    ASSERT_EQ(
        repository.upsert_item(item(numbered("i", n), numbered("q", n)), 0),
        testing_support::updated(1));
  }
  for (int n = 1; n < 7; ++n) {
    ASSERT_EQ(repository.upsert_item(item(numbered("i", n), "q0"), 1),
              testing_support::updated(2));
  }
  const auto room = RepositoryPeer::room(repository);
  ASSERT_EQ(room.table_slots[1], 16U);
  const Item update = item("i0", "q0", true, "renamed");
  for (std::int64_t version = 1; version <= 3; ++version) {
    SCOPED_TRACE(version);
    const std::int64_t before = allocations_made;
    ASSERT_EQ(repository.upsert_item(update, version),
              testing_support::updated(version + 1));
    EXPECT_EQ(allocations_made - before, 1) << "the payload alone";
  }
  EXPECT_EQ(RepositoryPeer::room(repository), room);
  EXPECT_EQ(RepositoryPeer::check_invariants(repository), "");
}

}  // namespace
}  // namespace service

namespace service {
namespace {

// Renders `value` into a stream that never allocates, with every allocation
// of the rendering failing in turn: a failed rendering must leave exactly
// what the stream held before, and the stream still good.
template <typename T>
int exhaust_rendering(const T& value) {
  for (int failing = 0;; ++failing) {
    char buffer[8192];
    std::ospanstream out(buffer);
    out << "before|";
    allocations_before_failure = failing;
    try {
      out << value;
      allocations_before_failure = -1;
      EXPECT_GT(out.span().size(), 7U);
      return failing;
    } catch (const std::bad_alloc&) {
      allocations_before_failure = -1;
    }
    EXPECT_EQ(std::string_view(out.span().data(), out.span().size()), "before|")
        << "allocation " << failing + 1;
    EXPECT_TRUE(out.good());
    if (testing::Test::HasFailure()) return failing;
  }
}

TEST(AllocationFailureTest, RenderingsWriteAllOrNothing) {
  const Recipient recipient{.id = L("r"),
                            .handle = L("h"),
                            .data_flags = {L("a"), L("b")},
                            .contact_check = {true, L("c")},
                            .list_a = {L("x")}};
  const Package package{.id = L("p"),
                        .recipient_id = L("r"),
                        .status = L("s"),
                        .labels = {L("l")}};
  const Item item{
      .id = L("i"), .package_id = L("p"), .name = L("n"), .active = true};
  const RecipientSnapshot snapshot{.recipient_id = L("r"),
                                   .display_name = L("d"),
                                   .notes = {{.text = L("t")}},
                                   .item_names = {L("n")},
                                   .data_flags = {L("f")}};
  std::ostringstream summary;
  const auto check = [&summary](const char* name, const auto& value) {
    SCOPED_TRACE(name);
    summary << "  " << name << ": " << exhaust_rendering(value)
            << " allocation points\n";
  };
  check("recipient", recipient);
  check("package", package);
  check("item", item);
  check("confirmed text", recipient.contact_check);
  check("text slot", TextSlot{L("v")});
  check("aggregate", RecipientAggregate{recipient, {package}, {item}});
  check("snapshot", snapshot);
  check("note", SnapshotNote{.text = L("t")});
  check("health", health());
  check("api error",
        ApiError{ApiError::Kind::NotFound, L("recipient r not found")});
  check("unknown api error", ApiError{static_cast<ApiError::Kind>(9), L("m")});
  check("api error kind", ApiError::Kind::Conflict);
  check("upsert outcome", UpsertOutcome{Conflict{1, 2}});
  check("batch outcome", BatchOutcome{Applied{{1, 2, 3}}});
  check("batch conflict", BatchOutcome{BatchConflict{1, 2, 3}});
  check("erase outcome", EraseOutcome{Erased{4}});
  check("page", Page<Package>{{package}, L("p7")});
  check("counts", StoreCounts{1, 2, 3});
  std::cout << "Rendering allocation failures survived:\n" << summary.str();
}

}  // namespace
}  // namespace service

namespace service {
namespace {

// An erased record's fields are freed at once: what stays of it is its
// tombstone, its id and version, whatever texts it held.
TEST(HeapTest, ErasedRecordsKeepOnlyTheirIdsAndVersions) {
  constexpr std::int64_t kRecords = 1000;
  const std::string text(1000, 't');
  Repository repository;
  (void)repository.upsert_package(package("p", "r"), 0);
  const std::int64_t before = bytes_in_use;
  for (std::int64_t n = 0; n < kRecords; ++n) {
    (void)repository.upsert_item(Item{.id = numbered("item-", n),
                                      .package_id = "p",
                                      .name = text,
                                      .detail_1 = text,
                                      .active = n % 2 == 0},
                                 0);
  }
  const std::int64_t stored = bytes_in_use - before;
  for (std::int64_t n = 0; n < kRecords; ++n) {
    ASSERT_EQ(repository.erase_item(numbered("item-", n), 1),
              (EraseOutcome{Erased{2}}));
  }
  const std::int64_t erased = bytes_in_use - before;
  EXPECT_GT(stored, kRecords * 2000);
  // A node, a slot and a payload of about a dozen bytes each.
  EXPECT_LT(erased, kRecords * 80) << "stored: " << stored;
  EXPECT_EQ(RepositoryPeer::check_invariants(repository), "");
}

}  // namespace
}  // namespace service
