// Point reads and atomic batches: what a read-merge-retry loop and a sync
// of one recipient with its packages and items rely on.

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model.hpp"
#include "test_support.hpp"

namespace service {
namespace {

using testing_support::numbered;

using testing_support::ids;
using testing_support::item;
using testing_support::package;
using testing_support::recipient;
using testing_support::updated;

// GoogleTest builds a new fixture for each test, so every case starts with an empty repository and
// its first store of an id yields version 1.
class PointReadTest : public testing::Test {
 protected:
  Repository repository_;
};

// An update replaces the whole record instead of merging into it. The second write leaves out
// data_flags, contact_check and extra_3, so they must be back at their defaults, while list_b
// survives only because it is given again, empty string included. The version read back is 2, set
// by the repository: the caller's record left that field out.
TEST_F(PointReadTest, ReturnsTheStoredRecordWithItsVersion) {
  ASSERT_EQ(
      repository_.upsert_recipient(Recipient{.id = "r",
                                             .handle = "ada",
                                             .data_flags = {"stale"},
                                             .contact_check = {true, "mail"},
                                             .extra_3 = "x",
                                             .list_b = {"b1", ""}},
                                   0),
      updated(1));
  ASSERT_EQ(repository_.upsert_recipient(
                Recipient{.id = "r", .handle = "Ada", .list_b = {"b1", ""}}, 1),
            updated(2));
  const auto stored = repository_.get_recipient("r");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(
      (*stored) ==
      (Recipient{
          .id = "r", .handle = "Ada", .version = 2, .list_b = {"b1", ""}}));
}

TEST_F(PointReadTest, ReadsWhatAggregatesLeaveOut) {
  // An inactive item, a package of a recipient that is not stored, and the
  // ids that records name only as their owners.
  ASSERT_EQ(repository_.upsert_package(package("p", "ghost", "Sent"), 0),
            updated(1));
  ASSERT_EQ(repository_.upsert_item(item("off", "p", false), 0), updated(1));
  // An item may name a package that was never stored; the write still succeeds and keeps the
  // dangling id.
  ASSERT_EQ(repository_.upsert_item(item("lost", "nowhere"), 0), updated(1));

  const auto off = repository_.get_item("off");
  ASSERT_TRUE(off);
  EXPECT_TRUE((*off) == (Item{.id = "off",
                              .package_id = "p",
                              .name = "name of off",
                              .version = 1}));
  const auto p = repository_.get_package("p");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->recipient_id, "ghost");
  EXPECT_EQ(p->status, "Sent");
  EXPECT_EQ(repository_.get_item("lost")->package_id, "nowhere");

  // Being named as an owner creates no record: "ghost" and "nowhere" appear only in recipient_id
  // and package_id, so reading them finds nothing.
  EXPECT_FALSE(repository_.get_recipient("ghost"));
  EXPECT_FALSE(repository_.get_package("nowhere"));
  EXPECT_FALSE(repository_.get_recipient("missing"));
  EXPECT_FALSE(Repository().get_item("off"));
}

// Each kind of record has its own id space and version count. Writing package "x" twice brings it
// to version 2 while recipient "x" stays at 1, and no item "x" appears.
TEST_F(PointReadTest, OneIdReadsOneRecordOfEachKind) {
  ASSERT_EQ(repository_.upsert_recipient(recipient("x"), 0), updated(1));
  ASSERT_EQ(repository_.upsert_package(package("x", "x"), 0), updated(1));
  ASSERT_EQ(repository_.upsert_package(package("x", "x"), 1), updated(2));
  EXPECT_EQ(repository_.get_recipient("x")->version, 1);
  EXPECT_EQ(repository_.get_package("x")->version, 2);
  EXPECT_FALSE(repository_.get_item("x"));
}

TEST_F(PointReadTest, ReadMergeRetryConverges) {
  ASSERT_EQ(repository_.upsert_recipient(
                Recipient{.id = "r", .data_flags = {"a"}}, 0),
            updated(1));
  // Someone else writes between our read and our write.
  auto mine = repository_.get_recipient("r");
  ASSERT_EQ(repository_.upsert_recipient(
                Recipient{.id = "r", .data_flags = {"a", "b"}}, 1),
            updated(2));
  // This changes only the copy that was read at version 1. The stored record is already at version
  // 2, so the write below is refused with Conflict{1, 2}: expected 1, actual 2.
  mine->data_flags.emplace_back("c");
  UpsertOutcome outcome = repository_.upsert_recipient(*mine, mine->version);
  ASSERT_EQ(outcome, (UpsertOutcome{Conflict{1, 2}}));
  // The retry has to read again and redo its change on the fresh record. Sending the old copy with
  // version 2 would be accepted but would drop the "b" the other writer added.
  mine = repository_.get_recipient("r");
  mine->data_flags.emplace_back("c");
  EXPECT_EQ(repository_.upsert_recipient(*mine, mine->version), updated(3));
  EXPECT_EQ(repository_.get_recipient("r")->data_flags,
            (std::vector<std::string>{"a", "b", "c"}));
}

// Expected version 0 matches only an id that is not stored yet. Once the item is at version 1, a
// repeated create gives Conflict{0, 1} and does not overwrite it.
TEST_F(PointReadTest, ExpectingVersionZeroOnlyCreates) {
  ASSERT_EQ(repository_.upsert_item(item("i", "p"), 0), updated(1));
  EXPECT_EQ(repository_.upsert_item(item("i", "p"), 0),
            (UpsertOutcome{Conflict{0, 1}}));
}

class BatchTest : public testing::Test {
 protected:
  // Everything a reader can see, to compare before and after.
  [[nodiscard]] std::string observe() const {
    // Joins the peer's dump of the repository with the aggregates and snapshots of three ids, so a
    // leftover shows up whether it sits in the records or only in what is derived from them. "s"
    // is included because failing batches below try to move a package to it.
    std::string seen = RepositoryPeer::dump(repository_);
    for (const char* id : {"r", "s", "ghost"}) {
      seen += model::describe(repository_.recipient_aggregate(id)) + '\n';
      seen += model::describe(recipient_snapshot(repository_, id)) + '\n';
    }
    return seen;
  }

  Repository repository_;
};

TEST_F(BatchTest, StoresEveryWriteAndReportsTheirVersions) {
  ASSERT_EQ(repository_.upsert_recipient(recipient("r"), 0), updated(1));
  WriteBatch batch;
  batch.upsert_recipient(Recipient{.id = "r", .handle = "ada"}, 1);
  batch.upsert_package(package("p", "r", "Sent"), 0);
  batch.upsert_item(item("i", "p"), 0);
  EXPECT_EQ(batch.size(), 3U);
  // The versions come back in the order the writes were added: 2 for the recipient, which was
  // already stored at version 1, then 1 for the new package and 1 for the new item.
  EXPECT_EQ(repository_.apply(batch), (BatchOutcome{Applied{{2, 1, 1}}}));
  const auto snapshot = recipient_snapshot(repository_, "r");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->display_name, "ada");
  EXPECT_EQ(snapshot->current_package_items,
            std::vector<std::string>{"name of i"});
  EXPECT_EQ(RepositoryPeer::check_invariants(repository_), "");
}

// A write is checked against the state left by the writes before it in the same batch, so item "i"
// goes through versions 1, 2 and 3. Owners need not come first: "i" moves to package "q" before
// "q" is stored, and "q" names recipient "r" before "r" is. The aggregate must still link all of
// them at the end.
TEST_F(BatchTest, LaterWritesSeeEarlierOnes) {
  WriteBatch batch;
  batch.upsert_item(item("i", "p"), 0);
  batch.upsert_item(item("i", "p", true, "second"), 1);
  batch.upsert_item(item("i", "q", true, "third"), 2);
  batch.upsert_package(package("q", "r"), 5);  // first store: 5 is ignored
  batch.upsert_recipient(recipient("r"), 0);
  EXPECT_EQ(repository_.apply(batch), (BatchOutcome{Applied{{1, 2, 3, 1, 1}}}));
  EXPECT_EQ(repository_.get_item("i")->name, "third");
  EXPECT_EQ(ids(repository_.recipient_aggregate("r")->items),
            std::vector<std::string>{"i"});
  EXPECT_EQ(RepositoryPeer::check_invariants(repository_), "");
}

TEST_F(BatchTest, AConflictStoresNothingAndNamesTheFirstWriteThatFailed) {
  ASSERT_EQ(repository_.upsert_recipient(recipient("r"), 0), updated(1));
  ASSERT_EQ(repository_.upsert_package(package("p", "r"), 0), updated(1));
  ASSERT_EQ(repository_.upsert_item(item("i", "p"), 0), updated(1));
  const std::string before = observe();

  // One failing batch with the conflict it must report: the position of the failing write counted
  // from 0, the version it expected and the version found.
  struct Case {
    const char* name;
    WriteBatch batch;
    BatchConflict conflict;
  };
  std::vector<Case> cases;
  {
    WriteBatch b;
    // The first two writes would succeed alone, so they have to be undone when the third fails.
    // That one, at index 2, expects 7 where "i" is at 1, giving {2, 7, 1}. The fourth is stale as
    // well, but only the first failure is reported.
    b.upsert_package(package("p", "s"), 1);  // would move p
    b.upsert_recipient(recipient("s"), 0);
    b.upsert_item(item("i", "p"), 7);
    b.upsert_item(item("i", "p"), 8);
    cases.push_back({"stale version after moves", std::move(b), {2, 7, 1}});
  }
  {
    WriteBatch b;
    b.upsert_item(item("new", "p"), 0);
    b.upsert_item(item("new", "p"), 0);  // the first write made it version 1
    cases.push_back({"second write to one id", std::move(b), {1, 0, 1}});
  }
  {
    WriteBatch b;
    // Both writes expect version 1. The first raises "r" to 2 within the batch, so the second, at
    // index 1, finds 2 and the result is {1, 1, 2}.
    b.upsert_recipient(recipient("r"), 1);
    b.upsert_recipient(recipient("r"), 1);
    cases.push_back({"update twice from one read", std::move(b), {1, 1, 2}});
  }
  // The cases share one repository without a reset. That works because a refused batch leaves no
  // trace, so the same "before" holds for every round.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repository_.apply(std::move(c.batch)),
              (BatchOutcome{c.conflict}));
    EXPECT_EQ(observe(), before);
    EXPECT_FALSE(repository_.get_recipient("s"));
    EXPECT_FALSE(repository_.get_item("new"));
    EXPECT_EQ(repository_.get_package("p")->recipient_id, "r");
  }
}

TEST_F(BatchTest, AnEmptyBatchStoresNothing) {
  EXPECT_EQ(repository_.apply(WriteBatch{}), (BatchOutcome{Applied{}}));
  // No slot is in use either, so an empty batch leaves nothing behind inside the repository.
  EXPECT_EQ(RepositoryPeer::slot_count(repository_), 0U);
}

TEST_F(BatchTest, OverflowThrowsAndStoresNothing) {
  ASSERT_EQ(repository_.upsert_recipient(recipient("r"), 0), updated(1));
  ASSERT_EQ(repository_.upsert_package(package("p", "r"), 0), updated(1));
  // The version is set directly because counting up to the largest 64-bit value through writes is
  // not feasible. This must happen before observe() below, so that "before" already contains it.
  RepositoryPeer::set_package_version(repository_, "p",
                                      std::numeric_limits<std::int64_t>::max());
  const std::string before = observe();
  WriteBatch batch;
  batch.upsert_item(item("i", "p"), 0);
  // The expected version matches, so this is no conflict; the failure comes from having no next
  // version to assign. The item written ahead of it and the move to "s" must both be undone.
  batch.upsert_package(package("p", "s"),
                       std::numeric_limits<std::int64_t>::max());
  EXPECT_THROW((void)repository_.apply(batch), std::overflow_error);
  EXPECT_EQ(observe(), before);
}

// Packages are listed in the order they were first stored, not by id or by when they joined the
// recipient. "old" was stored before the batch, so it comes first although it moves to "r" last,
// followed by "b" and "a". Items follow their own first store, i2, i1, i0, and are not grouped by
// the order of their packages.
TEST_F(BatchTest, RecordsFirstStoredOrMovedInABatchFollowTheOrderRule) {
  ASSERT_EQ(repository_.upsert_recipient(recipient("r"), 0), updated(1));
  ASSERT_EQ(repository_.upsert_package(package("old", "s"), 0), updated(1));
  WriteBatch batch;
  batch.upsert_package(package("b", "r"), 0);
  batch.upsert_package(package("a", "r"), 0);
  batch.upsert_package(package("old", "r"), 1);  // first stored before both
  batch.upsert_item(item("i2", "a"), 0);
  batch.upsert_item(item("i1", "b"), 0);
  batch.upsert_item(item("i0", "old"), 0);
  ASSERT_TRUE(std::holds_alternative<Applied>(repository_.apply(batch)));
  const auto aggregate = repository_.recipient_aggregate("r");
  EXPECT_EQ(ids(aggregate->packages),
            (std::vector<std::string>{"old", "b", "a"}));
  EXPECT_EQ(ids(aggregate->items),
            (std::vector<std::string>{"i2", "i1", "i0"}));
  EXPECT_EQ(RepositoryPeer::check_invariants(repository_), "");
}

// Sends the same 300 item writes through one batch and through single upserts, then compares
// versions and final records. With 70 ids, each is written at least four times, and the first 20 a
// fifth time. The package number runs modulo 9, so an item also changes owner: item 0 is written
// under package 0 at n = 0 and under package 7 at n = 70.
TEST_F(BatchTest, LargeBatchesIndexTheirWritesAndAgreeWithOneByOne) {
  // Past the size where earlier writes are searched one by one.
  WriteBatch batch;
  Repository one_by_one;
  std::vector<std::int64_t> versions;
  for (int n = 0; n < 300; ++n) {
    const std::string id = numbered("i", n % 70);
    // The expected version is read from the repository that is written one by one, which at this
    // point has taken exactly the writes already in the batch. It is 0 for an id seen for the
    // first time.
    const std::int64_t expected =
        one_by_one.get_item(id) ? one_by_one.get_item(id)->version : 0;
    const Item record = item(id, numbered("p", n % 9));
    batch.upsert_item(record, expected);
    versions.push_back(
        std::get<Updated>(one_by_one.upsert_item(record, expected))
            .new_version);
  }
  batch.upsert_recipient(recipient("r"), 0);
  // The recipient is written only through the batch, so its version 1 is appended here to the
  // versions gathered from the single upserts.
  EXPECT_EQ(repository_.apply(batch), (BatchOutcome{Applied{[&] {
              versions.push_back(1);
              return versions;
            }()}}));
  EXPECT_EQ(RepositoryPeer::check_invariants(repository_), "");
  for (int n = 0; n < 70; ++n) {
    const std::string id = numbered("i", n);
    EXPECT_TRUE((*repository_.get_item(id)) == (*one_by_one.get_item(id)));
  }
}

// Failed comparisons print these renderings, so the field names, their order and the empty list
// form are pinned exactly.
TEST(BatchRenderTest, OutcomesRender) {
  EXPECT_EQ(checks::rendered(BatchOutcome{Applied{{1, 2, 1}}}),
            "Applied { new_versions: [1, 2, 1] }");
  EXPECT_EQ(checks::rendered(BatchOutcome{Applied{}}),
            "Applied { new_versions: [] }");
  EXPECT_EQ(checks::rendered(BatchOutcome{BatchConflict{1, 0, 3}}),
            "BatchConflict { index: 1, expected: 0, actual: 3 }");
}

}  // namespace
}  // namespace service
