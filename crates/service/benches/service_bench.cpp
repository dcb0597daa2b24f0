// Benchmarks of the repository and the snapshot, each beside its floor in the
// same run: a plain std::unordered_map for upserts, a bare deep copy of the
// same records for the snapshot. Compare within one run, as ratios.

#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

#include "service.hpp"

namespace {

using service::Item;
using service::Package;
using service::Recipient;
using service::Repository;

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
Item item_record(std::size_t n, std::size_t package, bool active = true) {
  return Item{.id = id_of('i', n),
              .package_id = id_of('p', package),
              .name = "item " + std::to_string(n % 1000),
              .active = active};
}

// Stores `recipients` recipients, each with 2 packages of 2 active items:
// 7 records per recipient.
void fill(Repository& repository, std::size_t recipients) {
  for (std::size_t r = 0; r < recipients; ++r) {
    (void)repository.upsert_recipient(recipient_record(r), 0);
    for (std::size_t p = 2 * r; p < 2 * r + 2; ++p) {
      (void)repository.upsert_package(package_record(p, r), 0);
      for (std::size_t i = 2 * p; i < 2 * p + 2; ++i) {
        (void)repository.upsert_item(item_record(i, p), 0);
      }
    }
  }
}

// The same records in three plain maps: the floor that upserts compare with.
struct PlainStore {
  std::unordered_map<std::string, Recipient> recipients;
  std::unordered_map<std::string, Package> packages;
  std::unordered_map<std::string, Item> items;
};

void fill(PlainStore& store, std::size_t recipients) {
  for (std::size_t r = 0; r < recipients; ++r) {
    store.recipients.emplace(id_of('r', r), recipient_record(r));
    for (std::size_t p = 2 * r; p < 2 * r + 2; ++p) {
      store.packages.emplace(id_of('p', p), package_record(p, r));
      for (std::size_t i = 2 * p; i < 2 * p + 2; ++i) {
        store.items.emplace(id_of('i', i), item_record(i, p));
      }
    }
  }
}

constexpr std::size_t kMillionRecords = 1'000'000 / 7 + 1;  // recipients

// A store of `others` + 1 recipients of the fill() shape, built once for each
// size and shared by the read benchmarks and their repetitions.
const Repository& store_with(std::size_t others) {
  static std::map<std::size_t, std::unique_ptr<Repository>> stores;
  auto& store = stores[others];
  if (!store) {
    store = std::make_unique<Repository>();
    fill(*store, others + 1);
  }
  return *store;
}

// The recipient under test, "r-0", is one more of the same shape as the
// others, so N = 100 and N = 10^6 differ only in what else is stored.
// Timings on a shared machine vary from run to run; compare the medians.
void BM_Snapshot(benchmark::State& state) {
  const Repository& repository =
      store_with(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto snapshot = service::recipient_snapshot(repository, "r-0");
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_Snapshot)
    ->Arg(100)
    ->Arg(10'000)
    ->Arg(1'000'000)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

void BM_Aggregate(benchmark::State& state) {
  const Repository& repository =
      store_with(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto aggregate = repository.recipient_aggregate("r-0");
    benchmark::DoNotOptimize(aggregate);
  }
}
BENCHMARK(BM_Aggregate)
    ->Arg(100)
    ->Arg(1'000'000)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

// The floor for a snapshot: copying the same 7 records into a plain struct.
struct PlainCopy {
  Recipient recipient;
  std::vector<Package> packages;
  std::vector<Item> items;
};
void BM_DeepCopyBaseline(benchmark::State& state) {
  const PlainCopy source{recipient_record(0),
                         {package_record(0, 0), package_record(1, 0)},
                         {item_record(0, 0), item_record(1, 0),
                          item_record(2, 1), item_record(3, 1)}};
  for (auto _ : state) {
    PlainCopy copy = source;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_DeepCopyBaseline)->Repetitions(7)->ReportAggregatesOnly(true);

// Upserts run a fixed number of times against a store of 10^6 records, each
// on records prepared before the timed loop.
constexpr std::int64_t kUpserts = 200'000;

std::vector<Item> fresh_items() {
  std::vector<Item> items;
  items.reserve(static_cast<std::size_t>(kUpserts));
  for (std::size_t n = 0; n < kUpserts; ++n) {
    // Fresh ids, spread over the existing packages.
    items.push_back(item_record(10'000'000 + n, n % (2 * kMillionRecords)));
  }
  return items;
}

void BM_UpsertInsert(benchmark::State& state) {
  Repository repository;
  fill(repository, kMillionRecords);
  std::vector<Item> items = fresh_items();
  std::size_t next = 0;
  for (auto _ : state) {
    auto outcome = repository.upsert_item(std::move(items[next++]), 0);
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_UpsertInsert)
    ->Iterations(kUpserts)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

void BM_PlainMapInsert(benchmark::State& state) {
  PlainStore store;
  fill(store, kMillionRecords);
  std::vector<Item> items = fresh_items();
  std::size_t next = 0;
  for (auto _ : state) {
    Item& record = items[next++];
    auto inserted = store.items.try_emplace(record.id, std::move(record));
    benchmark::DoNotOptimize(inserted);
  }
}
BENCHMARK(BM_PlainMapInsert)
    ->Iterations(kUpserts)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// Copies of 4096 of the items that fill() stores, spread over the store.
std::vector<Item> stored_items() {
  std::vector<Item> items;
  items.reserve(4096);
  for (std::size_t n = 0; n < 4096; ++n) {
    items.push_back(item_record(n * 97, n * 97 / 2));
  }
  return items;
}

// Re-stores existing items, unchanged but for the version, with the right
// expected version (update) or a stale one (conflict).
void upsert_existing(benchmark::State& state, bool stale) {
  Repository repository;
  fill(repository, kMillionRecords);
  const std::vector<Item> items = stored_items();
  std::vector<std::int64_t> versions(items.size(), 1);
  std::size_t next = 0;
  for (auto _ : state) {
    const std::size_t n = next++ % items.size();
    auto outcome = repository.upsert_item(items[n], stale ? 0 : versions[n]);
    if (!stale) ++versions[n];
    benchmark::DoNotOptimize(outcome);
  }
}
void BM_UpsertUpdate(benchmark::State& state) { upsert_existing(state, false); }
void BM_UpsertConflict(benchmark::State& state) {
  upsert_existing(state, true);
}
BENCHMARK(BM_UpsertUpdate)
    ->Iterations(kUpserts)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_UpsertConflict)
    ->Iterations(kUpserts)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// The floor for update and conflict: assigning a copy of the record to an
// existing key, and copying it only to look its key up.
void plain_existing(benchmark::State& state, bool assign) {
  PlainStore store;
  fill(store, kMillionRecords);
  const std::vector<Item> items = stored_items();
  std::size_t next = 0;
  for (auto _ : state) {
    Item record = items[next++ % items.size()];
    auto position = store.items.find(record.id);
    if (assign) position->second = std::move(record);
    benchmark::DoNotOptimize(position);
  }
}
void BM_PlainMapAssign(benchmark::State& state) { plain_existing(state, true); }
void BM_PlainMapFind(benchmark::State& state) { plain_existing(state, false); }
BENCHMARK(BM_PlainMapAssign)
    ->Iterations(kUpserts)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_PlainMapFind)
    ->Iterations(kUpserts)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// Heap bytes in use, malloc's own overhead included.
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Bytes per stored record at 10^6 records, for the repository and for the
// same records in three plain maps; their difference, spread over the
// packages and items, is what the owner indexes cost.
void BM_MemoryPerRecord(benchmark::State& state) {
  constexpr double kRecords = 7.0 * kMillionRecords;
  constexpr double kOwned = 6.0 * kMillionRecords;  // packages and items
  double repository_bytes = 0;
  double plain_bytes = 0;
  for (auto _ : state) {
    const std::size_t before = heap_in_use();
    {
      Repository repository;
      fill(repository, kMillionRecords);
      repository_bytes = static_cast<double>(heap_in_use() - before);
    }
    {
      PlainStore store;
      fill(store, kMillionRecords);
      plain_bytes = static_cast<double>(heap_in_use() - before);
    }
  }
  state.counters["repository_bytes_per_record"] = repository_bytes / kRecords;
  state.counters["plain_maps_bytes_per_record"] = plain_bytes / kRecords;
  state.counters["index_bytes_per_package_or_item"] =
      (repository_bytes - plain_bytes) / kOwned;
}
BENCHMARK(BM_MemoryPerRecord)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
