// Several threads read one shared const repository at once; every snapshot
// and aggregate must equal the one taken on a single thread. Writers that
// upsert, erase and re-create beside readers that take snapshots and page
// through listings: every read is of one instant. Run under
// ThreadSanitizer too.

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "model.hpp"
#include "test_support.hpp"

namespace service {
namespace {

using testing_support::numbered;

using testing_support::item;
using testing_support::package;
using testing_support::recipient;

TEST(ConcurrentReadersTest, SeeWhatASingleThreadSees) {
  Repository repository;
  std::vector<std::string> ids;
  for (int r = 0; r < 200; ++r) {
    const std::string id = numbered("r", r);
    ids.push_back(id);
    (void)repository.upsert_recipient(
        Recipient{.id = id, .data_flags = {r % 3 == 0 ? "stale" : "x"}}, 0);
    for (int p = 0; p < r % 4; ++p) {
      const std::string package_id = id + numbered("-p", p);
      (void)repository.upsert_package(
          package(package_id, id,
                  p == 1 ? std::optional<std::string>("Sent") : std::nullopt),
          0);
      for (int i = 0; i < 3; ++i) {
        (void)repository.upsert_item(
            item(package_id + numbered("-i", i), package_id, i != 2), 0);
      }
    }
  }
  ids.emplace_back("not stored");

  const Repository& shared = repository;
  std::vector<std::optional<RecipientAggregate>> aggregates;
  std::vector<std::expected<RecipientSnapshot, ApiError>> snapshots;
  for (const std::string& id : ids) {
    aggregates.push_back(shared.recipient_aggregate(id));
    snapshots.push_back(recipient_snapshot(shared, id));
  }

  std::atomic<int> differences{0};
  {
    std::vector<std::jthread> readers;
    readers.reserve(8);
    for (int t = 0; t < 8; ++t) {
      readers.emplace_back([&, t] {
        for (int round = 0; round < 20; ++round) {
          for (std::size_t n = 0; n < ids.size(); ++n) {
            const std::size_t k =
                (n + static_cast<std::size_t>(t) * 17) % ids.size();
            const auto snapshot = recipient_snapshot(shared, ids[k]);
            const bool snapshot_same =
                snapshot.has_value() == snapshots[k].has_value() &&
                (snapshot ? *snapshot == *snapshots[k]
                          : snapshot.error() == snapshots[k].error());
            if (!snapshot_same ||
                shared.recipient_aggregate(ids[k]) != aggregates[k]) {
              differences.fetch_add(1, std::memory_order_relaxed);
            }
          }
        }
      });
    }
  }
  EXPECT_EQ(differences.load(), 0);
}

}  // namespace
}  // namespace service

namespace service {
namespace {

// Writers re-write a recipient, its two packages and their four items in one
// batch, every record carrying the same marker; readers must never see two
// markers in one snapshot, nor a version that went backwards.
TEST(ConcurrentRepositoryTest, ReadersSeeAllOfABatchOrNone) {
  ConcurrentRepository repository;
  constexpr int kRecipients = 4;
  const auto write_all = [&repository](int r, int marker, bool first) {
    const std::string id = numbered("r", r);
    const std::string tag = std::to_string(marker);
    const auto read_version = [&](const auto& record) -> std::int64_t {
      return record ? record->version : 0;
    };
    WriteBatch batch;
    batch.upsert_recipient(
        Recipient{.id = id, .handle = tag},
        first ? 0 : read_version(repository.get_recipient(id)));
    for (int p = 0; p < 2; ++p) {
      const std::string package_id = id + numbered("-p", p);
      batch.upsert_package(
          Package{.id = package_id, .recipient_id = id, .status = tag},
          read_version(repository.get_package(package_id)));
      for (int i = 0; i < 2; ++i) {
        const std::string item_id = package_id + numbered("-i", i);
        batch.upsert_item(Item{.id = item_id,
                               .package_id = package_id,
                               .name = tag,
                               .active = true},
                          read_version(repository.get_item(item_id)));
      }
    }
    return repository.apply(std::move(batch));
  };
  for (int r = 0; r < kRecipients; ++r) {
    ASSERT_TRUE(std::holds_alternative<Applied>(write_all(r, 0, true)));
  }

  std::atomic<int> mixed{0};
  std::atomic<int> applied{0};
  {
    std::vector<std::jthread> threads;
    threads.reserve(6);
    for (int w = 0; w < 2; ++w) {
      threads.emplace_back([&, w] {
        for (int n = 1; n <= 300; ++n) {
          // Another writer may slip in between the reads and the batch: a
          // conflict then stores nothing, which is what the readers check.
          if (std::holds_alternative<Applied>(
                  write_all(n % kRecipients, n * 2 + w, false))) {
            applied.fetch_add(1, std::memory_order_relaxed);
          }
        }
      });
    }
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        std::int64_t last_version[kRecipients] = {};
        for (int n = 0; n < 600; ++n) {
          const int r = (n + t) % kRecipients;
          const auto snapshot =
              recipient_snapshot(repository, numbered("r", r));
          const auto version =
              repository.get_recipient(numbered("r", r))->version;
          bool same = snapshot && snapshot->item_count == 4 &&
                      snapshot->package_status == snapshot->display_name &&
                      version >= last_version[r];
          if (snapshot) {
            for (const std::string& name : snapshot->all_item_names) {
              same = same && name == snapshot->display_name;
            }
          }
          last_version[r] = version;
          if (!same) mixed.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
  }
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_GT(applied.load(), 0);
  const Repository final_state = repository.copy();
  EXPECT_EQ(RepositoryPeer::check_invariants(final_state), "");
}

// Threads race to advance one record, each re-reading its version on a
// conflict: every accepted write advanced the version by exactly one.
TEST(ConcurrentRepositoryTest,
     ContendedUpsertsAdvanceTheVersionOncePerAcceptedWrite) {
  ConcurrentRepository repository;
  ASSERT_EQ(repository.upsert_item(item("i", "p"), 0),
            testing_support::updated(1));
  std::atomic<int> accepted{0};
  std::atomic<int> conflicts{0};
  {
    std::vector<std::jthread> threads;
    threads.reserve(6);
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] {
        for (int n = 0; n < 200; ++n) {
          const std::int64_t seen = repository.get_item("i")->version;
          const UpsertOutcome outcome =
              repository.upsert_item(item("i", "p"), seen);
          if (std::holds_alternative<Updated>(outcome)) {
            accepted.fetch_add(1, std::memory_order_relaxed);
          } else {
            conflicts.fetch_add(1, std::memory_order_relaxed);
          }
        }
      });
    }
  }
  EXPECT_EQ(accepted.load() + conflicts.load(), 1200);
  EXPECT_EQ(repository.get_item("i")->version, 1 + accepted.load());
  EXPECT_EQ(repository.read([](const Repository& r) {
    return r.recipient_aggregate("nobody").has_value();
  }),
            false);
}

}  // namespace
}  // namespace service

namespace service {
namespace {

// Beside 200 items that no one touches, one writer erases a set of 8 marker
// items in one batch and re-creates them, all named after a new marker, in
// the next; another erases and re-creates 100 items one at a time. Readers
// see the marker set whole or not at all in any one page, every untouched
// item once in every walk, and counts that agree with a listing of the same
// instant.
TEST(ConcurrentListingTest, EachPageIsOfOneInstant) {
  constexpr int kStable = 200;
  constexpr int kMarkers = 8;
  constexpr int kChurned = 100;
  ConcurrentRepository repository;
  {
    WriteBatch batch;
    for (int n = 0; n < kStable; ++n) {
      batch.upsert_item(item(numbered("s-", n), "p"), 0);
    }
    for (int n = 0; n < kMarkers; ++n) {
      batch.upsert_item(item(numbered("m-", n), "p", true, "marker 0"), 0);
    }
    for (int n = 0; n < kChurned; ++n) {
      batch.upsert_item(item(numbered("c-", n), "p"), 0);
    }
    ASSERT_TRUE(std::holds_alternative<Applied>(repository.apply(batch)));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> marker_batches{0};
  {
    std::vector<std::jthread> threads;
    threads.reserve(7);
    threads.emplace_back([&] {  // the marker set, erased and re-created
      for (int round = 1; round <= 120; ++round) {
        WriteBatch batch;
        for (int n = 0; n < kMarkers; ++n) {
          const std::string id = numbered("m-", n);
          const auto stored = repository.get_item(id);
          if (round % 2 == 1) {
            batch.erase_item(id, stored ? stored->version : 0);
          } else {
            batch.upsert_item(item(id, "p", true, numbered("marker ", round)),
                              0);
          }
        }
        if (std::holds_alternative<Applied>(repository.apply(batch))) {
          marker_batches.fetch_add(1, std::memory_order_relaxed);
        }
      }
      stop.store(true);
    });
    threads.emplace_back([&] {  // single erases and re-creations
      for (int n = 0; !stop.load(); ++n) {
        const std::string id = numbered("c-", n % kChurned);
        if (const auto stored = repository.get_item(id)) {
          (void)repository.erase_item(id, stored->version);
        } else {
          (void)repository.upsert_item(item(id, "p"), 0);
        }
      }
    });
    for (int t = 0; t < 3; ++t) {  // whole listings, one page each
      threads.emplace_back([&] {
        while (!stop.load()) {
          const Page<Item> page = repository.list_items({}, 100'000);
          std::map<std::string, int> markers;
          for (const Item& listed : page.records) {
            if (listed.id.starts_with("m-")) ++markers[listed.name];
          }
          const bool whole =
              markers.empty() ||
              (markers.size() == 1 && markers.begin()->second == kMarkers);
          if (!whole || page.next) torn.fetch_add(1);
          const auto [counts, listed] =
              repository.read([](const Repository& r) {
                return std::pair(r.counts(), r.list_items({}, 100'000));
              });
          if (counts.items != listed.records.size()) torn.fetch_add(1);
        }
      });
    }
    for (std::size_t t = 0; t < 2; ++t) {  // walks of small pages
      threads.emplace_back([&, t] {
        while (!stop.load()) {
          std::map<std::string, int> seen;
          std::string cursor;
          for (;;) {
            const Page<Item> page = repository.list_items(cursor, 7 + t);
            for (const Item& listed : page.records) ++seen[listed.id];
            if (!page.next) break;
            cursor = *page.next;
          }
          for (int n = 0; n < kStable; ++n) {
            if (seen[numbered("s-", n)] != 1) torn.fetch_add(1);
          }
        }
      });
    }
  }
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(marker_batches.load(), 0);
  const Repository final_state = repository.copy();
  EXPECT_EQ(RepositoryPeer::check_invariants(final_state), "");
  EXPECT_EQ(final_state.counts().items,
            final_state.list_items({}, 100'000).records.size());
}

}  // namespace
}  // namespace service
