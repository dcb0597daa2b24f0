// What PostgresRepository's failures tell a caller: each kind from a real
// server, conflicts and races that leave no error in the server's log,
// connections the server closed while idle (over TCP too), and writes whose
// answer a proxy loses after the server committed them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "pg_proxy.hpp"
#include "postgres/internal/errors.hpp"
#include "postgres_support.hpp"
#include "test_support.hpp"

namespace service {
namespace {

using internal::pg::Disposition;
using pg_testing::ok;
using pg_testing::Sql;
using pg_testing::TestSchema;
using std::chrono::milliseconds;
using testing_support::recipient;
using testing_support::updated;

constexpr milliseconds kTimeout{1500};

// The `port=` of a connection string.
int port_of(const std::string& conninfo) {
  const std::size_t at = conninfo.find("port=");
  return at == std::string::npos ? 5432 : std::stoi(conninfo.substr(at + 5));
}

// The same connection string with `port=` replaced.
std::string with_port(const std::string& conninfo, int port) {
  const std::size_t at = conninfo.find("port=");
  const std::size_t end = conninfo.find(' ', at);
  return conninfo.substr(0, at) + "port=" + std::to_string(port) +
         (end == std::string::npos ? "" : conninfo.substr(end));
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A row of the table per class, and the states that have rows of their own.
TEST(PostgresFailureTest, EveryStateIsDisposedByItsRowOrClass) {
  for (const internal::pg::StateRule& rule : internal::pg::kStateRules) {
    SCOPED_TRACE(std::string(rule.state));
    const std::string state = rule.state.size() == 5
                                  ? std::string(rule.state)
                                  : std::string(rule.state) + "ZZZ";
    EXPECT_EQ(internal::pg::disposition_of(state), rule.disposition);
    EXPECT_FALSE(rule.cause.empty());
  }
  struct Case {
    const char* state;
    Disposition disposition;
  };
  const Case cases[] = {
      {"28P01", Disposition::kRefused},      // wrong password
      {"3D000", Disposition::kRefused},      // no such database
      {"42501", Disposition::kRefused},      // no right
      {"42P01", Disposition::kRefused},      // a table dropped by hand
      {"25006", Disposition::kRefused},      // read-only
      {"57P01", Disposition::kUnavailable},  // the server shuts down
      {"57P03", Disposition::kUnavailable},  // the server starts up
      {"53300", Disposition::kUnavailable},  // too many connections
      {"55P03", Disposition::kUnavailable},  // lock not available
      {"55000", Disposition::kRefused},      // e.g. wal_level too low
      {"57014", Disposition::kUnavailable},  // statement timeout
      {"08006", Disposition::kUnavailable},  // connection failure
      {"40001", Disposition::kRetry},       {"40P01", Disposition::kRetry},
      {"ZZ999", Disposition::kRefused},  // unknown: do not retry blindly
      {"", Disposition::kUnavailable},   // libpq: the connection broke
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(internal::pg::disposition_of(c.state), c.disposition);
  }
}

TEST(PostgresFailureTest, ConnectFailuresCarryTheServersState) {
  const auto failure = internal::pg::connect_failure(
      "connection to server on socket \"/s/.s.PGSQL.5432\" failed: FATAL:  "
      "28P01: password authentication failed for user \"u\"\nLOCATION:  "
      "auth_failed, auth.c:326\n");
  EXPECT_EQ(failure.kind(), Disposition::kRefused);
  const std::string message = failure.what();
  EXPECT_NE(message.find("(SQLSTATE 28P01)"), std::string::npos) << message;
  EXPECT_NE(message.find("authentication failed"), std::string::npos);
  EXPECT_EQ(message.find("LOCATION"), std::string::npos) << message;
  EXPECT_EQ(message.find("28P01: "), std::string::npos) << message;

  EXPECT_EQ(internal::pg::connect_failure("fe_sendauth: no password supplied\n")
                .kind(),
            Disposition::kRefused);
  EXPECT_EQ(internal::pg::connect_failure(
                "connection to server at \"127.0.0.1\", port 1 failed: "
                "Connection refused\n")
                .kind(),
            Disposition::kUnavailable);
}

class PostgresFailureServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Sql sql(pg_testing::server_conninfo());
    // Roles for the rights cases; made once per run, kept (the server is a
    // throwaway one). Test processes run at once: a lock makes the second
    // wait for the first's roles instead of failing to make them again.
    sql.run(
        "DO $$ BEGIN "
        "PERFORM pg_advisory_xact_lock(hashtext('service test roles')); "
        "IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'svc_bare') "
        "THEN CREATE ROLE svc_bare LOGIN; END IF; "
        "IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'svc_reader') "
        "THEN CREATE ROLE svc_reader LOGIN; END IF; "
        "IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'svc_writer') "
        "THEN CREATE ROLE svc_writer LOGIN; END IF; "
        "IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'svc_maker') "
        "THEN CREATE ROLE svc_maker LOGIN; END IF; END $$");
  }

  static std::string as(const std::string& role) {
    return pg_testing::server_conninfo() + " user=" + role;
  }

  static ApiError refusal(const std::string& conninfo,
                          PostgresOptions options = {}) {
    options.timeout = kTimeout;
    auto result = PostgresRepository::connect(conninfo, options);
    if (result) return ApiError{ApiError::Kind::NotFound, "connected"};
    return result.error();
  }
};

TEST_F(PostgresFailureServerTest, ConnectFailuresNameTheirKindAndCause) {
  const std::string conninfo = pg_testing::server_conninfo();
  struct Case {
    const char* name;
    std::string conninfo;
    ApiError::Kind kind;
    const char* names;  // a part the message must hold
  };
  const Case cases[] = {
      {"no database", conninfo + " dbname=service_no_such_db",
       ApiError::Kind::Refused, "SQLSTATE 3D000"},
      {"no role", conninfo + " user=service_no_such_role",
       ApiError::Kind::Refused, "SQLSTATE 28000"},
      {"unknown keyword", conninfo + " colour=blue", ApiError::Kind::Refused,
       "unknown keyword \"colour\""},
      {"unknown URI parameter", "postgresql:///postgres?colour=blue",
       ApiError::Kind::Refused, "unknown keyword \"colour\""},
      {"bad connect_timeout", conninfo + " connect_timeout=soon",
       ApiError::Kind::Refused, "connect_timeout"},
      {"no socket", "host=/nonexistent/folder dbname=postgres",
       ApiError::Kind::Unavailable, "No such file"},
      // Values libpq itself does not take.
      {"port not a number", conninfo + " port=abc", ApiError::Kind::Refused,
       "\"port\""},
      {"unknown sslmode", conninfo + " sslmode=bogus", ApiError::Kind::Refused,
       "sslmode"},
      {"ports not matching hosts", "host=/a,/b,/c port=1,2 dbname=postgres",
       ApiError::Kind::Refused, "could not match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ApiError error = refusal(c.conninfo);
    EXPECT_EQ(error.kind, c.kind) << error.message;
    EXPECT_NE(error.message.find(c.names), std::string::npos) << error.message;
  }
}

// A password is blanked out of every message, also where a message turned
// its tab into a space.
TEST_F(PostgresFailureServerTest, PasswordsNeverShowInMessages) {
  const std::string conninfo = pg_testing::server_conninfo();
  for (const std::string& password :
       {std::string("hun\tter2"), std::string("hun\nter2"),
        std::string("hunter2")}) {
    SCOPED_TRACE(password);
    // The password doubles as the (missing) role's name, which the
    // server's message quotes.
    std::string with_password = conninfo;
    with_password += " user='";
    with_password += password;
    with_password += "' password='";
    with_password += password;
    with_password += "'";
    const ApiError error = refusal(with_password);
    EXPECT_EQ(error.kind, ApiError::Kind::Refused) << error.message;
    EXPECT_EQ(error.message.find("hun"), std::string::npos) << error.message;
    EXPECT_EQ(error.message.find("ter2"), std::string::npos) << error.message;
  }
}

// The rights of a role, each tested: to make the tables, to read, to write.
TEST_F(PostgresFailureServerTest, RolesWithoutTheRightsNeededAreRefused) {
  const TestSchema schema;
  {
    PostgresRepository owner = schema.connect();
    ASSERT_EQ(ok(owner.upsert_recipient(recipient("r"), 0)), updated(1));
  }
  Sql sql(schema.conninfo());
  const std::string s = sql.identifier(schema.name());
  PostgresOptions options;
  options.schema = schema.name();

  // No CREATE on the database: a schema's first connect is refused.
  {
    PostgresOptions fresh;
    fresh.schema = pg_testing::fresh_schema_name("bare");
    const ApiError error = refusal(as("svc_bare"), fresh);
    EXPECT_EQ(error.kind, ApiError::Kind::Refused) << error.message;
    EXPECT_NE(error.message.find("SQLSTATE 42501"), std::string::npos)
        << error.message;
  }
  // No USAGE on the schema: refused at connect, naming the right.
  {
    const ApiError error = refusal(as("svc_bare"), options);
    EXPECT_EQ(error.kind, ApiError::Kind::Refused) << error.message;
    EXPECT_NE(error.message.find("lacks a right"), std::string::npos)
        << error.message;
  }
  // Reading rights: reads work, writes are refused with the SQLSTATE.
  sql.run("GRANT USAGE ON SCHEMA " + s + " TO svc_reader, svc_writer; " +
          "GRANT SELECT ON ALL TABLES IN SCHEMA " + s +
          " TO svc_reader, svc_writer");
  {
    auto reader = PostgresRepository::connect(as("svc_reader"), options);
    ASSERT_TRUE(reader) << reader.error().message;
    EXPECT_EQ(ok(reader->get_recipient("r"))->version, 1);
    EXPECT_TRUE(ok(recipient_snapshot(*reader, "r")).recipient_id == "r");
    EXPECT_EQ(ok(reader->counts()).recipients, 1U);
    const auto write = reader->upsert_recipient(recipient("r"), 1);
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().kind, ApiError::Kind::Refused);
    EXPECT_NE(write.error().message.find("SQLSTATE 42501"), std::string::npos)
        << write.error().message;
    const auto erase = reader->erase_recipient("r", 1);
    ASSERT_FALSE(erase);
    EXPECT_EQ(erase.error().kind, ApiError::Kind::Refused)
        << erase.error().message;
    EXPECT_EQ(reader->stats().refused, 2U);
  }
  // Writing rights: every write works.
  sql.run("GRANT INSERT, UPDATE ON ALL TABLES IN SCHEMA " + s +
          " TO svc_writer; GRANT USAGE ON SEQUENCE " + s +
          ".first_store TO svc_writer; GRANT EXECUTE ON FUNCTION " + s +
          ".refuse_write(bigint, boolean) TO svc_writer");
  {
    auto writer = PostgresRepository::connect(as("svc_writer"), options);
    ASSERT_TRUE(writer) << writer.error().message;
    EXPECT_EQ(ok(writer->upsert_recipient(recipient("r"), 1)), updated(2));
    EXPECT_EQ(ok(writer->upsert_recipient(recipient("r2"), 0)), updated(1));
    WriteBatch batch;
    batch.upsert_recipient(recipient("r3"), 0);
    batch.upsert_recipient(recipient("r3"), 1);
    EXPECT_EQ(ok(writer->apply(std::move(batch))),
              BatchOutcome(Applied{{1, 2}}));
    // Distinct upserts, one of a new record expecting a version: the guard's
    // path.
    WriteBatch distinct;
    distinct.upsert_recipient(recipient("r3"), 2);
    distinct.upsert_recipient(recipient("r4"), 3);
    EXPECT_EQ(ok(writer->apply(std::move(distinct))),
              BatchOutcome(Applied{{3, 1}}));
    EXPECT_EQ(ok(writer->erase_recipient("r2", 1)), EraseOutcome(Erased{2}));
  }
}

TEST_F(PostgresFailureServerTest, ReadOnlyDatabasesRefuseWritesAndServeReads) {
  Sql sql(pg_testing::server_conninfo());
  const std::string name = pg_testing::fresh_schema_name("ro");
  sql.run("CREATE DATABASE " + name);
  const std::string conninfo =
      pg_testing::server_conninfo() + " dbname=" + name;
  {
    auto made = PostgresRepository::connect(conninfo);
    ASSERT_TRUE(made) << made.error().message;
    ASSERT_EQ(ok(made->upsert_recipient(recipient("r"), 0)), updated(1));
  }
  sql.run("ALTER DATABASE " + name + " SET default_transaction_read_only = on");
  {
    auto store = PostgresRepository::connect(conninfo, {.timeout = kTimeout});
    ASSERT_TRUE(store) << store.error().message;
    EXPECT_EQ(ok(store->get_recipient("r"))->version, 1);
    const auto write = store->upsert_recipient(recipient("r"), 1);
    const auto erase = store->erase_recipient("r", 1);
    WriteBatch batch;
    batch.upsert_recipient(recipient("b"), 0);
    const auto applied = store->apply(std::move(batch));
    for (const ApiError& error :
         {write.error(), erase.error(), applied.error()}) {
      EXPECT_EQ(error.kind, ApiError::Kind::Refused);
      EXPECT_NE(error.message.find("read-only"), std::string::npos)
          << error.message;
      EXPECT_NE(error.message.find("SQLSTATE 25006"), std::string::npos)
          << error.message;
    }
  }
  sql.run("DROP DATABASE " + name);
}

// A write stuck on the server (a lock, then its process stopped) holds the
// one pooled connection past its own deadline: it ends InDoubt, the store
// having failed to stop the process in time, and a call waiting for the
// pool meanwhile ends Unavailable, storing nothing.
TEST_F(PostgresFailureServerTest,
       AnExhaustedPoolIsUnavailableAndStoresNothing) {
  const TestSchema schema;
  // Long enough for the test to stop the process before the server's own
  // statement timeout ends the write.
  PostgresRepository repository =
      schema.connect({.connections = 1, .timeout = milliseconds(2000)});
  ASSERT_EQ(ok(repository.upsert_recipient(recipient("r"), 0)), updated(1));
  Sql holder(schema.conninfo());
  holder.run("BEGIN; LOCK TABLE " + schema.table("recipients") +
             " IN ACCESS EXCLUSIVE MODE");
  std::optional<ApiError> blocked_error;
  std::thread blocked([&] {
    const auto written = repository.upsert_recipient(recipient("r"), 1);
    if (!written) blocked_error = written.error();
  });
  Sql watcher(schema.conninfo());
  std::string pid;
  for (int n = 0; n < 300 && pid.empty(); ++n) {
    std::this_thread::sleep_for(milliseconds(5));
    // Tests running beside this one wait on locks of their own schemas.
    pid = watcher.run(
        "SELECT coalesce(min(pid)::text, '') FROM pg_stat_activity WHERE "
        "wait_event_type = 'Lock' AND position('" +
        schema.name() + "' in query) > 0");
  }
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(::kill(std::stoi(pid), SIGSTOP), 0);
  const auto waited = repository.upsert_recipient(recipient("w"), 0);
  blocked.join();
  ASSERT_EQ(::kill(std::stoi(pid), SIGCONT), 0);
  holder.run("ROLLBACK");

  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind, ApiError::Kind::Unavailable);
  EXPECT_NE(waited.error().message.find("no pooled connection"),
            std::string::npos)
      << waited.error().message;
  ASSERT_TRUE(blocked_error);
  EXPECT_EQ(blocked_error->kind, ApiError::Kind::InDoubt) << *blocked_error;
  // Continued, the stopped process meets the store's request to stop: the
  // write in doubt was not stored after all.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(ok(repository.get_recipient("w")), std::nullopt);
  EXPECT_EQ(ok(repository.get_recipient("r"))->version, 1);
  const PostgresStats stats = repository.stats();
  EXPECT_GE(stats.pool_waits, 1U);
  EXPECT_GT(stats.pool_wait_time.count(), 0);
  EXPECT_EQ(stats.in_doubt, 1U);
}

// A schema without the batch functions and the guard (as 0.3.0 made it)
// gains them at the connect of a role that may create them; a role that may
// not keeps the pipelined form, and without the guard alone the batch
// function, with the same outcomes.
TEST_F(PostgresFailureServerTest,
       SchemasWithoutTheBatchFunctionsStillApplyBatches) {
  const TestSchema schema;
  {
    (void)schema.connect();
  }
  Sql sql(schema.conninfo());
  const std::string s = sql.identifier(schema.name());
  const std::string exists = "SELECT to_regproc('" + s +
                             ".apply_batch') IS NOT NULL AND to_regproc('" + s +
                             ".apply_upserts') IS NOT NULL AND to_regproc('" +
                             s + ".refuse_inserted_tombstone') IS NOT NULL";
  const std::string drop_guard =
      "DROP FUNCTION " + s + ".refuse_inserted_tombstone CASCADE";
  const auto drop = [&] {
    sql.run("DROP FUNCTION " + s + ".apply_batch; DROP FUNCTION " + s +
            ".apply_upserts; " + drop_guard);
    ASSERT_EQ(sql.run(exists), "f");
  };
  const auto batches_hold = [](PostgresRepository& repository,
                               const std::string& id) {
    WriteBatch batch;
    batch.upsert_recipient(recipient(id), 0);
    batch.upsert_recipient(recipient(id), 1);
    batch.erase_recipient(id, 2);
    EXPECT_EQ(ok(repository.apply(std::move(batch))),
              BatchOutcome(Applied{{1, 2, 3}}));
    WriteBatch stale;
    stale.upsert_recipient(recipient(id + "-other"), 0);
    stale.erase_recipient(id, 2);
    EXPECT_EQ(ok(repository.apply(std::move(stale))),
              BatchOutcome(BatchConflict{1, 2, 3}));
    EXPECT_EQ(ok(repository.get_recipient(id + "-other")), std::nullopt);
    // A new record takes version 1 whatever it expects; unguarded, the
    // upserts function would store it as a tombstone.
    WriteBatch fresh;
    fresh.upsert_recipient(recipient(id + "-fresh"), 4);
    EXPECT_EQ(ok(repository.apply(std::move(fresh))),
              BatchOutcome(Applied{{1}}));
    EXPECT_EQ(ok(repository.get_recipient(id + "-fresh"))->version, 1);
  };

  drop();
  sql.run("GRANT USAGE ON SCHEMA " + s +
          " TO svc_writer; GRANT SELECT, "
          "INSERT, UPDATE ON ALL TABLES IN SCHEMA " +
          s + " TO svc_writer; GRANT USAGE ON SEQUENCE " + s +
          ".first_store TO svc_writer; GRANT EXECUTE ON FUNCTION " + s +
          ".refuse_write(bigint, boolean) TO svc_writer");
  PostgresOptions options;
  options.schema = schema.name();
  {
    auto writer = PostgresRepository::connect(as("svc_writer"), options);
    ASSERT_TRUE(writer) << writer.error().message;
    EXPECT_EQ(sql.run(exists), "f");
    batches_hold(*writer, "by-writer");
  }
  {
    PostgresRepository owner = schema.connect();
    EXPECT_EQ(sql.run(exists), "t");
    batches_hold(owner, "by-owner");
  }
  sql.run(drop_guard);
  {
    auto writer = PostgresRepository::connect(as("svc_writer"), options);
    ASSERT_TRUE(writer) << writer.error().message;
    EXPECT_EQ(sql.run(exists), "f");
    batches_hold(*writer, "unguarded");
  }
}

// The schema `schema`'s name quoted, in place of each "$s" in `text`.
std::string in_schema(std::string text, const TestSchema& schema) {
  const std::string s = Sql(schema.conninfo()).identifier(schema.name());
  for (std::size_t at = text.find("$s"); at != std::string::npos;
       at = text.find("$s", at + s.size())) {
    text.replace(at, 2, s);
  }
  return text;
}

// A batch of two new records, one expecting a version it lacks: both take
// version 1, and are stored.
void expect_new_records_take_version_one(PostgresRepository& repository) {
  WriteBatch fresh;
  fresh.upsert_recipient(recipient("fresh"), 4);
  fresh.upsert_recipient(recipient("other"), 0);
  EXPECT_EQ(ok(repository.apply(std::move(fresh))),
            BatchOutcome(Applied{{1, 1}}));
  const auto stored = ok(repository.get_recipient("fresh"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->version, 1);
}

// Whatever state the guard is in when a repository connects, a new record
// takes version 1 whatever it expects: a guard that would not fire is made
// anew or not relied on.
TEST_F(PostgresFailureServerTest, ANewRecordTakesVersionOneWhateverTheGuard) {
  struct Case {
    const char* name;
    const char* options;  // of the repository's sessions
    const char* before_connect;
  };
  const Case cases[] = {
      {"guard whole", "", ""},
      {"a trigger disabled", "",
       "ALTER TABLE $s.recipients DISABLE TRIGGER inserted_tombstone"},
      {"a trigger enabled for origin sessions alone", "",
       "ALTER TABLE $s.recipients ENABLE TRIGGER inserted_tombstone"},
      {"sessions replaying as a replica",
       " options='-c session_replication_role=replica'", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TestSchema schema(pg_testing::server_conninfo() + c.options);
    (void)schema.connect();
    Sql sql(pg_testing::server_conninfo());
    if (*c.before_connect != '\0') {
      sql.run(in_schema(c.before_connect, schema));
    }
    PostgresRepository repository = schema.connect();
    expect_new_records_take_version_one(repository);
  }
}

// A role that may create in the schema and make triggers, but owns no
// table, connects to a schema whose guard is lost in part, or was never
// made, and its batches answer right without the guard.
TEST_F(PostgresFailureServerTest, AGuardInPartDoesNotStopARoleThatOwnsNothing) {
  struct Case {
    const char* name;
    const char* damage;
  };
  const Case cases[] = {
      {"one trigger lost", "DROP TRIGGER inserted_tombstone ON $s.items"},
      {"every trigger lost",
       "DROP TRIGGER inserted_tombstone ON $s.items; DROP TRIGGER "
       "inserted_tombstone ON $s.packages; DROP TRIGGER inserted_tombstone "
       "ON $s.recipients"},
      {"nothing of 0.4.0's made",
       "SET client_min_messages = warning; DROP FUNCTION $s.apply_batch; "
       "DROP FUNCTION $s.apply_upserts; DROP FUNCTION "
       "$s.refuse_inserted_tombstone CASCADE"},
  };
  Sql sql(pg_testing::server_conninfo());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TestSchema schema;
    (void)schema.connect();
    sql.run(in_schema(
        "GRANT USAGE, CREATE ON SCHEMA $s TO svc_maker; GRANT SELECT, INSERT, "
        "UPDATE, TRIGGER ON ALL TABLES IN SCHEMA $s TO svc_maker; GRANT "
        "USAGE ON SEQUENCE $s.first_store TO svc_maker",
        schema));
    sql.run(in_schema(c.damage, schema));
    PostgresOptions options;
    options.schema = schema.name();
    auto maker = PostgresRepository::connect(as("svc_maker"), options);
    ASSERT_TRUE(maker) << maker.error().message;
    expect_new_records_take_version_one(*maker);
  }
}

// A guard found disabled is made anew at connect while another session
// reads a record table and then writes another (as an older library's
// batch does): the connect leaves it for later rather than wait for that
// reader, so neither deadlocks, and the server logs no error.
TEST(PostgresGuardTest, MakingTheGuardAnewWaitsForNoReader) {
  pg_testing::PrivateServer server("guard-anew");
  const TestSchema schema(server.conninfo());
  (void)schema.connect();
  Sql admin(server.conninfo());
  admin.run(in_schema(
      "ALTER TABLE $s.recipients DISABLE TRIGGER inserted_tombstone", schema));
  const std::size_t logged_before = slurp(server.log_path()).size();

  Sql reader(server.conninfo());
  reader.run(in_schema("BEGIN; SELECT count(*) FROM $s.recipients", schema));
  std::string connected = "connected";
  std::thread connecting([&] {
    auto repository = PostgresRepository::connect(
        server.conninfo(), {.schema = schema.name(), .timeout = kTimeout});
    if (!repository) connected = repository.error().message;
  });
  std::this_thread::sleep_for(milliseconds(300));
  std::string committed = "committed";
  try {
    reader.run(in_schema(
        "UPDATE $s.packages SET status = status WHERE id = 'none'; COMMIT",
        schema));
  } catch (const std::exception& error) {
    committed = error.what();
  }
  connecting.join();
  EXPECT_EQ(connected, "connected");
  EXPECT_EQ(committed, "committed");
  const std::string log = slurp(server.log_path()).substr(logged_before);
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log.substr(0, 2000);
}

// Only an AFTER INSERT row trigger on the guard's condition, not deferred,
// refuses the upserts function's marked rows inside that function: a
// trigger of the guard's name and function that fires otherwise is no
// guard, and is made anew.
TEST_F(PostgresFailureServerTest, ATriggerOfTheGuardsNameThatFiresOtherwise) {
  struct Case {
    const char* name;
    const char* trigger;  // the recipients' inserted_tombstone, made anew
  };
  const Case cases[] = {
      {"after update",
       "CREATE TRIGGER inserted_tombstone AFTER UPDATE ON $s.recipients FOR "
       "EACH ROW EXECUTE FUNCTION $s.refuse_inserted_tombstone()"},
      {"when never",
       "CREATE TRIGGER inserted_tombstone AFTER INSERT ON $s.recipients FOR "
       "EACH ROW WHEN (false) EXECUTE FUNCTION $s.refuse_inserted_tombstone()"},
      {"deferred",
       "CREATE CONSTRAINT TRIGGER inserted_tombstone AFTER INSERT ON "
       "$s.recipients DEFERRABLE INITIALLY DEFERRED FOR EACH ROW WHEN "
       "(NEW.erased) EXECUTE FUNCTION $s.refuse_inserted_tombstone()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TestSchema schema;
    (void)schema.connect();
    Sql sql(pg_testing::server_conninfo());
    sql.run(in_schema("DROP TRIGGER inserted_tombstone ON $s.recipients; " +
                          std::string(c.trigger) +
                          "; ALTER TABLE $s.recipients ENABLE ALWAYS TRIGGER "
                          "inserted_tombstone",
                      schema));
    PostgresRepository repository = schema.connect();
    expect_new_records_take_version_one(repository);
  }
}

// Schemas named to break the quoting of the functions' code and of the
// statement that makes the guard anew, and another function of the
// guard's name beside it: connect makes what is missing, and batches
// answer right.
TEST_F(PostgresFailureServerTest, EveryPathOfConnectTakesHostileNames) {
  for (const char* name :
       {"$body$", "a$body$b$body1$", "x\"; DROP SCHEMA public; --",
        "q'uote\\ $$ $1 %s ;", "$body$ END; $body$"}) {
    SCOPED_TRACE(name);
    const TestSchema schema(pg_testing::server_conninfo(), name);
    (void)schema.connect();
    Sql sql(pg_testing::server_conninfo());
    sql.run(in_schema(
        "SET client_min_messages = warning; DROP FUNCTION $s.apply_batch; "
        "DROP FUNCTION $s.apply_upserts; DROP FUNCTION "
        "$s.refuse_inserted_tombstone CASCADE; CREATE FUNCTION "
        "$s.refuse_inserted_tombstone(integer) RETURNS integer LANGUAGE sql "
        "AS 'SELECT 1'",
        schema));
    PostgresRepository repository = schema.connect();
    // The name as a literal in a quote none of the names holds.
    EXPECT_EQ(sql.run("SELECT count(*) FROM pg_trigger g JOIN pg_class c ON "
                      "c.oid = g.tgrelid JOIN pg_namespace n ON n.oid = "
                      "c.relnamespace WHERE n.nspname = $n$" +
                      std::string(name) + "$n$ AND g.tgenabled = 'A'"),
              "3");
    expect_new_records_take_version_one(repository);
    EXPECT_EQ(sql.run("SELECT count(*) FROM pg_namespace WHERE nspname = "
                      "'public'"),
              "1");
  }
}

// Read-merge-retry writers on a few records, single writes and batches:
// every conflict comes back as an answer, nothing is run again in secret,
// and the server logs no error for any of it.
TEST(PostgresFailureLogTest, ContendedWritersLeaveNoErrorInTheServersLog) {
  pg_testing::PrivateServer server("log");
  auto connected = PostgresRepository::connect(
      server.conninfo(), {.connections = 8, .timeout = kTimeout});
  ASSERT_TRUE(connected) << connected.error().message;
  PostgresRepository& repository = *connected;
  const std::size_t logged_before = slurp(server.log_path()).size();

  constexpr int kRecords = 4;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  writers.reserve(8);
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int n = 0; n < 150; ++n) {
        const std::string id =
            testing_support::numbered("r", (t + n) % kRecords);
        const auto found = repository.get_recipient(id);
        if (!found) {
          ++failures;
          continue;
        }
        const std::int64_t expected = *found ? (*found)->version : 0;
        const auto written =
            repository.upsert_recipient(recipient(id), expected);
        if (!written) ++failures;
        if (n % 10 == 0) {
          const auto erased = repository.erase_recipient(id, expected + 1);
          if (!erased) ++failures;
        }
        if (n % 7 == 0) {
          // A batch on two contended records, either write may conflict;
          // every batch takes them in one order, so that none deadlocks.
          std::string first = id;
          std::string second =
              testing_support::numbered("r", (t + n + 1) % kRecords);
          if (second < first) std::swap(first, second);
          const auto one = repository.get_recipient(first);
          const auto two = repository.get_recipient(second);
          if (!one || !two) {
            ++failures;
            continue;
          }
          WriteBatch batch;
          batch.upsert_recipient(recipient(first), *one ? (*one)->version : 0);
          if (*two) {
            batch.erase_recipient(second, (*two)->version);
          } else {
            batch.upsert_recipient(recipient(second), 0);
          }
          if (!repository.apply(std::move(batch))) ++failures;
        }
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(failures.load(), 0);
  // A new record expecting a version takes version 1 by way of the guard's
  // refusal, which is caught, so not logged either.
  WriteBatch fresh;
  fresh.upsert_recipient(recipient("fresh"), 5);
  EXPECT_EQ(ok(repository.apply(std::move(fresh))), BatchOutcome(Applied{{1}}));
  const PostgresStats stats = repository.stats();
  EXPECT_GT(stats.conflicts, 0U);
  EXPECT_EQ(stats.retries, 0U);
  EXPECT_EQ(stats.unavailable, 0U);
  const std::string log = slurp(server.log_path()).substr(logged_before);
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log.substr(0, 2000);
}

// Batches that name an item before its recipient, some of distinct upserts
// (written a kind at a time) and some repeating a record (written one
// write at a time): both take the rows in one order, so that writers
// racing on the same records never deadlock, and the log stays clean.
TEST(PostgresFailureLogTest, BatchesOfEitherShapeTakeRowsInOneOrder) {
  pg_testing::PrivateServer server("order");
  auto connected = PostgresRepository::connect(
      server.conninfo(), {.connections = 8, .timeout = kTimeout});
  ASSERT_TRUE(connected) << connected.error().message;
  PostgresRepository& repository = *connected;
  ASSERT_EQ(ok(repository.upsert_recipient(recipient("r"), 0)), updated(1));
  ASSERT_EQ(
      ok(repository.upsert_package(testing_support::package("p", "r"), 0)),
      updated(1));
  ASSERT_EQ(ok(repository.upsert_item(testing_support::item("i", "p"), 0)),
            updated(1));
  const std::size_t logged_before = slurp(server.log_path()).size();

  std::atomic<int> failures{0};
  std::atomic<int> applied{0};
  std::vector<std::thread> writers;
  writers.reserve(8);
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int n = 0; n < 60; ++n) {
        const auto item = repository.get_item("i");
        const auto owner = repository.get_recipient("r");
        if (!item || !*item || !owner || !*owner) {
          ++failures;
          continue;
        }
        const std::int64_t item_version = (*item)->version;
        WriteBatch batch;
        batch.upsert_item(testing_support::item("i", "p"), item_version);
        batch.upsert_recipient(recipient("r"), (*owner)->version);
        if (t % 2 == 1) {
          batch.upsert_item(testing_support::item("i", "p", false),
                            item_version + 1);
        }
        const auto outcome = repository.apply(std::move(batch));
        if (!outcome) {
          ++failures;
        } else if (std::holds_alternative<Applied>(*outcome)) {
          ++applied;
        }
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(applied.load(), 0);
  EXPECT_EQ(repository.stats().retries, 0U);
  const std::string log = slurp(server.log_path()).substr(logged_before);
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log.substr(0, 2000);
}

// Over TCP a server's close can be read in two parts (its FATAL message,
// then the end of the stream): a pooled connection that received either
// while idle is replaced before anything is sent on it.
TEST(PostgresTcpTest, ConnectionsTheServerClosedWhileIdleAreReplaced) {
  const std::string tcp = pg_testing::server_conninfo_tcp();
  ASSERT_FALSE(tcp.empty());
  const TestSchema schema(tcp + " options='-c idle_session_timeout=300'");
  PostgresRepository repository =
      schema.connect({.connections = 3, .timeout = kTimeout});
  // Three calls at once open the whole pool.
  {
    std::vector<std::thread> threads;
    threads.reserve(3);
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&] { (void)repository.counts(); });
    }
    for (std::thread& thread : threads) thread.join();
  }
  std::this_thread::sleep_for(milliseconds(1000));
  EXPECT_EQ(ok(repository.get_recipient("r")), std::nullopt);
  EXPECT_EQ(ok(repository.upsert_recipient(recipient("r"), 0)), updated(1));
  std::this_thread::sleep_for(milliseconds(1000));
  for (int n = 0; n < 6; ++n) {
    EXPECT_EQ(ok(repository.upsert_recipient(recipient("r"), n + 1)),
              updated(n + 2));
  }
  EXPECT_EQ(repository.stats().unavailable, 0U);
}

TEST(PostgresTcpTest, AfterARestartEveryWriteSucceeds) {
  pg_testing::PrivateServer server("tcp-restart");
  ASSERT_FALSE(server.conninfo_tcp().empty());
  auto connected = PostgresRepository::connect(
      server.conninfo_tcp(), {.connections = 4, .timeout = kTimeout});
  ASSERT_TRUE(connected) << connected.error().message;
  PostgresRepository& repository = *connected;
  {
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] { (void)repository.counts(); });
    }
    for (std::thread& thread : threads) thread.join();
  }
  server.halt();
  server.resume();
  int succeeded = 0;
  for (int n = 0; n < 12; ++n) {
    const auto written = repository.upsert_recipient(
        recipient(testing_support::numbered("r", n)), 0);
    if (written && *written == updated(1)) ++succeeded;
  }
  EXPECT_EQ(succeeded, 12);
}

// A name is looked up off the calling thread and handed to libpq as an
// address; a name that cannot be resolved is answered within the timeout.
TEST(PostgresTcpTest, HostNamesAreResolvedWithinTheDeadline) {
  const std::string tcp = pg_testing::server_conninfo_tcp();
  ASSERT_FALSE(tcp.empty());
  const std::size_t at = tcp.find("host=127.0.0.1");
  ASSERT_NE(at, std::string::npos) << tcp;
  std::string named = tcp;
  named.replace(at, 14, "host=localhost");
  const TestSchema schema(named);
  PostgresRepository repository = schema.connect();
  EXPECT_EQ(ok(repository.upsert_recipient(recipient("r"), 0)), updated(1));

  const auto start = std::chrono::steady_clock::now();
  const auto unknown = PostgresRepository::connect(
      "host=service-test.invalid port=5432 dbname=postgres",
      {.timeout = milliseconds(500)});
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1500));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().kind == ApiError::Kind::Refused ||
              unknown.error().kind == ApiError::Kind::Unavailable)
      << unknown.error();
  EXPECT_NE(unknown.error().message.find("service-test.invalid"),
            std::string::npos)
      << unknown.error().message;
}

// A name of a host list that cannot be resolved leaves the list, as libpq
// goes on to the next host; only a list of which no name resolves fails.
TEST(PostgresTcpTest, AnUnknownHostOfAListIsPassedOver) {
  const std::string tcp = pg_testing::server_conninfo_tcp();
  ASSERT_FALSE(tcp.empty());
  const std::size_t at = tcp.find("host=127.0.0.1");
  ASSERT_NE(at, std::string::npos) << tcp;
  std::string listed = tcp;
  listed.replace(at, 14, "host=service-test.invalid,127.0.0.1");
  const TestSchema schema(listed);
  PostgresRepository repository = schema.connect({.timeout = kTimeout});
  EXPECT_EQ(ok(repository.upsert_recipient(recipient("r"), 0)), updated(1));
}

// A commit that waits for a synchronous standby that never answers has
// committed on the server: its write is settled as stored, within the
// timeout plus the settling share, and its waiting process is stopped.
TEST(PostgresFailureSyncTest, ACommitStuckOnAStandbyIsSettledAsStored) {
  pg_testing::PrivateServer server("syncrep");
  auto connected = PostgresRepository::connect(
      server.conninfo(), {.connections = 1, .timeout = milliseconds(800)});
  ASSERT_TRUE(connected) << connected.error().message;
  PostgresRepository& repository = *connected;
  ASSERT_EQ(ok(repository.upsert_recipient(recipient("r"), 0)), updated(1));
  Sql sql(server.conninfo());
  sql.run("ALTER SYSTEM SET synchronous_standby_names = 'nobody'");
  sql.run("SELECT pg_reload_conf()");
  std::this_thread::sleep_for(milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  const auto written = repository.upsert_recipient(recipient("r"), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1800));
  sql.run("ALTER SYSTEM RESET synchronous_standby_names");
  sql.run("SELECT pg_reload_conf()");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, updated(2));
  EXPECT_EQ(ok(repository.get_recipient("r"))->version, 2);
  EXPECT_EQ(repository.stats().settled, 1U);
}

// libpq's connect_timeout, which its non-blocking connect does not keep,
// bounds connecting when it is shorter than the store's timeout.
TEST(PostgresTcpTest, AShorterConnectTimeoutIsHonoured) {
  const pg_testing::SilentListener listener;
  const auto start = std::chrono::steady_clock::now();
  const auto result = PostgresRepository::connect(
      "host=127.0.0.1 port=" + listener.port() + " connect_timeout=2 dbname=d",
      {.timeout = milliseconds(20000)});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ApiError::Kind::Unavailable);
  EXPECT_GE(took, milliseconds(1900));
  EXPECT_LT(took, milliseconds(3500));
}

// A proxy loses the server's answers: after the server committed, the
// client has its results but not the end of its answer, and the store
// learns from the server that the write is stored; when the client heard
// nothing at all, it cannot know and says so. Never a dishonest outcome.
class PostgresLostAnswerTest : public ::testing::Test {
 protected:
  PostgresLostAnswerTest()
      : proxy_(port_of(pg_testing::server_conninfo_tcp())),
        // The proxy reads typed messages only: no TLS or GSS negotiation,
        // whose one-byte answers are not.
        schema_(with_port(pg_testing::server_conninfo_tcp(), proxy_.port()) +
                " sslmode=disable gssencmode=disable"),
        repository_(schema_.connect({.connections = 1, .timeout = kTimeout})) {}

  // Cuts the next answer of the pooled connection, once a read has made
  // sure it is open and set up (a cut connection is replaced at the next
  // call, whose set-up would meet the cut instead).
  void cut_next(pg_testing::Proxy::Cut how) {
    (void)ok(repository_.counts());
    proxy_.arm(how);
  }

  pg_testing::Proxy proxy_;
  TestSchema schema_;
  PostgresRepository repository_;
};

TEST_F(PostgresLostAnswerTest,
       WritesCommittedBeforeTheirAnswerWasLostAreSettled) {
  ASSERT_EQ(ok(repository_.upsert_recipient(recipient("r"), 0)), updated(1));

  cut_next(pg_testing::Proxy::Cut::kBeforeReady);
  EXPECT_EQ(ok(repository_.upsert_recipient(recipient("r"), 1)), updated(2));
  cut_next(pg_testing::Proxy::Cut::kBeforeReady);
  EXPECT_EQ(ok(repository_.erase_recipient("r", 2)), EraseOutcome(Erased{3}));
  cut_next(pg_testing::Proxy::Cut::kBeforeReady);
  WriteBatch batch;
  batch.upsert_recipient(recipient("r"), 0);
  batch.upsert_package(testing_support::package("p", "r"), 0);
  EXPECT_EQ(ok(repository_.apply(std::move(batch))),
            BatchOutcome(Applied{{4, 1}}));
  // A conflict stores nothing, whatever became of its commit.
  cut_next(pg_testing::Proxy::Cut::kBeforeReady);
  EXPECT_EQ(ok(repository_.upsert_recipient(recipient("r"), 1)),
            UpsertOutcome(Conflict{1, 4}));
  EXPECT_EQ(proxy_.cuts(), 4);

  EXPECT_EQ(ok(repository_.get_recipient("r"))->version, 4);
  const PostgresStats stats = repository_.stats();
  EXPECT_EQ(stats.settled, 3U);
  EXPECT_EQ(stats.in_doubt, 0U);
  EXPECT_EQ(stats.unavailable, 0U);
}

TEST_F(PostgresLostAnswerTest,
       WritesWhoseWholeAnswerWasLostAreNeverMisreported) {
  ASSERT_EQ(ok(repository_.upsert_recipient(recipient("r"), 0)), updated(1));
  for (std::int64_t version = 1; version <= 5; ++version) {
    SCOPED_TRACE(version);
    cut_next(pg_testing::Proxy::Cut::kWholeAnswer);
    const auto written = repository_.upsert_recipient(recipient("r"), version);
    const auto stored = ok(repository_.get_recipient("r"));
    ASSERT_TRUE(stored);
    if (written) {
      EXPECT_EQ(*written, updated(version + 1));
    } else {
      // The server committed it: Unavailable would be a lie.
      EXPECT_EQ(written.error().kind, ApiError::Kind::InDoubt)
          << written.error();
    }
    EXPECT_EQ(stored->version, version + 1);
  }
  const PostgresStats stats = repository_.stats();
  std::cout << "whole answers lost: " << stats.settled << " settled, "
            << stats.in_doubt << " in doubt\n";
  EXPECT_EQ(stats.settled + stats.in_doubt, 5U);
}

}  // namespace
}  // namespace service
