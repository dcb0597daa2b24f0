// One suite of cases run against every store: Repository,
// ConcurrentRepository and PostgresRepository (on the tests' server, in a
// schema of its own per case). Every case calls the store through the free
// functions that reach each store alike, and unwraps their results with
// `ok`, so that a case states the in-memory results once and every store
// must give them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "postgres_support.hpp"
#include "service.hpp"
#include "test_support.hpp"

namespace service {
namespace {

using pg_testing::ok;
using testing_support::conflict;
using testing_support::erase_conflict;
using testing_support::erased;
using testing_support::ids;
using testing_support::item;
using testing_support::package;
using testing_support::recipient;
using testing_support::updated;

static_assert(Store<Repository>);
static_assert(Store<ConcurrentRepository>);
static_assert(Store<PostgresRepository>);

constexpr std::int64_t kMaxVersion = std::numeric_limits<std::int64_t>::max();

// Each store with what a case needs around it: the store, and a way to set
// a stored package's version, which no call of a store can.
struct MemoryStore {
  Repository repository;

  Repository& store() { return repository; }
  void set_package_version(const std::string& id, std::int64_t version) {
    RepositoryPeer::set_package_version(repository, id, version);
  }
};

struct ConcurrentStore {
  std::optional<ConcurrentRepository> repository{std::in_place};

  ConcurrentRepository& store() { return *repository; }
  // The new object takes the old one's place, so references to it stay.
  void set_package_version(const std::string& id, std::int64_t version) {
    Repository copy = repository->copy();
    RepositoryPeer::set_package_version(copy, id, version);
    repository.emplace(std::move(copy));
  }
};

struct PostgresStore {
  pg_testing::TestSchema schema;
  PostgresRepository repository = schema.connect();

  PostgresRepository& store() { return repository; }
  // By SQL, as an operator would: ids here are plain ASCII words.
  void set_package_version(const std::string& id, std::int64_t version) const {
    pg_testing::Sql sql(schema.conninfo());
    sql.run("UPDATE " + schema.table("packages") + " SET version = " +
            std::to_string(version) + " WHERE id = '" + id + "'");
  }
};

template <typename Harness>
class StoreTest : public testing::Test {
 protected:
  void SetUp() override {
    if constexpr (std::is_same_v<Harness, PostgresStore>) {
      if (pg_testing::server_conninfo().empty()) {
        GTEST_SKIP() << "no PostgreSQL server (run through CTest, or set "
                        "SERVICE_TEST_POSTGRES)";
      }
    }
    harness_ = std::make_unique<Harness>();
  }

  auto& store() { return harness_->store(); }
  void set_package_version(const std::string& id, std::int64_t version) {
    harness_->set_package_version(id, version);
  }

  // The ids of every record of one kind, walked `limit` at a time; checks
  // on the way that every page but the last is full.
  template <typename Record>
  std::vector<std::string> walk(std::size_t limit) {
    std::vector<std::string> walked;
    std::string cursor;
    for (;;) {
      const Page<Record> page =
          ok(service::list<Record>(store(), cursor, limit));
      for (const Record& record : page.records) walked.push_back(record.id);
      if (!page.next) return walked;
      EXPECT_EQ(page.records.size(), std::max<std::size_t>(limit, 1));
      cursor = *page.next;
    }
  }

  std::unique_ptr<Harness> harness_;
};

using Stores = testing::Types<MemoryStore, ConcurrentStore, PostgresStore>;
class StoreNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    if constexpr (std::is_same_v<T, MemoryStore>) return "Repository";
    if constexpr (std::is_same_v<T, ConcurrentStore>) {
      return "ConcurrentRepository";
    }
    return "PostgresRepository";
  }
};
TYPED_TEST_SUITE(StoreTest, Stores, StoreNames);

TYPED_TEST(StoreTest, UpsertRulesHoldForEveryKind) {
  auto& s = this->store();
  // The first upsert of an id stores version 1 whatever is expected.
  const std::int64_t firsts[] = {0, 7, -5, kMaxVersion,
                                 std::numeric_limits<std::int64_t>::min()};
  for (const std::int64_t expected : firsts) {
    SCOPED_TRACE(expected);
    const std::string id = testing_support::numbered("id-", expected);
    EXPECT_EQ(ok(service::upsert(s, recipient(id), expected)), updated(1));
    EXPECT_EQ(ok(service::upsert(s, package(id, "r"), expected)), updated(1));
    EXPECT_EQ(ok(service::upsert(s, item(id, "p"), expected)), updated(1));
  }
  // Then the stored version + 1 when expected matches; else Conflict,
  // storing nothing, the stored record's content and version kept.
  ASSERT_EQ(
      ok(service::upsert(
          s, Package{.id = "x", .recipient_id = "r", .status = "one"}, 0)),
      updated(1));
  Package two{.id = "x", .recipient_id = "r", .status = "two", .version = 99};
  EXPECT_EQ(ok(service::upsert(s, two, 1)), updated(2));
  for (const std::int64_t stale : {1, 0, 3, -2}) {
    SCOPED_TRACE(stale);
    EXPECT_EQ(
        ok(service::upsert(
            s, Package{.id = "x", .recipient_id = "r", .status = "no"}, stale)),
        conflict(stale, 2));
  }
  const auto stored = ok(service::get<Package>(s, "x"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "two");
  EXPECT_EQ(stored->version, 2);
  // The same content again still advances the version.
  EXPECT_EQ(ok(service::upsert(s, two, 2)), updated(3));

  // Kinds are independent: one id names one record of each kind.
  EXPECT_EQ(ok(service::upsert(s, recipient("x"), 0)), updated(1));
  EXPECT_EQ(ok(service::upsert(s, item("x", "x"), 0)), updated(1));
  EXPECT_EQ(ok(service::get<Package>(s, "x"))->version, 3);
}

TYPED_TEST(StoreTest, OverflowThrowsAndStoresNothing) {
  auto& s = this->store();
  ASSERT_EQ(ok(service::upsert(s, package("x", "r", "kept"), 0)), updated(1));
  this->set_package_version("x", kMaxVersion - 1);
  EXPECT_EQ(ok(service::upsert(s, package("x", "r", "last"), kMaxVersion - 1)),
            updated(kMaxVersion));
  EXPECT_THROW(
      (void)ok(service::upsert(s, package("x", "r", "never"), kMaxVersion)),
      std::overflow_error);
  EXPECT_EQ(ok(service::upsert(s, package("x", "r", "never"), 5)),
            conflict(5, kMaxVersion));

  // In a batch: the overflow throws and the batch's earlier writes are not
  // stored either.
  WriteBatch batch;
  batch.upsert_recipient(recipient("new"), 0);
  batch.upsert_package(package("x", "r", "never"), kMaxVersion);
  EXPECT_THROW((void)ok(service::apply(s, std::move(batch))),
               std::overflow_error);
  EXPECT_EQ(ok(service::get<Recipient>(s, "new")), std::nullopt);
  const auto stored = ok(service::get<Package>(s, "x"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "last");
  EXPECT_EQ(stored->version, kMaxVersion);
}

TYPED_TEST(StoreTest, FirstStoredOrderSurvivesUpdatesAndMoves) {
  auto& s = this->store();
  ASSERT_EQ(ok(service::upsert(s, recipient("r1"), 0)), updated(1));
  ASSERT_EQ(ok(service::upsert(s, recipient("r2"), 0)), updated(1));
  // Interleaved first stores of packages and items of two recipients.
  ASSERT_EQ(ok(service::upsert(s, package("p1", "r1"), 0)), updated(1));
  // i1 before p2 exists.
  ASSERT_EQ(ok(service::upsert(s, item("i1", "p2"), 0)), updated(1));
  ASSERT_EQ(ok(service::upsert(s, package("p2", "r1"), 0)), updated(1));
  ASSERT_EQ(ok(service::upsert(s, package("q1", "r2"), 0)), updated(1));
  ASSERT_EQ(ok(service::upsert(s, item("i2", "p1"), 0)), updated(1));
  ASSERT_EQ(ok(service::upsert(s, item("i3", "p2"), 0)), updated(1));
  ASSERT_EQ(ok(service::upsert(s, package("p3", "r1"), 0)), updated(1));
  // i4 inactive.
  ASSERT_EQ(ok(service::upsert(s, item("i4", "p3", false), 0)), updated(1));

  // Re-storing keeps a record's place.
  ASSERT_EQ(ok(service::upsert(s, package("p1", "r1", "Sent"), 1)), updated(2));
  ASSERT_EQ(ok(service::upsert(s, item("i1", "p2", true, "renamed"), 1)),
            updated(2));
  auto a = ok(service::aggregate(s, "r1"));
  ASSERT_TRUE(a);
  EXPECT_EQ(ids(a->packages), (std::vector<std::string>{"p1", "p2", "p3"}));
  EXPECT_EQ(ids(a->items), (std::vector<std::string>{"i1", "i2", "i3"}));

  // A package moved away and back keeps its own first-store position; so
  // does an item moved to another recipient's package, and one made active.
  ASSERT_EQ(ok(service::upsert(s, package("p1", "r2"), 2)), updated(3));
  ASSERT_EQ(ok(service::upsert(s, item("i3", "q1"), 1)), updated(2));
  ASSERT_EQ(ok(service::upsert(s, item("i4", "p3", true), 1)), updated(2));
  a = ok(service::aggregate(s, "r1"));
  ASSERT_TRUE(a);
  EXPECT_EQ(ids(a->packages), (std::vector<std::string>{"p2", "p3"}));
  EXPECT_EQ(ids(a->items), (std::vector<std::string>{"i1", "i4"}));
  auto b = ok(service::aggregate(s, "r2"));
  ASSERT_TRUE(b);
  EXPECT_EQ(ids(b->packages), (std::vector<std::string>{"p1", "q1"}));
  EXPECT_EQ(ids(b->items), (std::vector<std::string>{"i2", "i3"}));

  ASSERT_EQ(ok(service::upsert(s, package("p1", "r1"), 3)), updated(4));
  a = ok(service::aggregate(s, "r1"));
  ASSERT_TRUE(a);
  EXPECT_EQ(ids(a->packages), (std::vector<std::string>{"p1", "p2", "p3"}));
  EXPECT_EQ(ids(a->items), (std::vector<std::string>{"i1", "i2", "i4"}));
  // The aggregate carries each record as stored, owners included.
  EXPECT_EQ(a->items[0].package_id, "p2");
  EXPECT_EQ(a->items[0].name, "renamed");
  EXPECT_EQ(a->items[0].version, 2);
  EXPECT_EQ(a->packages[0].recipient_id, "r1");

  // Deactivating drops an item from every aggregate, not from point reads.
  ASSERT_EQ(ok(service::upsert(s, item("i2", "p1", false), 1)), updated(2));
  a = ok(service::aggregate(s, "r1"));
  EXPECT_EQ(ids(a->items), (std::vector<std::string>{"i1", "i4"}));
  ASSERT_TRUE(ok(service::get<Item>(s, "i2")));
  EXPECT_FALSE(ok(service::get<Item>(s, "i2"))->active);
  EXPECT_EQ(ok(service::aggregate(s, "nobody")), std::nullopt);
}

TYPED_TEST(StoreTest, BatchesApplyInOrderAllOrNothing) {
  auto& s = this->store();
  ASSERT_EQ(ok(service::upsert(s, recipient("r"), 0)), updated(1));

  WriteBatch sync;
  sync.upsert_recipient(Recipient{.id = "r", .handle = "ada"}, 1);
  sync.upsert_package(package("p", "r", "Sent"), 0);
  sync.upsert_item(item("i", "p"), 0);
  sync.upsert_item(item("i", "p", true, "again"), 1);  // sees the write before
  EXPECT_EQ(ok(service::apply(s, std::move(sync))),
            BatchOutcome(Applied{{2, 1, 1, 2}}));
  EXPECT_EQ(ok(service::get<Item>(s, "i"))->name, "again");

  // A conflict names the first write that does not hold, against the state
  // the batch's earlier writes leave, and stores nothing of the batch.
  struct Case {
    const char* name;
    std::int64_t first;   // what write 0 (of r) expects
    std::int64_t second;  // what write 2 (of a new package) expects
    BatchConflict wanted;
  };
  const Case cases[] = {
      {"first write stale", 1, 0, {0, 1, 2}},
      {"own earlier write counted", 2, 5, {2, 5, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBatch batch;
    batch.upsert_recipient(Recipient{.id = "r", .handle = "lost"}, c.first);
    batch.upsert_package(package("new", "r"), 0);
    batch.upsert_package(package("new", "r"), c.second);
    EXPECT_EQ(ok(service::apply(s, std::move(batch))), BatchOutcome(c.wanted));
    EXPECT_EQ(ok(service::get<Recipient>(s, "r"))->handle, "ada");
    EXPECT_EQ(ok(service::get<Recipient>(s, "r"))->version, 2);
    EXPECT_EQ(ok(service::get<Package>(s, "new")), std::nullopt);
  }
  EXPECT_EQ(ids(ok(service::aggregate(s, "r"))->packages),
            std::vector<std::string>{"p"});

  EXPECT_EQ(ok(service::apply(s, WriteBatch{})), BatchOutcome(Applied{}));

  // A package first stored by a failed batch takes its place only when it
  // is stored.
  ASSERT_EQ(ok(service::upsert(s, package("later", "r"), 0)), updated(1));
  ASSERT_EQ(ok(service::upsert(s, package("new", "r"), 0)), updated(1));
  EXPECT_EQ(ids(ok(service::aggregate(s, "r"))->packages),
            (std::vector<std::string>{"p", "later", "new"}));
}

TYPED_TEST(StoreTest, SnapshotFollowsTheRecipientsRecords) {
  auto& s = this->store();
  EXPECT_EQ(service::snapshot(s, "r-404"),
            (std::unexpected(ApiError{ApiError::Kind::NotFound,
                                      "recipient r-404 not found"})));
  WriteBatch batch;
  batch.upsert_recipient(Recipient{.id = "r",
                                   .detail_a = "a",
                                   .handle = "ada",
                                   .handle_number = "7",
                                   .data_flags = {"x", "stale"},
                                   .contact_check = {true, "mail"}},
                         0);
  batch.upsert_package(package("p0", "r", std::nullopt, "first note"), 0);
  batch.upsert_package(package("p1", "r", "Sent", "second note"), 0);
  batch.upsert_package(package("p2", "r", "Not Shipped"), 0);
  batch.upsert_item(item("i0", "p1", true, "Lamp"), 0);
  batch.upsert_item(item("i1", "p0", true, "Desk"), 0);
  batch.upsert_item(item("i2", "p1", false, "Off"), 0);
  batch.upsert_item(item("i3", "p1", true, "Chair"), 0);
  ASSERT_EQ(ok(service::apply(s, std::move(batch))),
            BatchOutcome(Applied{{1, 1, 1, 1, 1, 1, 1, 1}}));

  RecipientSnapshot wanted;
  wanted.recipient_id = "r";
  wanted.display_name = "ada";
  wanted.handle = "ada";
  wanted.handle_number = "7";
  wanted.detail_a = "a";
  wanted.package_status = "Sent";
  wanted.notes = {SnapshotNote{.text = "first note"}};
  wanted.item_names = {"Lamp", "Desk", "Chair"};
  wanted.stale = true;
  wanted.contact_confirmed = true;
  wanted.contact_value = "mail";
  wanted.partial_data = true;
  wanted.package_count = 3;
  wanted.item_count = 3;
  wanted.data_flags = {"x", "stale"};
  wanted.all_item_names = wanted.item_names;
  wanted.current_package_id = "p1";
  wanted.current_package_items = {"Lamp", "Chair"};
  wanted.current_package_status = "Sent";
  EXPECT_EQ(service::snapshot(s, "r"), wanted);
}

TYPED_TEST(StoreTest, PointReadsGiveEveryFieldBack) {
  auto& s = this->store();
  const Recipient full{.id = "r",
                       .project_item_id = "pi",
                       .detail_a = "",
                       .detail_b = "b",
                       .handle = "h\xc3\xa9",
                       .handle_number = "n",
                       .data_flags = {"", "stale", "\xe2\x82\xac"},
                       .contact_check = {true, "c"},
                       .extra_slot = {"slot"},
                       .extra_1 = "1",
                       .extra_2 = std::nullopt,
                       .extra_3 = "3",
                       .list_a = {},
                       .list_b = {"b1", "", R"({"NULL",}\)"}};
  ASSERT_EQ(ok(service::upsert(s, full, 0)), updated(1));
  Recipient wanted = full;
  wanted.version = 1;
  EXPECT_EQ(ok(service::get<Recipient>(s, "r")), wanted);

  const Package parcel{.id = "p",
                       .recipient_id = "ghost",
                       .status = "",
                       .note = "n",
                       .labels = {"l"}};
  ASSERT_EQ(ok(service::upsert(s, parcel, 0)), updated(1));
  Package wanted_parcel = parcel;
  wanted_parcel.version = 1;
  EXPECT_EQ(ok(service::get<Package>(s, "p")), wanted_parcel);

  const Item off{.id = "i",
                 .package_id = "nowhere",
                 .name = "",
                 .detail_1 = "d1",
                 .detail_2 = "",
                 .active = false};
  ASSERT_EQ(ok(service::upsert(s, off, 0)), updated(1));
  Item wanted_off = off;
  wanted_off.version = 1;
  EXPECT_EQ(ok(service::get<Item>(s, "i")), wanted_off);

  // Owners' ids are not stored records.
  EXPECT_EQ(ok(service::get<Recipient>(s, "ghost")), std::nullopt);
  EXPECT_EQ(ok(service::get<Package>(s, "nowhere")), std::nullopt);
  EXPECT_EQ(ok(service::get<Item>(s, "r")), std::nullopt);
}

TYPED_TEST(StoreTest, IdsOfAnyShapeAreKeptApart) {
  auto& s = this->store();
  const std::string ids_to_try[] = {
      "",
      "'",
      "x'; DROP TABLE recipients; --",
      "\"quoted\"",
      "semi;colon",
      "-- comment",
      "back\\slash",
      "$1",
      "\xf0\x9f\x93\xa6",
      std::string(3000, 'k'),           // past a B-tree entry's limit
      std::string(1 << 20, 'M'),        // 1 MiB
      std::string(1 << 20, 'M') + "!",  // differs only at its end
  };
  for (const std::string& id : ids_to_try) {
    SCOPED_TRACE(id.substr(0, 40));
    WriteBatch batch;
    batch.upsert_recipient(Recipient{.id = id, .handle = id}, 0);
    batch.upsert_package(package(id, id, id), 0);
    batch.upsert_item(
        Item{.id = id, .package_id = id, .name = id, .active = true}, 0);
    ASSERT_EQ(ok(service::apply(s, std::move(batch))),
              BatchOutcome(Applied{{1, 1, 1}}));
  }
  for (const std::string& id : ids_to_try) {
    SCOPED_TRACE(id.substr(0, 40));
    const auto a = ok(service::aggregate(s, id));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->recipient.handle, id);
    ASSERT_EQ(ids(a->packages), std::vector<std::string>{id});
    ASSERT_EQ(ids(a->items), std::vector<std::string>{id});
    EXPECT_EQ(a->items[0].name, id);
    EXPECT_EQ(ok(service::upsert(s, recipient(id), 1)), updated(2));
    EXPECT_EQ(ok(service::upsert(s, recipient(id), 1)), conflict(1, 2));
    const auto snapshot = service::snapshot(s, id);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->display_name, id);  // the handle is gone: the id
  }
}

// A record of kind Record under `id`, owned by `owner` where the kind is
// owned.
template <typename Record>
Record make(const std::string& id, const std::string& owner = "o") {
  if constexpr (std::is_same_v<Record, Recipient>) {
    return recipient(id);
  } else if constexpr (std::is_same_v<Record, Package>) {
    return package(id, owner);
  } else {
    return item(id, owner);
  }
}

TYPED_TEST(StoreTest, EraseRulesHoldForEveryKind) {
  auto& s = this->store();
  const auto rules = [&]<typename Record>() {
    SCOPED_TRACE(testing::internal::GetTypeName<Record>());
    // Never stored: nothing to erase, and no tombstone is left behind.
    EXPECT_EQ(ok(service::erase<Record>(s, "never", 0)), erase_conflict(0, 0));
    EXPECT_EQ(ok(service::erase<Record>(s, "never", 3)), erase_conflict(3, 0));
    EXPECT_EQ(ok(service::upsert(s, make<Record>("never"), 9)), updated(1));

    ASSERT_EQ(ok(service::upsert(s, make<Record>("x"), 0)), updated(1));
    ASSERT_EQ(ok(service::upsert(s, make<Record>("x"), 1)), updated(2));
    EXPECT_EQ(ok(service::erase<Record>(s, "x", 1)), erase_conflict(1, 2));
    EXPECT_TRUE(ok(service::get<Record>(s, "x")));
    EXPECT_EQ(ok(service::erase<Record>(s, "x", 2)), erased(3));
    EXPECT_EQ(ok(service::get<Record>(s, "x")), std::nullopt);
    // The tombstone keeps version 3: it cannot be erased again, and only a
    // create or a writer who saw the erase brings the record back.
    EXPECT_EQ(ok(service::erase<Record>(s, "x", 3)), erase_conflict(3, 3));
    EXPECT_EQ(ok(service::erase<Record>(s, "x", 2)), erase_conflict(2, 3));
    EXPECT_EQ(ok(service::upsert(s, make<Record>("x"), 2)), conflict(2, 3));
    EXPECT_EQ(ok(service::upsert(s, make<Record>("x"), 1)), conflict(1, 3));
    EXPECT_EQ(ok(service::upsert(s, make<Record>("x"), 0)), updated(4));
    EXPECT_EQ(ok(service::get<Record>(s, "x"))->version, 4);

    ASSERT_EQ(ok(service::upsert(s, make<Record>("y"), 0)), updated(1));
    ASSERT_EQ(ok(service::erase<Record>(s, "y", 1)), erased(2));
    EXPECT_EQ(ok(service::upsert(s, make<Record>("y"), 2)), updated(3));
  };
  rules.template operator()<Recipient>();
  rules.template operator()<Package>();
  rules.template operator()<Item>();
  // One id, three kinds: an erase takes only its own kind's record.
  EXPECT_EQ(ok(service::erase<Package>(s, "x", 4)), erased(5));
  EXPECT_EQ(ok(service::get<Recipient>(s, "x"))->version, 4);
  EXPECT_EQ(ok(service::get<Item>(s, "x"))->version, 4);
}

TYPED_TEST(StoreTest, AnEraseOrARecreationThatWouldOverflowThrows) {
  auto& s = this->store();
  ASSERT_EQ(ok(service::upsert(s, package("top", "r"), 0)), updated(1));
  this->set_package_version("top", kMaxVersion - 1);
  ASSERT_EQ(
      ok(service::upsert(s, package("top", "r", "last"), kMaxVersion - 1)),
      updated(kMaxVersion));
  EXPECT_THROW((void)ok(service::erase<Package>(s, "top", kMaxVersion)),
               std::overflow_error);
  EXPECT_EQ(ok(service::get<Package>(s, "top"))->status, "last");

  ASSERT_EQ(ok(service::upsert(s, package("tomb", "r"), 0)), updated(1));
  this->set_package_version("tomb", kMaxVersion - 1);
  ASSERT_EQ(ok(service::erase<Package>(s, "tomb", kMaxVersion - 1)),
            erased(kMaxVersion));
  EXPECT_EQ(ok(service::erase<Package>(s, "tomb", kMaxVersion)),
            erase_conflict(kMaxVersion, kMaxVersion));
  EXPECT_THROW((void)ok(service::upsert(s, package("tomb", "r"), 0)),
               std::overflow_error);
  EXPECT_THROW((void)ok(service::upsert(s, package("tomb", "r"), kMaxVersion)),
               std::overflow_error);
  EXPECT_EQ(ok(service::upsert(s, package("tomb", "r"), 5)),
            conflict(5, kMaxVersion));
  // In a batch, after a write that is then not stored: a write that holds
  // but would overflow throws; an erase of the tombstone conflicts.
  struct Case {
    const char* name;
    bool erase;  // else an upsert
    const char* id;
    std::int64_t expected;
    std::optional<BatchConflict> conflict;  // else it throws
  };
  const Case cases[] = {
      {"re-creating the tombstone", false, "tomb", 0, std::nullopt},
      {"erasing the record", true, "top", kMaxVersion, std::nullopt},
      {"erasing the tombstone", true, "tomb", kMaxVersion,
       BatchConflict{1, kMaxVersion, kMaxVersion}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBatch batch;
    batch.upsert_recipient(recipient("new"), 0);
    if (c.erase) {
      batch.erase_package(c.id, c.expected);
    } else {
      batch.upsert_package(package(c.id, "r"), c.expected);
    }
    if (c.conflict) {
      EXPECT_EQ(ok(service::apply(s, std::move(batch))),
                BatchOutcome(*c.conflict));
    } else {
      EXPECT_THROW((void)ok(service::apply(s, std::move(batch))),
                   std::overflow_error);
    }
    EXPECT_EQ(ok(service::get<Recipient>(s, "new")), std::nullopt);
    EXPECT_EQ(ok(service::get<Package>(s, "top"))->status, "last");
    EXPECT_EQ(ok(service::get<Package>(s, "tomb")), std::nullopt);
  }
}

TYPED_TEST(StoreTest, ErasingAnOwnerLeavesWhatItOwns) {
  auto& s = this->store();
  ASSERT_EQ(ok(service::upsert(s, recipient("r"), 0)), updated(1));
  for (const char* id : {"p1", "p2", "p3"}) {
    ASSERT_EQ(ok(service::upsert(s, package(id, "r"), 0)), updated(1));
  }
  ASSERT_EQ(ok(service::upsert(s, item("i1", "p2"), 0)), updated(1));
  ASSERT_EQ(ok(service::upsert(s, item("i2", "p1"), 0)), updated(1));

  // A package leaves the aggregate with its items; the items stay stored.
  ASSERT_EQ(ok(service::erase<Package>(s, "p2", 1)), erased(2));
  auto a = ok(service::aggregate(s, "r"));
  ASSERT_TRUE(a);
  EXPECT_EQ(ids(a->packages), (std::vector<std::string>{"p1", "p3"}));
  EXPECT_EQ(ids(a->items), std::vector<std::string>{"i2"});
  EXPECT_EQ(ok(service::get<Item>(s, "i1"))->package_id, "p2");
  // Brought back, it comes after the others, as a package first stored
  // now, and its items come back with it.
  ASSERT_EQ(ok(service::upsert(s, package("p2", "r"), 0)), updated(3));
  a = ok(service::aggregate(s, "r"));
  ASSERT_TRUE(a);
  EXPECT_EQ(ids(a->packages), (std::vector<std::string>{"p1", "p3", "p2"}));
  EXPECT_EQ(ids(a->items), (std::vector<std::string>{"i1", "i2"}));

  // The recipient leaves every read; its packages stay, and return with it.
  ASSERT_EQ(ok(service::erase<Recipient>(s, "r", 1)), erased(2));
  EXPECT_EQ(ok(service::aggregate(s, "r")), std::nullopt);
  const auto snapshot = service::snapshot(s, "r");
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().kind, ApiError::Kind::NotFound);
  EXPECT_EQ(ok(service::get<Package>(s, "p1"))->recipient_id, "r");
  ASSERT_EQ(ok(service::upsert(s, recipient("r"), 2)), updated(3));
  a = ok(service::aggregate(s, "r"));
  ASSERT_TRUE(a);
  EXPECT_EQ(ids(a->packages), (std::vector<std::string>{"p1", "p3", "p2"}));
}

TYPED_TEST(StoreTest, ErasesInABatchFollowItsEarlierWrites) {
  auto& s = this->store();
  ASSERT_EQ(ok(service::upsert(s, recipient("old"), 0)), updated(1));
  {
    // Stored then erased, erased then brought back, in one batch.
    WriteBatch batch;
    batch.upsert_package(package("p", "old"), 0);
    batch.erase_package("p", 1);
    batch.erase_recipient("old", 1);
    batch.upsert_recipient(recipient("old"), 2);
    batch.erase_item("i", 0);  // never stored
    ASSERT_EQ(ok(service::apply(s, std::move(batch))),
              BatchOutcome(BatchConflict{4, 0, 0}));
    EXPECT_EQ(ok(service::get<Recipient>(s, "old"))->version, 1);
  }
  WriteBatch batch;
  batch.upsert_package(package("p", "old"), 0);
  batch.erase_package("p", 1);
  batch.erase_recipient("old", 1);
  batch.upsert_recipient(recipient("old"), 2);
  ASSERT_EQ(ok(service::apply(s, std::move(batch))),
            BatchOutcome(Applied{{1, 2, 2, 3}}));
  EXPECT_EQ(ok(service::get<Package>(s, "p")), std::nullopt);
  EXPECT_EQ(ok(service::get<Recipient>(s, "old"))->version, 3);

  // A stale erase stops the batch at its index, with the version it met.
  WriteBatch stale;
  stale.upsert_recipient(recipient("new"), 0);
  stale.erase_package("p", 2);
  stale.erase_recipient("old", 3);
  ASSERT_EQ(ok(service::apply(s, std::move(stale))),
            BatchOutcome(BatchConflict{1, 2, 2}));
  EXPECT_EQ(ok(service::get<Recipient>(s, "new")), std::nullopt);
  EXPECT_EQ(ok(service::get<Recipient>(s, "old"))->version, 3);
  EXPECT_EQ(ok(service::counts(s)), (StoreCounts{1, 0, 0}));
}

// Batches of upserts in which no record comes twice, in the kinds' mixed
// order: the answer names the first write in the batch's order that does
// not hold, whichever kind it is; new versions come in the batch's order;
// records first stored or brought back by one batch take their places in
// the batch's order.
TYPED_TEST(StoreTest, BatchesOfDistinctRecordsAnswerInTheBatchsOrder) {
  auto& s = this->store();
  ASSERT_EQ(ok(service::upsert(s, recipient("r"), 0)), updated(1));
  ASSERT_EQ(ok(service::upsert(s, package("p", "r"), 0)), updated(1));
  ASSERT_EQ(ok(service::upsert(s, item("i", "p"), 0)), updated(1));
  ASSERT_EQ(ok(service::upsert(s, package("gone", "r"), 0)), updated(1));
  ASSERT_EQ(ok(service::erase<Package>(s, "gone", 1)), erased(2));

  struct Case {
    const char* name;
    std::int64_t item_expects;       // write 0, of item i (version 1)
    std::int64_t recipient_expects;  // write 1, of recipient r (version 1)
    std::int64_t gone_expects;       // write 2, of tombstone "gone" (2)
    BatchConflict wanted;
  };
  const Case cases[] = {
      {"an item before a refused recipient", 9, 5, 0, {0, 9, 1}},
      {"a recipient after a held item", 1, 5, 0, {1, 5, 1}},
      {"a tombstone expected at another version", 1, 1, 1, {2, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBatch batch;
    batch.upsert_item(item("i", "p", true, "lost"), c.item_expects);
    batch.upsert_recipient(Recipient{.id = "r", .handle = "lost"},
                           c.recipient_expects);
    batch.upsert_package(package("gone", "r"), c.gone_expects);
    batch.upsert_package(package("new", "r"), 0);
    EXPECT_EQ(ok(service::apply(s, std::move(batch))), BatchOutcome(c.wanted));
    EXPECT_EQ(ok(service::get<Item>(s, "i"))->version, 1);
    EXPECT_EQ(ok(service::get<Recipient>(s, "r"))->version, 1);
    EXPECT_EQ(ok(service::get<Package>(s, "gone")), std::nullopt);
    EXPECT_EQ(ok(service::get<Package>(s, "new")), std::nullopt);
  }

  // A tombstone comes back expecting its own version (or 0).
  WriteBatch batch;
  batch.upsert_package(package("new", "r"), 0);
  batch.upsert_item(item("i", "p", true, "kept"), 1);
  batch.upsert_package(package("gone", "r"), 2);
  batch.upsert_recipient(Recipient{.id = "r", .handle = "kept"}, 1);
  EXPECT_EQ(ok(service::apply(s, std::move(batch))),
            BatchOutcome(Applied{{1, 2, 3, 2}}));
  EXPECT_EQ(ok(service::get<Item>(s, "i"))->name, "kept");
  EXPECT_EQ(ok(service::get<Recipient>(s, "r"))->handle, "kept");
  EXPECT_EQ(ids(ok(service::aggregate(s, "r"))->packages),
            (std::vector<std::string>{"p", "new", "gone"}));

  // A new record takes version 1 whatever it expects.
  WriteBatch fresh;
  fresh.upsert_item(item("i2", "new"), 0);
  fresh.upsert_recipient(recipient("fresh"), 4);
  EXPECT_EQ(ok(service::apply(s, std::move(fresh))),
            BatchOutcome(Applied{{1, 1}}));
  EXPECT_EQ(ok(service::get<Recipient>(s, "fresh"))->version, 1);

  // A tombstone expected at 0 comes back at its own version + 1, beside a
  // write that takes its expected version + 1.
  ASSERT_EQ(ok(service::erase<Item>(s, "i2", 1)), erased(2));
  WriteBatch revived;
  revived.upsert_recipient(recipient("fresh"), 1);
  revived.upsert_item(item("i2", "new"), 0);
  EXPECT_EQ(ok(service::apply(s, std::move(revived))),
            BatchOutcome(Applied{{2, 3}}));
}

TYPED_TEST(StoreTest, AWalkListsEveryRecordOnceInFirstStoredOrder) {
  auto& s = this->store();
  std::vector<std::string> stored;
  for (int n = 0; n < 7; ++n) {
    stored.push_back(testing_support::numbered("r", n));
    ASSERT_EQ(ok(service::upsert(s, recipient(stored.back()), 0)), updated(1));
  }
  // Updates keep their place; every limit walks the same records.
  ASSERT_EQ(ok(service::upsert(s, recipient("r0"), 1)), updated(2));
  for (const std::size_t limit :
       {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{7},
        std::size_t{8}, std::size_t{1000},
        std::numeric_limits<std::size_t>::max()}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(this->template walk<Recipient>(limit), stored);
  }
  // A page carries whole records.
  const Page<Recipient> first = ok(service::list<Recipient>(s, {}, 2));
  ASSERT_EQ(first.records.size(), 2U);
  EXPECT_EQ(first.records[0], ok(service::get<Recipient>(s, "r0")));
  ASSERT_TRUE(first.next);

  // Erased records drop out; a re-created one comes last; records stored
  // between pages come after, and the walk reaches them.
  ASSERT_EQ(ok(service::erase<Recipient>(s, "r3", 1)), erased(2));
  ASSERT_EQ(ok(service::erase<Recipient>(s, "r1", 1)), erased(2));
  ASSERT_EQ(ok(service::upsert(s, recipient("r1"), 0)), updated(3));
  ASSERT_EQ(ok(service::upsert(s, recipient("late"), 0)), updated(1));
  const std::vector<std::string> now{"r0", "r2", "r4",  "r5",
                                     "r6", "r1", "late"};
  EXPECT_EQ(this->template walk<Recipient>(2), now);
  const Page<Recipient> rest = ok(service::list<Recipient>(s, *first.next, 3));
  EXPECT_EQ(ids(rest.records), (std::vector<std::string>{"r2", "r4", "r5"}));
  EXPECT_EQ(ok(service::counts(s)), (StoreCounts{7, 0, 0}));

  // The last page of a full walk ends it, even when it is full.
  const Page<Recipient> all = ok(service::list<Recipient>(s, {}, 7));
  EXPECT_EQ(ids(all.records), now);
  EXPECT_EQ(all.next, std::nullopt);
}

TYPED_TEST(StoreTest, EachKindListsAndCountsItsOwnRecords) {
  auto& s = this->store();
  EXPECT_EQ(ok(service::counts(s)), (StoreCounts{0, 0, 0}));
  EXPECT_EQ(ok(service::list<Item>(s)), Page<Item>{});
  WriteBatch batch;
  batch.upsert_item(item("i1", "p1"), 0);  // owners not stored
  batch.upsert_package(package("p1", "r1"), 0);
  batch.upsert_recipient(recipient("r1"), 0);
  batch.upsert_item(item("i2", "p1"), 0);
  ASSERT_EQ(ok(service::apply(s, std::move(batch))),
            BatchOutcome(Applied{{1, 1, 1, 1}}));
  // An inactive item is stored: it is listed and counted.
  ASSERT_EQ(ok(service::upsert(
                s, Item{.id = "i3", .package_id = "p1", .active = false}, 0)),
            updated(1));
  EXPECT_EQ(this->template walk<Recipient>(1), std::vector<std::string>{"r1"});
  EXPECT_EQ(this->template walk<Package>(1), std::vector<std::string>{"p1"});
  EXPECT_EQ(this->template walk<Item>(2),
            (std::vector<std::string>{"i1", "i2", "i3"}));
  EXPECT_EQ(ok(service::counts(s)), (StoreCounts{1, 1, 3}));
  ASSERT_EQ(ok(service::erase<Item>(s, "i1", 1)), erased(2));
  EXPECT_EQ(ok(service::counts(s)), (StoreCounts{1, 1, 2}));
  ASSERT_EQ(ok(service::upsert(s, item("i1", "p1"), 2)), updated(3));
  EXPECT_EQ(this->template walk<Item>(5),
            (std::vector<std::string>{"i2", "i3", "i1"}));
  EXPECT_EQ(ok(service::counts(s)), (StoreCounts{1, 1, 3}));
}

TYPED_TEST(StoreTest, ATextThatIsNotACursorThrows) {
  auto& s = this->store();
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_EQ(ok(service::upsert(s, recipient(id), 0)), updated(1));
  }
  const std::optional<std::string> next =
      ok(service::list<Recipient>(s, {}, 1)).next;
  ASSERT_TRUE(next);
  // Another kind's cursor, and what is almost a cursor.
  EXPECT_THROW((void)ok(service::list<Package>(s, *next)),
               std::invalid_argument);
  EXPECT_THROW((void)ok(service::list<Item>(s, *next)), std::invalid_argument);
  const std::string bad[] = {"r",
                             "x1",
                             "R1",
                             "r0",
                             "r01",
                             "r-1",
                             "r+1",
                             "r1 ",
                             " r1",
                             "r1x",
                             "r\xc3\xa9",
                             std::string("r1\0", 3),
                             "r99999999999999999999999999"};
  for (const std::string& cursor : bad) {
    SCOPED_TRACE(cursor);
    EXPECT_THROW((void)ok(service::list<Recipient>(s, cursor)),
                 std::invalid_argument);
  }
  EXPECT_EQ(ids(ok(service::list<Recipient>(s, *next)).records),
            (std::vector<std::string>{"b", "c"}));
}

}  // namespace
}  // namespace service
