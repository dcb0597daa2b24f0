// Benchmarks of the repository and the snapshot, each beside its floor and
// beside SQLite in the same run: a plain std::unordered_map for upserts, a
// bare deep copy of the same records for the snapshot, an in-memory SQLite
// database for both and for memory. Compare within one run, as ratios.

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

#include "flood_ids.hpp"
#include "service.hpp"
#include "sqlite_store.hpp"

namespace {

std::string numbered(std::string_view prefix, std::size_t n) {
  std::string text(prefix);
  text += std::to_string(n);
  return text;
}

using service::Item;
using service::Package;
using service::Recipient;
using service::Repository;

std::string id_of(char kind, std::size_t n) {
  return kind + std::string("-") + std::to_string(n);
}

Recipient recipient_record(std::size_t n) {
  return Recipient{.id = id_of('r', n),
                   .handle = numbered("user ", n % 1000),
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
              .name = numbered("item ", n % 1000),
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

void fill(bench::SqliteStore& store, std::size_t recipients) {
  store.begin();
  for (std::size_t r = 0; r < recipients; ++r) {
    (void)store.upsert_recipient(recipient_record(r), 0);
    for (std::size_t p = 2 * r; p < 2 * r + 2; ++p) {
      (void)store.upsert_package(package_record(p, r), 0);
      for (std::size_t i = 2 * p; i < 2 * p + 2; ++i) {
        (void)store.upsert_item(item_record(i, p), 0);
      }
    }
  }
  store.commit();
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

// A recipient whose one package holds one active item beside `inactive`
// inactive ones: inactive items are left out of snapshots, so they should
// cost them nothing. Built once for each count.
const Repository& store_beside_inactive(std::size_t inactive) {
  static std::map<std::size_t, std::unique_ptr<Repository>> stores;
  auto& store = stores[inactive];
  if (!store) {
    store = std::make_unique<Repository>();
    (void)store->upsert_recipient(recipient_record(0), 0);
    (void)store->upsert_package(package_record(0, 0), 0);
    (void)store->upsert_item(item_record(0, 0), 0);
    for (std::size_t n = 1; n <= inactive; ++n) {
      (void)store->upsert_item(item_record(n, 0, /*active=*/false), 0);
    }
  }
  return *store;
}

// Arg: inactive items beside the one active item; 0 is the plain case.
void BM_SnapshotBesideInactive(benchmark::State& state) {
  const Repository& repository =
      store_beside_inactive(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto snapshot = service::recipient_snapshot(repository, "r-0");
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_SnapshotBesideInactive)
    ->Arg(0)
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

// SQLite's aggregate of the same recipient among 10^6 records: the three
// indexed SELECTs that the snapshot's data needs.
bench::SqliteStore& sqlite_with(std::size_t others) {
  static std::map<std::size_t, std::unique_ptr<bench::SqliteStore>> stores;
  auto& store = stores[others];
  if (!store) {
    store = std::make_unique<bench::SqliteStore>();
    fill(*store, others + 1);
  }
  return *store;
}
void BM_SqliteAggregate(benchmark::State& state) {
  bench::SqliteStore& store =
      sqlite_with(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto aggregate = store.aggregate("r-0");
    benchmark::DoNotOptimize(aggregate);
  }
}
BENCHMARK(BM_SqliteAggregate)
    ->Arg(1'000'000)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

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

void BM_SqliteInsert(benchmark::State& state) {
  bench::SqliteStore store;
  fill(store, kMillionRecords);
  const std::vector<Item> items = fresh_items();
  std::size_t next = 0;
  for (auto _ : state) {
    auto outcome = store.upsert_item(items[next++], 0);
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_SqliteInsert)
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
// expected version (update) or a stale one (conflict), in `Store` filled
// with 10^6 records.
template <typename Store>
void upsert_existing(benchmark::State& state, bool stale) {
  Store store;
  fill(store, kMillionRecords);
  const std::vector<Item> items = stored_items();
  std::vector<std::int64_t> versions(items.size(), 1);
  std::size_t next = 0;
  for (auto _ : state) {
    const std::size_t n = next++ % items.size();
    auto outcome = store.upsert_item(items[n], stale ? 0 : versions[n]);
    if (!stale) ++versions[n];
    benchmark::DoNotOptimize(outcome);
  }
}
void BM_UpsertUpdate(benchmark::State& state) {
  upsert_existing<Repository>(state, false);
}
void BM_UpsertConflict(benchmark::State& state) {
  upsert_existing<Repository>(state, true);
}
BENCHMARK(BM_UpsertUpdate)
    ->Iterations(kUpserts)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_UpsertConflict)
    ->Iterations(kUpserts)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

void BM_SqliteUpdate(benchmark::State& state) {
  upsert_existing<bench::SqliteStore>(state, false);
}
void BM_SqliteConflict(benchmark::State& state) {
  upsert_existing<bench::SqliteStore>(state, true);
}
BENCHMARK(BM_SqliteUpdate)
    ->Iterations(kUpserts)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_SqliteConflict)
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

// Bytes per stored record at 10^6 records: the repository, SQLite holding
// the same records in memory with its two indexes, and three plain maps;
// and the repository's once every record is erased again, beside the bytes
// of the ids alone.
void BM_MemoryPerRecord(benchmark::State& state) {
  constexpr double kRecords = 7.0 * kMillionRecords;
  double repository_bytes = 0;
  double erased_bytes = 0;
  double id_bytes = 0;  // the ids' own bytes, which tombstones must keep
  double sqlite_bytes = 0;
  double plain_bytes = 0;
  for (auto _ : state) {
    const std::size_t before = heap_in_use();
    {
      Repository repository;
      fill(repository, kMillionRecords);
      repository_bytes = static_cast<double>(heap_in_use() - before);
      // Then every record erased: what stays is the tombstones.
      id_bytes = 0;
      const auto erase = [&](auto member, char kind, std::size_t count) {
        for (std::size_t n = 0; n < count; ++n) {
          const std::string id = id_of(kind, n);
          id_bytes += static_cast<double>(id.size());
          auto outcome = (repository.*member)(id, 1);
          benchmark::DoNotOptimize(outcome);
        }
      };
      erase(&Repository::erase_item, 'i', 4 * kMillionRecords);
      erase(&Repository::erase_package, 'p', 2 * kMillionRecords);
      erase(&Repository::erase_recipient, 'r', kMillionRecords);
      erased_bytes = static_cast<double>(heap_in_use() - before);
    }
    {
      bench::SqliteStore store;
      fill(store, kMillionRecords);
      sqlite_bytes = static_cast<double>(heap_in_use() - before);
    }
    {
      PlainStore store;
      fill(store, kMillionRecords);
      plain_bytes = static_cast<double>(heap_in_use() - before);
    }
  }
  state.counters["repository_B_per_record"] = repository_bytes / kRecords;
  state.counters["erased_B_per_record"] = erased_bytes / kRecords;
  state.counters["ids_B_per_record"] = id_bytes / kRecords;
  state.counters["sqlite_B_per_record"] = sqlite_bytes / kRecords;
  state.counters["plain_maps_B_per_record"] = plain_bytes / kRecords;
  state.counters["repository_to_sqlite"] = repository_bytes / sqlite_bytes;
}
BENCHMARK(BM_MemoryPerRecord)->Iterations(1)->Unit(benchmark::kMillisecond);

// A batch of 1000 updates to one item, in a store of N records, against the
// same updates one by one: a batch reserves room only for what it creates,
// so its cost follows its writes, not the store.
Repository& mutable_store_with(std::size_t others) {
  static std::map<std::size_t, std::unique_ptr<Repository>> stores;
  auto& store = stores[others];
  if (!store) {
    store = std::make_unique<Repository>();
    fill(*store, others + 1);
  }
  return *store;
}
void BM_BatchOfUpdates(benchmark::State& state) {
  Repository& repository =
      mutable_store_with(static_cast<std::size_t>(state.range(0)));
  const Item record = item_record(0, 0);
  for (auto _ : state) {
    const std::optional<Item> stored = repository.get_item(record.id);
    if (!stored) {
      state.SkipWithError("the item is not stored");
      return;
    }
    std::int64_t version = stored->version;
    service::WriteBatch batch;
    for (int n = 0; n < 1000; ++n) batch.upsert_item(record, version++);
    auto outcome = repository.apply(std::move(batch));
    benchmark::DoNotOptimize(outcome);
  }
}
void BM_UpdatesOneByOne(benchmark::State& state) {
  Repository& repository =
      mutable_store_with(static_cast<std::size_t>(state.range(0)));
  const Item record = item_record(0, 0);
  for (auto _ : state) {
    const std::optional<Item> stored = repository.get_item(record.id);
    if (!stored) {
      state.SkipWithError("the item is not stored");
      return;
    }
    std::int64_t version = stored->version;
    for (int n = 0; n < 1000; ++n) {
      auto outcome = repository.upsert_item(record, version++);
      benchmark::DoNotOptimize(outcome);
    }
  }
}
BENCHMARK(BM_BatchOfUpdates)
    ->Arg(100)
    ->Arg(kMillionRecords)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdatesOneByOne)
    ->Arg(100)
    ->Arg(kMillionRecords)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

// Heap bytes a 2-record store holds after one batch of 10^6 updates, and a
// copy of it: the batch's room is not kept.
void BM_MemoryAfterLargeBatch(benchmark::State& state) {
  double after_batch = 0;
  double copied = 0;
  double before = 0;
  for (auto _ : state) {
    const std::size_t start = heap_in_use();
    Repository repository;
    (void)repository.upsert_package(package_record(0, 0), 0);
    (void)repository.upsert_item(item_record(0, 0), 0);
    before = static_cast<double>(heap_in_use() - start);
    {
      service::WriteBatch batch;
      for (std::int64_t version = 1; version <= 1'000'000; ++version) {
        batch.upsert_item(item_record(0, 0), version);
      }
      auto outcome = repository.apply(std::move(batch));
      benchmark::DoNotOptimize(outcome);
    }
    after_batch = static_cast<double>(heap_in_use() - start);
    const Repository copy = repository;
    copied = static_cast<double>(heap_in_use() - start) - after_batch;
  }
  state.counters["store_bytes_before"] = before;
  state.counters["store_bytes_after_batch"] = after_batch;
  state.counters["copy_bytes"] = copied;
}
BENCHMARK(BM_MemoryAfterLargeBatch)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A page of 1000 items from the middle of a listing of `range(0)` items, in
// stores of the fill() shape (each recipient with 2 packages of 2 items).
// With range(1) = 1, a random half of the items is erased first, so that the
// index's blocks are left part full. A page should cost the same whatever
// the store holds.
const Repository& listing_store(std::size_t items, bool churned) {
  static std::map<std::pair<std::size_t, bool>, std::unique_ptr<Repository>>
      stores;
  auto& store = stores[{items, churned}];
  if (!store) {
    store = std::make_unique<Repository>();
    fill(*store, items / 4);
    if (churned) {
      std::mt19937 random(3);
      for (std::size_t n = 0; n < items; ++n) {
        if (random() % 2 == 0) (void)store->erase_item(id_of('i', n), 1);
      }
    }
  }
  return *store;
}

void BM_ListPage(benchmark::State& state) {
  const auto items = static_cast<std::size_t>(state.range(0));
  const Repository& repository = listing_store(items, state.range(1) == 1);
  const std::size_t stored = repository.counts().items;
  constexpr std::size_t kPage = 1000;
  std::string cursor;  // from the middle, when there is more than a page
  if (stored > kPage) {
    cursor = repository.list_items({}, (stored - kPage) / 2).next.value_or("");
  }
  for (auto _ : state) {
    auto page = repository.list_items(cursor, kPage);
    benchmark::DoNotOptimize(page);
  }
  state.counters["stored_items"] = static_cast<double>(stored);
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(std::min(stored, kPage)));
}
BENCHMARK(BM_ListPage)
    ->Args({1000, 0})
    ->Args({1'000'000, 0})
    ->Args({2'000'000, 1})
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Heap bytes per record after storing 10^5 items of 500 bytes of text each,
// and after erasing them all again: an erased record should keep only its
// tombstone, whatever its texts were.
void BM_StoreThenErase(benchmark::State& state) {
  constexpr std::size_t kItems = 100'000;
  const std::string text(250, 't');
  double stored_bytes = 0;
  double erased_bytes = 0;
  for (auto _ : state) {
    const std::size_t before = heap_in_use();
    Repository repository;
    for (std::size_t n = 0; n < kItems; ++n) {
      (void)repository.upsert_item(Item{.id = id_of('i', n),
                                        .package_id = id_of('p', n % 64),
                                        .name = text,
                                        .detail_1 = text,
                                        .active = true},
                                   0);
    }
    stored_bytes = static_cast<double>(heap_in_use() - before);
    for (std::size_t n = 0; n < kItems; ++n) {
      (void)repository.erase_item(id_of('i', n), 1);
    }
    erased_bytes = static_cast<double>(heap_in_use() - before);
  }
  state.counters["stored_B_per_record"] = stored_bytes / kItems;
  state.counters["erased_B_per_record"] = erased_bytes / kItems;
}
BENCHMARK(BM_StoreThenErase)->Iterations(1)->Unit(benchmark::kMillisecond);

// A batch of one recipient's 7 records, re-written with the right versions,
// against the same 7 upserts one by one, in a store of 10^6 records.
struct RecipientWrites {
  Recipient recipient;
  std::vector<Package> packages;
  std::vector<Item> items;
};
RecipientWrites writes_of(std::size_t r) {
  RecipientWrites writes{recipient_record(r), {}, {}};
  for (std::size_t p = 2 * r; p < 2 * r + 2; ++p) {
    writes.packages.push_back(package_record(p, r));
    for (std::size_t i = 2 * p; i < 2 * p + 2; ++i) {
      writes.items.push_back(item_record(i, p));
    }
  }
  return writes;
}

void rewrite_recipients(benchmark::State& state, bool batched) {
  Repository repository;
  fill(repository, kMillionRecords);
  constexpr std::size_t kRecipients = 1024;
  std::vector<RecipientWrites> writes;
  writes.reserve(kRecipients);
  for (std::size_t n = 0; n < kRecipients; ++n) {
    writes.push_back(writes_of(n * 131));
  }
  std::vector<std::int64_t> versions(kRecipients, 1);
  std::size_t next = 0;
  for (auto _ : state) {
    const std::size_t n = next++ % kRecipients;
    const RecipientWrites& w = writes[n];
    const std::int64_t v = versions[n]++;
    if (batched) {
      service::WriteBatch batch;
      batch.upsert_recipient(w.recipient, v);
      for (const Package& p : w.packages) batch.upsert_package(p, v);
      for (const Item& i : w.items) batch.upsert_item(i, v);
      auto outcome = repository.apply(std::move(batch));
      benchmark::DoNotOptimize(outcome);
    } else {
      auto outcome = repository.upsert_recipient(w.recipient, v);
      for (const Package& p : w.packages) {
        outcome = repository.upsert_package(p, v);
      }
      for (const Item& i : w.items) outcome = repository.upsert_item(i, v);
      benchmark::DoNotOptimize(outcome);
    }
  }
}
void BM_Batch7(benchmark::State& state) { rewrite_recipients(state, true); }
void BM_Upserts7(benchmark::State& state) { rewrite_recipients(state, false); }
BENCHMARK(BM_Batch7)->Iterations(100'000)->Repetitions(3)->ReportAggregatesOnly(
    true);
BENCHMARK(BM_Upserts7)
    ->Iterations(100'000)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// Hash flooding: 2^14 ids of 224 bytes that all share one std::hash value,
// against as many random ids of the same length. Each id is a recipient with
// one package named after it; the timings are per id.
constexpr unsigned kFloodUnits = 14;

const std::vector<std::string>& flood_ids(bool crafted) {
  static const std::vector<std::string> colliding =
      flood::colliding_ids(kFloodUnits);
  static const std::vector<std::string> random = flood::random_ids(kFloodUnits);
  return crafted ? colliding : random;
}

void store_flood(Repository& repository, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    (void)repository.upsert_recipient(Recipient{.id = id}, 0);
    (void)repository.upsert_package(Package{.id = id, .recipient_id = id}, 0);
  }
}

void BM_FloodUpserts(benchmark::State& state) {
  const auto& ids = flood_ids(state.range(0) == 1);
  for (auto _ : state) {
    Repository repository;
    store_flood(repository, ids);
    benchmark::DoNotOptimize(repository);
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(ids.size()));
}
void BM_FloodSnapshots(benchmark::State& state) {
  const auto& ids = flood_ids(state.range(0) == 1);
  Repository repository;
  store_flood(repository, ids);
  for (auto _ : state) {
    for (const std::string& id : ids) {
      auto snapshot = service::recipient_snapshot(repository, id);
      benchmark::DoNotOptimize(snapshot);
    }
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(ids.size()));
}
void BM_FloodCopy(benchmark::State& state) {
  const auto& ids = flood_ids(state.range(0) == 1);
  Repository repository;
  store_flood(repository, ids);
  for (auto _ : state) {
    Repository copy = repository;
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(ids.size()));
}
// Arg 0: random ids; arg 1: ids crafted to collide under std::hash.
BENCHMARK(BM_FloodUpserts)
    ->Arg(0)
    ->Arg(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_FloodSnapshots)
    ->Arg(0)
    ->Arg(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_FloodCopy)
    ->Arg(0)
    ->Arg(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// What the same ids do to a std::unordered_map keyed with std::hash, at a
// quarter of the count: the attack the repository is immune to.
void BM_FloodPlainMapInserts(benchmark::State& state) {
  const bool crafted = state.range(0) == 1;
  const std::vector<std::string> ids =
      crafted ? flood::colliding_ids(kFloodUnits - 2)
              : flood::random_ids(kFloodUnits - 2);
  for (auto _ : state) {
    std::unordered_map<std::string, int> map;
    for (const std::string& id : ids) map.emplace(id, 0);
    benchmark::DoNotOptimize(map);
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(ids.size()));
}
BENCHMARK(BM_FloodPlainMapInserts)
    ->Arg(0)
    ->Arg(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// Concurrent use: one writer applies a 7-record batch to a random recipient
// every 100 microseconds while R reader threads take snapshots of random
// recipients back to back, on ConcurrentRepository and on the wrapper a user
// would write with std::shared_mutex. Counters: reads per second over all
// readers, and the writer's batch latency (median and 99th percentile).
class SharedMutexRepository {
 public:
  explicit SharedMutexRepository(Repository initial)
      : repository_(std::move(initial)) {}
  service::BatchOutcome apply(service::WriteBatch batch) {
    const std::unique_lock lock(mutex_);
    return repository_.apply(std::move(batch));
  }
  [[nodiscard]] auto snapshot(std::string_view id) const {
    const std::shared_lock lock(mutex_);
    return service::recipient_snapshot(repository_, id);
  }

 private:
  mutable std::shared_mutex mutex_;
  Repository repository_;
};

struct ConcurrentFront {
  explicit ConcurrentFront(Repository initial)
      : repository(std::move(initial)) {}
  service::BatchOutcome apply(service::WriteBatch batch) {
    return repository.apply(std::move(batch));
  }
  [[nodiscard]] auto snapshot(std::string_view id) const {
    return service::recipient_snapshot(repository, id);
  }
  service::ConcurrentRepository repository;
};

constexpr std::size_t kConcurrentRecipients = 100'000;

// The reader count the targets name: 8, or on a machine with fewer than 9
// cores the largest power of two below the core count.
int wide_readers() {
  const unsigned cores = std::max(2U, std::thread::hardware_concurrency());
  if (cores >= 9) return 8;
  return static_cast<int>(std::bit_floor(cores - 1));
}

template <typename Front>
void run_concurrent(benchmark::State& state) {
  const int readers =
      state.range(0) < 0 ? wide_readers() : static_cast<int>(state.range(0));
  const bool writing = state.range(1) != 0;
  Repository initial;
  fill(initial, kConcurrentRecipients);
  Front front(std::move(initial));
  std::vector<std::int64_t> versions(kConcurrentRecipients, 1);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> reads{0};
  std::vector<double> latencies;
  constexpr auto kRun = std::chrono::milliseconds(1500);
  for (auto _ : state) {
    std::vector<std::jthread> threads;
    threads.reserve(static_cast<std::size_t>(readers));
    for (int t = 0; t < readers; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 random(static_cast<std::uint32_t>(t + 1));
        std::uint64_t done = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          const auto id = id_of('r', random() % kConcurrentRecipients);
          auto snapshot = front.snapshot(id);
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
      if (!writing) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      next += std::chrono::microseconds(100);
      std::this_thread::sleep_until(next);
      const std::size_t r = random() % kConcurrentRecipients;
      const RecipientWrites w = writes_of(r);
      const std::int64_t v = versions[r]++;
      service::WriteBatch batch;
      batch.upsert_recipient(w.recipient, v);
      for (const Package& p : w.packages) batch.upsert_package(p, v);
      for (const Item& i : w.items) batch.upsert_item(i, v);
      const auto before = std::chrono::steady_clock::now();
      auto outcome = front.apply(std::move(batch));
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
  if (!latencies.empty()) {
    std::ranges::sort(latencies);
    state.counters["batch_p50_us"] = latencies[latencies.size() / 2];
    state.counters["batch_p99_us"] = latencies[latencies.size() * 99 / 100];
    state.counters["batches"] = static_cast<double>(latencies.size());
  }
}
void BM_ConcurrentRepository(benchmark::State& state) {
  run_concurrent<ConcurrentFront>(state);
}
void BM_SharedMutexWrapper(benchmark::State& state) {
  run_concurrent<SharedMutexRepository>(state);
}
// Args: readers (-1: the wide count above), writer on. One reader alone
// gives the throughput to compare with; the writer alone, its latency.
BENCHMARK(BM_ConcurrentRepository)
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({-1, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SharedMutexWrapper)
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({-1, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// An uncontended call through ConcurrentRepository against the same call on
// a plain Repository.
void BM_UncontendedSnapshot(benchmark::State& state) {
  const bool concurrent = state.range(0) == 1;
  Repository plain;
  fill(plain, 100);
  const service::ConcurrentRepository wrapped{Repository(plain)};
  for (auto _ : state) {
    auto snapshot = concurrent ? service::recipient_snapshot(wrapped, "r-0")
                               : service::recipient_snapshot(plain, "r-0");
    benchmark::DoNotOptimize(snapshot);
  }
}
void BM_UncontendedGet(benchmark::State& state) {
  const bool concurrent = state.range(0) == 1;
  Repository plain;
  fill(plain, 100);
  const service::ConcurrentRepository wrapped{Repository(plain)};
  for (auto _ : state) {
    auto item = concurrent ? wrapped.get_item("i-3") : plain.get_item("i-3");
    benchmark::DoNotOptimize(item);
  }
}
// Arg 0: plain Repository; arg 1: ConcurrentRepository.
BENCHMARK(BM_UncontendedSnapshot)
    ->Arg(0)
    ->Arg(1)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_UncontendedGet)
    ->Arg(0)
    ->Arg(1)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

// Quoting: ASCII text, the common case, against a bare copy of the same text
// in quotes, its floor; and text that is mostly escapes.
void BM_QuoteAscii(benchmark::State& state) {
  const std::string text(static_cast<std::size_t>(state.range(0)), 'a');
  for (auto _ : state) {
    auto quoted = service::quote(text);
    benchmark::DoNotOptimize(quoted);
  }
}
void BM_QuotedCopyBaseline(benchmark::State& state) {
  const std::string text(static_cast<std::size_t>(state.range(0)), 'a');
  for (auto _ : state) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '"';
    quoted += text;
    quoted += '"';
    benchmark::DoNotOptimize(quoted);
  }
}
void BM_QuoteEscapes(benchmark::State& state) {
  std::string text;
  for (int n = 0; n < 8; ++n) text += "a\n\xe2\x80\x8b\xc3\xa9\xff";
  for (auto _ : state) {
    auto quoted = service::quote(text);
    benchmark::DoNotOptimize(quoted);
  }
}
BENCHMARK(BM_QuoteAscii)
    ->Arg(16)
    ->Arg(256)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_QuotedCopyBaseline)
    ->Arg(16)
    ->Arg(256)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_QuoteEscapes)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
