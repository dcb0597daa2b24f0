/*
 * Exercises upserts and recipient aggregates: how versions advance or conflict, which packages and
 * items an aggregate holds, and in what order. The upsert contract runs as a typed suite, with one
 * struct per record kind translating to the matching repository calls. The aggregate tests share a
 * fixture that remembers the version of the packages and items it stored, so a test can store one
 * again without spelling out a version. RepositoryPeer is used to set versions near the maximum
 * and to count slots. The last test also takes a snapshot from a large store.
 */
#include "db/repository.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace service {
namespace {

using testing_support::numbered;

using testing_support::conflict;
using testing_support::ids;
using testing_support::item;
using testing_support::package;
using testing_support::recipient;
using testing_support::updated;

constexpr std::int64_t kMaxVersion = std::numeric_limits<std::int64_t>::max();

// The three record kinds behind one interface, so that the upsert contract is
// tested once for all of them. `tag` lands in a field the read-back shows.
struct RecipientKind {
  using Record = Recipient;
  static Record make(const std::string& id, const std::string& tag) {
    return Recipient{.id = id, .handle = tag};
  }
  // Dereferences without a check, which holds because make sets the handle of the records whose
  // tag is read.
  static std::string tag(const Record& record) { return *record.handle; }
  static UpsertOutcome upsert(Repository& repository, Record record,
                              std::int64_t expected) {
    return repository.upsert_recipient(std::move(record), expected);
  }
  // A recipient is read by its own id and needs no owner. The other kinds are read through one, so
  // their prepare stores it first.
  static void prepare(Repository&) {}
  static std::optional<Record> read(const Repository& repository,
                                    const std::string& id) {
    auto aggregate = repository.recipient_aggregate(id);
    if (!aggregate) return std::nullopt;
    return aggregate->recipient;
  }
  static void set_version(Repository& repository, const std::string& id,
                          std::int64_t version) {
    RepositoryPeer::set_recipient_version(repository, id, version);
  }
};

struct PackageKind {
  using Record = Package;
  static Record make(const std::string& id, const std::string& tag) {
    return package(id, "owner", tag);
  }
  static std::string tag(const Record& record) { return *record.status; }
  static UpsertOutcome upsert(Repository& repository, Record record,
                              std::int64_t expected) {
    return repository.upsert_package(std::move(record), expected);
  }
  static void prepare(Repository& repository) {
    ASSERT_EQ(repository.upsert_recipient(recipient("owner"), 0), updated(1));
  }
  static std::optional<Record> read(const Repository& repository,
                                    const std::string& id) {
    // Counts on prepare having stored "owner": the aggregate is dereferenced in the loop without a
    // check.
    const auto aggregate = repository.recipient_aggregate("owner");
    for (const Package& stored : aggregate->packages) {
      if (stored.id == id) return stored;
    }
    return std::nullopt;
  }
  static void set_version(Repository& repository, const std::string& id,
                          std::int64_t version) {
    RepositoryPeer::set_package_version(repository, id, version);
  }
};

struct ItemKind {
  using Record = Item;
  static Record make(const std::string& id, const std::string& tag) {
    // Made active because an aggregate leaves inactive items out, and read would then report a
    // stored item as absent.
    return item(id, "box", true, tag);
  }
  static std::string tag(const Record& record) { return record.name; }
  static UpsertOutcome upsert(Repository& repository, Record record,
                              std::int64_t expected) {
    return repository.upsert_item(std::move(record), expected);
  }
  // An item shows up in an aggregate through its package and that package's recipient, so both
  // must be stored before read can find anything.
  static void prepare(Repository& repository) {
    ASSERT_EQ(repository.upsert_recipient(recipient("owner"), 0), updated(1));
    ASSERT_EQ(repository.upsert_package(package("box", "owner"), 0),
              updated(1));
  }
  static std::optional<Record> read(const Repository& repository,
                                    const std::string& id) {
    const auto aggregate = repository.recipient_aggregate("owner");
    for (const Item& stored : aggregate->items) {
      if (stored.id == id) return stored;
    }
    return std::nullopt;
  }
  static void set_version(Repository& repository, const std::string& id,
                          std::int64_t version) {
    RepositoryPeer::set_item_version(repository, id, version);
  }
};

// The typed tests below run once per kind in Kinds, with TypeParam naming the kind. Their bodies
// need this-> for fixture members, since the base class depends on that parameter.
template <typename Kind>
class UpsertTest : public testing::Test {
 protected:
  using Record = typename Kind::Record;

  // The asserts in prepare return from prepare alone, but a fatal failure during SetUp makes
  // GoogleTest skip the test body, so no test runs without its owners.
  void SetUp() override { Kind::prepare(repository_); }

  UpsertOutcome upsert(const std::string& id, const std::string& tag,
                       std::int64_t expected) {
    return Kind::upsert(repository_, Kind::make(id, tag), expected);
  }
  // The stored record's tag and version, or nullopt when none is stored.
  [[nodiscard]] std::optional<std::pair<std::string, std::int64_t>> stored(
      const std::string& id) const {
    const auto record = Kind::read(repository_, id);
    if (!record) return std::nullopt;
    return std::pair(Kind::tag(*record), record->version);
  }

  Repository repository_;
};

using Kinds = testing::Types<RecipientKind, PackageKind, ItemKind>;
TYPED_TEST_SUITE(UpsertTest, Kinds);

TYPED_TEST(UpsertTest, FirstUpsertStoresVersionOneWhateverIsExpected) {
  for (const std::int64_t expected :
       {std::int64_t{0}, std::int64_t{7}, std::int64_t{-5}, kMaxVersion,
        std::numeric_limits<std::int64_t>::min()}) {
    SCOPED_TRACE(expected);
    // A new id for each value keeps every pass a first store; a shared id would turn the second
    // pass into an update checked against version 1.
    const std::string id = numbered("id-", expected);
    EXPECT_EQ(this->upsert(id, "first", expected), updated(1));
    EXPECT_EQ(this->stored(id),
              std::pair(std::string("first"), std::int64_t{1}));
  }
}

TYPED_TEST(UpsertTest, MatchingVersionReplacesAndMismatchChangesNothing) {
  ASSERT_EQ(this->upsert("x", "one", 0), updated(1));
  EXPECT_EQ(this->upsert("x", "two", 1), updated(2));
  EXPECT_EQ(this->stored("x"), std::pair(std::string("two"), std::int64_t{2}));

  // Older, zero, newer and negative versions all count as mismatches. Expecting 3 against the
  // stored 2 gives conflict(3, 2), and the version stays at 2 for the next pass.
  for (const std::int64_t stale :
       {std::int64_t{1}, std::int64_t{0}, std::int64_t{3}, std::int64_t{-2}}) {
    SCOPED_TRACE(stale);
    EXPECT_EQ(this->upsert("x", "lost", stale), conflict(stale, 2));
    EXPECT_EQ(this->stored("x"),
              std::pair(std::string("two"), std::int64_t{2}));
  }
}

TYPED_TEST(UpsertTest, VersionComesFromTheStoreNotFromTheRecord) {
  auto record = TypeParam::make("x", "one");
  // A version the store must ignore. The record goes through TypeParam directly because the
  // fixture's helper builds a new one from id and tag and would lose the 99.
  record.version = 99;
  ASSERT_EQ(TypeParam::upsert(this->repository_, record, 0), updated(1));
  // Storing the very same content again still advances the version.
  EXPECT_EQ(TypeParam::upsert(this->repository_, record, 1), updated(2));
  EXPECT_EQ(TypeParam::upsert(this->repository_, record, 2), updated(3));
  EXPECT_EQ(this->stored("x"), std::pair(std::string("one"), std::int64_t{3}));
}

TYPED_TEST(UpsertTest, OverflowThrowsAndKeepsTheStoredRecord) {
  ASSERT_EQ(this->upsert("x", "kept", 0), updated(1));
  // Sets the version directly, as reaching it by counting upserts is not practical. One more
  // upsert then lands exactly on the maximum, which is still a valid version.
  TypeParam::set_version(this->repository_, "x", kMaxVersion - 1);
  EXPECT_EQ(this->upsert("x", "last", kMaxVersion - 1), updated(kMaxVersion));

  // The expected version matches, so this is not a conflict; what fails is adding one to the
  // maximum. The read-back shows that the throw leaves both tag and version as they were.
  EXPECT_THROW((void)this->upsert("x", "never", kMaxVersion),
               std::overflow_error);
  EXPECT_EQ(this->stored("x"), std::pair(std::string("last"), kMaxVersion));
  // A mismatch is reported as a conflict even at the maximum, since no new version is needed for
  // it.
  EXPECT_EQ(this->upsert("x", "never", 5), conflict(5, kMaxVersion));
}

// Versions count per kind even under a shared id: two stores of the recipient, two of the package
// and one of the item end at 2, 2 and 1.
TEST(RepositoryTest, OneIdNamesOneIndependentRecordOfEachKind) {
  Repository repository;
  EXPECT_EQ(repository.upsert_recipient(recipient("same"), 0), updated(1));
  EXPECT_EQ(repository.upsert_package(package("same", "same"), 0), updated(1));
  EXPECT_EQ(repository.upsert_item(item("same", "same"), 0), updated(1));
  EXPECT_EQ(repository.upsert_package(package("same", "same", "Sent"), 1),
            updated(2));
  EXPECT_EQ(repository.upsert_recipient(recipient("same"), 1), updated(2));

  const auto aggregate = repository.recipient_aggregate("same");
  ASSERT_TRUE(aggregate);
  EXPECT_EQ(aggregate->recipient.version, 2);
  ASSERT_EQ(ids(aggregate->packages), std::vector<std::string>{"same"});
  EXPECT_EQ(aggregate->packages[0].version, 2);
  ASSERT_EQ(ids(aggregate->items), std::vector<std::string>{"same"});
  EXPECT_EQ(aggregate->items[0].version, 1);
}

// A small store: recipient "r" with packages "p1" and "p2", and records
// around it that must stay out of r's aggregate.
class AggregateTest : public testing::Test {
 protected:
  // r owns p1, holding i1 and the inactive off, and p2, holding i2. other owns q with foreign, and
  // lost names a package that is not stored. Each record starts at version 1.
  void SetUp() override {
    store_recipient("r");
    store_recipient("other");
    store_package(package("p1", "r"));
    store_package(package("p2", "r"));
    store_package(package("q", "other"));
    store_item(item("i1", "p1"));
    store_item(item("i2", "p2"));
    store_item(item("off", "p1", /*active=*/false));
    store_item(item("foreign", "q"));
    store_item(item("lost", "not-stored"));
  }

  void store_recipient(const std::string& id) {
    // Expects version 1, so it is good for one store per id; a second call for the same id would
    // fail here.
    ASSERT_EQ(repository_.upsert_recipient(recipient(id), 0), updated(1));
  }
  // Stores `record` over whatever version the fixture last stored.
  void store_package(const Package& record) {
    // operator[] yields 0 for an id not stored before, and the count goes up once the store has
    // succeeded. Upserting a package or item into repository_ directly would leave the count
    // behind, and the next store here would conflict.
    ASSERT_TRUE(std::holds_alternative<Updated>(
        repository_.upsert_package(record, packages_[record.id])));
    ++packages_[record.id];
  }
  void store_item(const Item& record) {
    ASSERT_TRUE(std::holds_alternative<Updated>(
        repository_.upsert_item(record, items_[record.id])));
    ++items_[record.id];
  }
  [[nodiscard]] std::vector<std::string> package_ids(
      const std::string& id) const {
    // The recipient must be stored: an unknown id gives an empty optional, dereferenced here.
    return ids(repository_.recipient_aggregate(id)->packages);
  }
  [[nodiscard]] std::vector<std::string> item_ids(const std::string& id) const {
    return ids(repository_.recipient_aggregate(id)->items);
  }

  Repository repository_;

 private:
  // The version each id is stored under, as far as this fixture wrote it.
  std::map<std::string, std::int64_t> packages_;
  std::map<std::string, std::int64_t> items_;
};

TEST_F(AggregateTest, HoldsCopiesOfThePackagesAndActiveItemsOnly) {
  const auto aggregate = repository_.recipient_aggregate("r");
  ASSERT_TRUE(aggregate);
  EXPECT_EQ(aggregate->recipient.id, "r");
  EXPECT_EQ(ids(aggregate->packages), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(ids(aggregate->items), (std::vector<std::string>{"i1", "i2"}));
}

TEST_F(AggregateTest, IsAbsentForIdsNoRecipientHas) {
  EXPECT_FALSE(repository_.recipient_aggregate("nobody"));
  EXPECT_FALSE(repository_.recipient_aggregate(""));
  // Ids are matched by exact case: r is stored, R is not.
  EXPECT_FALSE(repository_.recipient_aggregate("R"));
  // Named by a package, but never stored as a recipient.
  store_package(package("orphan", "ghost"));
  EXPECT_FALSE(repository_.recipient_aggregate("ghost"));
}

TEST_F(AggregateTest, RecipientWithoutPackagesHasEmptyLists) {
  store_recipient("alone");
  const auto aggregate = repository_.recipient_aggregate("alone");
  ASSERT_TRUE(aggregate);
  EXPECT_TRUE(aggregate->packages.empty());
  EXPECT_TRUE(aggregate->items.empty());
}

TEST_F(AggregateTest, StaysAsItWasWhenTheRepositoryChangesOrGoesAway) {
  std::optional<RecipientAggregate> before;
  {
    // The copy is changed and then destroyed at the end of this block, so the checks after it
    // would catch an aggregate that referred to the repository's own records.
    Repository copy = repository_;
    before = copy.recipient_aggregate("r");
    ASSERT_EQ(copy.upsert_recipient(Recipient{.id = "r", .handle = "new"}, 1),
              updated(2));
    ASSERT_EQ(copy.upsert_item(item("i1", "p1", true, "renamed"), 1),
              updated(2));
  }
  ASSERT_TRUE(before);
  EXPECT_EQ(before->recipient.version, 1);
  EXPECT_FALSE(before->recipient.handle);
  EXPECT_EQ(before->items[0].name, "name of i1");
  EXPECT_EQ(before->items[0].version, 1);
}

TEST_F(AggregateTest, PackageFollowsItsRecipientId) {
  // Only the package is stored again, yet i1 leaves r with it, because an item reaches its
  // recipient through its package.
  store_package(package("p1", "other"));
  EXPECT_EQ(package_ids("r"), std::vector<std::string>{"p2"});
  EXPECT_EQ(item_ids("r"), std::vector<std::string>{"i2"});
  EXPECT_EQ(package_ids("other"), (std::vector<std::string>{"p1", "q"}));
  EXPECT_EQ(item_ids("other"), (std::vector<std::string>{"i1", "foreign"}));

  // Moving back restores the old place: p1 leads p2 again instead of being appended.
  store_package(package("p1", "r"));
  EXPECT_EQ(package_ids("r"), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(package_ids("other"), std::vector<std::string>{"q"});
}

TEST_F(AggregateTest, ItemFollowsItsPackageIdAndActiveFlag) {
  // The steps build on one another, each starting from the state the last one left. Lists follow
  // the first store of each item, so lost, stored last by the fixture, ends up behind off.
  const struct {
    Item record;
    std::vector<std::string> r_items;
    std::vector<std::string> other_items;
  } steps[] = {
      {item("i1", "p2"), {"i1", "i2"}, {"foreign"}},
      {item("i1", "q"), {"i2"}, {"i1", "foreign"}},
      {item("i1", "q", false), {"i2"}, {"foreign"}},
      {item("i1", "p1", false), {"i2"}, {"foreign"}},
      {item("i1", "p1"), {"i1", "i2"}, {"foreign"}},
      {item("off", "p1"), {"i1", "i2", "off"}, {"foreign"}},
      {item("lost", "p2"), {"i1", "i2", "off", "lost"}, {"foreign"}},
      {item("i2", "not-stored"), {"i1", "off", "lost"}, {"foreign"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.record.id + " -> " + step.record.package_id +
                 (step.record.active ? "" : " (inactive)"));
    store_item(step.record);
    EXPECT_EQ(item_ids("r"), step.r_items);
    EXPECT_EQ(item_ids("other"), step.other_items);
  }
}

TEST_F(AggregateTest, RecordsStoredBeforeTheirOwnersAreFoundOnceItIsStored) {
  // Stored from the bottom up: nothing is visible until the recipient itself exists, and then the
  // whole chain is.
  store_item(item("early-item", "late-package"));
  store_package(package("late-package", "late-recipient"));
  EXPECT_FALSE(repository_.recipient_aggregate("late-recipient"));

  store_recipient("late-recipient");
  EXPECT_EQ(package_ids("late-recipient"),
            std::vector<std::string>{"late-package"});
  EXPECT_EQ(item_ids("late-recipient"), std::vector<std::string>{"early-item"});
  // "lost" was stored before "not-stored" exists.
  store_package(package("not-stored", "r"));
  EXPECT_EQ(item_ids("r"), (std::vector<std::string>{"i1", "i2", "lost"}));
}

TEST_F(AggregateTest, OwnersNamedOnlyInPassingLeaveNothingBehind) {
  // Taken after the fixture's stores, so whatever "lost" and its package occupy is already
  // counted.
  const std::size_t slots = RepositoryPeer::slot_count(repository_);
  store_package(package("wanderer", "ghost-1"));
  store_item(item("drifter", "ghost-box"));
  store_package(package("wanderer", "ghost-2"));
  store_package(package("wanderer", "r"));
  store_item(item("drifter", "wanderer", false));
  // The two records themselves remain; the placeholders for the ghosts do not.
  EXPECT_EQ(RepositoryPeer::slot_count(repository_), slots + 2);
}

TEST_F(AggregateTest, CopiesAreIndependent) {
  Repository copy = repository_;
  // Changes the source after copying; the copy must still resolve p1 and its item i1 to r through
  // its own records.
  store_package(package("p1", "other"));
  EXPECT_EQ(ids(copy.recipient_aggregate("r")->packages),
            (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(ids(copy.recipient_aggregate("r")->items),
            (std::vector<std::string>{"i1", "i2"}));

  Repository assigned;
  // Assignment is a separate operation from the copy construction above; here the new object is
  // changed and the source checked.
  assigned = copy;
  ASSERT_EQ(assigned.upsert_item(item("i1", "q"), 1), updated(2));
  EXPECT_EQ(ids(assigned.recipient_aggregate("other")->items),
            (std::vector<std::string>{"i1", "foreign"}));
  EXPECT_EQ(ids(copy.recipient_aggregate("other")->items),
            std::vector<std::string>{"foreign"});
}

// The order rule: first store decides, whatever the ids or hashing.
class OrderTest : public AggregateTest {
 protected:
  // Replaces the parent's setup instead of extending it, so r starts without packages and the
  // order seen is made by the test alone.
  void SetUp() override { store_recipient("r"); }
};

TEST_F(OrderTest, PackagesComeInFirstStoreOrder) {
  std::vector<std::string> expected;
  for (int n = 40; n > 0; --n) {
    // 7919 leaves 41 modulo 101, so n = 40, 39 and 38 give 24, 84 and 43, in no sorted order. As
    // 101 is prime, the forty values are distinct; a repeated id would be stored once but expected
    // twice.
    const std::string id = numbered("p", n * 7919 % 101);
    store_package(package(id, "r"));
    expected.push_back(id);
  }
  EXPECT_EQ(package_ids("r"), expected);
  // Re-storing keeps every place.
  for (const std::string& id : expected)
    store_package(package(id, "r", "Sent"));
  EXPECT_EQ(package_ids("r"), expected);
}

TEST_F(OrderTest, ItemsComeInFirstStoreOrderAcrossPackages) {
  store_package(package("b", "r"));
  store_package(package("a", "r"));
  // Owners alternate, so neither sorting by id (j, k, m and so on) nor grouping by package (m, k,
  // j for b, then z, y, x for a) yields the expected z, m, y, k, x, j.
  const std::vector<std::pair<std::string, std::string>> stores = {
      {"z", "a"}, {"m", "b"}, {"y", "a"}, {"k", "b"}, {"x", "a"}, {"j", "b"}};
  std::vector<std::string> expected;
  for (const auto& [id, owner] : stores) {
    store_item(item(id, owner));
    expected.push_back(id);
  }
  EXPECT_EQ(item_ids("r"), expected);
  for (const auto& [id, owner] : stores) store_item(item(id, owner));
  EXPECT_EQ(item_ids("r"), expected);
}

TEST_F(OrderTest, MovedRecordsTakeTheirPlaceByFirstStore) {
  store_recipient("s");
  store_package(package("first", "s"));
  store_package(package("second", "r"));
  store_package(package("third", "r"));
  // first joins r last but was stored before the others, under s, so it leads the list.
  store_package(package("first", "r"));
  EXPECT_EQ(package_ids("r"),
            (std::vector<std::string>{"first", "second", "third"}));

  store_item(item("i-a", "second"));
  store_item(item("i-b", "third"));
  store_item(item("i-c", "second", false));
  store_item(item("i-a", "third", false));
  store_item(item("i-c", "third"));
  // i-a returns to view last, after a spell as inactive in another package, and still leads
  // because its first store came first.
  store_item(item("i-a", "first"));
  EXPECT_EQ(item_ids("r"), (std::vector<std::string>{"i-a", "i-b", "i-c"}));

  // An item stored before its package keeps the place of its own first store.
  store_item(item("i-0", "fourth"));
  store_item(item("i-d", "third"));
  store_package(package("fourth", "r"));
  EXPECT_EQ(item_ids("r"),
            (std::vector<std::string>{"i-a", "i-b", "i-c", "i-0", "i-d"}));
}

TEST(RepositoryScaleTest, SmallRecipientIsExactAmongManyRecords) {
  Repository repository;
  // Builds 100,000 records: one recipient, one package and two items per pass, the second item
  // being inactive for odd n.
  for (int n = 0; n < 25'000; ++n) {
    const std::string r = numbered("r-", n);
    const std::string p = numbered("p-", n);
    ASSERT_EQ(repository.upsert_recipient(recipient(r), 0), updated(1));
    ASSERT_EQ(repository.upsert_package(package(p, r, "Sent"), 0), updated(1));
    ASSERT_EQ(repository.upsert_item(item(numbered("i-", n), p), 0),
              updated(1));
    ASSERT_EQ(repository.upsert_item(item(numbered("j-", n), p, n % 2 == 0), 0),
              updated(1));
  }
  ASSERT_EQ(repository.upsert_recipient(recipient("target"), 0), updated(1));
  ASSERT_EQ(repository.upsert_package(package("t-1", "target"), 0), updated(1));
  ASSERT_EQ(repository.upsert_package(package("t-2", "target", "Sent"), 0),
            updated(1));
  // Stored against the order of their packages, so the expected t-i2, t-i1 shows that first store
  // decides.
  ASSERT_EQ(repository.upsert_item(item("t-i2", "t-2"), 0), updated(1));
  ASSERT_EQ(repository.upsert_item(item("t-i1", "t-1"), 0), updated(1));
  ASSERT_EQ(repository.upsert_item(item("t-off", "t-1", false), 0), updated(1));

  const auto aggregate = repository.recipient_aggregate("target");
  ASSERT_TRUE(aggregate);
  EXPECT_EQ(ids(aggregate->packages), (std::vector<std::string>{"t-1", "t-2"}));
  EXPECT_EQ(ids(aggregate->items), (std::vector<std::string>{"t-i2", "t-i1"}));

  // The snapshot has to agree with the aggregate: the inactive t-off is left out of the counts and
  // names, and the current items hold the one from t-2 alone.
  const auto snapshot = recipient_snapshot(repository, "target");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->package_count, 2U);
  EXPECT_EQ(snapshot->item_count, 2U);
  EXPECT_EQ(snapshot->current_package_id, "t-2");
  EXPECT_EQ(snapshot->all_item_names,
            (std::vector<std::string>{"name of t-i2", "name of t-i1"}));
  EXPECT_EQ(snapshot->current_package_items,
            std::vector<std::string>{"name of t-i2"});
}

}  // namespace
}  // namespace service
