// Benchmarks of ConcurrentRepository's lock, each beside its plain case in
// the same run: writers' fairness among 32 readers and 4 writers, against
// the 0.2.0 lock (copied below) and against readers alone; reads nested in
// read(f) under a busy writer, against the same reads not nested; a write
// inside read(f), against a plain write; and an uncontended read, against a
// plain Repository and the 0.2.0 lock. Part of service_bench (whose file
// holds main); compare within one run, as ratios.

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "service.hpp"

namespace {

using service::ConcurrentRepository;
using service::Item;
using service::Package;
using service::Recipient;
using service::Repository;
using service::WriteBatch;

std::string id_of(char kind, std::size_t n) {
  return kind + std::string("-") + std::to_string(n);
}

// The records of recipient `r` as service_bench.cpp's fill() makes them: the
// recipient, 2 packages, 2 items in each; 7 records.
struct RecipientRecords {
  Recipient recipient;
  std::array<Package, 2> packages;
  std::array<Item, 4> items;
};
RecipientRecords records_of(std::size_t r) {
  RecipientRecords out;
  out.recipient = Recipient{.id = id_of('r', r),
                            .handle = "user " + std::to_string(r % 1000),
                            .handle_number = "9988",
                            .data_flags = {"imported"}};
  for (std::size_t k = 0; k < 2; ++k) {
    const std::size_t p = 2 * r + k;
    out.packages.at(k) = Package{.id = id_of('p', p),
                                 .recipient_id = id_of('r', r),
                                 .status = p % 2 == 0 ? "Not Shipped" : "Sent"};
    for (std::size_t j = 0; j < 2; ++j) {
      const std::size_t i = 2 * p + j;
      out.items.at(2 * k + j) = Item{.id = id_of('i', i),
                                     .package_id = id_of('p', p),
                                     .name = "item " + std::to_string(i % 1000),
                                     .active = true};
    }
  }
  return out;
}

// All 7 records of recipient `r` in one batch, each expecting `version`.
WriteBatch batch_of(std::size_t r, std::int64_t version) {
  const RecipientRecords w = records_of(r);
  WriteBatch batch;
  batch.upsert_recipient(w.recipient, version);
  for (const Package& p : w.packages) batch.upsert_package(p, version);
  for (const Item& i : w.items) batch.upsert_item(i, version);
  return batch;
}

Repository filled(std::size_t recipients) {
  Repository repository;
  for (std::size_t r = 0; r < recipients; ++r) {
    (void)repository.apply(batch_of(r, 0));
  }
  return repository;
}

constexpr std::size_t kRecipients = 100'000;

// The lock of 0.2.0, as it was (writers through a std::mutex, no nesting),
// to measure before and after in one run. With `kCachedSlot`, each thread
// keeps its counter's index in a thread_local, as the lock of today does:
// today's lock minus its check for nested reads, on the read path.
template <bool kCachedSlot = false>
class Lock020 {
 public:
  [[nodiscard]] std::size_t lock_shared() noexcept {
    const std::size_t slot =
        kCachedSlot ? cached_slot() : slot_of_this_thread();
    std::atomic<std::int64_t>& readers = slots_.at(slot).readers;
    for (;;) {
      readers.fetch_add(1, std::memory_order_seq_cst);
      if (writing_.load(std::memory_order_seq_cst) == 0) return slot;
      readers.fetch_sub(1, std::memory_order_release);
      wait_for_writer();
    }
  }
  void unlock_shared(std::size_t slot) noexcept {
    slots_.at(slot).readers.fetch_sub(1, std::memory_order_release);
  }
  void lock() {
    writers_.lock();
    writing_.store(1, std::memory_order_seq_cst);
    for (Slot& slot : slots_) {
      while (slot.readers.load(std::memory_order_seq_cst) != 0) {
        std::this_thread::yield();
      }
    }
  }
  void unlock() noexcept {
    writing_.store(0, std::memory_order_release);
    writing_.notify_all();
    writers_.unlock();
  }

 private:
  static constexpr std::size_t kSlots = 16;
  struct alignas(64) Slot {
    std::atomic<std::int64_t> readers{0};
  };
  void wait_for_writer() const noexcept {
    for (int spin = 0; spin < 2048; ++spin) {
      if (writing_.load(std::memory_order_acquire) == 0) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    writing_.wait(1, std::memory_order_acquire);
  }
  static std::size_t cached_slot() noexcept {
    static constinit thread_local std::size_t slot = kSlots;
    if (slot == kSlots) [[unlikely]]
      slot = slot_of_this_thread();
    return slot;
  }
  static std::size_t slot_of_this_thread() noexcept {
    const std::uint64_t id =
        std::hash<std::thread::id>{}(std::this_thread::get_id());
    return static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ULL) >> 60) %
           kSlots;
  }
  std::array<Slot, kSlots> slots_{};
  alignas(64) std::atomic<int> writing_{0};
  std::mutex writers_;
};

// ConcurrentRepository's members as 0.2.0 built them on Lock020. Not
// inlined, as the library's members are not.
template <bool kCachedSlot = false>
class Repository020 {
 public:
  explicit Repository020(Repository initial)
      : repository_(std::move(initial)) {}
  [[gnu::noinline]] service::BatchOutcome apply(WriteBatch batch) {
    const std::lock_guard guard(lock_);
    return repository_.apply(std::move(batch));
  }
  [[gnu::noinline]] std::optional<Item> get_item(std::string_view id) const {
    const std::size_t slot = lock_.lock_shared();
    auto item = repository_.get_item(id);
    lock_.unlock_shared(slot);
    return item;
  }
  // As ConcurrentRepository::read: inline, around calls into the lock.
  template <typename F>
  auto read(F&& f) const {
    const std::size_t slot = lock_shared();
    auto result = std::forward<F>(f)(repository_);
    unlock_shared(slot);
    return result;
  }
  [[gnu::noinline]] auto snapshot(std::string_view id) const {
    const std::size_t slot = lock_.lock_shared();
    auto snapshot = service::recipient_snapshot(repository_, id);
    lock_.unlock_shared(slot);
    return snapshot;
  }

 private:
  [[gnu::noinline]] std::size_t lock_shared() const noexcept {
    return lock_.lock_shared();
  }
  [[gnu::noinline]] void unlock_shared(std::size_t slot) const noexcept {
    lock_.unlock_shared(slot);
  }
  mutable Lock020<kCachedSlot> lock_;
  Repository repository_;
};

struct Front {
  explicit Front(Repository initial) : repository(std::move(initial)) {}
  service::BatchOutcome apply(WriteBatch batch) {
    return repository.apply(std::move(batch));
  }
  [[nodiscard]] auto snapshot(std::string_view id) const {
    return service::recipient_snapshot(repository, id);
  }
  ConcurrentRepository repository;
};

// Writers' fairness: 32 reader threads take snapshots of random recipients
// back to back while W writer threads apply 7-record batches back to back,
// each to recipients of its own, for 5 s: more threads than this machine's
// cores, on purpose. Counters: each writer's count of writes (min, mean, max
// and their ratios to the mean), the longest single write (from the call to
// apply to its return: the wait for the lock and the batch) and the 99th
// percentile, and reads per second, to set beside readers alone (W = 0).
constexpr int kFairReaders = 32;
constexpr auto kFairRun = std::chrono::seconds(5);

template <typename Store>
void run_fairness(benchmark::State& state) {
  const auto writers = static_cast<std::size_t>(state.range(1));
  Store store(filled(kRecipients));
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> reads{0};
  std::vector<std::uint64_t> writes(writers, 0);
  std::vector<std::vector<double>> waits(writers);
  for (auto _ : state) {
    std::vector<std::jthread> threads;
    threads.reserve(kFairReaders + writers);
    for (int t = 0; t < kFairReaders; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 random(static_cast<std::uint32_t>(t + 1));
        std::uint64_t done = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          auto snapshot = store.snapshot(id_of('r', random() % kRecipients));
          benchmark::DoNotOptimize(snapshot);
          ++done;
        }
        reads.fetch_add(done);
      });
    }
    for (std::size_t w = 0; w < writers; ++w) {
      threads.emplace_back([&, w] {
        // Writer w owns the recipients r with r % writers == w.
        std::vector<std::int64_t> versions(kRecipients / writers + 1, 1);
        std::mt19937 random(static_cast<std::uint32_t>(1000 + w));
        waits[w].reserve(1 << 20);
        while (!stop.load(std::memory_order_relaxed)) {
          const std::size_t k = random() % (kRecipients / writers);
          WriteBatch batch = batch_of(k * writers + w, versions[k]++);
          const auto before = std::chrono::steady_clock::now();
          auto outcome = store.apply(std::move(batch));
          waits[w].push_back(std::chrono::duration<double, std::micro>(
                                 std::chrono::steady_clock::now() - before)
                                 .count());
          benchmark::DoNotOptimize(outcome);
          ++writes[w];
        }
      });
    }
    std::this_thread::sleep_for(kFairRun);
    stop.store(true);
  }
  const double seconds = std::chrono::duration<double>(kFairRun).count();
  state.counters["readers"] = kFairReaders;
  state.counters["writers"] = static_cast<double>(writers);
  state.counters["reads_per_s"] = static_cast<double>(reads.load()) / seconds;
  if (writers == 0) return;
  const auto [fewest, most] = std::ranges::minmax(writes);
  const double mean = static_cast<double>(std::accumulate(
                          writes.begin(), writes.end(), std::uint64_t{0})) /
                      static_cast<double>(writers);
  std::vector<double> all;
  for (const auto& w : waits) all.insert(all.end(), w.begin(), w.end());
  std::ranges::sort(all);
  state.counters["writes_min"] = static_cast<double>(fewest);
  state.counters["writes_mean"] = mean;
  state.counters["writes_max"] = static_cast<double>(most);
  state.counters["min_per_mean"] = static_cast<double>(fewest) / mean;
  state.counters["max_per_mean"] = static_cast<double>(most) / mean;
  state.counters["wait_p99_us"] = all.empty() ? 0 : all[all.size() * 99 / 100];
  state.counters["wait_max_ms"] = all.empty() ? 0 : all.back() / 1000;
}
void BM_WriterFairness(benchmark::State& state) {
  if (state.range(0) == 0) {
    run_fairness<Front>(state);
  } else {
    run_fairness<Repository020<>>(state);
  }
}
// Args: lock (0: this one, 1: 0.2.0's), writers.
BENCHMARK(BM_WriterFairness)
    ->Args({0, 4})
    ->Args({1, 4})
    ->Args({0, 0})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The reader count of the 0.2.0 targets: 8, or on a machine with fewer than
// 9 cores the largest power of two below the core count.
int wide_readers() {
  const unsigned cores = std::max(2U, std::thread::hardware_concurrency());
  if (cores >= 9) return 8;
  return static_cast<int>(std::bit_floor(cores - 1));
}

// Nested reads under a busy writer: 8 readers beside a writer of a 7-record
// batch every 100 us (the 0.2.0 setup), each read either plain or nested in
// read(f) of the same object. Arg: 0, a snapshot; 1, a snapshot taken inside
// read(f); 2, a point read taken inside read(f) inside read(f), then a
// snapshot inside the outer one. With 0.2.0 the nested ones deadlock at the
// first write. Counters: reads per second, the writer's batch latency.
void BM_NestedReadUnderWriter(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const int readers = wide_readers();
  ConcurrentRepository repository(filled(kRecipients));
  std::vector<std::int64_t> versions(kRecipients, 1);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> reads{0};
  std::vector<double> latencies;
  constexpr auto kRun = std::chrono::milliseconds(1500);
  const auto one_read = [&](std::size_t r) {
    const std::string id = id_of('r', r);
    switch (mode) {
      case 0:
        return service::recipient_snapshot(repository, id);
      case 1:
        return repository.read([&](const Repository&) {
          return service::recipient_snapshot(repository, id);
        });
      default:
        return repository.read([&](const Repository&) {
          auto item = repository.read([&](const Repository&) {
            return repository.get_item(id_of('i', 4 * r));
          });
          benchmark::DoNotOptimize(item);
          return service::recipient_snapshot(repository, id);
        });
    }
  };
  for (auto _ : state) {
    std::vector<std::jthread> threads;
    threads.reserve(static_cast<std::size_t>(readers));
    for (int t = 0; t < readers; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 random(static_cast<std::uint32_t>(t + 1));
        std::uint64_t done = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          auto snapshot = one_read(random() % kRecipients);
          benchmark::DoNotOptimize(snapshot);
          ++done;
        }
        reads.fetch_add(done);
      });
    }
    const auto start = std::chrono::steady_clock::now();
    std::mt19937 random(99);
    auto next = start;
    while (std::chrono::steady_clock::now() - start < kRun) {
      next += std::chrono::microseconds(100);
      std::this_thread::sleep_until(next);
      const std::size_t r = random() % kRecipients;
      WriteBatch batch = batch_of(r, versions[r]++);
      const auto before = std::chrono::steady_clock::now();
      auto outcome = repository.apply(std::move(batch));
      latencies.push_back(std::chrono::duration<double, std::micro>(
                              std::chrono::steady_clock::now() - before)
                              .count());
      benchmark::DoNotOptimize(outcome);
      if (std::chrono::steady_clock::now() >
          next + std::chrono::milliseconds(1)) {
        next = std::chrono::steady_clock::now();  // fell behind; do not burst
      }
    }
    stop.store(true);
  }
  const double seconds = std::chrono::duration<double>(kRun).count();
  state.counters["readers"] = readers;
  state.counters["reads_per_s"] = static_cast<double>(reads.load()) / seconds;
  std::ranges::sort(latencies);
  if (!latencies.empty()) {
    state.counters["batch_p99_us"] = latencies[latencies.size() * 99 / 100];
    state.counters["batches"] = static_cast<double>(latencies.size());
  }
}
BENCHMARK(BM_NestedReadUnderWriter)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A write inside read(f): std::logic_error, nothing written. Arg 0: the same
// write outside any read (an upsert that conflicts, so that it too writes
// nothing); arg 1: inside read(f), the exception caught.
void BM_WriteInsideRead(benchmark::State& state) {
  const bool inside = state.range(0) == 1;
  ConcurrentRepository repository(filled(100));
  const Item stale = records_of(0).items.at(0);
  std::uint64_t refused = 0;
  for (auto _ : state) {
    if (inside) {
      try {
        repository.read([&](const Repository&) {
          return repository.upsert_item(stale, 7);
        });
      } catch (const std::logic_error&) {
        ++refused;
      }
    } else {
      auto outcome = repository.upsert_item(stale, 7);
      benchmark::DoNotOptimize(outcome);
    }
  }
  state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_WriteInsideRead)
    ->Arg(0)
    ->Arg(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// An uncontended point read, the cheapest read, so that the lock's share
// shows. Arg 0: a plain Repository; 1: the 0.2.0 lock; 2: ConcurrentRepository
// (its thread-local check included); 3: ConcurrentRepository nested, every
// read inside one read(f) held across the loop.
void BM_UncontendedRead(benchmark::State& state) {
  const Repository plain = filled(100);
  const Repository020<> old(Repository{plain});
  const ConcurrentRepository wrapped{Repository(plain)};
  const auto loop = [&](const auto& read) {
    for (auto _ : state) {
      auto item = read();
      benchmark::DoNotOptimize(item);
    }
  };
  switch (state.range(0)) {
    case 0:
      loop([&] { return plain.get_item("i-3"); });
      break;
    case 1:
      loop([&] { return old.get_item("i-3"); });
      break;
    case 2:
      loop([&] { return wrapped.get_item("i-3"); });
      break;
    default:
      wrapped.read([&](const Repository&) {
        loop([&] { return wrapped.get_item("i-3"); });
        return 0;
      });
  }
}
BENCHMARK(BM_UncontendedRead)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

// The lock alone: read(f) with an `f` that reads nothing. Arg 0: the 0.2.0
// lock; 1: the same with its slot cached per thread (this lock's read path
// without the check for nested reads); 2: this lock; 3: this lock nested,
// inside one read(f) held across the loop. 2 against 1 is the check's cost.
void BM_UncontendedLock(benchmark::State& state) {
  const Repository020<> old(filled(1));
  const Repository020<true> cached(filled(1));
  const ConcurrentRepository wrapped(filled(1));
  // Not const: clang-tidy asks for [[nodiscard]] on read<F> when F is a
  // const reference.
  auto nothing = [](const Repository& r) { return &r; };
  switch (state.range(0)) {
    case 0:
      for (auto _ : state) benchmark::DoNotOptimize(old.read(nothing));
      break;
    case 1:
      for (auto _ : state) benchmark::DoNotOptimize(cached.read(nothing));
      break;
    case 2:
      for (auto _ : state) benchmark::DoNotOptimize(wrapped.read(nothing));
      break;
    default:
      wrapped.read([&](const Repository&) {
        for (auto _ : state) benchmark::DoNotOptimize(wrapped.read(nothing));
        return 0;
      });
  }
}
BENCHMARK(BM_UncontendedLock)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

}  // namespace
