// PostgresFollower against its floors, each pair measured side by side in
// one run so that a shared machine's drift falls on both sides alike. The
// floors (follower_floor.hpp) are a bare pgoutput reader of a temporary
// slot of the same kind on a publication of the same tables, a plain
// ConcurrentRepository, a bare binary COPY and a point read on the server.
// The benchmarks whose names hold "Vs" are the pairs (--pairs runs only
// them, as scripts/pg-bench asks); each reports both sides and their ratio
// as counters:
//
// - LagFollowerVsFloor: from an upsert's return until the replica shows its
//   version, and until the floor decodes the commit of the same write. Both
//   follow every write; one write gives one sample of each, the spin that
//   looks for them taking the follower and the floor first in turn, so
//   that drift cancels sample by sample. p50 and p99 of each.
// - SnapshotReplicaVsPlain: recipient_snapshot on the replica, while a
//   writer paced at 1000 upserts a second of other records keeps the
//   follower applying, against a plain ConcurrentRepository copied from the
//   replica; alternating blocks, the median of neighbouring blocks' ratios.
// - CatchUpFollowerVsFloor: both streams started, then both consumers held
//   (the follower by a read held on its replica, which its next commit
//   waits for; the floor by not reading), so that the server's senders
//   stall on full sockets alike; then a backlog of single-row transactions
//   and one marker write; then each consumer let go in turn (which one
//   first alternates) and timed until the marker is visible.
// - LoadFollowerVsCopy: PostgresFollower::start on a schema of 10^6
//   records (slot, load, stream) against COPY ... TO STDOUT (FORMAT binary)
//   of the same tables, dropped as read; and the heap the replica takes
//   against a ConcurrentRepository given the same records by upserts in the
//   same order (mallinfo2's bytes in use, before and after).
// - SyncIdleVsPointRead: sync() with no writes, in blocks alternating with
//   point reads through PostgresRepository.
//
// --wal-hold[=SECONDS] runs none of them: it starts a follower of one
// schema, writes another at a bounded rate, and samples, once a second for
// SECONDS (60 unless given), how much write-ahead log the follower's slot
// holds back (pg_replication_slots' confirmed_flush_lsn and restart_lsn
// against pg_current_wal_lsn()), then prints the largest and last values.
//
// The server is a throwaway one started here without fsync
// (scripts/pg-test-server; SERVICE_TEST_POSTGRES names another). Writers
// ask for synchronous_commit = on, so that a write's commit record is
// flushed, and so streamed, before the write returns, as sync() needs.

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <latch>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_server.hpp"
#include "follower_floor.hpp"
#include "postgres/follower.hpp"
#include "postgres/repository.hpp"
#include "service.hpp"

namespace {

using follower_floor::StreamFloor;
using service::ConcurrentRepository;
using service::PostgresFollower;
using service::PostgresRepository;
using Clock = std::chrono::steady_clock;

using bench_pg::server;

// The server's connection string for writers: a server started without
// durable commits returns from a commit before its record is flushed, and
// the stream carries only flushed records.
std::string writer_conninfo() {
  return follower_floor::with_setting(server().conninfo(), "options",
                                      "-c synchronous_commit=on",
                                      "-c%20synchronous_commit%3Don");
}

// The publication the floors read: the schema's three tables.
std::string floor_publication(const std::string& schema) {
  return schema + "_floor";
}

// Drops what an earlier run left of `schema`, makes its tables through the
// store, and the floors' publication of them.
PostgresRepository fresh_store(const std::string& schema,
                               std::size_t connections) {
  const follower_floor::Conn conn =
      follower_floor::connect(server().conninfo());
  (void)follower_floor::exec(
      conn.get(), "SET client_min_messages = warning; DROP SCHEMA IF EXISTS " +
                      schema + " CASCADE; DROP PUBLICATION IF EXISTS " +
                      floor_publication(schema));
  auto store = PostgresRepository::connect(
      writer_conninfo(), {.schema = schema, .connections = connections});
  if (!store) throw std::runtime_error("connect: " + store.error().message);
  (void)follower_floor::exec(
      conn.get(), "CREATE PUBLICATION " + floor_publication(schema) +
                      " FOR TABLE " + schema + ".recipients, " + schema +
                      ".packages, " + schema + ".items");
  return std::move(*store);
}

PostgresFollower start_follower(const std::string& schema) {
  auto follower = PostgresFollower::start(
      server().conninfo(),
      {.schema = schema, .timeout = std::chrono::seconds(30)});
  if (!follower) throw std::runtime_error("start: " + follower.error().message);
  return std::move(*follower);
}

// Upserts `record`, expecting `version`, and returns the version stored.
template <typename Record>
std::int64_t must_upsert(PostgresRepository& store, Record record,
                         std::int64_t version) {
  const auto stored = service::upsert(store, std::move(record), version);
  if (!stored || !std::holds_alternative<service::Updated>(*stored)) {
    throw std::runtime_error("an upsert did not hold");
  }
  return std::get<service::Updated>(*stored).new_version;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The value at fraction `at` of `values` (sorted here), between the two
// nearest when it falls between values, so that the median of an even
// count of pairs that alternate their order weighs both orders alike.
double quantile(std::vector<double> values, double at) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  const double place = at * static_cast<double>(values.size() - 1);
  const auto below = static_cast<std::size_t>(std::floor(place));
  const std::size_t above = std::min(below + 1, values.size() - 1);
  const double weight = place - static_cast<double>(below);
  return (values[below] * (1 - weight)) + (values[above] * weight);
}

// One writer thread upserting `count` recipients `prefix`0.. in turn at
// `per_second`, through a store of its own, until stopped.
class PacedWriter {
 public:
  PacedWriter(std::string schema, std::string prefix, int per_second,
              std::size_t count)
      : thread_([this, schema = std::move(schema), prefix = std::move(prefix),
                 per_second,
                 count] { run(schema, prefix, per_second, count); }) {}
  PacedWriter(const PacedWriter&) = delete;
  PacedWriter& operator=(const PacedWriter&) = delete;
  ~PacedWriter() { (void)stop(); }

  // Stops the writer; returns the upserts it made a second, or -1 when one
  // failed.
  double stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return failed_ ? -1 : rate_;
  }

 private:
  void run(const std::string& schema, const std::string& prefix, int per_second,
           std::size_t count) {
    auto store = PostgresRepository::connect(
        writer_conninfo(), {.schema = schema, .connections = 1});
    if (!store) {
      failed_ = true;
      return;
    }
    std::vector<std::int64_t> versions(count, 0);
    const auto period = std::chrono::nanoseconds(1'000'000'000 / per_second);
    const auto start = Clock::now();
    std::uint64_t written = 0;
    try {
      for (; !stop_.load(); ++written) {
        std::this_thread::sleep_until(start + period * written);
        const std::size_t n = written % count;
        versions[n] = must_upsert(
            *store,
            service::Recipient{.id = prefix + std::to_string(n),
                               .handle = "w" + std::to_string(written)},
            versions[n]);
      }
    } catch (const std::exception&) {
      failed_ = true;
    }
    rate_ = static_cast<double>(written) / seconds_since(start);
  }

  std::atomic<bool> stop_{false};
  bool failed_ = false;  // written by the thread, read after the join
  double rate_ = 0;
  std::thread thread_;  // last: starts once the rest is made
};

// --- Lag, snapshots and sync(): one schema, its store, follower and floor.

constexpr const char* kLagSchema = "fb_lag";
constexpr int kSnapshotPackages = 10;

struct Following {
  PostgresRepository store;
  PostgresFollower follower;
  std::unique_ptr<StreamFloor> floor;
};

Following& following() {
  static Following instance = [] {
    PostgresRepository store = fresh_store(kLagSchema, 2);
    PostgresFollower follower = start_follower(kLagSchema);
    auto floor = std::make_unique<StreamFloor>(
        server().conninfo(), floor_publication(kLagSchema), kLagSchema, "r",
        /*paused=*/false);
    // "r" with packages of 2 items each, as a snapshot reads them.
    for (int p = 0; p < kSnapshotPackages; ++p) {
      const std::string package = "p" + std::to_string(p);
      (void)must_upsert(
          store, service::Package{.id = package, .recipient_id = "r"}, 0);
      for (int i = 0; i < 2; ++i) {
        (void)must_upsert(store,
                          service::Item{.id = package + "i" + std::to_string(i),
                                        .package_id = package,
                                        .name = "item",
                                        .active = true},
                          0);
      }
    }
    (void)must_upsert(store, service::Recipient{.id = "r", .handle = "h"}, 0);
    if (!follower.sync()) throw std::runtime_error("sync failed");
    return Following{std::move(store), std::move(follower), std::move(floor)};
  }();
  return instance;
}

// The replica's version of "r" (0 while it has none).
std::int64_t replica_version(const PostgresFollower& follower,
                             std::string_view id) {
  const std::optional<service::Recipient> found =
      follower.replica().get_recipient(id);
  return found ? found->version : 0;
}

// From an upsert's return until the replica shows its version.
void BM_LagToReplica(benchmark::State& state) {
  Following& f = following();
  std::int64_t version = replica_version(f.follower, "r");
  for (auto _ : state) {
    version = must_upsert(f.store, service::Recipient{.id = "r", .handle = "h"},
                          version);
    const auto written = Clock::now();
    while (replica_version(f.follower, "r") != version) {
    }
    state.SetIterationTime(seconds_since(written));
  }
}
BENCHMARK(BM_LagToReplica)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_LagFollowerVsFloor(benchmark::State& state) {
  Following& f = following();
  std::int64_t version = replica_version(f.follower, "r");
  std::vector<double> follower_us;
  std::vector<double> floor_us;
  bool follower_first = true;
  for (auto _ : state) {
    version = must_upsert(f.store, service::Recipient{.id = "r", .handle = "h"},
                          version);
    const auto written = Clock::now();
    std::optional<Clock::time_point> follower_seen;
    std::optional<Clock::time_point> floor_seen;
    const auto look_follower = [&] {
      if (!follower_seen && replica_version(f.follower, "r") == version) {
        follower_seen = Clock::now();
      }
    };
    const auto look_floor = [&] {
      if (!floor_seen && f.floor->version() >= version) {
        floor_seen = Clock::now();
      }
    };
    while (!follower_seen || !floor_seen) {
      if (follower_first) {
        look_follower();
        look_floor();
      } else {
        look_floor();
        look_follower();
      }
      if (Clock::now() - written > std::chrono::seconds(10)) {
        state.SkipWithError(
            ("a write did not arrive: " + f.floor->error()).c_str());
        return;
      }
    }
    follower_first = !follower_first;
    const auto micros = [&](Clock::time_point seen) {
      return std::chrono::duration<double, std::micro>(seen - written).count();
    };
    follower_us.push_back(micros(*follower_seen));
    floor_us.push_back(micros(*floor_seen));
    state.SetIterationTime(follower_us.back() / 1e6);
  }
  const double p50 = quantile(follower_us, 0.5);
  const double p99 = quantile(follower_us, 0.99);
  const double floor_p50 = quantile(floor_us, 0.5);
  const double floor_p99 = quantile(floor_us, 0.99);
  state.counters["follower_p50_us"] = p50;
  state.counters["follower_p99_us"] = p99;
  state.counters["floor_p50_us"] = floor_p50;
  state.counters["floor_p99_us"] = floor_p99;
  state.counters["p50_ratio"] = p50 / floor_p50;  // target: at most 2
  state.counters["p99_ratio"] = p99 / floor_p99;  // target: at most 3
}
BENCHMARK(BM_LagFollowerVsFloor)
    ->UseManualTime()
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

void BM_SyncIdle(benchmark::State& state) {
  Following& f = following();
  for (auto _ : state) {
    if (!f.follower.sync()) state.SkipWithError("sync failed");
  }
}
BENCHMARK(BM_SyncIdle)->Unit(benchmark::kMicrosecond);

void BM_PointReadOnServer(benchmark::State& state) {
  Following& f = following();
  for (auto _ : state) benchmark::DoNotOptimize(f.store.get_recipient("r"));
}
BENCHMARK(BM_PointReadOnServer)->Unit(benchmark::kMicrosecond);

// Times `block` calls of `first` and then of `second` (so each side
// follows the other as often over pairs that swap them), and returns the
// seconds per call of each, in that order.
template <typename First, typename Second>
std::pair<double, double> block_pair(int block, First first, Second second) {
  const auto time = [block](auto& call) {
    const auto start = Clock::now();
    for (int i = 0; i < block; ++i) call();
    return seconds_since(start) / block;
  };
  const double a = time(first);
  const double b = time(second);
  return {a, b};
}

// Pairs of blocks of `block` calls, `store` then `floor` and `floor` then
// `store` in turn: counters of each side's median time a call (in
// `unit_name`) and the median and quartiles of their ratio.
template <typename Store, typename Floor>
void paired_blocks(benchmark::State& state, int block, double unit,
                   const std::string& store_name, const std::string& floor_name,
                   Store store, Floor floor) {
  std::vector<double> ours;
  std::vector<double> theirs;
  std::vector<double> ratios;
  bool store_first = true;
  for (auto _ : state) {
    const auto [a, b] = store_first ? block_pair(block, store, floor)
                                    : block_pair(block, floor, store);
    const double mine = store_first ? a : b;
    const double floor_time = store_first ? b : a;
    ours.push_back(mine * unit);
    theirs.push_back(floor_time * unit);
    ratios.push_back(mine / floor_time);
    store_first = !store_first;
  }
  state.counters[store_name] = quantile(ours, 0.5);
  state.counters[floor_name] = quantile(theirs, 0.5);
  state.counters["ratio"] = quantile(ratios, 0.5);
  state.counters["ratio_q1"] = quantile(ratios, 0.25);
  state.counters["ratio_q3"] = quantile(ratios, 0.75);
}

void BM_SyncIdleVsPointRead(benchmark::State& state) {
  Following& f = following();
  bool failed = false;
  paired_blocks(
      state, 100, 1e6, "sync_us", "point_read_us",
      [&] { failed = !f.follower.sync() || failed; },
      [&] { benchmark::DoNotOptimize(f.store.get_recipient("r")); });
  if (failed) state.SkipWithError("sync failed");
  // target: ratio at most 2
}
BENCHMARK(BM_SyncIdleVsPointRead)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

void BM_SnapshotFromReplica(benchmark::State& state) {
  Following& f = following();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        service::recipient_snapshot(f.follower.replica(), "r"));
  }
}
BENCHMARK(BM_SnapshotFromReplica)->Unit(benchmark::kMicrosecond);

const ConcurrentRepository& plain_copy() {
  static const ConcurrentRepository plain(
      following().follower.replica().copy());
  return plain;
}

void BM_SnapshotFromPlainStore(benchmark::State& state) {
  const ConcurrentRepository& plain = plain_copy();
  for (auto _ : state) {
    benchmark::DoNotOptimize(service::recipient_snapshot(plain, "r"));
  }
}
BENCHMARK(BM_SnapshotFromPlainStore)->Unit(benchmark::kMicrosecond);

void BM_SnapshotReplicaVsPlain(benchmark::State& state) {
  Following& f = following();
  const ConcurrentRepository& plain = plain_copy();
  PacedWriter writer(kLagSchema, "w", 1000, 1000);
  paired_blocks(
      state, 5000, 1e9, "replica_ns", "plain_ns",
      [&] {
        benchmark::DoNotOptimize(
            service::recipient_snapshot(f.follower.replica(), "r"));
      },
      [&] {
        benchmark::DoNotOptimize(service::recipient_snapshot(plain, "r"));
      });
  const double rate = writer.stop();
  if (rate < 0) state.SkipWithError("the paced writer failed");
  state.counters["writes_per_s"] = rate;
  // target: ratio at most 1.1
}
BENCHMARK(BM_SnapshotReplicaVsPlain)
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

// --- Catching up a backlog.

constexpr const char* kBacklogSchema = "fb_backlog";
constexpr int kBacklogWriters = 8;
constexpr std::size_t kBacklogRecords = 100;  // per writer

struct Backlog {
  PostgresRepository store;
  PostgresFollower follower;
  // Each writer's records' versions, kept from one backlog to the next.
  std::vector<std::vector<std::int64_t>> versions;
  std::int64_t marker = 0;
};

Backlog& backlog() {
  static Backlog instance = [] {
    PostgresRepository store = fresh_store(kBacklogSchema, kBacklogWriters);
    PostgresFollower follower = start_follower(kBacklogSchema);
    return Backlog{
        std::move(store), std::move(follower),
        std::vector<std::vector<std::int64_t>>(
            kBacklogWriters, std::vector<std::int64_t>(kBacklogRecords, 0)),
        0};
  }();
  return instance;
}

// A read held on a repository from another thread until released, so that
// a writer of it (the follower's thread) waits.
class HeldRead {
 public:
  explicit HeldRead(const ConcurrentRepository& repository)
      : thread_([this, &repository] {
          repository.read([this](const service::Repository&) {
            held_.count_down();
            release_.wait();
            return 0;
          });
        }) {
    held_.wait();
  }
  HeldRead(const HeldRead&) = delete;
  HeldRead& operator=(const HeldRead&) = delete;
  ~HeldRead() { release(); }
  void release() {
    if (!thread_.joinable()) return;
    release_.count_down();
    thread_.join();
  }

 private:
  std::latch held_{1};
  std::latch release_{1};
  std::thread thread_;  // last: starts once the latches are made
};

// Polls `arrived` until it holds; the seconds that took, or -1 after
// `limit`.
template <typename Arrived>
double time_until(Arrived arrived, std::chrono::seconds limit) {
  const auto start = Clock::now();
  while (!arrived()) {
    if (Clock::now() - start > limit) return -1;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return seconds_since(start);
}

void BM_CatchUpFollowerVsFloor(benchmark::State& state) {
  Backlog& b = backlog();
  const auto transactions = static_cast<std::size_t>(state.range(0));
  std::vector<double> ratios;
  std::vector<double> follower_rates;
  std::vector<double> floor_rates;
  bool follower_first = true;
  for (auto _ : state) {
    StreamFloor floor(server().conninfo(), floor_publication(kBacklogSchema),
                      kBacklogSchema, "marker", /*paused=*/true);
    HeldRead held(b.follower.replica());
    std::atomic<bool> failed{false};
    {
      std::vector<std::jthread> writers;
      writers.reserve(kBacklogWriters);
      for (int t = 0; t < kBacklogWriters; ++t) {
        writers.emplace_back([&, t] {
          std::vector<std::int64_t>& versions =
              b.versions[static_cast<std::size_t>(t)];
          const std::string prefix = "b" + std::to_string(t) + "-";
          try {
            for (auto n = static_cast<std::size_t>(t); n < transactions;
                 n += kBacklogWriters) {
              const std::size_t r = n % kBacklogRecords;
              versions[r] = must_upsert(
                  b.store,
                  service::Recipient{.id = prefix + std::to_string(r),
                                     .handle = std::to_string(n)},
                  versions[r]);
            }
          } catch (const std::exception&) {
            failed.store(true);
          }
        });
      }
    }
    if (failed.load()) {
      state.SkipWithError("a backlog write failed");
      return;
    }
    b.marker =
        must_upsert(b.store, service::Recipient{.id = "marker"}, b.marker);
    const auto catch_follower = [&] {
      held.release();
      return time_until(
          [&] { return replica_version(b.follower, "marker") == b.marker; },
          std::chrono::seconds(300));
    };
    const auto catch_floor = [&] {
      floor.resume();
      return time_until([&] { return floor.version() >= b.marker; },
                        std::chrono::seconds(300));
    };
    double follower_time = 0;
    double floor_time = 0;
    if (follower_first) {
      follower_time = catch_follower();
      floor_time = catch_floor();
    } else {
      floor_time = catch_floor();
      follower_time = catch_follower();
    }
    follower_first = !follower_first;
    if (follower_time < 0 || floor_time < 0) {
      state.SkipWithError(
          ("the backlog did not arrive: " + floor.error()).c_str());
      return;
    }
    const auto total = static_cast<double>(transactions + 1);
    follower_rates.push_back(total / follower_time);
    floor_rates.push_back(total / floor_time);
    ratios.push_back(floor_time / follower_time);
    state.SetIterationTime(follower_time);
  }
  state.counters["follower_tx_per_s"] = quantile(follower_rates, 0.5);
  state.counters["floor_tx_per_s"] = quantile(floor_rates, 0.5);
  state.counters["rate_ratio"] = quantile(ratios, 0.5);  // target: at least 0.8
  state.counters["rate_ratio_min"] = quantile(ratios, 0);
}
// An even count, so that each side is let go first as often.
BENCHMARK(BM_CatchUpFollowerVsFloor)
    ->Arg(100'000)
    ->Iterations(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// --- The initial load.

constexpr const char* kLoadSchema = "fb_load";

// Bytes the heap holds in use now: the arenas' chunks and the large
// blocks malloc maps on their own (a big table's buckets).
double heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

// Fills `schema` with at least `records` records, each recipient with 2
// packages of 2 items, in batches from several threads.
void fill(PostgresRepository& store, std::size_t records) {
  constexpr std::size_t kPerBatch = 10;  // recipients
  constexpr int kThreads = 8;
  const std::size_t recipients = (records + 6) / 7;
  const std::size_t batches = (recipients + kPerBatch - 1) / kPerBatch;
  std::atomic<bool> failed{false};
  {
    std::vector<std::jthread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (auto batch = static_cast<std::size_t>(t); batch < batches;
             batch += kThreads) {
          service::WriteBatch writes;
          for (std::size_t r = batch * kPerBatch;
               r < std::min(recipients, (batch + 1) * kPerBatch); ++r) {
            const std::string id = "r" + std::to_string(r);
            writes.upsert_recipient({.id = id,
                                     .handle = "user " + std::to_string(r),
                                     .handle_number = "9988",
                                     .data_flags = {"imported"}},
                                    0);
            for (int p = 0; p < 2; ++p) {
              const std::string package = id + "p" + std::to_string(p);
              writes.upsert_package(
                  {.id = package, .recipient_id = id, .status = "Sent"}, 0);
              for (int i = 0; i < 2; ++i) {
                writes.upsert_item({.id = package + "i" + std::to_string(i),
                                    .package_id = package,
                                    .name = "item " + std::to_string(i),
                                    .active = true},
                                   0);
              }
            }
          }
          const auto applied = store.apply(std::move(writes));
          if (!applied || !std::holds_alternative<service::Applied>(*applied)) {
            failed.store(true);
            return;
          }
        }
      });
    }
  }
  if (failed.load()) throw std::runtime_error("filling failed");
}

// Every record of `replica`, in its listing order.
template <typename Record>
std::vector<Record> all_of(const ConcurrentRepository& replica) {
  std::vector<Record> records;
  std::string cursor;
  for (;;) {
    auto page = service::list<Record>(replica, cursor, 10'000);
    if (!page) throw std::runtime_error("listing failed");
    std::ranges::move(page->records, std::back_inserter(records));
    const std::optional<std::string>& next = page->next;
    if (!next) return records;
    cursor = *next;
  }
}

// The heap a ConcurrentRepository takes for the records `replica` holds,
// given them by upserts, recipients, packages then items, each kind in
// first-stored order (the order in which the follower's load gives them).
double plain_heap(const ConcurrentRepository& replica) {
  const auto recipients = all_of<service::Recipient>(replica);
  const auto packages = all_of<service::Package>(replica);
  const auto items = all_of<service::Item>(replica);
  const double before = heap_in_use();
  ConcurrentRepository plain;
  for (const auto& record : recipients) (void)plain.upsert_recipient(record, 0);
  for (const auto& record : packages) (void)plain.upsert_package(record, 0);
  for (const auto& record : items) (void)plain.upsert_item(record, 0);
  return heap_in_use() - before;
}

void BM_LoadFollowerVsCopy(benchmark::State& state) {
  static const bool filled = [&] {
    PostgresRepository store = fresh_store(kLoadSchema, 8);
    fill(store, static_cast<std::size_t>(state.range(0)));
    const follower_floor::Conn conn =
        follower_floor::connect(server().conninfo());
    (void)follower_floor::exec(
        conn.get(), "VACUUM ANALYZE " + std::string(kLoadSchema) +
                        ".recipients, " + kLoadSchema + ".packages, " +
                        kLoadSchema + ".items");
    return true;
  }();
  (void)filled;
  const std::string s = kLoadSchema;
  std::vector<double> ratios;
  std::vector<double> follower_times;
  std::vector<double> copy_times;
  double replica_bytes = 0;
  double plain_bytes = 0;
  std::size_t copied = 0;
  bool follower_first = true;
  for (auto _ : state) {
    const auto time_follower = [&] {
      const double before = heap_in_use();
      const auto start = Clock::now();
      PostgresFollower follower = start_follower(s);
      const double took = seconds_since(start);
      if (replica_bytes == 0) {
        replica_bytes = heap_in_use() - before;
        plain_bytes = plain_heap(follower.replica());
      }
      return took;
    };
    const auto time_copy = [&] {
      const auto start = Clock::now();
      const follower_floor::Conn conn =
          follower_floor::connect(server().conninfo());
      copied = follower_floor::copy_out(
          conn.get(), {s + ".recipients", s + ".packages", s + ".items"});
      return seconds_since(start);
    };
    double follower_time = 0;
    double copy_time = 0;
    if (follower_first) {
      follower_time = time_follower();
      copy_time = time_copy();
    } else {
      copy_time = time_copy();
      follower_time = time_follower();
    }
    follower_first = !follower_first;
    follower_times.push_back(follower_time);
    copy_times.push_back(copy_time);
    ratios.push_back(follower_time / copy_time);
    state.SetIterationTime(follower_time);
  }
  state.counters["follower_s"] = quantile(follower_times, 0.5);
  state.counters["copy_s"] = quantile(copy_times, 0.5);
  state.counters["time_ratio"] = quantile(ratios, 0.5);  // target: at most 2
  state.counters["copy_MB"] = static_cast<double>(copied) / 1e6;
  state.counters["replica_MB"] = replica_bytes / 1e6;
  state.counters["plain_MB"] = plain_bytes / 1e6;
  state.counters["heap_ratio"] = replica_bytes / plain_bytes;  // at most 1.05
}
BENCHMARK(BM_LoadFollowerVsCopy)
    ->Arg(1'000'000)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// --- --wal-hold: what an idle follower's slot keeps.

int wal_hold(int seconds) {
  const std::string idle = "fb_wal_idle";
  const std::string busy = "fb_wal_busy";
  (void)fresh_store(idle, 1);
  (void)fresh_store(busy, 1);
  const follower_floor::Conn conn =
      follower_floor::connect(server().conninfo());
  const auto slots = [&] {
    std::set<std::string> names;
    const follower_floor::Res found = follower_floor::exec(
        conn.get(), "SELECT slot_name FROM pg_catalog.pg_replication_slots");
    for (int row = 0; row < PQntuples(found.get()); ++row) {
      names.insert(PQgetvalue(found.get(), row, 0));
    }
    return names;
  };
  const std::set<std::string> before = slots();
  const PostgresFollower follower = start_follower(idle);
  std::string slot;
  for (const std::string& name : slots()) {
    if (!before.contains(name)) slot = name;
  }
  if (slot.empty()) {
    std::fprintf(stderr, "wal-hold: the follower's slot was not found\n");
    return 1;
  }
  const follower_floor::Res first = follower_floor::exec(
      conn.get(), "SELECT pg_catalog.pg_current_wal_lsn()");
  const std::string start_lsn = PQgetvalue(first.get(), 0, 0);
  constexpr int kRate = 500;
  PacedWriter writer(busy, "w", kRate, 1000);
  double most_confirmed = 0;
  double most_restart = 0;
  double confirmed = 0;
  double restart = 0;
  double written = 0;
  std::printf("%4s %14s %14s %14s\n", "s", "confirmed_B", "restart_B",
              "wal_written_B");
  std::string sample =
      "SELECT pg_catalog.pg_wal_lsn_diff(pg_catalog.pg_current_wal_lsn(), "
      "confirmed_flush_lsn), pg_catalog.pg_wal_lsn_diff("
      "pg_catalog.pg_current_wal_lsn(), restart_lsn), "
      "pg_catalog.pg_wal_lsn_diff(pg_catalog.pg_current_wal_lsn(), '";
  sample += start_lsn;
  sample += "') FROM pg_catalog.pg_replication_slots WHERE slot_name = '";
  sample += slot;
  sample += "'";
  for (int second = 1; second <= seconds; ++second) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const follower_floor::Res held = follower_floor::exec(conn.get(), sample);
    if (PQntuples(held.get()) != 1) {
      std::fprintf(stderr, "wal-hold: the slot is gone\n");
      return 1;
    }
    confirmed = std::stod(PQgetvalue(held.get(), 0, 0));
    restart = std::stod(PQgetvalue(held.get(), 0, 1));
    written = std::stod(PQgetvalue(held.get(), 0, 2));
    most_confirmed = std::max(most_confirmed, confirmed);
    most_restart = std::max(most_restart, restart);
    std::printf("%4d %14.0f %14.0f %14.0f\n", second, confirmed, restart,
                written);
    std::fflush(stdout);
  }
  const double rate = writer.stop();
  std::printf(
      "writer: %.0f upserts/s on another schema; WAL written %.0f B\n"
      "held back by the idle follower's slot: confirmed_flush_lsn max %.0f B, "
      "last %.0f B; restart_lsn max %.0f B, last %.0f B\n",
      rate, written, most_confirmed, confirmed, most_restart, restart);
  return rate < 0 ? 1 : 0;
}

}  // namespace

// Flags of this program's own, taken out before Google Benchmark reads the
// rest: --wal-hold[=SECONDS], and --pairs, which keeps only the benchmarks
// that measure against a floor.
int main(int argc, char** argv) {
  std::vector<char*> args;
  std::optional<int> hold;
  bool pairs = false;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--wal-hold") {
      hold = 60;
    } else if (arg.starts_with("--wal-hold=")) {
      hold = std::atoi(argv[i] + std::string_view("--wal-hold=").size());
    } else if (arg == "--pairs" || arg.starts_with("--pairs=")) {
      pairs = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  try {
    if (hold) return wal_hold(std::max(*hold, 1));
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "wal-hold: %s\n", failure.what());
    return 1;
  }
  std::string filter = "--benchmark_filter=Vs";
  if (pairs) args.push_back(filter.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
