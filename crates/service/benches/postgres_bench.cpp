// PostgresRepository beside its floors and beside the obvious implementation,
// in one process against a throwaway local server over its Unix socket
// (scripts/pg-test-server; SERVICE_TEST_POSTGRES names another server). The
// floor of each call is hand-written libpq doing the same minimum with
// prepared statements, binary parameters and results, on plain tables keyed
// by id: a single-statement versioned upsert, the same 7 writes pipelined in
// one transaction, one query that returns a recipient's rows, a one-row
// select. The obvious implementation selects then updates in a transaction,
// writes a batch write by write, and reads an aggregate with three queries.
//
// Two modes, on the same fill and the same calls:
// - By default, Google Benchmark's: each call's time, with the in-memory
//   Repository's beside them. Run with
//   --benchmark_enable_random_interleaving=true --benchmark_repetitions=N and
//   compare the medians as ratios.
// - With --pairs[=COUNT] [--block=CALLS] [--only=TEXT] (scripts/pg-bench),
//   the store against its floor in alternating blocks of calls, store then
//   floor then floor then store ...: each pair of neighbouring blocks gives
//   one ratio, and the median and quartiles of the ratios are reported, with
//   the target each should keep. A shared machine's load drifts over
//   seconds and moves both blocks of a pair alike, so it cancels in the
//   ratio, where it would not between two benchmarks run apart.

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_server.hpp"
#include "postgres/repository.hpp"
#include "service.hpp"

namespace {

using service::Item;
using service::Package;
using service::PostgresRepository;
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

using bench_pg::Conn;
using bench_pg::Res;
using bench_pg::server;

Conn open_plain() {
  Conn conn(PQconnectdb(server().conninfo().c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error(PQerrorMessage(conn.get()));
  }
  return conn;
}

// Throws unless `result` succeeded, naming `what` ran.
void check(const PGresult* result, std::string_view what) {
  const auto status = PQresultStatus(result);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error(PQresultErrorMessage(result) + std::string(what));
  }
}

void exec(PGconn* conn, const std::string& sql) {
  const Res result(PQexec(conn, sql.c_str()));
  check(result.get(), sql);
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

// The oid of text, the element type of the floors' text[] parameters
// (pg_type.dat; fixed).
constexpr std::uint32_t kTextOid = 25;

void put_be(std::string& out, std::uint64_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
    out += static_cast<char>((value >> static_cast<unsigned>(shift)) & 0xFFU);
  }
}

// The parameters of one floor statement, each in its type's binary form, as
// a client that knows its statements' types sends them; results come back
// binary too.
class Params {
 public:
  Params& text(std::string_view value) {
    values_.emplace_back(value);
    return *this;
  }
  Params& int8(std::int64_t value) {
    put_be(values_.emplace_back(), static_cast<std::uint64_t>(value), 8);
    return *this;
  }
  // A one-dimensional text[] without nulls, in array_recv's form.
  Params& text_array(const std::vector<std::string>& values) {
    std::string& out = values_.emplace_back();
    const bool empty = values.empty();
    put_be(out, empty ? 0 : 1, 4);  // dimensions
    put_be(out, 0, 4);              // no nulls
    put_be(out, kTextOid, 4);
    if (!empty) {
      put_be(out, values.size(), 4);
      put_be(out, 1, 4);  // the lower bound
    }
    for (const std::string& value : values) {
      put_be(out, value.size(), 4);
      out += value;
    }
    return *this;
  }

  // Runs prepared statement `name`; throws when it fails.
  Res run(PGconn* conn, const char* name) {
    resolve();
    Res result(PQexecPrepared(conn, name, count(), pointers_.data(),
                              lengths_.data(), formats_.data(), 1));
    check(result.get(), name);
    return result;
  }
  // Queues prepared statement `name` in pipeline mode; throws when libpq
  // refuses.
  void send(PGconn* conn, const char* name) {
    resolve();
    if (PQsendQueryPrepared(conn, name, count(), pointers_.data(),
                            lengths_.data(), formats_.data(), 1) == 0) {
      throw std::runtime_error(PQerrorMessage(conn));
    }
  }

 private:
  [[nodiscard]] int count() const { return static_cast<int>(values_.size()); }
  void resolve() {
    pointers_.clear();
    lengths_.clear();
    for (const std::string& value : values_) {
      pointers_.push_back(value.data());
      lengths_.push_back(static_cast<int>(value.size()));
    }
    formats_.assign(values_.size(), 1);
  }

  std::vector<std::string> values_;
  std::vector<const char*> pointers_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
};

// A binary int8 of a result.
std::int64_t int8_at(const PGresult* result, int row, int column) {
  if (PQgetlength(result, row, column) != 8) {
    throw std::runtime_error("a floor's result is not an int8");
  }
  const char* at = PQgetvalue(result, row, column);
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) {
    value = (value << 8U) | static_cast<unsigned char>(at[i]);
  }
  return static_cast<std::int64_t>(value);
}

// A statement that sends nothing and returns nothing binary (BEGIN,
// COMMIT), queued in pipeline mode.
void send_plain(PGconn* conn, const char* sql) {
  if (PQsendQueryParams(conn, sql, 0, nullptr, nullptr, nullptr, nullptr, 0) ==
      0) {
    throw std::runtime_error(PQerrorMessage(conn));
  }
}

// The floors' upserts' parameters: the fields the records hold, then the
// version expected.
Params recipient_params(const Recipient& record, std::int64_t version) {
  Params params;
  params.text(record.id)
      .text(must(record.handle))
      .text(must(record.handle_number))
      .text_array(record.data_flags)
      .int8(version);
  return params;
}
Params package_params(const Package& record, std::int64_t version) {
  Params params;
  params.text(record.id)
      .text(record.recipient_id)
      .text(must(record.status))
      .int8(version);
  return params;
}
Params item_params(const Item& record, std::int64_t version) {
  Params params;
  params.text(record.id)
      .text(record.package_id)
      .text(record.name)
      .int8(version);
  return params;
}

// Hands `write(statement, params)` the floor's 7 upserts of recipient `r`'s
// records (batch_of's), each expecting `version`.
template <typename Write>
void floor_writes(std::size_t r, std::int64_t version, Write write) {
  write("upsert_r", recipient_params(recipient_record(r), version));
  for (std::size_t p = 2 * r; p < 2 * r + 2; ++p) {
    write("upsert_p", package_params(package_record(p, r), version));
    for (std::size_t i = 2 * p; i < 2 * p + 2; ++i) {
      write("upsert_i", item_params(item_record(i, p), version));
    }
  }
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
    auto connected = PostgresRepository::connect(
        with_pool_name(server().conninfo()),
        {.schema = "bench", .connections = kMaxThreads});
    if (!connected) throw std::runtime_error(connected.error().message);
    repository = std::make_unique<PostgresRepository>(std::move(*connected));
    for (std::size_t r = 0; r < kRecipients; ++r) {
      (void)repository->apply(batch_of(r, 0));
      (void)memory.apply(batch_of(r, 0));
    }
    const Conn floor = open_floor();
    exec(floor.get(), "BEGIN");
    for (std::size_t r = 0; r < kRecipients; ++r) {
      floor_writes(r, 0, [&floor](const char* statement, Params params) {
        (void)params.run(floor.get(), statement);
      });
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
  std::unique_ptr<PostgresRepository> repository;
  service::Repository memory;
};

World& world() {
  static World instance;
  return instance;
}

// Gives every record of `schema` version 1, so that one recipient's 7
// records share their version, which the batches then keep.
void reset_versions(const char* schema) {
  const Conn conn = open_plain();
  const std::string s = schema;
  exec(conn.get(), "UPDATE " + s + ".recipients SET version = 1; UPDATE " + s +
                       ".packages SET version = 1; UPDATE " + s +
                       ".items SET version = 1");
}

// --- One call of each operation, on the store and on its floor: the
// benchmarks of both modes time these. A call that does not do its job
// throws std::runtime_error. ---

// Throws unless `outcome` holds `Done`; returns it.
template <typename Done, typename Outcome>
const Done& done(const std::expected<Outcome, service::ApiError>& outcome,
                 const char* what) {
  if (!outcome)
    throw std::runtime_error(what + (": " + outcome.error().message));
  const Done* held = std::get_if<Done>(&*outcome);
  if (held == nullptr)
    throw std::runtime_error(std::string(what) + " did not hold");
  return *held;
}

// The upsert of recipient `r` expecting `version`; returns the new version.
std::int64_t store_upsert(PostgresRepository& repository, std::size_t r,
                          std::int64_t version) {
  return done<service::Updated>(
             repository.upsert_recipient(recipient_record(r), version),
             "the store's upsert")
      .new_version;
}

// The floor's: `statement` is "upsert_r", or "upsert_r_seq", the same on a
// table with the store's first-store column.
std::int64_t floor_upsert(PGconn* conn, const char* statement, std::size_t r,
                          std::int64_t version) {
  const Res result =
      recipient_params(recipient_record(r), version).run(conn, statement);
  if (PQntuples(result.get()) != 1) {
    throw std::runtime_error("the floor's upsert did not hold");
  }
  return int8_at(result.get(), 0, 0);
}

// The batch of recipient `r`'s 7 records expecting `version`; returns the
// recipient's new version.
std::int64_t store_batch(PostgresRepository& repository, std::size_t r,
                         std::int64_t version) {
  return done<service::Applied>(repository.apply(batch_of(r, version)),
                                "the store's batch")
      .new_versions.at(0);
}

// The floor's: the 7 upserts in one transaction, pipelined, so in one round
// trip.
std::int64_t floor_batch(PGconn* conn, std::size_t r, std::int64_t version) {
  if (PQenterPipelineMode(conn) == 0) {
    throw std::runtime_error(PQerrorMessage(conn));
  }
  send_plain(conn, "BEGIN");
  floor_writes(r, version, [conn](const char* statement, Params params) {
    params.send(conn, statement);
  });
  send_plain(conn, "COMMIT");
  if (PQpipelineSync(conn) == 0) throw std::runtime_error(PQerrorMessage(conn));
  constexpr int kStatements = 9;  // BEGIN, the 7 upserts, COMMIT
  std::int64_t stored = 0;
  bool held = true;
  for (int n = 0; n < kStatements; ++n) {
    const Res result(PQgetResult(conn));
    const Res end(PQgetResult(conn));  // the statement's null
    check(result.get(), "the floor's batch");
    const bool write = n > 0 && n < kStatements - 1;
    if (write && PQntuples(result.get()) != 1) held = false;
    if (n == 1 && held) stored = int8_at(result.get(), 0, 0);
  }
  const Res sync(PQgetResult(conn));
  if (PQexitPipelineMode(conn) == 0) {
    throw std::runtime_error(PQerrorMessage(conn));
  }
  if (!held) throw std::runtime_error("the floor's batch did not hold");
  return stored;
}

void store_get(const PostgresRepository& repository, std::size_t r) {
  const auto got = repository.get_recipient(id_of('r', r));
  if (!got || !*got) throw std::runtime_error("the store's read failed");
}

void floor_get(PGconn* conn, std::size_t r) {
  const Res result = Params().text(id_of('r', r)).run(conn, "get_r");
  if (PQntuples(result.get()) != 1) {
    throw std::runtime_error("the floor's read found nothing");
  }
  benchmark::DoNotOptimize(PQgetvalue(result.get(), 0, 0));
}

void store_snapshot(const PostgresRepository& repository, std::size_t r) {
  const auto snapshot = service::recipient_snapshot(repository, id_of('r', r));
  if (!snapshot) throw std::runtime_error("the store's snapshot failed");
  benchmark::DoNotOptimize(snapshot->item_count);
}

void store_aggregate(const PostgresRepository& repository, std::size_t r) {
  const auto aggregate = repository.recipient_aggregate(id_of('r', r));
  if (!aggregate) throw std::runtime_error(aggregate.error().message);
  const std::optional<service::RecipientAggregate>& found = *aggregate;
  if (!found || found->items.size() != 4) {
    throw std::runtime_error("the store's aggregate is not the fill's");
  }
}

// The floor of both the snapshot and the aggregate: one query returning the
// recipient's 7 rows.
void floor_rows(PGconn* conn, std::size_t r) {
  const Res result = Params().text(id_of('r', r)).run(conn, "rows");
  if (PQntuples(result.get()) != 7) {
    throw std::runtime_error("the floor's rows are not 7");
  }
}

// --- Google Benchmark's mode. ---

// Runs `body`, reporting what it throws as the benchmark's error, so that
// the process still stops its server at exit.
template <typename Body>
void guarded(benchmark::State& state, Body body) {
  try {
    body();
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

// The recipients thread `t` of `threads` works on, in turn: distinct per
// thread, so that upserts never conflict.
std::size_t pick(const benchmark::State& state, std::size_t& turn) {
  const auto threads = static_cast<std::size_t>(state.threads());
  const auto share = kRecipients / threads;
  const auto t = static_cast<std::size_t>(state.thread_index());
  return t * share + (turn++ % share);
}

// Calls `each(r)` once for every recipient this thread works on.
template <typename Each>
void for_each_picked(const benchmark::State& state, Each each) {
  std::size_t turn = 0;
  const std::size_t share =
      kRecipients / static_cast<std::size_t>(state.threads());
  for (std::size_t n = 0; n < share; ++n) each(pick(state, turn));
}

// --- Upserts: an update of a recipient that expects its stored version. ---

void BM_PgUpsert(benchmark::State& state) {
  guarded(state, [&] {
    World& w = world();
    // The versions of this thread's recipients, read once, then tracked:
    // each upsert is then one call.
    std::vector<std::int64_t> versions(kRecipients, 0);
    for_each_picked(state, [&](std::size_t r) {
      versions[r] = must(*w.repository->get_recipient(id_of('r', r))).version;
    });
    std::size_t turn = 0;
    for (auto _ : state) {
      const std::size_t r = pick(state, turn);
      versions[r] = store_upsert(*w.repository, r, versions[r]);
    }
  });
}

// The floor's upsert `upsert` after reading the versions with `get`:
// "upsert_r" and "get_r", or "upsert_r_seq" and "get_r_seq".
void bench_floor_upsert(benchmark::State& state, const char* upsert,
                        const char* get) {
  guarded(state, [&] {
    (void)world();
    const Conn conn = open_floor();
    std::vector<std::int64_t> versions(kRecipients, 0);
    for_each_picked(state, [&](std::size_t r) {
      const Res got = Params().text(id_of('r', r)).run(conn.get(), get);
      versions[r] = int8_at(got.get(), 0, 4);
    });
    std::size_t turn = 0;
    for (auto _ : state) {
      const std::size_t r = pick(state, turn);
      versions[r] = floor_upsert(conn.get(), upsert, r, versions[r]);
    }
  });
}

void BM_FloorUpsert(benchmark::State& state) {
  bench_floor_upsert(state, "upsert_r", "get_r");
}

void BM_FloorUpsertSeq(benchmark::State& state) {
  bench_floor_upsert(state, "upsert_r_seq", "get_r_seq");
}

void BM_ObviousUpsert(benchmark::State& state) {
  guarded(state, [&] {
    (void)world();
    const Conn conn = open_floor();
    std::size_t turn = 0;
    for (auto _ : state) {
      const Recipient record = recipient_record(pick(state, turn));
      exec(conn.get(), "BEGIN");
      const Res locked = Params().text(record.id).run(conn.get(), "lock_r");
      benchmark::DoNotOptimize(PQgetvalue(locked.get(), 0, 0));
      (void)Params()
          .text(record.id)
          .text(must(record.handle))
          .text(must(record.handle_number))
          .text_array(record.data_flags)
          .run(conn.get(), "update_r");
      exec(conn.get(), "COMMIT");
    }
  });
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

// --- Batches: one recipient's 7 records. Each call builds its records, on
// either side. ---

void BM_PgBatch7(benchmark::State& state) {
  guarded(state, [&] {
    World& w = world();
    reset_versions("bench");
    std::vector<std::int64_t> versions(kRecipients, 1);
    std::size_t turn = 0;
    for (auto _ : state) {
      const std::size_t r = pick(state, turn);
      versions[r] = store_batch(*w.repository, r, versions[r]);
    }
  });
}

void BM_FloorBatch7(benchmark::State& state) {
  guarded(state, [&] {
    (void)world();
    const Conn conn = open_floor();
    reset_versions("floor");
    std::vector<std::int64_t> versions(kRecipients, 1);
    std::size_t turn = 0;
    for (auto _ : state) {
      const std::size_t r = pick(state, turn);
      versions[r] = floor_batch(conn.get(), r, versions[r]);
    }
  });
}

void BM_ObviousBatch7(benchmark::State& state) {
  guarded(state, [&] {
    (void)world();
    const Conn conn = open_floor();
    reset_versions("floor");
    std::vector<std::int64_t> versions(kRecipients, 1);
    std::size_t turn = 0;
    for (auto _ : state) {
      const std::size_t r = pick(state, turn);
      exec(conn.get(), "BEGIN");
      floor_writes(r, versions[r],
                   [&conn](const char* statement, Params params) {
                     (void)params.run(conn.get(), statement);
                   });
      exec(conn.get(), "COMMIT");
      ++versions[r];
    }
  });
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
  guarded(state, [&] {
    const World& w = world();
    std::size_t turn = 0;
    for (auto _ : state) store_get(*w.repository, pick(state, turn));
  });
}

void BM_FloorGet(benchmark::State& state) {
  guarded(state, [&] {
    (void)world();
    const Conn conn = open_floor();
    std::size_t turn = 0;
    for (auto _ : state) floor_get(conn.get(), pick(state, turn));
  });
}

void BM_PgSnapshot(benchmark::State& state) {
  guarded(state, [&] {
    const World& w = world();
    std::size_t turn = 0;
    for (auto _ : state) store_snapshot(*w.repository, pick(state, turn));
  });
}

void BM_PgAggregate(benchmark::State& state) {
  guarded(state, [&] {
    const World& w = world();
    std::size_t turn = 0;
    for (auto _ : state) store_aggregate(*w.repository, pick(state, turn));
  });
}

void BM_FloorRows(benchmark::State& state) {
  guarded(state, [&] {
    (void)world();
    const Conn conn = open_floor();
    std::size_t turn = 0;
    for (auto _ : state) floor_rows(conn.get(), pick(state, turn));
  });
}

void BM_ObviousThreeQueries(benchmark::State& state) {
  guarded(state, [&] {
    (void)world();
    const Conn conn = open_floor();
    std::size_t turn = 0;
    for (auto _ : state) {
      const std::string id = id_of('r', pick(state, turn));
      const Res r = Params().text(id).run(conn.get(), "three_r");
      const Res p = Params().text(id).run(conn.get(), "three_p");
      std::vector<std::string> ids;
      ids.reserve(static_cast<std::size_t>(PQntuples(p.get())));
      for (int row = 0; row < PQntuples(p.get()); ++row) {
        ids.emplace_back(PQgetvalue(p.get(), row, 0),
                         PQgetlength(p.get(), row, 0));
      }
      const Res i = Params().text_array(ids).run(conn.get(), "three_i");
      benchmark::DoNotOptimize(PQntuples(i.get()));
    }
  });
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

// --- The paired mode (--pairs). ---

using Clock = std::chrono::steady_clock;

// Which side of a pair a call runs on.
enum Side : std::size_t { kStore = 0, kFloor = 1 };

// The recipients of each lane: the lanes' shares never overlap, so that
// upserts never conflict.
constexpr std::size_t kShare = kRecipients / kMaxThreads;

// What one thread of the paired mode works with: its recipients, its floor
// connection (the store's pool holds one connection per thread), and the
// version each side last stored for each of its recipients.
struct Lane {
  std::size_t first = 0;  // the first of its kShare recipients
  Conn floor;
  std::array<std::size_t, 2> turn{};  // per side
  std::array<std::vector<std::int64_t>, 2> versions{
      std::vector<std::int64_t>(kShare), std::vector<std::int64_t>(kShare)};

  // The next recipient of `side`, in turn.
  std::size_t next(Side side) { return first + turn[side]++ % kShare; }
  std::int64_t& version(Side side, std::size_t r) {
    return versions[side][r - first];
  }
};

// One call of one side, on a lane.
using Call = std::function<void(Lane&)>;

// Threads that each own a lane and run blocks of calls on it together. They
// live as long as the crew, so that no block times a thread's start.
class Crew {
 public:
  Crew() : start_(kMaxThreads + 1), done_(kMaxThreads + 1) {
    for (std::size_t t = 0; t < kMaxThreads; ++t) {
      lanes_[t].first = t * kShare;
      lanes_[t].floor = open_floor();
    }
    threads_.reserve(kMaxThreads);
    for (std::size_t t = 0; t < kMaxThreads; ++t) {
      threads_.emplace_back([this, t] { work(t); });
    }
  }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  ~Crew() {
    stop_ = true;
    start_.arrive_and_wait();
    for (std::thread& thread : threads_) thread.join();
  }

  std::array<Lane, kMaxThreads>& lanes() { return lanes_; }

  // Runs `calls` calls of `call` on each of the first `threads` lanes at
  // once; returns the time from the first lane's start to the last one's
  // end. Rethrows what a call threw.
  Clock::duration run(int threads, const Call& call, int calls) {
    call_ = &call;
    threads_running_ = threads;
    calls_ = calls;
    start_.arrive_and_wait();
    done_.arrive_and_wait();
    Clock::time_point begun = Clock::time_point::max();
    Clock::time_point ended = Clock::time_point::min();
    for (std::size_t t = 0; t < static_cast<std::size_t>(threads); ++t) {
      if (failed_[t]) std::rethrow_exception(std::exchange(failed_[t], {}));
      begun = std::min(begun, begun_[t]);
      ended = std::max(ended, ended_[t]);
    }
    return ended - begun;
  }

 private:
  void work(std::size_t t) {
    for (;;) {
      start_.arrive_and_wait();
      if (stop_) return;
      if (t < static_cast<std::size_t>(threads_running_)) {
        begun_[t] = Clock::now();
        try {
          for (int n = 0; n < calls_; ++n) (*call_)(lanes_[t]);
        } catch (...) {
          failed_[t] = std::current_exception();
        }
        ended_[t] = Clock::now();
      }
      done_.arrive_and_wait();
    }
  }

  std::array<Lane, kMaxThreads> lanes_;
  // Written by run (and the destructor) before start_, read by the workers
  // after it; the barriers order both.
  const Call* call_ = nullptr;
  int threads_running_ = 0;
  int calls_ = 0;
  bool stop_ = false;
  // Each written by its worker before done_, read by run after it.
  std::array<Clock::time_point, kMaxThreads> begun_{};
  std::array<Clock::time_point, kMaxThreads> ended_{};
  std::array<std::exception_ptr, kMaxThreads> failed_{};
  std::barrier<> start_;
  std::barrier<> done_;
  std::vector<std::thread> threads_;
};

// One figure of the paired mode.
struct Measure {
  std::string name;
  // 1: the store's time per call over the floor's. kMaxThreads: the store's
  // speed-up from 1 thread to kMaxThreads over the floor's.
  int threads;
  // The target the median should keep: at most (1 thread) or at least
  // (kMaxThreads); 0 for a figure that has none.
  double target;
  std::function<void(Crew&)> prepare;  // run before the first pair
  Call store;
  Call floor;
};

// The seconds of `d` per call.
double seconds(Clock::duration d, int calls) {
  return std::chrono::duration<double>(d).count() / calls;
}

// One pair: the ratio, and each side's microseconds per call (1 thread) or
// speed-up (more).
struct Sample {
  double ratio;
  double store;
  double floor;
};

// Pair `n` of `measure`. Even pairs run the store first and odd ones the
// floor, so that each side follows the other as often: a side that warms or
// cools the server for the next block favours neither.
Sample pair(Crew& crew, const Measure& measure, int n, int calls) {
  const bool store_first = n % 2 == 0;
  const auto block = [&](Side side, int threads) {
    return seconds(
        crew.run(threads, side == kStore ? measure.store : measure.floor,
                 calls),
        calls);
  };
  if (measure.threads == 1) {
    const double first = block(store_first ? kStore : kFloor, 1);
    const double second = block(store_first ? kFloor : kStore, 1);
    const double store = store_first ? first : second;
    const double floor = store_first ? second : first;
    return {store / floor, store * 1e6, floor * 1e6};
  }
  // A side's speed-up is its throughput on all lanes over its throughput on
  // one: threads * (time per call on one) / (time per call on all).
  const auto speed_up = [&](Side side) {
    const double one = block(side, 1);
    return measure.threads * one / block(side, measure.threads);
  };
  const double first = speed_up(store_first ? kStore : kFloor);
  const double second = speed_up(store_first ? kFloor : kStore);
  const double store = store_first ? first : second;
  const double floor = store_first ? second : first;
  return {store / floor, store, floor};
}

// The `q` quantile of `values` (0 <= q <= 1), interpolated between ranks.
double quantile(std::vector<double> values, double q) {
  std::ranges::sort(values);
  const double rank = q * static_cast<double>(values.size() - 1);
  const auto below = static_cast<std::size_t>(rank);
  const std::size_t above = std::min(below + 1, values.size() - 1);
  const double weight = rank - static_cast<double>(below);
  return values[below] * (1 - weight) + values[above] * weight;
}

// Every lane's versions of each side read from the store and from the
// floor's table that `get` reads.
void read_versions(Crew& crew, const char* get) {
  const PostgresRepository& repository = *world().repository;
  for (Lane& lane : crew.lanes()) {
    for (std::size_t r = lane.first; r < lane.first + kShare; ++r) {
      lane.version(kStore, r) =
          must(*repository.get_recipient(id_of('r', r))).version;
      const Res got = Params().text(id_of('r', r)).run(lane.floor.get(), get);
      lane.version(kFloor, r) = int8_at(got.get(), 0, 4);
    }
  }
}

// Version 1 for every record on both sides, so that a recipient's 7 records
// share it (see reset_versions).
void reset_lanes(Crew& crew) {
  reset_versions("bench");
  reset_versions("floor");
  for (Lane& lane : crew.lanes()) {
    for (std::vector<std::int64_t>& side : lane.versions) {
      std::ranges::fill(side, 1);
    }
  }
}

std::vector<Measure> measures() {
  PostgresRepository& repository = *world().repository;
  const Call store_upsert_call = [&repository](Lane& lane) {
    const std::size_t r = lane.next(kStore);
    std::int64_t& version = lane.version(kStore, r);
    version = store_upsert(repository, r, version);
  };
  const auto floor_upsert_call = [](const char* statement) {
    return Call([statement](Lane& lane) {
      const std::size_t r = lane.next(kFloor);
      std::int64_t& version = lane.version(kFloor, r);
      version = floor_upsert(lane.floor.get(), statement, r, version);
    });
  };
  const auto versions_of = [](const char* get) {
    return [get](Crew& crew) { read_versions(crew, get); };
  };
  const auto nothing = [](Crew&) {};
  const Call store_snapshot_call = [&repository](Lane& lane) {
    store_snapshot(repository, lane.next(kStore));
  };
  const Call floor_rows_call = [](Lane& lane) {
    floor_rows(lane.floor.get(), lane.next(kFloor));
  };
  const std::string threads = std::to_string(kMaxThreads);
  return {
      {"point read", 1, 1.3, nothing,
       [&repository](Lane& lane) { store_get(repository, lane.next(kStore)); },
       [](Lane& lane) { floor_get(lane.floor.get(), lane.next(kFloor)); }},
      {"snapshot", 1, 1.5, nothing, store_snapshot_call, floor_rows_call},
      {"aggregate", 1, 1.5, nothing,
       [&repository](Lane& lane) {
         store_aggregate(repository, lane.next(kStore));
       },
       floor_rows_call},
      {"upsert", 1, 1.3, versions_of("get_r"), store_upsert_call,
       floor_upsert_call("upsert_r")},
      {"upsert, floor with a first-store sequence", 1, 0,
       versions_of("get_r_seq"), store_upsert_call,
       floor_upsert_call("upsert_r_seq")},
      {"batch of 7", 1, 1.3, reset_lanes,
       [&repository](Lane& lane) {
         const std::size_t r = lane.next(kStore);
         std::int64_t& version = lane.version(kStore, r);
         version = store_batch(repository, r, version);
       },
       [](Lane& lane) {
         const std::size_t r = lane.next(kFloor);
         std::int64_t& version = lane.version(kFloor, r);
         version = floor_batch(lane.floor.get(), r, version);
       }},
      {"upserts, " + threads + " threads over 1", kMaxThreads, 0.8,
       versions_of("get_r"), store_upsert_call, floor_upsert_call("upsert_r")},
      {"snapshots, " + threads + " threads over 1", kMaxThreads, 0.8, nothing,
       store_snapshot_call, floor_rows_call},
  };
}

struct PairOptions {
  int pairs = 200;
  int calls = 20;    // per block and per lane
  std::string only;  // runs only the measures whose names hold it
};

// A positive count after `prefix` in `argument`, or nullopt when the
// argument is not that option.
std::optional<int> count_option(std::string_view argument,
                                std::string_view prefix) {
  if (!argument.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = argument.substr(prefix.size());
  int value = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() ||
      value < 1) {
    throw std::invalid_argument(std::string(argument) +
                                ": expected a positive count");
  }
  return value;
}

// The paired mode's options, or nullopt when --pairs is not given (the
// arguments are then Google Benchmark's).
std::optional<PairOptions> pair_options(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  const auto is_pairs = [](std::string_view argument) {
    return argument == "--pairs" || argument.starts_with("--pairs=");
  };
  if (std::ranges::none_of(arguments, is_pairs)) return std::nullopt;
  PairOptions options;
  for (const std::string_view argument : arguments) {
    if (argument == "--pairs") continue;
    if (const auto pairs = count_option(argument, "--pairs=")) {
      options.pairs = *pairs;
    } else if (const auto calls = count_option(argument, "--block=")) {
      options.calls = *calls;
    } else if (argument.starts_with("--only=")) {
      options.only = argument.substr(std::string_view("--only=").size());
    } else {
      throw std::invalid_argument(
          std::string(argument) +
          ": with --pairs, only --block=CALLS and --only=TEXT");
    }
  }
  return options;
}

// Runs every measure and prints its median ratio, quartiles and sides.
void run_pairs(const PairOptions& options) {
  (void)world();
  Crew crew;
  std::printf(
      "PostgresRepository over its floor: median and quartiles of %d pairs "
      "of interleaved blocks, %d calls per block and thread\n\n",
      options.pairs, options.calls);
  std::printf("%-42s %6s %13s %10s %10s %9s\n", "", "median", "quartiles",
              "store", "floor", "target");
  for (const Measure& measure : measures()) {
    if (!measure.name.contains(options.only)) continue;
    measure.prepare(crew);
    // A pair not counted, so that no counted block fills caches.
    (void)pair(crew, measure, 0, options.calls);
    std::array<std::vector<double>, 3> values;  // ratio, store, floor
    for (int n = 0; n < options.pairs; ++n) {
      const Sample sample = pair(crew, measure, n, options.calls);
      values[0].push_back(sample.ratio);
      values[1].push_back(sample.store);
      values[2].push_back(sample.floor);
    }
    const double median = quantile(values[0], 0.5);
    const bool one = measure.threads == 1;
    const auto side = [&](const std::vector<double>& of) {
      char text[32];
      std::snprintf(text, sizeof text, one ? "%.1f us" : "%.2fx",
                    quantile(of, 0.5));
      return std::string(text);
    };
    std::string target;
    if (measure.target > 0) {
      char text[32];
      const bool holds =
          one ? median <= measure.target : median >= measure.target;
      std::snprintf(text, sizeof text, "%s %.2f%s",
                    one ? "<=" : ">=", measure.target, holds ? "" : " MISSED");
      target = text;
    }
    std::printf("%-42s %6.3f %6.3f-%-6.3f %10s %10s %9s\n",
                measure.name.c_str(), median, quantile(values[0], 0.25),
                quantile(values[0], 0.75), side(values[1]).c_str(),
                side(values[2]).c_str(), target.c_str());
    std::fflush(stdout);
  }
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

int main(int argc, char** argv) {
  // An exception that escapes main ends the process without the statics'
  // destructors, so without stopping the server.
  try {
    if (const auto options = pair_options(argc, argv)) {
      run_pairs(*options);
      return 0;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "service_postgres_bench: %s\n", error.what());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
