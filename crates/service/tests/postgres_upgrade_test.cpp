// Tables that the 0.3.0 release made keep working: a dump of a schema it
// made and filled (data/schema_0_3_0.sql) is loaded into a schema of its
// own, and this library connects to it, reads what the old one stored,
// writes every kind of write on it, and follows it.

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "postgres/follower.hpp"
#include "postgres_support.hpp"
#include "test_support.hpp"

#ifndef SERVICE_TEST_DATA_DIR
#define SERVICE_TEST_DATA_DIR ""
#endif

namespace service {
namespace {

using pg_testing::ok;
using pg_testing::Sql;
using pg_testing::TestSchema;
using testing_support::erase_conflict;
using testing_support::erased;
using testing_support::ids;
using testing_support::updated;

// The name the dump gives its schema; it stands for nothing else there.
constexpr std::string_view kPlaceholder = "service_v030";

std::string fixture_dump() {
  const std::string folder =
      pg_testing::setting("SERVICE_TEST_DATA_DIR", SERVICE_TEST_DATA_DIR);
  std::ifstream in(folder + "/schema_0_3_0.sql");
  if (!in) throw std::runtime_error("cannot read schema_0_3_0.sql");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// `dump` with every occurrence of the placeholder replaced by `identifier`,
// a quoted identifier. The placeholder also stands inside a literal (the
// sequence's name that setval takes), where a quote would end the literal,
// so an identifier holding one is refused rather than spliced in.
std::string renamed(std::string_view dump, std::string_view identifier) {
  if (identifier.find('\'') != std::string_view::npos) {
    throw std::invalid_argument(
        "a schema name with ' cannot replace the placeholder in a literal");
  }
  std::string result;
  std::size_t from = 0;
  for (std::size_t at = dump.find(kPlaceholder); at != std::string_view::npos;
       at = dump.find(kPlaceholder, from)) {
    result.append(dump.substr(from, at - from));
    result.append(identifier);
    from = at + kPlaceholder.size();
  }
  result.append(dump.substr(from));
  return result;
}

// What the old library stored, as this one must read it back.
Recipient first_recipient() {
  return Recipient{.id = "r-1",
                   .project_item_id = "pi-1",
                   .detail_a = "a",
                   .handle = "Zo\xc3\xab \"Z\" O'Neil\\",
                   .handle_number = "9",
                   .data_flags = {"stale", "a,b {c}"},
                   .contact_check = {.confirmed = true, .value = "checked"},
                   .extra_slot = {.value = "slot"},
                   .version = 3,
                   .extra_1 = "e1",
                   .extra_3 = "",
                   .list_a = {"x"}};
}

std::vector<Recipient> stored_recipients() {
  return {first_recipient(),
          Recipient{.id = "r-4", .handle = "four", .version = 1},
          // Erased and made again: after r-4, though first stored before it.
          Recipient{.id = "r-3", .handle = "three again", .version = 3}};
}

std::vector<Package> stored_packages() {
  return {
      Package{.id = "p-1",
              .recipient_id = "r-1",
              .status = "Shipped",
              .note = "left at door",
              .labels = {"fragile", "x\"y"},
              .version = 2},
      // Its recipient is erased.
      Package{
          .id = "p-2", .recipient_id = "r-2", .status = "Sent", .version = 1},
      Package{.id = "p-3",
              .recipient_id = "r-4",
              .status = "Not Shipped",
              .version = 1}};
}

std::vector<Item> stored_items() {
  return {Item{.id = "i-1",
               .package_id = "p-1",
               .name = "Lamp",
               .detail_1 = "d1",
               .active = true,
               .version = 1},
          Item{.id = "i-2",
               .package_id = "p-1",
               .name = "Shade, blue",
               .detail_2 = "d2",
               .active = false,
               .version = 2},
          Item{.id = "i-3",
               .package_id = "p-3",
               .name = "Chair",
               .active = true,
               .version = 1}};
}

// Every record of one kind, walked two at a time, so that cursors are
// crossed too.
template <typename Record, typename S>
std::vector<Record> walk(const S& store) {
  std::vector<Record> records;
  std::string cursor;
  for (;;) {
    Page<Record> page = ok(service::list<Record>(store, cursor, 2));
    records.insert(records.end(), page.records.begin(), page.records.end());
    if (!page.next) return records;
    cursor = *page.next;
  }
}

// `store` (the repository or a replica) holds exactly what the dump holds.
template <typename S>
void expect_dumped_records(const S& store) {
  EXPECT_EQ(ok(service::counts(store)),
            (StoreCounts{.recipients = 3, .packages = 3, .items = 3}));
  EXPECT_EQ(walk<Recipient>(store), stored_recipients());
  EXPECT_EQ(walk<Package>(store), stored_packages());
  EXPECT_EQ(walk<Item>(store), stored_items());
  for (const Recipient& record : stored_recipients()) {
    EXPECT_EQ(ok(service::get<Recipient>(store, record.id)), record);
  }
  for (const Package& record : stored_packages()) {
    EXPECT_EQ(ok(service::get<Package>(store, record.id)), record);
  }
  for (const Item& record : stored_items()) {
    EXPECT_EQ(ok(service::get<Item>(store, record.id)), record);
  }
  // Tombstones are in no read.
  EXPECT_EQ(ok(service::get<Recipient>(store, "r-2")), std::nullopt);
  EXPECT_EQ(ok(service::get<Package>(store, "p-4")), std::nullopt);
  EXPECT_EQ(ok(service::get<Item>(store, "i-4")), std::nullopt);
  // The inactive item and the erased ones are left out of the aggregate.
  const std::optional<RecipientAggregate> aggregate =
      ok(service::aggregate(store, "r-1"));
  ASSERT_TRUE(aggregate.has_value());
  EXPECT_EQ(aggregate->recipient, first_recipient());
  EXPECT_EQ(aggregate->packages, std::vector<Package>{stored_packages()[0]});
  EXPECT_EQ(aggregate->items, std::vector<Item>{stored_items()[0]});
  // The snapshot is the one an in-memory store of the same records gives.
  Repository same;
  (void)same.upsert_recipient(first_recipient(), 0);
  (void)same.upsert_package(stored_packages()[0], 0);
  for (const Item& item : stored_items()) (void)same.upsert_item(item, 0);
  EXPECT_EQ(ok(service::snapshot(store, "r-1")),
            ok(recipient_snapshot(same, "r-1")));
  const auto gone = service::snapshot(store, "r-2");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(),
            (ApiError{ApiError::Kind::NotFound, "recipient r-2 not found"}));
}

// Each test loads the dump into a schema of its own. Its name needs
// quoting, so that a placeholder spliced in unquoted would fail the load.
class PostgresUpgradeTest : public testing::Test {
 protected:
  void SetUp() override {
    if (schema_.conninfo().empty()) {
      GTEST_SKIP() << "no PostgreSQL server (run through CTest, or set "
                      "SERVICE_TEST_POSTGRES)";
    }
    Sql sql(schema_.conninfo());
    // One query, so one transaction: the schema is loaded whole or not at
    // all.
    sql.run(renamed(fixture_dump(), sql.identifier(schema_.name())));
  }

  TestSchema schema_{pg_testing::server_conninfo(),
                     pg_testing::fresh_schema_name("Old \"0.3.0\"; --")};
};

TEST_F(PostgresUpgradeTest, ConnectAddsTheBatchFunctionsAndNothingElse) {
  Sql sql(schema_.conninfo());
  sql.run("SET search_path = " + sql.identifier(schema_.name()));
  // The schema's relations, functions and triggers, by name.
  const std::string objects =
      "SELECT string_agg(o.name, ',' ORDER BY o.name) FROM (SELECT "
      "c.relname::text AS name FROM pg_class c JOIN pg_namespace n ON n.oid "
      "= c.relnamespace WHERE n.nspname = current_schema() UNION ALL SELECT "
      "p.proname::text FROM pg_proc p JOIN pg_namespace n ON n.oid = "
      "p.pronamespace WHERE n.nspname = current_schema() UNION ALL SELECT "
      "c.relname || '.' || g.tgname FROM pg_trigger g JOIN pg_class c ON "
      "c.oid = g.tgrelid JOIN pg_namespace n ON n.oid = c.relnamespace "
      "WHERE n.nspname = current_schema() AND NOT g.tgisinternal) o";
  const std::string dumped = sql.run(objects);
  ASSERT_EQ(dumped,
            "first_store,items,items_owner_key_seq_idx,items_pkey,"
            "items_seq_idx,packages,packages_owner_key_seq_idx,packages_pkey,"
            "packages_seq_idx,recipients,recipients_pkey,recipients_seq_idx,"
            "refuse_write,schema_version");

  PostgresRepository repository = schema_.connect();
  EXPECT_EQ(sql.run("SELECT string_agg(version::text, ',') FROM "
                    "schema_version"),
            "1");
  // The two functions, and the guard: its function and its trigger on each
  // table.
  const std::string upgraded =
      "apply_batch,apply_upserts,first_store,items,items.inserted_tombstone,"
      "items_owner_key_seq_idx,items_pkey,items_seq_idx,packages,"
      "packages.inserted_tombstone,packages_owner_key_seq_idx,packages_pkey,"
      "packages_seq_idx,recipients,recipients.inserted_tombstone,"
      "recipients_pkey,recipients_seq_idx,refuse_inserted_tombstone,"
      "refuse_write,schema_version";
  EXPECT_EQ(sql.run(objects), upgraded);
  // Connecting again, as every later process does, changes nothing more.
  PostgresRepository again = schema_.connect();
  EXPECT_EQ(ok(again.get_recipient("r-1"))->version, 3);
  EXPECT_EQ(sql.run(objects), upgraded);
}

TEST_F(PostgresUpgradeTest, EveryRecordReadsBackWithItsVersion) {
  const PostgresRepository repository = schema_.connect();
  expect_dumped_records(repository);
}

// The tombstone under `record`'s id, of version `version`, refuses every
// erase and every write but a create or one expecting `version`; the
// create takes the next version and the last place in first-stored order.
template <typename Record>
void expect_tombstone(PostgresRepository& repository, Record record,
                      std::int64_t version) {
  SCOPED_TRACE(record.id);
  EXPECT_EQ(ok(service::erase<Record>(repository, record.id, version)),
            erase_conflict(version, version));
  EXPECT_EQ(ok(service::erase<Record>(repository, record.id, version - 1)),
            erase_conflict(version - 1, version));
  EXPECT_EQ(ok(service::upsert(repository, record, version - 1)),
            testing_support::conflict(version - 1, version));
  EXPECT_EQ(ok(service::upsert(repository, record, version + 1)),
            testing_support::conflict(version + 1, version));
  EXPECT_EQ(ok(service::get<Record>(repository, record.id)), std::nullopt);
  EXPECT_EQ(ok(service::upsert(repository, record, 0)), updated(version + 1));
  record.version = version + 1;
  EXPECT_EQ(ok(service::get<Record>(repository, record.id)), record);
  const std::vector<Record> listed = walk<Record>(repository);
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.back(), record);
}

TEST_F(PostgresUpgradeTest, TombstonesKeepTheirVersions) {
  PostgresRepository repository = schema_.connect();
  expect_tombstone(repository, Recipient{.id = "r-2", .handle = "back"}, 3);
  expect_tombstone(repository,
                   Package{.id = "p-4", .recipient_id = "r-1", .note = "back"},
                   2);
  expect_tombstone(repository,
                   Item{.id = "i-4", .package_id = "p-1", .name = "back"}, 2);
  // The record made again keeps counting from its tombstone.
  EXPECT_EQ(ok(repository.upsert_recipient(Recipient{.id = "r-3"}, 2)),
            testing_support::conflict(2, 3));
  EXPECT_EQ(ok(repository.erase_recipient("r-3", 3)), erased(4));
  EXPECT_EQ(ok(repository.upsert_recipient(Recipient{.id = "r-3"}, 4)),
            updated(5));
}

// Writes of every kind on the dumped records, each with its outcome, and
// what they leave.
void expect_writes_of_every_kind(PostgresRepository& repository) {
  // Upserts: of stored records, expecting their versions or stale ones, and
  // of new ids, which come after every old record.
  Recipient changed = first_recipient();
  changed.handle = "Zo\xc3\xab";
  EXPECT_EQ(ok(repository.upsert_recipient(changed, 2)),
            testing_support::conflict(2, 3));
  EXPECT_EQ(ok(repository.upsert_recipient(changed, 3)), updated(4));
  EXPECT_EQ(ok(repository.upsert_package(stored_packages()[1], 1)), updated(2));
  EXPECT_EQ(
      ok(repository.upsert_item(
          Item{
              .id = "i-5", .package_id = "p-3", .name = "Desk", .active = true},
          7)),
      updated(1));
  EXPECT_EQ(ok(repository.upsert_recipient(Recipient{.id = "r-5"}, 0)),
            updated(1));
  // Erases.
  EXPECT_EQ(ok(repository.erase_item("i-2", 1)), erase_conflict(1, 2));
  EXPECT_EQ(ok(repository.erase_item("i-2", 2)), erased(3));
  // A batch that holds, and one that does not, storing nothing.
  WriteBatch batch;
  batch.upsert_recipient(Recipient{.id = "r-4", .handle = "four, again"}, 1);
  batch.upsert_package(Package{.id = "p-5", .recipient_id = "r-4"}, 0);
  batch.upsert_item(Item{.id = "i-6", .package_id = "p-5", .name = "Rug"}, 0);
  batch.erase_item("i-3", 1);
  batch.erase_package("p-3", 1);
  EXPECT_EQ(ok(repository.apply(std::move(batch))),
            BatchOutcome(Applied{{2, 1, 1, 2, 2}}));
  WriteBatch refused;
  refused.upsert_recipient(Recipient{.id = "r-6"}, 0);
  refused.erase_recipient("r-2", 3);
  EXPECT_EQ(
      ok(repository.apply(std::move(refused))),
      BatchOutcome(BatchConflict{.index = 1, .expected = 3, .actual = 3}));
  EXPECT_EQ(ok(repository.get_recipient("r-6")), std::nullopt);

  EXPECT_EQ(ids(walk<Recipient>(repository)),
            (std::vector<std::string>{"r-1", "r-4", "r-3", "r-5"}));
  EXPECT_EQ(ok(repository.get_recipient("r-1"))->handle, "Zo\xc3\xab");
  EXPECT_EQ(ids(walk<Package>(repository)),
            (std::vector<std::string>{"p-1", "p-2", "p-5"}));
  EXPECT_EQ(ids(walk<Item>(repository)),
            (std::vector<std::string>{"i-1", "i-5", "i-6"}));
  EXPECT_EQ(ok(repository.get_recipient("r-4"))->version, 2);
  EXPECT_EQ(ok(repository.counts()),
            (StoreCounts{.recipients = 4, .packages = 3, .items = 3}));
}

TEST_F(PostgresUpgradeTest, WritesOfEveryKindWork) {
  PostgresRepository repository = schema_.connect();
  expect_writes_of_every_kind(repository);
}

TEST_F(PostgresUpgradeTest, AWriterThatMayNotCreateWritesAsBefore) {
  // A role with the rights a writer needed on 0.3.0's tables and no CREATE
  // on the schema: made once per server, kept (the server is a throwaway
  // one); its rights go with the schema.
  Sql sql(schema_.conninfo());
  sql.run(
      "DO $$ BEGIN PERFORM pg_advisory_xact_lock(hashtext('service test "
      "roles')); IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = "
      "'svc_upgrade_writer') THEN CREATE ROLE svc_upgrade_writer LOGIN; END "
      "IF; END $$");
  const std::string s = sql.identifier(schema_.name());
  sql.run("GRANT USAGE ON SCHEMA " + s +
          " TO svc_upgrade_writer; GRANT SELECT, INSERT, UPDATE ON ALL TABLES "
          "IN SCHEMA " +
          s + " TO svc_upgrade_writer; GRANT USAGE ON SEQUENCE " + s +
          ".first_store TO svc_upgrade_writer; GRANT EXECUTE ON FUNCTION " + s +
          ".refuse_write(bigint, boolean) TO svc_upgrade_writer");
  auto writer = PostgresRepository::connect(
      schema_.conninfo() + " user=svc_upgrade_writer",
      PostgresOptions{.schema = schema_.name()});
  ASSERT_TRUE(writer.has_value()) << writer.error().message;
  expect_writes_of_every_kind(*writer);
  // The schema stays as 0.3.0 made it.
  EXPECT_EQ(sql.run("SET search_path = " + s +
                    "; SELECT count(*) FROM pg_proc p JOIN pg_namespace n ON "
                    "n.oid = p.pronamespace WHERE n.nspname = "
                    "current_schema() AND p.proname LIKE 'apply%'"),
            "0");
}

// A 0.3.0 batch holding an item's row and about to write a recipient's
// while 0.4.0 connects: the guard's triggers, which lock the tables, wait
// for a later connect instead of deadlocking with it.
TEST_F(PostgresUpgradeTest, AnUpgradeRacingAnOlderBatchWaitsForNeither) {
  Sql old_batch(schema_.conninfo());
  const std::string s = old_batch.identifier(schema_.name());
  old_batch.run("BEGIN; UPDATE " + s +
                ".items SET name = name WHERE id = "
                "'i-1'");
  std::string connected = "connected";
  std::thread upgrade([&] {
    auto repository = PostgresRepository::connect(schema_.conninfo(),
                                                  {.schema = schema_.name()});
    if (!repository) connected = repository.error().message;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string committed = "committed";
  try {
    old_batch.run("UPDATE " + s +
                  ".recipients SET handle = handle WHERE id = 'r-1'; COMMIT");
  } catch (const std::exception& error) {
    committed = error.what();
  }
  upgrade.join();
  EXPECT_EQ(connected, "connected");
  EXPECT_EQ(committed, "committed");
  // The next connect makes the guard.
  PostgresRepository later = schema_.connect();
  EXPECT_EQ(old_batch.run("SELECT count(*) FROM pg_trigger g JOIN pg_class c "
                          "ON c.oid = g.tgrelid WHERE c.relnamespace = '" +
                          s + "'::regnamespace AND g.tgenabled = 'A'"),
            "3");
}

TEST_F(PostgresUpgradeTest, AFollowerLoadsTheRecordsAndFollowsWrites) {
  // The follower starts first, as on a replica host that is upgraded before
  // any writer.
  auto started = PostgresFollower::start(
      schema_.conninfo(),
      FollowerOptions{.schema = schema_.name(),
                      .timeout = std::chrono::milliseconds(30'000)});
  ASSERT_TRUE(started.has_value()) << started.error().message;
  const PostgresFollower follower = std::move(*started);
  expect_dumped_records(follower.replica());

  PostgresRepository repository = schema_.connect();
  ASSERT_EQ(ok(repository.upsert_recipient(Recipient{.id = "r-2"}, 0)),
            updated(4));
  WriteBatch batch;
  batch.erase_recipient("r-1", 3);
  batch.upsert_item(Item{.id = "i-4", .package_id = "p-3", .name = "back"}, 2);
  ASSERT_EQ(ok(repository.apply(std::move(batch))),
            BatchOutcome(Applied{{4, 3}}));
  const auto synced = follower.sync();
  ASSERT_TRUE(synced.has_value()) << synced.error().message;
  const ConcurrentRepository& replica = follower.replica();
  EXPECT_EQ(replica.get_recipient("r-2"),
            (Recipient{.id = "r-2", .version = 4}));
  EXPECT_EQ(replica.get_recipient("r-1"), std::nullopt);
  EXPECT_EQ(ids(walk<Recipient>(replica)),
            (std::vector<std::string>{"r-4", "r-3", "r-2"}));
  EXPECT_EQ(ids(walk<Item>(replica)),
            (std::vector<std::string>{"i-1", "i-2", "i-3", "i-4"}));
  EXPECT_EQ(replica.get_item("i-4")->version, 3);
  EXPECT_EQ(replica.counts(), ok(repository.counts()));
  EXPECT_EQ(walk<Recipient>(replica), walk<Recipient>(repository));
  EXPECT_EQ(walk<Package>(replica), walk<Package>(repository));
  EXPECT_EQ(walk<Item>(replica), walk<Item>(repository));
}

}  // namespace
}  // namespace service
