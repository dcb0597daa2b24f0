// Erasing records: the version rule that keeps an erased id's version so
// that none is given twice, what an erase leaves of the records below it,
// erases inside batches, and their renderings.

#include <cstdint>
#include <ios>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "model.hpp"
#include "test_support.hpp"

namespace service {
namespace {

using testing_support::conflict;
using testing_support::erase_conflict;
using testing_support::erased;
using testing_support::ids;
using testing_support::item;
using testing_support::package;
using testing_support::recipient;
using testing_support::updated;

// The largest version the type can hold. An erase stores its tombstone one version above the
// record's, so a record at this version has no room left for one; the overflow test starts from
// here.
constexpr std::int64_t kMaxVersion = std::numeric_limits<std::int64_t>::max();

// The three record kinds behind one interface, so that the erase rule is
// tested once for all of them.
struct RecipientKind {
  using Record = Recipient;
  // A recipient names no owner, while the packages and items made below name one that the rule
  // tests do not store, so the erase rule is also tested on records whose owner is missing.
  static Record make(const std::string& id) { return recipient(id); }
  static UpsertOutcome upsert(Repository& r, const std::string& id,
                              std::int64_t expected) {
    return r.upsert_recipient(make(id), expected);
  }
  static EraseOutcome erase(Repository& r, const std::string& id,
                            std::int64_t expected) {
    return r.erase_recipient(id, expected);
  }
  static std::optional<Record> get(const Repository& r, const std::string& id) {
    return r.get_recipient(id);
  }
};

// Has the same static functions as RecipientKind, since the typed tests call make's callers, erase
// and get by name through TypeParam. A signature that differs in one kind stops that instance from
// compiling.
struct PackageKind {
  using Record = Package;
  // The owner "r" is fixed because the rule depends on the id and version alone.
  static Record make(const std::string& id) { return package(id, "r"); }
  static UpsertOutcome upsert(Repository& r, const std::string& id,
                              std::int64_t expected) {
    return r.upsert_package(make(id), expected);
  }
  static EraseOutcome erase(Repository& r, const std::string& id,
                            std::int64_t expected) {
    return r.erase_package(id, expected);
  }
  static std::optional<Record> get(const Repository& r, const std::string& id) {
    return r.get_package(id);
  }
};

struct ItemKind {
  using Record = Item;
  static Record make(const std::string& id) { return item(id, "p"); }
  static UpsertOutcome upsert(Repository& r, const std::string& id,
                              std::int64_t expected) {
    return r.upsert_item(make(id), expected);
  }
  static EraseOutcome erase(Repository& r, const std::string& id,
                            std::int64_t expected) {
    return r.erase_item(id, expected);
  }
  static std::optional<Record> get(const Repository& r, const std::string& id) {
    return r.get_item(id);
  }
};

// The fixture holds no state. Each typed test creates its own Repository and uses Kind just for
// its static functions, so every test body runs once per record kind.
template <typename Kind>
class EraseRuleTest : public testing::Test {};

using Kinds = testing::Types<RecipientKind, PackageKind, ItemKind>;
TYPED_TEST_SUITE(EraseRuleTest, Kinds);

// One write of a case and the outcome it must have.
struct Step {
  // Selects the call to make and must agree with the alternative held in outcome, because the test
  // loop reads that alternative with std::get, which throws on a mismatch. Building steps through
  // the two functions below keeps the pair in agreement.
  bool erase;
  // The version the writer claims to have read, not the one the write should produce; that one is
  // in outcome.
  std::int64_t expected;
  std::variant<UpsertOutcome, EraseOutcome> outcome;
};
Step upsert_step(std::int64_t expected, UpsertOutcome outcome) {
  return {false, expected, outcome};
}
// The parameter type keeps an upsert's outcome from being paired with an erase by mistake.
Step erase_step(std::int64_t expected, EraseOutcome outcome) {
  return {true, expected, outcome};
}

// Each case writes the id "x" step by step; `stored` is the version a read
// of "x" then finds, nullopt for none.
struct RuleCase {
  const char* name;
  std::vector<Step> steps;
  // The tombstone's version does not count here: after upsert 0 -> 1 and erase 1 -> 2, a read
  // finds nothing and this is nullopt.
  std::optional<std::int64_t> stored;
};

TYPED_TEST(EraseRuleTest, EveryCaseOfTheRule) {
  // Versions count on through an erase: 1, erased at 2, re-created at 3. A tombstone accepts an
  // upsert expecting 0 or exactly its own version and refuses others, but it refuses every erase,
  // even one with equal numbers, hence the conflict (2, 2). An id that was never stored accepts an
  // upsert with any expected version, here 7, and starts at 1. That is how the third case shows
  // that no tombstone was left, since one would have answered 7 with a conflict.
  const std::vector<RuleCase> cases = {
      {"erase of a stored record",
       {upsert_step(0, updated(1)), upsert_step(1, updated(2)),
        erase_step(2, erased(3))},
       std::nullopt},
      {"erase with a stale version changes nothing",
       {upsert_step(0, updated(1)), upsert_step(1, updated(2)),
        erase_step(1, erase_conflict(1, 2))},
       2},
      {"erase of an id never stored, expecting 0, leaves no tombstone",
       {erase_step(0, erase_conflict(0, 0)), upsert_step(7, updated(1))},
       1},
      {"erase of an id never stored, expecting a version",
       {erase_step(5, erase_conflict(5, 0))},
       std::nullopt},
      {"erase of an erased record, even with the tombstone's version",
       {upsert_step(0, updated(1)), erase_step(1, erased(2)),
        erase_step(2, erase_conflict(2, 2)),
        erase_step(1, erase_conflict(1, 2))},
       std::nullopt},
      {"re-creation expecting 0",
       {upsert_step(0, updated(1)), erase_step(1, erased(2)),
        upsert_step(0, updated(3))},
       3},
      {"re-creation expecting the tombstone's version",
       {upsert_step(0, updated(1)), erase_step(1, erased(2)),
        upsert_step(2, updated(3))},
       3},
      {"re-creation with the version read before the erase",
       {upsert_step(0, updated(1)), erase_step(1, erased(2)),
        upsert_step(1, conflict(1, 2))},
       std::nullopt},
      {"re-creation with a version ahead of the tombstone",
       {upsert_step(0, updated(1)), erase_step(1, erased(2)),
        upsert_step(9, conflict(9, 2))},
       std::nullopt},
      {"a writer holding a version from before erase and re-creation",
       {upsert_step(0, updated(1)), erase_step(1, erased(2)),
        upsert_step(0, updated(3)), upsert_step(1, conflict(1, 3))},
       3},
      {"a re-created record is erased and re-created again",
       {upsert_step(0, updated(1)), erase_step(1, erased(2)),
        upsert_step(2, updated(3)), erase_step(3, erased(4)),
        upsert_step(0, updated(5))},
       5},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new repository per case, since a tombstone left for "x" by one case would change the
    // versions of the next.
    Repository repository;
    for (std::size_t n = 0; n < c.steps.size(); ++n) {
      SCOPED_TRACE(testing_support::numbered("step ", n));
      const Step& step = c.steps[n];
      // Both branches use EXPECT, so a wrong step is reported with its case and step number and
      // the later steps still run.
      if (step.erase) {
        EXPECT_EQ(TypeParam::erase(repository, "x", step.expected),
                  std::get<EraseOutcome>(step.outcome));
      } else {
        EXPECT_EQ(TypeParam::upsert(repository, "x", step.expected),
                  std::get<UpsertOutcome>(step.outcome));
      }
      // Checked after conflicts as well as successful writes, so a broken structure is reported at
      // the step that caused it. An empty string means that no invariant is violated.
      EXPECT_EQ(RepositoryPeer::check_invariants(repository), "");
    }
    const auto read = TypeParam::get(repository, "x");
    // Turns a missing record into nullopt, so that "not stored" and "stored at version n" are
    // compared in one expression.
    EXPECT_EQ(read ? std::optional(read->version) : std::nullopt, c.stored);
  }
}

TYPED_TEST(EraseRuleTest, AnEraseThatWouldOverflowThrowsAndChangesNothing) {
  Repository repository;
  // The record has to exist before its version can be set through the peer.
  ASSERT_EQ(TypeParam::upsert(repository, "x", 0), updated(1));
  // The peer has a separate setter for each kind. Counting up to the maximum through ordinary
  // upserts is not practical, so the version is set directly.
  if constexpr (std::is_same_v<TypeParam, RecipientKind>) {
    RepositoryPeer::set_recipient_version(repository, "x", kMaxVersion);
  } else if constexpr (std::is_same_v<TypeParam, PackageKind>) {
    RepositoryPeer::set_package_version(repository, "x", kMaxVersion);
  } else {
    RepositoryPeer::set_item_version(repository, "x", kMaxVersion);
  }
  // Taken after the version was set, so the comparison below covers just the effects of the failed
  // erase.
  const std::string before = RepositoryPeer::dump(repository);
  // The expected version matches the stored one, so the call gets past the conflict check and
  // fails on the increment. With any other number it would return a conflict and not test the
  // overflow.
  EXPECT_THROW((void)TypeParam::erase(repository, "x", kMaxVersion),
               std::overflow_error);
  EXPECT_EQ(RepositoryPeer::dump(repository), before);
  EXPECT_EQ(TypeParam::get(repository, "x")->version, kMaxVersion);
}

// The three records share the id "x" and also own each other: package "x" belongs to recipient "x"
// and item "x" to package "x". An erase that mixed up the kinds, or that cascaded to the owned
// records, would show here.
TYPED_TEST(EraseRuleTest, OneIdErasedInOneKindStaysInTheOthers) {
  Repository repository;
  ASSERT_EQ(repository.upsert_recipient(recipient("x"), 0), updated(1));
  ASSERT_EQ(repository.upsert_package(package("x", "x"), 0), updated(1));
  ASSERT_EQ(repository.upsert_item(item("x", "x"), 0), updated(1));
  ASSERT_EQ(TypeParam::erase(repository, "x", 1), erased(2));
  constexpr bool kRecipient = std::is_same_v<TypeParam, RecipientKind>;
  constexpr bool kPackage = std::is_same_v<TypeParam, PackageKind>;
  constexpr bool kItem = std::is_same_v<TypeParam, ItemKind>;
  // For each kind the record must be present exactly when it is not the kind under test.
  EXPECT_EQ(repository.get_recipient("x").has_value(), !kRecipient);
  EXPECT_EQ(repository.get_package("x").has_value(), !kPackage);
  EXPECT_EQ(repository.get_item("x").has_value(), !kItem);
  EXPECT_EQ(RepositoryPeer::check_invariants(repository), "");
}

TEST(EraseTest, AnEmptyRepositoryConflictsAndAllocatesNothing) {
  Repository repository;
  // Expected 0 and actual 0 are equal and still conflict, because there is no record to erase.
  EXPECT_EQ(repository.erase_recipient("r", 0), erase_conflict(0, 0));
  EXPECT_EQ(repository.erase_package("p", 3), erase_conflict(3, 0));
  EXPECT_EQ(repository.erase_item("i", 1), erase_conflict(1, 0));
  // The dump is compared as a whole, so a placeholder or tombstone created by one of the three
  // failed erases would appear in it.
  EXPECT_EQ(RepositoryPeer::dump(repository), "last seq 0\n");
}

// r holds p1 (i1, i2 and the inactive i-off) and p2 (i3); all at version 1.
class EraseOwnersTest : public testing::Test {
 protected:
  // The items are written as i1, i2, i3 with p2 stored between i1 and i2. The tests compare lists
  // in order, so changing the order of these writes changes their expected results. A failed
  // ASSERT here keeps the test body from running.
  void SetUp() override {
    ASSERT_EQ(repository_.upsert_recipient(recipient("r"), 0), updated(1));
    ASSERT_EQ(repository_.upsert_package(package("p1", "r", "Sent"), 0),
              updated(1));
    ASSERT_EQ(repository_.upsert_item(item("i1", "p1"), 0), updated(1));
    ASSERT_EQ(repository_.upsert_package(package("p2", "r"), 0), updated(1));
    ASSERT_EQ(repository_.upsert_item(item("i2", "p1"), 0), updated(1));
    ASSERT_EQ(repository_.upsert_item(item("i3", "p2"), 0), updated(1));
    ASSERT_EQ(repository_.upsert_item(item("i-off", "p1", false), 0),
              updated(1));
  }
  // Runs after each test of the fixture, so the tests themselves need not check the invariants at
  // their end.
  void TearDown() override {
    EXPECT_EQ(RepositoryPeer::check_invariants(repository_), "");
  }

  Repository repository_;
};

TEST_F(EraseOwnersTest, ARecipientsPackagesStayAndReturnWithIt) {
  // An erase does not cascade: the packages and items stay stored and keep naming "r".
  ASSERT_EQ(repository_.erase_recipient("r", 1), erased(2));
  EXPECT_FALSE(repository_.recipient_aggregate("r"));
  const auto missing = recipient_snapshot(repository_, "r");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            (ApiError{ApiError::Kind::NotFound, "recipient r not found"}));
  // Read directly by id, because no aggregate leads to these records while the recipient is gone.
  EXPECT_EQ(repository_.get_package("p1")->recipient_id, "r");
  EXPECT_EQ(repository_.get_item("i1")->package_id, "p1");

  // The tombstone holds version 2, so the new record gets 3. The different handle shows that the
  // aggregate carries the new record, not the erased one.
  ASSERT_EQ(
      repository_.upsert_recipient(Recipient{.id = "r", .handle = "h"}, 0),
      updated(3));
  const auto aggregate = repository_.recipient_aggregate("r");
  ASSERT_TRUE(aggregate);
  EXPECT_EQ(aggregate->recipient.handle, "h");
  // The packages were not written again, so they keep their places.
  EXPECT_EQ(ids(aggregate->packages), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(ids(aggregate->items),
            (std::vector<std::string>{"i1", "i2", "i3"}));
}

TEST_F(EraseOwnersTest, APackagesItemsStayOutOfTheAggregateUntilItReturns) {
  ASSERT_EQ(repository_.erase_package("p1", 1), erased(2));
  auto aggregate = repository_.recipient_aggregate("r");
  // i1 and i2 are still stored but hang below the erased p1, so the aggregate reaches just p2 and
  // its item.
  EXPECT_EQ(ids(aggregate->packages), std::vector<std::string>{"p2"});
  EXPECT_EQ(ids(aggregate->items), std::vector<std::string>{"i3"});
  const auto snapshot = recipient_snapshot(repository_, "r");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->package_count, 1U);
  EXPECT_EQ(snapshot->item_names, std::vector<std::string>{"name of i3"});
  EXPECT_EQ(snapshot->package_status, std::nullopt);  // p1's "Sent" left
  EXPECT_EQ(repository_.get_item("i1")->package_id, "p1");
  EXPECT_EQ(repository_.get_item("i-off")->package_id, "p1");

  // Items may still move in and out of the erased package's id.
  ASSERT_EQ(repository_.upsert_item(item("i3", "p1"), 1), updated(2));
  // i3 was the last visible item. Its move to p1 succeeds, but it now shares the fate of i1 and i2
  // and is hidden until p1 is stored again.
  EXPECT_TRUE(repository_.recipient_aggregate("r")->items.empty());

  // Back again: a new place among the packages, the items' own kept.
  ASSERT_EQ(repository_.upsert_package(package("p1", "r"), 2), updated(3));
  aggregate = repository_.recipient_aggregate("r");
  EXPECT_EQ(ids(aggregate->packages), (std::vector<std::string>{"p2", "p1"}));
  // The items come in their own order rather than grouped by package: p2 is now before p1, yet i1
  // and i2 still lead. i3 keeps its place although it changed packages.
  EXPECT_EQ(ids(aggregate->items),
            (std::vector<std::string>{"i1", "i2", "i3"}));
}

TEST_F(EraseOwnersTest, AnItemLeavesAndReturnsInANewPlace) {
  ASSERT_EQ(repository_.erase_item("i1", 1), erased(2));
  // An inactive item is not listed in the aggregate, but it is erased by the same rule and its
  // removal leaves the listed ones in order.
  ASSERT_EQ(repository_.erase_item("i-off", 1), erased(2));
  EXPECT_EQ(ids(repository_.recipient_aggregate("r")->items),
            (std::vector<std::string>{"i2", "i3"}));
  ASSERT_EQ(repository_.upsert_item(item("i1", "p1"), 0), updated(3));
  // The id and version history continue, but the place does not: i1 was first and is now last.
  EXPECT_EQ(ids(repository_.recipient_aggregate("r")->items),
            (std::vector<std::string>{"i2", "i3", "i1"}));
}

TEST_F(EraseOwnersTest, AnOwnerOnlyNamedGoesWithItsLastRecord) {
  ASSERT_EQ(repository_.upsert_item(item("lost", "nowhere"), 0), updated(1));
  ASSERT_EQ(repository_.upsert_package(package("p-ghost", "ghost"), 0),
            updated(1));
  // Counted after both writes, so it includes the two records and the two placeholders for their
  // owners.
  const std::size_t nodes = RepositoryPeer::slot_count(repository_);
  // Each erased record keeps one node, its tombstone; the placeholders
  // "nowhere" and "ghost" go.
  ASSERT_EQ(repository_.erase_item("lost", 1), erased(2));
  ASSERT_EQ(repository_.erase_package("p-ghost", 1), erased(2));
  // Of those four nodes, the two tombstones remain and the two placeholders are gone. Keeping the
  // placeholders would give the old count, and dropping the tombstones too would give four fewer.
  EXPECT_EQ(RepositoryPeer::slot_count(repository_), nodes - 2);
  EXPECT_FALSE(repository_.get_package("nowhere"));
  EXPECT_FALSE(repository_.get_recipient("ghost"));
}

// Each case runs a batch on the fixture of EraseOwnersTest: `outcome` is
// the one wanted, and `packages` the ids of r's packages afterwards.
struct BatchCase {
  const char* name;
  // Moved out when the case runs, so each case can be applied once.
  WriteBatch batch;
  BatchOutcome outcome;
  std::optional<std::vector<std::string>> packages;  // r's, or no aggregate
};

TEST_F(EraseOwnersTest, ErasesInBatchesFollowTheEarlierWrites) {
  std::vector<BatchCase> cases;
  {
    // The erase expects 1, a version that exists only because the write before it in the batch
    // stored p3. Applied lists one version per write, erases included: 1 for the upsert, 2 for the
    // tombstone.
    WriteBatch b;
    b.upsert_package(package("p3", "r"), 0);
    b.erase_package("p3", 1);
    cases.push_back({"erase after an upsert of the same id", std::move(b),
                     Applied{{1, 2}}, std::vector<std::string>{"p1", "p2"}});
  }
  {
    // The upsert sees the tombstone at 2 and stores version 3. p1 moves behind p2, as it does with
    // separate writes.
    WriteBatch b;
    b.erase_package("p1", 1);
    b.upsert_package(package("p1", "r"), 0);
    cases.push_back({"erase before an upsert of the same id", std::move(b),
                     Applied{{2, 3}}, std::vector<std::string>{"p2", "p1"}});
  }
  {
    // BatchConflict holds the index of the failing write, its expected version and the actual one.
    // Write 1 expects 1 but finds the tombstone at 2. The erase before it is undone, so p1 also
    // keeps its first place.
    WriteBatch b;
    b.erase_package("p1", 1);
    b.upsert_package(package("p1", "r"), 1);
    cases.push_back({"an upsert with the version from before the erase",
                     std::move(b), BatchConflict{1, 1, 2},
                     std::vector<std::string>{"p1", "p2"}});
  }
  {
    // Expected and actual are both 2, yet write 1 conflicts because a tombstone cannot be erased
    // again.
    WriteBatch b;
    b.erase_package("p1", 1);
    b.erase_package("p1", 2);
    cases.push_back({"an erase of what the batch erased", std::move(b),
                     BatchConflict{1, 2, 2},
                     std::vector<std::string>{"p1", "p2"}});
  }
  {
    // Writes are judged in order, so the upsert that follows does not help: write 0 finds no p3
    // and the batch stops there.
    WriteBatch b;
    b.erase_package("p3", 0);
    b.upsert_package(package("p3", "r"), 0);
    cases.push_back({"an erase of what the batch stores later", std::move(b),
                     BatchConflict{0, 0, 0},
                     std::vector<std::string>{"p1", "p2"}});
  }
  {
    // Owned records go before their owners, seven writes that each take a record from version 1 to
    // 2.
    WriteBatch b;
    b.erase_item("i1", 1);
    b.erase_item("i2", 1);
    b.erase_item("i-off", 1);
    b.erase_package("p1", 1);
    b.erase_item("i3", 1);
    b.erase_package("p2", 1);
    b.erase_recipient("r", 1);
    cases.push_back({"a recipient with everything below it", std::move(b),
                     Applied{{2, 2, 2, 2, 2, 2, 2}}, std::nullopt});
  }
  {
    // i3 is still at version 1 after its package is erased, so expecting 7 conflicts at index 2.
    // Both earlier erases must be undone, which brings back p2 and r with their places.
    WriteBatch b;
    b.erase_package("p2", 1);
    b.erase_recipient("r", 1);
    b.upsert_item(item("i3", "p2"), 7);
    cases.push_back({"a conflict after erases", std::move(b),
                     BatchConflict{2, 7, 1},
                     std::vector<std::string>{"p1", "p2"}});
  }
  // Batches that apply change repository_, so each case starts again from this copy.
  const Repository fixture = repository_;
  // Not const, because the batch is moved out of the case.
  for (BatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    repository_ = fixture;
    const std::string before = RepositoryPeer::dump(repository_);
    EXPECT_EQ(repository_.apply(std::move(c.batch)), c.outcome);
    EXPECT_EQ(RepositoryPeer::check_invariants(repository_), "");
    // A conflict must leave no trace of the writes before it. The full dump would also reveal
    // changes that the package list below does not show.
    if (std::holds_alternative<BatchConflict>(c.outcome)) {
      EXPECT_EQ(RepositoryPeer::dump(repository_), before);
    }
    const auto aggregate = repository_.recipient_aggregate("r");
    // Stops before the dereference of packages below if the two disagree.
    ASSERT_EQ(aggregate.has_value(), c.packages.has_value());
    if (aggregate) {
      EXPECT_EQ(ids(aggregate->packages), *c.packages);
    }
  }
}

TEST_F(EraseOwnersTest, ConcurrentRepositoryErasesTheSame) {
  // Built from a copy, so the erases below do not touch the fixture's own repository_.
  ConcurrentRepository concurrent{Repository(repository_)};
  // i1 is at version 1, so expecting 2 conflicts and leaves it in place for the erase that
  // follows.
  EXPECT_EQ(concurrent.erase_item("i1", 2), erase_conflict(2, 1));
  EXPECT_EQ(concurrent.erase_item("i1", 1), erased(2));
  EXPECT_EQ(concurrent.erase_package("p2", 1), erased(2));
  EXPECT_EQ(concurrent.erase_recipient("r", 1), erased(2));
  EXPECT_FALSE(concurrent.get_item("i1"));
  // The tombstone's version is kept here too: p2 was erased at 2, so a writer still holding 1 is
  // refused.
  EXPECT_EQ(concurrent.upsert_package(package("p2", "r"), 1), conflict(1, 2));
  // i3 outlives both its package and its recipient.
  EXPECT_EQ(concurrent.get_item("i3")->package_id, "p2");
  EXPECT_FALSE(concurrent.recipient_aggregate("r"));
}

TEST(EraseRenderTest, OutcomesRenderWhateverTheStreamsFlags) {
  const auto rendered = [](const auto& value) {
    std::ostringstream out;
    // The flags are set before the value is written, so output that relied on the stream's state
    // would change. The 12 below makes this visible, since it would print as c in hex, while 4
    // looks the same in both bases.
    out << std::hex << std::showpos << value;
    return out.str();
  };
  EXPECT_EQ(rendered(Erased{4}), "Erased { version: 4 }");
  EXPECT_EQ(rendered(EraseOutcome{Erased{12}}), "Erased { version: 12 }");
  // Equal numbers are a real outcome here, as when a tombstone is erased with its own version, and
  // must print like any other conflict.
  EXPECT_EQ(rendered(EraseOutcome{Conflict{4, 4}}),
            "Conflict { expected: 4, actual: 4 }");
  EXPECT_EQ(checks::rendered(BatchOutcome{Applied{{2, 3}}}),
            "Applied { new_versions: [2, 3] }");
}

}  // namespace
}  // namespace service
