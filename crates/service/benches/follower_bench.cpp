// PostgresFollower against a throwaway server it starts itself (durable
// commits, so that the stream carries each write as its commit returns):
// the lag from a write's return to its visibility in the replica, sync()
// beside a point read, and snapshots from the replica beside a plain
// ConcurrentRepository holding the same records.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "postgres/follower.hpp"
#include "postgres/repository.hpp"
#include "service.hpp"

namespace {

using service::PostgresFollower;
using service::PostgresRepository;

class Server {
 public:
  Server() {
    if (const char* given = std::getenv("SERVICE_TEST_POSTGRES")) {
      conninfo_ = given;
      return;
    }
    script_ = SERVICE_BENCH_SERVER_SCRIPT;
    state_ = SERVICE_BENCH_STATE_DIR;
    if (std::system((script_ + " start '" + state_ + "'").c_str()) != 0) {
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

// A store and a follower of one schema, made once for the process.
struct Pair {
  PostgresRepository store;
  PostgresFollower follower;
};

Pair& pair() {
  static Pair instance = [] {
    auto store = PostgresRepository::connect(server().conninfo(),
                                             {.schema = "follower_bench"});
    auto follower = PostgresFollower::start(server().conninfo(),
                                            {.schema = "follower_bench"});
    if (!store || !follower) throw std::runtime_error("set-up failed");
    for (int i = 0; i < 100; ++i) {
      std::string id = "p";
      id += std::to_string(i);
      (void)store->upsert_package({.id = std::move(id), .recipient_id = "r"},
                                  0);
    }
    (void)store->upsert_recipient({.id = "r", .handle = "h"}, 0);
    if (!follower->sync()) throw std::runtime_error("sync failed");
    return Pair{std::move(*store), std::move(*follower)};
  }();
  return instance;
}

// The replica's version of "r" (0 while it has none).
std::int64_t replica_version(const Pair& p) {
  const std::optional<service::Recipient> found =
      p.follower.replica().get_recipient("r");
  return found ? found->version : 0;
}

// From an upsert's return until the replica shows its version.
void BM_LagToReplica(benchmark::State& state) {
  Pair& p = pair();
  std::int64_t version = replica_version(p);
  for (auto _ : state) {
    const auto stored =
        p.store.upsert_recipient({.id = "r", .handle = "h"}, version);
    const auto written = std::chrono::steady_clock::now();
    if (!stored || !std::holds_alternative<service::Updated>(*stored)) {
      state.SkipWithError("the upsert failed");
      return;
    }
    version = std::get<service::Updated>(*stored).new_version;
    while (replica_version(p) != version) {
    }
    state.SetIterationTime(std::chrono::duration<double>(
                               std::chrono::steady_clock::now() - written)
                               .count());
  }
}
BENCHMARK(BM_LagToReplica)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_SyncIdle(benchmark::State& state) {
  Pair& p = pair();
  for (auto _ : state) {
    if (!p.follower.sync()) state.SkipWithError("sync failed");
  }
}
BENCHMARK(BM_SyncIdle)->Unit(benchmark::kMicrosecond);

void BM_PointReadOnServer(benchmark::State& state) {
  Pair& p = pair();
  for (auto _ : state) benchmark::DoNotOptimize(p.store.get_recipient("r"));
}
BENCHMARK(BM_PointReadOnServer)->Unit(benchmark::kMicrosecond);

void BM_SnapshotFromReplica(benchmark::State& state) {
  Pair& p = pair();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        service::recipient_snapshot(p.follower.replica(), "r"));
  }
}
BENCHMARK(BM_SnapshotFromReplica)->Unit(benchmark::kMicrosecond);

void BM_SnapshotFromPlainStore(benchmark::State& state) {
  static const service::ConcurrentRepository plain(
      pair().follower.replica().copy());
  for (auto _ : state) {
    benchmark::DoNotOptimize(service::recipient_snapshot(plain, "r"));
  }
}
BENCHMARK(BM_SnapshotFromPlainStore)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
