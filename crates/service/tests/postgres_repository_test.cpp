// What PostgresRepository adds to the stores' common contract: its schema
// (made once, checked, readable by an operator), its options, texts that
// PostgreSQL cannot hold, and failures to connect. Each case runs in a schema
// of its own on the tests' server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "postgres_support.hpp"
#include "test_support.hpp"

namespace service {
namespace {

using pg_testing::ok;
using pg_testing::Sql;
using pg_testing::TestSchema;
using testing_support::erase_conflict;
using testing_support::erased;
using testing_support::item;
using testing_support::package;
using testing_support::recipient;
using testing_support::updated;

class PostgresTest : public testing::Test {
 protected:
  void SetUp() override {
    if (pg_testing::server_conninfo().empty()) {
      GTEST_SKIP() << "no PostgreSQL server (run through CTest, or set "
                      "SERVICE_TEST_POSTGRES)";
    }
  }
};

TEST_F(PostgresTest, TextsPostgresCannotHoldAreRefusedBeforeAnythingIsSent) {
  const TestSchema schema;
  PostgresRepository repository = schema.connect();
  ASSERT_EQ(ok(repository.upsert_recipient(recipient("r"), 0)), updated(1));
  const std::string bad[] = {std::string("n\0l", 3),
                             "\xff",
                             "\xc3",
                             "\xed\xa0\x80" /* a surrogate */,
                             "\xc0\xaf" /* overlong */,
                             "\xf4\x90\x80\x80" /* past U+10FFFF */};
  for (const std::string& text : bad) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_THROW((void)repository.upsert_recipient(recipient(text), 0),
                 std::invalid_argument);
    EXPECT_THROW((void)repository.upsert_recipient(
                     Recipient{.id = "r", .handle = text}, 1),
                 std::invalid_argument);
    EXPECT_THROW(
        (void)repository.upsert_package(
            Package{.id = "p", .recipient_id = "r", .labels = {"ok", text}}, 0),
        std::invalid_argument);
    EXPECT_THROW((void)repository.upsert_item(item("i", text), 0),
                 std::invalid_argument);
    // One bad text anywhere in a batch: nothing of it is stored.
    WriteBatch batch;
    batch.upsert_recipient(recipient("r"), 1);
    batch.upsert_package(package("p", "r"), 0);
    batch.upsert_item(Item{.id = "i", .package_id = "p", .detail_2 = text}, 0);
    EXPECT_THROW((void)repository.apply(std::move(batch)),
                 std::invalid_argument);
    // Reads of such ids find nothing.
    EXPECT_EQ(ok(repository.get_recipient(text)), std::nullopt);
    EXPECT_EQ(ok(repository.get_package(text)), std::nullopt);
    EXPECT_EQ(ok(repository.get_item(text)), std::nullopt);
    EXPECT_EQ(ok(repository.recipient_aggregate(text)), std::nullopt);
    const auto snapshot = recipient_snapshot(repository, text);
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error(), (ApiError{ApiError::Kind::NotFound,
                                          "recipient " + text + " not found"}));
  }
  EXPECT_EQ(ok(repository.get_recipient("r"))->version, 1);
  EXPECT_EQ(ok(repository.get_package("p")), std::nullopt);
  EXPECT_EQ(ok(repository.get_item("i")), std::nullopt);
  // The largest code point and a mixed text are fine.
  EXPECT_EQ(ok(repository.upsert_recipient(
                recipient("\xf4\x8f\xbf\xbf a\xc3\xa9\xe2\x82\xac"), 0)),
            updated(1));
}

TEST_F(PostgresTest, ATombstoneKeepsOnlyItsIdAndVersion) {
  const TestSchema schema;
  PostgresRepository repository = schema.connect();
  ASSERT_EQ(ok(repository.upsert_recipient(
                Recipient{.id = "r",
                          .handle = "ada",
                          .data_flags = {"stale"},
                          .contact_check = {.confirmed = true, .value = "v"}},
                0)),
            updated(1));
  ASSERT_EQ(ok(repository.upsert_package(
                Package{.id = "p", .recipient_id = "r", .labels = {"l"}}, 0)),
            updated(1));
  ASSERT_EQ(ok(repository.upsert_item(item("i", "p", true, "Lamp"), 0)),
            updated(1));
  ASSERT_EQ(ok(repository.erase_recipient("r", 1)), erased(2));
  ASSERT_EQ(ok(repository.erase_package("p", 1)), erased(2));
  ASSERT_EQ(ok(repository.erase_item("i", 1)), erased(2));
  Sql sql(schema.conninfo());
  EXPECT_EQ(sql.run("SELECT id || ' ' || version || ' ' || erased || ' ' || "
                    "coalesce(handle, 'null') || ' ' || "
                    "cardinality(data_flags) || ' ' || "
                    "contact_check_confirmed || ' [' || "
                    "coalesce(contact_check_value, 'null') || ']' FROM " +
                    schema.table("recipients")),
            "r 2 true null 0 false [null]");
  EXPECT_EQ(sql.run("SELECT id || ' ' || version || ' [' || recipient_id || "
                    "'] ' || length(owner_key) || ' ' || cardinality(labels) "
                    "FROM " +
                    schema.table("packages")),
            "p 2 [] 0 0");
  EXPECT_EQ(sql.run("SELECT id || ' ' || version || ' [' || package_id || "
                    "name || '] ' || active || ' ' || length(owner_key) FROM " +
                    schema.table("items")),
            "i 2 [] false 0");
}

TEST_F(PostgresTest, ErasesOfIdsPostgresCannotHoldFindNothing) {
  // No record can be stored under such an id, so its erase conflicts as an
  // erase of a never-stored id does, alone and in a batch, and a read of it
  // finds nothing.
  const TestSchema schema;
  PostgresRepository repository = schema.connect();
  ASSERT_EQ(ok(repository.upsert_recipient(recipient("r"), 0)), updated(1));
  struct Case {
    const char* name;
    std::string id;
  };
  Case cases[] = {
      {"a NUL byte and invalid UTF-8", std::string("n\0l", 3) + "\xff"},
      {"past a field's 1 GB", std::string(std::size_t{1} << 30U, 'x')},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ok(repository.erase_recipient(c.id, 0)), erase_conflict(0, 0));
    EXPECT_EQ(ok(repository.erase_item(c.id, 4)), erase_conflict(4, 0));
    EXPECT_EQ(ok(repository.get_package(c.id)), std::nullopt);
    WriteBatch batch;
    batch.upsert_recipient(recipient("r"), 1);
    batch.erase_package(std::move(c.id), 0);  // one copy of 1 GB at a time
    EXPECT_EQ(ok(repository.apply(std::move(batch))),
              BatchOutcome(BatchConflict{1, 0, 0}));
    EXPECT_EQ(ok(repository.get_recipient("r"))->version, 1);
  }
}

TEST_F(PostgresTest, TablesAreOnesAnOperatorCanRead) {
  const TestSchema schema;
  PostgresRepository repository = schema.connect();
  ASSERT_EQ(
      ok(repository.upsert_recipient(
          Recipient{.id = "r-1", .handle = "ada", .data_flags = {"stale"}}, 0)),
      updated(1));
  ASSERT_EQ(ok(repository.upsert_item(item("i-1", "p-1", true, "Lamp"), 0)),
            updated(1));
  Sql sql(schema.conninfo());
  EXPECT_EQ(sql.run("SELECT version FROM " + schema.table("schema_version")),
            "1");
  EXPECT_EQ(sql.run("SELECT count(*) FROM " + schema.table("schema_version")),
            "1");
  EXPECT_EQ(sql.run("SELECT handle || ' ' || data_flags[1] || ' ' || version "
                    "FROM " +
                    schema.table("recipients") + " WHERE id = 'r-1'"),
            "ada stale 1");
  EXPECT_EQ(sql.run("SELECT name || ' ' || active FROM " +
                    schema.table("items") + " WHERE id = 'i-1'"),
            "Lamp true");
  // Keys are the SHA-256 of the ids' UTF-8 bytes, as the server computes it,
  // long ids and ones beyond ASCII included.
  const std::string long_id(100000, 'x');
  ASSERT_EQ(ok(repository.upsert_package(
                package("p-\xc3\xa9", "r-1\xe2\x82\xac"), 0)),
            updated(1));
  ASSERT_EQ(ok(repository.upsert_package(package(long_id, long_id), 0)),
            updated(1));
  EXPECT_EQ(sql.run("SELECT count(*) FROM " + schema.table("packages") +
                    " WHERE key = sha256(convert_to(id, 'UTF8')) AND "
                    "owner_key = sha256(convert_to(recipient_id, 'UTF8'))"),
            "2");
  EXPECT_EQ(sql.run("SELECT count(*) FROM " + schema.table("items") +
                    " WHERE key = sha256(convert_to(id, 'UTF8')) AND "
                    "owner_key = sha256(convert_to(package_id, 'UTF8'))"),
            "1");
  // Each field's column has the type of its C++ type.
  const std::string types = sql.run(
      "SELECT string_agg(table_name || '.' || column_name || ':' || "
      "udt_name || ':' || is_nullable, ',' ORDER BY table_name, "
      "ordinal_position) FROM information_schema.columns WHERE "
      "table_schema = '" +
      schema.name() +
      "' AND column_name IN ('id', 'handle', 'data_flags', "
      "'contact_check_confirmed', 'version', 'labels', "
      "'active', 'owner_key', 'key', 'seq')");
  EXPECT_EQ(types,
            "items.key:bytea:NO,items.seq:int8:NO,items.owner_key:bytea:NO,"
            "items.id:text:NO,items.active:bool:NO,items.version:int8:NO,"
            "packages.key:bytea:NO,packages.seq:int8:NO,packages.owner_key:"
            "bytea:NO,packages.id:text:NO,packages.labels:_text:NO,"
            "packages.version:int8:NO,recipients.key:bytea:NO,recipients.seq:"
            "int8:NO,recipients.id:text:NO,recipients.handle:text:YES,"
            "recipients.data_flags:_text:NO,recipients.contact_check_"
            "confirmed:bool:NO,recipients.version:int8:NO,"
            "schema_version.version:int4:NO");
}

TEST_F(PostgresTest, SchemaIsMadeOnceAndAnyNameIsUsedExactly) {
  // A name in mixed case with quotes, a semicolon and a comment marker.
  const TestSchema schema(pg_testing::server_conninfo(),
                          pg_testing::fresh_schema_name("Odd \"x\"; --"));
  // Processes starting together: many connect at once to a new schema.
  std::vector<std::future<bool>> connects;
  connects.reserve(6);
  for (int i = 0; i < 6; ++i) {
    connects.push_back(std::async(std::launch::async, [&schema] {
      PostgresOptions options;
      options.schema = schema.name();
      return PostgresRepository::connect(schema.conninfo(), options)
          .has_value();
    }));
  }
  for (auto& connected : connects) EXPECT_TRUE(connected.get());
  PostgresRepository first = schema.connect();
  PostgresRepository second = schema.connect();
  ASSERT_EQ(ok(first.upsert_package(package("p", "r", "Sent"), 0)), updated(1));
  EXPECT_EQ(ok(second.get_package("p"))->status, "Sent");
  Sql sql(schema.conninfo());
  EXPECT_EQ(sql.run("SELECT count(*) FROM " + schema.table("schema_version")),
            "1");
  EXPECT_EQ(sql.run("SELECT count(*) FROM pg_namespace WHERE nspname = '" +
                    schema.name() + "'"),
            "1");
}

// The schema functions' code holds the schema's name: a name holding the
// quote that code is written in does not end it early.
TEST_F(PostgresTest, SchemaNamesHoldingTheFunctionsQuoteWork) {
  for (const char* name : {"$body$", "a$body$b$body1$"}) {
    SCOPED_TRACE(name);
    const TestSchema schema(pg_testing::server_conninfo(),
                            pg_testing::fresh_schema_name(name));
    PostgresRepository repository = schema.connect();
    WriteBatch batch;
    batch.upsert_recipient(recipient("r"), 0);
    batch.upsert_recipient(recipient("fresh"), 4);
    EXPECT_EQ(ok(repository.apply(std::move(batch))),
              BatchOutcome(Applied{{1, 1}}));
    WriteBatch stale;
    stale.upsert_recipient(recipient("r"), 7);
    stale.erase_recipient("fresh", 1);
    EXPECT_EQ(ok(repository.apply(std::move(stale))),
              BatchOutcome(BatchConflict{0, 7, 1}));
  }
}

TEST_F(PostgresTest, NewerTablesAreRefusedUntouched) {
  const TestSchema schema;
  {
    (void)schema.connect();
  }
  Sql sql(schema.conninfo());
  sql.run("UPDATE " + schema.table("schema_version") + " SET version = 2");
  sql.run("DROP TABLE " + schema.table("items") + " CASCADE");
  PostgresOptions options;
  options.schema = schema.name();
  const auto refused = PostgresRepository::connect(schema.conninfo(), options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ApiError::Kind::Refused);
  EXPECT_NE(refused.error().message.find("version 2"), std::string::npos)
      << refused.error().message;
  EXPECT_NE(refused.error().message.find("version 1"), std::string::npos)
      << refused.error().message;
  EXPECT_EQ(sql.run("SELECT version FROM " + schema.table("schema_version")),
            "2");
  EXPECT_EQ(sql.run("SELECT to_regclass('" + schema.table("items") + "')"), "");
}

TEST_F(PostgresTest, DatabasesNotInUtf8AreRefused) {
  Sql sql(pg_testing::server_conninfo());
  const std::string name = pg_testing::fresh_schema_name("latin");
  sql.run("CREATE DATABASE " + name +
          " ENCODING 'LATIN1' TEMPLATE template0 LC_COLLATE 'C' LC_CTYPE 'C'");
  const auto refused = PostgresRepository::connect(
      pg_testing::server_conninfo() + " dbname=" + name);
  sql.run("DROP DATABASE " + name);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ApiError::Kind::Refused);
  EXPECT_NE(refused.error().message.find("LATIN1"), std::string::npos)
      << refused.error().message;
}

TEST_F(PostgresTest, OptionsOutOfRangeThrow) {
  const std::string conninfo = pg_testing::server_conninfo();
  struct Case {
    const char* name;
    PostgresOptions options;
  };
  const Case cases[] = {
      {"schema of 64 bytes", {.schema = std::string(64, 's')}},
      {"empty schema", {.schema = ""}},
      {"schema with NUL", {.schema = std::string("a\0b", 3)}},
      {"no connections", {.connections = 0}},
      {"zero timeout", {.timeout = std::chrono::milliseconds(0)}},
      {"negative timeout", {.timeout = std::chrono::milliseconds(-1)}},
      // Past what the server's statement_timeout holds, and a pool no
      // server could serve: refused up front, not by every later call.
      {"timeout of 2^31 ms", {.timeout = std::chrono::milliseconds(1LL << 31)}},
      {"largest timeout", {.timeout = std::chrono::milliseconds::max()}},
      {"SIZE_MAX connections", {.connections = SIZE_MAX}},
      {"262144 connections", {.connections = 262144}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW((void)PostgresRepository::connect(conninfo, c.options),
                 std::invalid_argument);
  }
  // The largest accepted timeout works.
  {
    const TestSchema schema;
    PostgresRepository repository =
        schema.connect({.timeout = std::chrono::milliseconds((1LL << 31) - 1)});
    EXPECT_EQ(ok(repository.upsert_recipient(recipient("r"), 0)), updated(1));
  }
  // 63 bytes is the longest name PostgreSQL keeps whole.
  const TestSchema longest(conninfo, std::string(63, 'L'));
  PostgresRepository repository = longest.connect({.connections = 1});
  EXPECT_EQ(ok(repository.upsert_recipient(recipient("r"), 0)), updated(1));
}

TEST_F(PostgresTest, OnePooledConnectionServesManyThreads) {
  const TestSchema schema;
  PostgresRepository repository = schema.connect({.connections = 1});
  std::vector<std::thread> threads;
  threads.reserve(4);
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&repository, &failures, t] {
      for (int n = 0; n < 25; ++n) {
        const auto stored = repository.upsert_package(
            package(testing_support::numbered("p", t * 100 + n), "r"), 0);
        if (!stored || *stored != UpsertOutcome(Updated{1})) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(ok(repository.recipient_aggregate("r")), std::nullopt);
  ASSERT_EQ(ok(repository.upsert_recipient(recipient("r"), 0)), updated(1));
  EXPECT_EQ(ok(repository.recipient_aggregate("r"))->packages.size(), 100U);

  // Moved, the repository keeps working from its new place.
  PostgresRepository moved = std::move(repository);
  EXPECT_EQ(ok(moved.get_recipient("r"))->version, 1);
  repository = std::move(moved);
  EXPECT_EQ(ok(repository.get_recipient("r"))->version, 1);
}

TEST_F(PostgresTest, CallsBlockedOnTheServerEndAtTheTimeout) {
  const TestSchema schema;
  PostgresRepository repository =
      schema.connect({.timeout = std::chrono::milliseconds(400)});
  ASSERT_EQ(ok(repository.upsert_recipient(recipient("r"), 0)), updated(1));
  // Another session holds every table of the schema: each call waits on it
  // until its timeout.
  Sql holder(schema.conninfo());
  holder.run("BEGIN; LOCK TABLE " + schema.table("recipients") + ", " +
             schema.table("packages") + ", " + schema.table("items") +
             " IN ACCESS EXCLUSIVE MODE");
  const auto bounded = [](auto&& call) {
    const auto start = std::chrono::steady_clock::now();
    const auto result = call();
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(1400));
    EXPECT_FALSE(result.has_value());
    if (!result) {
      // A write may end InDoubt when a slow machine keeps the store from
      // learning its outcome in time; none of them is stored (below).
      EXPECT_TRUE(result.error().kind == ApiError::Kind::Unavailable ||
                  result.error().kind == ApiError::Kind::InDoubt)
          << result.error();
      EXPECT_FALSE(result.error().message.empty());
    }
  };
  bounded([&] { return repository.upsert_recipient(recipient("r"), 1); });
  bounded([&] { return repository.get_recipient("r"); });
  bounded([&] { return recipient_snapshot(repository, "r"); });
  bounded([&] { return repository.erase_recipient("r", 1); });
  bounded([&] { return repository.list_recipients(); });
  bounded([&] { return repository.counts(); });
  WriteBatch batch;
  batch.upsert_package(package("p", "r"), 0);
  bounded([&] { return repository.apply(std::move(batch)); });
  holder.run("ROLLBACK");
  // Then the same repository answers again, and the writes that ended
  // Unavailable stored nothing, also after the lock was gone: the store
  // stopped them on the server before it answered.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(ok(repository.get_recipient("r"))->version, 1);
  EXPECT_EQ(ok(repository.get_package("p")), std::nullopt);
  EXPECT_EQ(ok(repository.upsert_recipient(recipient("r"), 1)), updated(2));
}

TEST_F(PostgresTest, UnreachableServersAreUnavailableWithinTheTimeout) {
  // A listener on the loopback that accepts connections and never answers,
  // and a socket folder where no server is.
  const pg_testing::SilentListener listener;
  const std::string port = listener.port();
  struct Case {
    const char* name;
    std::string conninfo;
    ApiError::Kind kind;
  };
  const Case cases[] = {
      {"silent server",
       "host=127.0.0.1 port=" + port + " user=u password=hunter2 dbname=d",
       ApiError::Kind::Unavailable},
      {"silent server, URI", "postgresql://u:hunter2@127.0.0.1:" + port + "/d",
       ApiError::Kind::Unavailable},
      {"no server", "host=/nonexistent/folder user=u password=hunter2",
       ApiError::Kind::Unavailable},
      {"unparsable", "host=/x password=hunter2 = broken",
       ApiError::Kind::Refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    const auto result = PostgresRepository::connect(
        c.conninfo, {.timeout = std::chrono::milliseconds(300)});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().message.find("hunter2"), std::string::npos)
        << result.error().message;
    EXPECT_EQ(result.error().message.find(c.conninfo), std::string::npos);
    EXPECT_LT(took, std::chrono::milliseconds(1300));
  }
}

}  // namespace
}  // namespace service
