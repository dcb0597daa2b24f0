// PostgresRepository beside its floors and beside the obvious implementation,
// in one process against a throwaway local server over its Unix socket
// (scripts/pg-test-server; SERVICE_TEST_POSTGRES names another server). The
// floor of each call is hand-written libpq doing the same minimum with
// prepared statements on plain tables keyed by id: a single-statement
// versioned upsert, the same 7 writes pipelined in one transaction, one query
// that returns a recipient's rows, a one-row select. The obvious
// implementation selects then updates in a transaction, writes a batch write
// by write, and reads an aggregate with three queries. The in-memory
// Repository's figures run beside them. Repetitions of all of them are
// interleaved at random (run with --benchmark_enable_random_interleaving=true
// --benchmark_repetitions=N), so compare the medians as ratios.

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

#include "postgres/repository.hpp"
#include "service.hpp"

#ifndef SERVICE_BENCH_SERVER_SCRIPT
#define SERVICE_BENCH_SERVER_SCRIPT ""
#endif
#ifndef SERVICE_BENCH_STATE_DIR
#define SERVICE_BENCH_STATE_DIR "/tmp/service-postgres-bench"
#endif

namespace {

using service::Item;
using service::Package;
using service::Recipient;

constexpr std::size_t kRecipients = 2000;
constexpr int kMaxThreads = 8;
constexpr const char* kPoolName = "service_bench_pool";

std::string id_of(char kind, std::size_t n) {
  return kind + std::string("-") + std::to_string(n);
}

Recipient recipient_record(std::size_t n) {
  return Recipient{.id = id_of('r', n),
                   .handle = "user " + std::to_string(n % 1000),
                   .handle_number = "9988",
                   .data_flags = {"imported"}};
}
Package package_record(std::size_t n, std::size_t owner) {
  return Package{.id = id_of('p', n),
                 .recipient_id = id_of('r', owner),
                 .status = n % 2 == 0 ? "Not Shipped" : "Sent"};
}
Item item_record(std::size_t n, std::size_t package) {
  return Item{.id = id_of('i', n),
              .package_id = id_of('p', package),
              .name = "item " + std::to_string(n % 1000),
              .active = true};
}

// One recipient's 7 records as a batch, each expecting `version`.
service::WriteBatch batch_of(std::size_t r, std::int64_t version) {
  service::WriteBatch batch;
  batch.upsert_recipient(recipient_record(r), version);
  for (std::size_t p = 2 * r; p < 2 * r + 2; ++p) {
    batch.upsert_package(package_record(p, r), version);
    for (std::size_t i = 2 * p; i < 2 * p + 2; ++i) {
      batch.upsert_item(item_record(i, p), version);
    }
  }
  return batch;
}

// The value of `held`; throws when there is none (a benchmark's setup that
// went wrong).
template <typename T>
const T& must(const std::optional<T>& held) {
  if (!held) throw std::runtime_error("a record the fill stored is missing");
  return *held;
}

// The throwaway server, started once for the process and stopped at exit.
class Server {
 public:
  Server() {
    if (const char* given = std::getenv("SERVICE_TEST_POSTGRES")) {
      conninfo_ = given;
      return;
    }
    script_ = SERVICE_BENCH_SERVER_SCRIPT;
    state_ = SERVICE_BENCH_STATE_DIR;
    // Commits not waiting for the disk: the figures count round trips.
    if (std::system(
            ("SERVICE_PG_DURABLE=off " + script_ + " start '" + state_ + "'")
                .c_str()) != 0) {
      throw std::runtime_error("starting the server failed");
    }
    std::ifstream in(state_ + "/conninfo");
    std::getline(in, conninfo_);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() {
    if (!script_.empty()) {
      (void)std::system((script_ + " stop '" + state_ + "'").c_str());
    }
  }
  [[nodiscard]] const std::string& conninfo() const { return conninfo_; }

 private:
  std::string script_;
  std::string state_;
  std::string conninfo_;
};

Server& server() {
  static Server instance;
  return instance;
}

struct ConnDeleter {
  void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
struct ResultDeleter {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;
using Res = std::unique_ptr<PGresult, ResultDeleter>;

Conn open_plain() {
  Conn conn(PQconnectdb(server().conninfo().c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error(PQerrorMessage(conn.get()));
  }
  return conn;
}

void exec(PGconn* conn, const std::string& sql) {
  const Res result(PQexec(conn, sql.c_str()));
  const auto status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error(PQresultErrorMessage(result.get()) + sql);
  }
}

// `conninfo` (key=value words or a URI) naming the pool's connections
// kPoolName.
std::string with_pool_name(const std::string& conninfo) {
  if (conninfo.find("://") == std::string::npos) {
    return conninfo + " application_name=" + kPoolName;
  }
  return conninfo + (conninfo.find('?') == std::string::npos ? '?' : '&') +
         "application_name=" + kPoolName;
}

// The floors' tables: keyed by id, indexed by owner, the same columns.
const char* const kFloorSchema = R"sql(
SET client_min_messages = warning;
DROP SCHEMA IF EXISTS floor CASCADE;
CREATE SCHEMA floor;
CREATE TABLE floor.recipients (id text PRIMARY KEY, handle text,
  handle_number text, data_flags text[] NOT NULL, version bigint NOT NULL,
  project_item_id text, detail_a text, detail_b text,
  contact_check_confirmed boolean NOT NULL DEFAULT false,
  contact_check_value text, extra_slot_value text, extra_1 text,
  extra_2 text, extra_3 text, list_a text[] NOT NULL DEFAULT '{}',
  list_b text[] NOT NULL DEFAULT '{}');
CREATE TABLE floor.packages (id text PRIMARY KEY, recipient_id text NOT NULL,
  status text, note text, labels text[] NOT NULL, version bigint NOT NULL);
CREATE INDEX ON floor.packages (recipient_id);
CREATE TABLE floor.items (id text PRIMARY KEY, package_id text NOT NULL,
  name text NOT NULL, active boolean NOT NULL, version bigint NOT NULL,
  detail_1 text, detail_2 text);
CREATE INDEX ON floor.items (package_id) WHERE active;
CREATE SEQUENCE floor.first_store;
CREATE TABLE floor.recipients_seq (LIKE floor.recipients INCLUDING ALL,
  seq bigint NOT NULL);
)sql";

// A floor connection with its statements prepared.
Conn open_floor() {
  Conn conn = open_plain();
  const auto prepare = [&conn](const char* name, const char* sql) {
    const Res result(PQprepare(conn.get(), name, sql, 0, nullptr));
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
      throw std::runtime_error(PQresultErrorMessage(result.get()));
    }
  };
  // Each upsert writes every field of its record, as a record's upsert
  // does; the fields these records leave empty are written as such.
  const std::string recipient_update =
      "UPDATE SET handle = EXCLUDED.handle, handle_number = "
      "EXCLUDED.handle_number, data_flags = EXCLUDED.data_flags, "
      "project_item_id = EXCLUDED.project_item_id, detail_a = "
      "EXCLUDED.detail_a, detail_b = EXCLUDED.detail_b, "
      "contact_check_confirmed = EXCLUDED.contact_check_confirmed, "
      "contact_check_value = EXCLUDED.contact_check_value, extra_slot_value = "
      "EXCLUDED.extra_slot_value, extra_1 = EXCLUDED.extra_1, extra_2 = "
      "EXCLUDED.extra_2, extra_3 = EXCLUDED.extra_3, list_a = "
      "EXCLUDED.list_a, list_b = EXCLUDED.list_b, version = t.version + 1 "
      "WHERE t.version = $5 RETURNING t.version";
  const std::string upsert_r =
      "INSERT INTO floor.recipients AS t (id, handle, handle_number, "
      "data_flags, version, project_item_id, detail_a, detail_b, "
      "contact_check_confirmed, contact_check_value, extra_slot_value, "
      "extra_1, extra_2, extra_3, list_a, list_b) VALUES ($1, $2, $3, $4, 1, "
      "NULL, NULL, NULL, false, NULL, NULL, NULL, NULL, NULL, '{}', '{}') ON "
      "CONFLICT (id) DO " +
      recipient_update;
  prepare("upsert_r", upsert_r.c_str());
  // The same upsert on a table with the store's first-store column, which
  // takes the next value of a sequence that every writer shares: VALUES is
  // evaluated before the conflict is found, so an update takes one too.
  const std::string upsert_r_seq =
      "INSERT INTO floor.recipients_seq AS t (id, handle, handle_number, "
      "data_flags, version, project_item_id, detail_a, detail_b, "
      "contact_check_confirmed, contact_check_value, extra_slot_value, "
      "extra_1, extra_2, extra_3, list_a, list_b, seq) VALUES ($1, $2, $3, "
      "$4, 1, NULL, NULL, NULL, false, NULL, NULL, NULL, NULL, NULL, '{}', "
      "'{}', nextval('floor.first_store')) ON CONFLICT (id) DO " +
      recipient_update;
  prepare("upsert_r_seq", upsert_r_seq.c_str());
  prepare("upsert_p",
          "INSERT INTO floor.packages AS t VALUES ($1, $2, $3, NULL, '{}', 1) "
          "ON CONFLICT (id) DO UPDATE SET recipient_id = EXCLUDED."
          "recipient_id, status = EXCLUDED.status, note = EXCLUDED.note, "
          "labels = EXCLUDED.labels, version = t.version + 1 WHERE t.version "
          "= $4 RETURNING t.version");
  prepare(
      "upsert_i",
      "INSERT INTO floor.items AS t (id, package_id, name, active, version, "
      "detail_1, detail_2) VALUES ($1, $2, $3, true, 1, NULL, NULL) ON "
      "CONFLICT (id) DO UPDATE SET package_id = EXCLUDED.package_id, name "
      "= EXCLUDED.name, active = EXCLUDED.active, detail_1 = "
      "EXCLUDED.detail_1, detail_2 = EXCLUDED.detail_2, version = "
      "t.version + 1 WHERE t.version = $4 RETURNING t.version");
  prepare("get_r", "SELECT * FROM floor.recipients WHERE id = $1");
  prepare("get_r_seq", "SELECT * FROM floor.recipients_seq WHERE id = $1");
  // Every row whole: each kind's columns, the others' left null.
  prepare("rows",
          "SELECT 0, r.*, NULL::text, NULL::text, NULL::text, NULL::text, "
          "NULL::text[], NULL::bigint, NULL::text, NULL::text, NULL::text, "
          "NULL::boolean, NULL::bigint, NULL::text, NULL::text FROM "
          "floor.recipients r WHERE r.id = $1 UNION ALL SELECT 1, NULL, NULL, "
          "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
          "NULL, NULL, NULL, p.*, NULL, NULL, NULL, NULL, NULL, NULL, NULL "
          "FROM floor.packages p WHERE p.recipient_id = $1 UNION ALL SELECT "
          "2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
          "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
          "NULL, i.* FROM floor.packages p JOIN floor.items i ON i.package_id "
          "= p.id AND i.active WHERE p.recipient_id = $1");
  prepare("three_r", "SELECT * FROM floor.recipients WHERE id = $1");
  prepare("three_p", "SELECT * FROM floor.packages WHERE recipient_id = $1");
  prepare("three_i",
          "SELECT * FROM floor.items WHERE package_id = ANY($1::text[]) AND "
          "active");
  prepare("lock_r",
          "SELECT version FROM floor.recipients WHERE id = $1 FOR UPDATE");
  prepare("update_r",
          "UPDATE floor.recipients SET handle = $2, handle_number = $3, "
          "data_flags = $4, project_item_id = NULL, detail_a = NULL, detail_b "
          "= NULL, contact_check_confirmed = false, contact_check_value = "
          "NULL, extra_slot_value = NULL, extra_1 = NULL, extra_2 = NULL, "
          "extra_3 = NULL, list_a = '{}', list_b = '{}', version = version + "
          "1 WHERE id = $1");
  return conn;
}

Res run(PGconn* conn, const char* name, std::vector<const char*> values) {
  Res result(PQexecPrepared(conn, name, static_cast<int>(values.size()),
                            values.data(), nullptr, nullptr, 0));
  const auto status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error(PQresultErrorMessage(result.get()));
  }
  return result;
}

// Texts of the floor's parameters, per recipient.
struct FloorText {
  std::string id;
  std::string handle;
  std::string number = "9988";
  std::string flags = "{imported}";
};

FloorText floor_text(std::size_t r) {
  return {id_of('r', r), "user " + std::to_string(r % 1000)};
}

// The fill: both schemas hold kRecipients recipients of 7 records each.
struct World {
  World() {
    const Conn conn = open_plain();
    exec(conn.get(), kFloorSchema);
    exec(conn.get(),
         "SET client_min_messages = warning; DROP SCHEMA IF EXISTS bench "
         "CASCADE");
    // A name of its own, so that the server can count the pool's
    // connections (see open_pool).
    auto connected = service::PostgresRepository::connect(
        with_pool_name(server().conninfo()),
        {.schema = "bench", .connections = kMaxThreads});
    if (!connected) throw std::runtime_error(connected.error().message);
    repository =
        std::make_unique<service::PostgresRepository>(std::move(*connected));
    for (std::size_t r = 0; r < kRecipients; ++r) {
      (void)repository->apply(batch_of(r, 0));
      (void)memory.apply(batch_of(r, 0));
    }
    const Conn floor = open_floor();
    exec(floor.get(), "BEGIN");
    for (std::size_t r = 0; r < kRecipients; ++r) {
      const FloorText t = floor_text(r);
      (void)run(floor.get(), "upsert_r",
                {t.id.c_str(), t.handle.c_str(), t.number.c_str(),
                 t.flags.c_str(), "0"});
      for (std::size_t p = 2 * r; p < 2 * r + 2; ++p) {
        const Package pk = package_record(p, r);
        (void)run(floor.get(), "upsert_p",
                  {pk.id.c_str(), pk.recipient_id.c_str(),
                   must(pk.status).c_str(), "0"});
        for (std::size_t i = 2 * p; i < 2 * p + 2; ++i) {
          const Item it = item_record(i, p);
          (void)run(
              floor.get(), "upsert_i",
              {it.id.c_str(), it.package_id.c_str(), it.name.c_str(), "0"});
        }
      }
    }
    exec(floor.get(),
         "INSERT INTO floor.recipients_seq SELECT *, "
         "nextval('floor.first_store') FROM floor.recipients");
    exec(floor.get(), "COMMIT; ANALYZE");
    exec(floor.get(), "ANALYZE bench.recipients, bench.packages, bench.items");
    open_pool();
  }

  // The pool opens its connections as calls need them, and every floor
  // opens its connection before its timing starts. So that no run of the
  // store times the opening of connections either, kMaxThreads threads read
  // at once until the server shows the pool's connections all open.
  void open_pool() const {
    std::atomic<bool> open{false};
    std::vector<std::thread> threads;
    threads.reserve(kMaxThreads);
    for (int t = 0; t < kMaxThreads; ++t) {
      threads.emplace_back([&] {
        while (!open) (void)repository->get_recipient(id_of('r', 0));
      });
    }
    const Conn conn = open_plain();
    const std::string sql =
        "SELECT count(*) FROM pg_stat_activity WHERE application_name = '" +
        std::string(kPoolName) + "'";
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!open && std::chrono::steady_clock::now() < until) {
      const Res count(PQexec(conn.get(), sql.c_str()));
      open = std::string_view(PQgetvalue(count.get(), 0, 0)) ==
             std::to_string(kMaxThreads);
    }
    const bool opened = open;
    open = true;
    for (std::thread& thread : threads) thread.join();
    if (!opened) throw std::runtime_error("the pool did not open in time");
  }
  std::unique_ptr<service::PostgresRepository> repository;
  service::Repository memory;
};

World& world() {
  static World instance;
  return instance;
}

// The recipients thread `t` of `threads` works on, in turn: distinct per
// thread, so that upserts never conflict.
std::size_t pick(const benchmark::State& state, std::size_t& turn) {
  const auto threads = static_cast<std::size_t>(state.threads());
  const auto share = kRecipients / threads;
  const auto t = static_cast<std::size_t>(state.thread_index());
  return t * share + (turn++ % share);
}

// --- Upserts: an update of a recipient that expects its stored version. ---

// The versions of the recipients this thread works on, read once, then
// tracked: each upsert is then one call.
std::vector<std::int64_t> read_versions(
    const benchmark::State& state,
    const service::PostgresRepository& repository) {
  std::vector<std::int64_t> versions(kRecipients, 0);
  std::size_t turn = 0;
  const std::size_t share =
      kRecipients / static_cast<std::size_t>(state.threads());
  for (std::size_t n = 0; n < share; ++n) {
    const std::size_t r = pick(state, turn);
    versions[r] = must(*repository.get_recipient(id_of('r', r))).version;
  }
  return versions;
}

void BM_PgUpsert(benchmark::State& state) {
  World& w = world();
  std::vector<std::int64_t> versions = read_versions(state, *w.repository);
  std::size_t turn = 0;
  for (auto _ : state) {
    const std::size_t r = pick(state, turn);
    const auto outcome =
        w.repository->upsert_recipient(recipient_record(r), versions[r]);
    if (!outcome || !std::holds_alternative<service::Updated>(*outcome)) {
      state.SkipWithError("upsert failed");
      break;
    }
    versions[r] = std::get<service::Updated>(*outcome).new_version;
  }
}

// The floor's upsert `upsert` after reading the versions with `get`:
// "upsert_r" and "get_r", or "upsert_r_seq" and "get_r_seq", the same with
// the first-store sequence that the store's upsert takes a value of.
void floor_upsert(benchmark::State& state, const char* upsert,
                  const char* get) {
  (void)world();
  const Conn conn = open_floor();
  std::vector<std::string> versions(kRecipients);
  std::size_t turn = 0;
  const std::size_t share =
      kRecipients / static_cast<std::size_t>(state.threads());
  for (std::size_t n = 0; n < share; ++n) {
    const std::size_t r = pick(state, turn);
    const FloorText t = floor_text(r);
    const Res got = run(conn.get(), get, {t.id.c_str()});
    versions[r] = PQgetvalue(got.get(), 0, 4);
  }
  turn = 0;
  for (auto _ : state) {
    const std::size_t r = pick(state, turn);
    const FloorText t = floor_text(r);
    const Res result = run(conn.get(), upsert,
                           {t.id.c_str(), t.handle.c_str(), t.number.c_str(),
                            t.flags.c_str(), versions[r].c_str()});
    versions[r] = PQgetvalue(result.get(), 0, 0);
  }
}

void BM_FloorUpsert(benchmark::State& state) {
  floor_upsert(state, "upsert_r", "get_r");
}

void BM_FloorUpsertSeq(benchmark::State& state) {
  floor_upsert(state, "upsert_r_seq", "get_r_seq");
}

void BM_ObviousUpsert(benchmark::State& state) {
  (void)world();
  const Conn conn = open_floor();
  std::size_t turn = 0;
  for (auto _ : state) {
    const std::size_t r = pick(state, turn);
    const FloorText t = floor_text(r);
    exec(conn.get(), "BEGIN");
    const Res locked = run(conn.get(), "lock_r", {t.id.c_str()});
    benchmark::DoNotOptimize(PQgetvalue(locked.get(), 0, 0));
    (void)run(
        conn.get(), "update_r",
        {t.id.c_str(), t.handle.c_str(), t.number.c_str(), t.flags.c_str()});
    exec(conn.get(), "COMMIT");
  }
}

void BM_MemoryUpsert(benchmark::State& state) {
  service::Repository& memory = world().memory;
  std::size_t turn = 0;
  for (auto _ : state) {
    const std::size_t r = turn++ % kRecipients;
    const std::int64_t version =
        must(memory.get_recipient(id_of('r', r))).version;
    benchmark::DoNotOptimize(
        memory.upsert_recipient(recipient_record(r), version));
  }
}

// --- Batches: one recipient's 7 records. ---

// Gives every record of `schema` version 1, so that one recipient's 7
// records share their version, which the batches then keep.
void reset_versions(const char* schema) {
  const Conn conn = open_plain();
  const std::string s = schema;
  exec(conn.get(), "UPDATE " + s + ".recipients SET version = 1; UPDATE " + s +
                       ".packages SET version = 1; UPDATE " + s +
                       ".items SET version = 1");
}

void BM_PgBatch7(benchmark::State& state) {
  World& w = world();
  reset_versions("bench");
  std::vector<std::int64_t> versions(kRecipients, 1);
  std::size_t turn = 0;
  for (auto _ : state) {
    const std::size_t r = pick(state, turn);
    state.PauseTiming();
    service::WriteBatch batch = batch_of(r, versions[r]);
    state.ResumeTiming();
    const auto outcome = w.repository->apply(std::move(batch));
    if (!outcome || !std::holds_alternative<service::Applied>(*outcome)) {
      state.SkipWithError("batch failed");
      break;
    }
    versions[r] = std::get<service::Applied>(*outcome).new_versions[0];
  }
}

// The floor's 7 writes, each with the version it expects.
struct FloorBatch {
  std::vector<std::string> ids;
  std::vector<std::string> owners;
  std::vector<std::string> texts;
  std::vector<std::string> versions;
};

void send_floor_batch(PGconn* conn, std::size_t r, const std::string& version,
                      bool pipelined) {
  const FloorText t = floor_text(r);
  const auto send = [&](const char* name, std::vector<const char*> values) {
    if (pipelined) {
      PQsendQueryPrepared(conn, name, static_cast<int>(values.size()),
                          values.data(), nullptr, nullptr, 0);
    } else {
      (void)run(conn, name, std::move(values));
    }
  };
  send("upsert_r", {t.id.c_str(), t.handle.c_str(), t.number.c_str(),
                    t.flags.c_str(), version.c_str()});
  for (std::size_t p = 2 * r; p < 2 * r + 2; ++p) {
    const Package pk = package_record(p, r);
    send("upsert_p", {pk.id.c_str(), pk.recipient_id.c_str(),
                      must(pk.status).c_str(), version.c_str()});
    for (std::size_t i = 2 * p; i < 2 * p + 2; ++i) {
      const Item it = item_record(i, p);
      send("upsert_i", {it.id.c_str(), it.package_id.c_str(), it.name.c_str(),
                        version.c_str()});
    }
  }
}

void BM_FloorBatch7(benchmark::State& state) {
  (void)world();
  const Conn conn = open_floor();
  reset_versions("floor");
  std::vector<std::string> versions(kRecipients, "1");
  PQenterPipelineMode(conn.get());
  std::size_t turn = 0;
  for (auto _ : state) {
    const std::size_t r = pick(state, turn);
    PQsendQueryParams(conn.get(), "BEGIN", 0, nullptr, nullptr, nullptr,
                      nullptr, 0);
    send_floor_batch(conn.get(), r, versions[r], true);
    PQsendQueryParams(conn.get(), "COMMIT", 0, nullptr, nullptr, nullptr,
                      nullptr, 0);
    PQpipelineSync(conn.get());
    std::string version;
    for (int n = 0; n < 9; ++n) {
      const Res result(PQgetResult(conn.get()));
      if (n == 1) {
        if (PQntuples(result.get()) != 1) {
          state.SkipWithError("the floor's batch did not apply");
        } else {
          version = PQgetvalue(result.get(), 0, 0);
        }
      }
      const Res end(PQgetResult(conn.get()));  // the statement's null
    }
    const Res sync(PQgetResult(conn.get()));
    versions[r] = version;
  }
  PQexitPipelineMode(conn.get());
}

void BM_ObviousBatch7(benchmark::State& state) {
  (void)world();
  const Conn conn = open_floor();
  reset_versions("floor");
  std::vector<std::string> versions(kRecipients, "1");
  std::size_t turn = 0;
  for (auto _ : state) {
    const std::size_t r = pick(state, turn);
    exec(conn.get(), "BEGIN");
    send_floor_batch(conn.get(), r, versions[r], false);
    exec(conn.get(), "COMMIT");
    versions[r] = std::to_string(std::stoll(versions[r]) + 1);
  }
}

void BM_MemoryBatch7(benchmark::State& state) {
  service::Repository& memory = world().memory;
  std::size_t turn = 0;
  for (auto _ : state) {
    const std::size_t r = turn++ % kRecipients;
    state.PauseTiming();
    service::WriteBatch batch =
        batch_of(r, must(memory.get_recipient(id_of('r', r))).version);
    state.ResumeTiming();
    benchmark::DoNotOptimize(memory.apply(std::move(batch)));
  }
}

// --- Reads. ---

void BM_PgGet(benchmark::State& state) {
  World& w = world();
  std::size_t turn = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        w.repository->get_recipient(id_of('r', pick(state, turn))));
  }
}

void BM_FloorGet(benchmark::State& state) {
  (void)world();
  const Conn conn = open_floor();
  std::size_t turn = 0;
  for (auto _ : state) {
    const std::string id = id_of('r', pick(state, turn));
    const Res result = run(conn.get(), "get_r", {id.c_str()});
    benchmark::DoNotOptimize(PQgetvalue(result.get(), 0, 0));
  }
}

void BM_PgSnapshot(benchmark::State& state) {
  World& w = world();
  std::size_t turn = 0;
  for (auto _ : state) {
    const auto snapshot = service::recipient_snapshot(
        *w.repository, id_of('r', pick(state, turn)));
    if (!snapshot) {
      state.SkipWithError("snapshot failed");
      break;
    }
    benchmark::DoNotOptimize(snapshot->item_count);
  }
}

void BM_PgAggregate(benchmark::State& state) {
  World& w = world();
  std::size_t turn = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        w.repository->recipient_aggregate(id_of('r', pick(state, turn))));
  }
}

void BM_FloorRows(benchmark::State& state) {
  (void)world();
  const Conn conn = open_floor();
  std::size_t turn = 0;
  for (auto _ : state) {
    const std::string id = id_of('r', pick(state, turn));
    const Res result = run(conn.get(), "rows", {id.c_str()});
    if (PQntuples(result.get()) != 7) {
      state.SkipWithError("the floor's rows are not 7");
      break;
    }
  }
}

void BM_ObviousThreeQueries(benchmark::State& state) {
  (void)world();
  const Conn conn = open_floor();
  std::size_t turn = 0;
  for (auto _ : state) {
    const std::string id = id_of('r', pick(state, turn));
    const Res r = run(conn.get(), "three_r", {id.c_str()});
    const Res p = run(conn.get(), "three_p", {id.c_str()});
    std::string ids = "{";
    for (int row = 0; row < PQntuples(p.get()); ++row) {
      if (row > 0) ids += ',';
      ids += PQgetvalue(p.get(), row, 0);
    }
    ids += '}';
    const Res i = run(conn.get(), "three_i", {ids.c_str()});
    benchmark::DoNotOptimize(PQntuples(i.get()));
  }
}

void BM_MemorySnapshot(benchmark::State& state) {
  service::Repository& memory = world().memory;
  std::size_t turn = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        service::recipient_snapshot(memory, id_of('r', turn++ % kRecipients)));
  }
}

void BM_MemoryGet(benchmark::State& state) {
  service::Repository& memory = world().memory;
  std::size_t turn = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        memory.get_recipient(id_of('r', turn++ % kRecipients)));
  }
}

void per_thread(benchmark::internal::Benchmark* b) {
  b->Threads(1)->Threads(kMaxThreads)->UseRealTime()->MinTime(0.3);
}
void single(benchmark::internal::Benchmark* b) {
  b->UseRealTime()->MinTime(0.3);
}

}  // namespace

BENCHMARK(BM_PgUpsert)->Apply(per_thread);
BENCHMARK(BM_FloorUpsert)->Apply(per_thread);
BENCHMARK(BM_FloorUpsertSeq)->Apply(per_thread);
BENCHMARK(BM_ObviousUpsert)->Apply(single);
BENCHMARK(BM_MemoryUpsert);
BENCHMARK(BM_PgBatch7)->Apply(single);
BENCHMARK(BM_FloorBatch7)->Apply(single);
BENCHMARK(BM_ObviousBatch7)->Apply(single);
BENCHMARK(BM_MemoryBatch7);
BENCHMARK(BM_PgGet)->Apply(single);
BENCHMARK(BM_FloorGet)->Apply(single);
BENCHMARK(BM_MemoryGet);
BENCHMARK(BM_PgSnapshot)->Apply(per_thread);
BENCHMARK(BM_PgAggregate)->Apply(single);
BENCHMARK(BM_FloorRows)->Apply(per_thread);
BENCHMARK(BM_ObviousThreeQueries)->Apply(single);
BENCHMARK(BM_MemorySnapshot);

BENCHMARK_MAIN();
