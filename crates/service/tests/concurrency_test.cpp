// Several threads read one shared const repository at once; every snapshot
// and aggregate must equal the one taken on a single thread. Then
// ConcurrentRepository: batches seen whole, contended upserts, reads nested
// in read(f) while a writer waits, writes inside read(f), writers taking
// turns, and erases and re-creations beside readers that page through
// listings. Run under ThreadSanitizer too, so every case is bounded: a hang
// aborts through a watchdog instead of waiting for CTest's timeout.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/internal/read_mostly_lock.hpp"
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

using testing_support::item;
using testing_support::numbered;
using testing_support::package;
using testing_support::recipient;
using testing_support::updated;

using namespace std::chrono_literals;

// Aborts the test program, naming `what`, unless disarmed within `limit`: a
// regression that deadlocks then fails in seconds instead of hanging.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, const char* what)
      : thread_([this, limit, what] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "watchdog: %s did not finish in %llds\n", what,
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::jthread thread_;  // last: joined before the members it uses go
};

// Polls `condition` until it holds; false after 20 s (a generous liveness
// bound, not a timing assertion).
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

const internal::ReadMostlyLock& lock_of(const ConcurrentRepository& r) {
  return internal::LockAccess::of(r);
}

// A recipient "r" with package "p" holding items "i" and "j", each version 1.
void store_one_recipient(ConcurrentRepository& repository) {
  WriteBatch batch;
  batch.upsert_recipient(Recipient{.id = "r", .handle = "ada"}, 0);
  batch.upsert_package(package("p", "r", "Sent"), 0);
  batch.upsert_item(item("i", "p"), 0);
  batch.upsert_item(item("j", "p"), 0);
  ASSERT_TRUE(std::holds_alternative<Applied>(repository.apply(batch)));
}

// Inside a read of `repository`, starts a writer that renames item "i" and
// waits until it has raised its flag, that is, until it waits for this read;
// then calls `nested(outer)` and returns. The write lands after the read.
void while_a_writer_waits(
    ConcurrentRepository& repository,
    const std::function<void(const Repository& outer)>& nested) {
  const Watchdog watchdog(30s, "a read nested while a writer waits");
  std::optional<std::jthread> writer;
  std::atomic<bool> written{false};
  repository.read([&](const Repository& outer) {
    writer.emplace([&] {
      EXPECT_EQ(repository.upsert_item(item("i", "p", true, "renamed"), 1),
                updated(2));
      written.store(true);
    });
    const bool waiting =
        eventually([&] { return lock_of(repository).writer_present(); });
    EXPECT_TRUE(waiting);
    if (waiting) nested(outer);
    EXPECT_FALSE(written.load());  // the writer still waits for this read
    return 0;
  });
  writer.reset();  // joins
  EXPECT_TRUE(written.load());
  EXPECT_EQ(repository.get_item("i")->name, "renamed");
}

TEST(ConcurrentRepositoryNestingTest, NestedReadsFinishWhileAWriterWaits) {
  ConcurrentRepository repository;
  store_one_recipient(repository);
  while_a_writer_waits(repository, [&](const Repository& outer) {
    EXPECT_EQ(repository.get_item("i"), outer.get_item("i"));
    EXPECT_EQ(repository.get_item("i")->version, 1);
    EXPECT_EQ(repository.get_package("p"), outer.get_package("p"));
    EXPECT_EQ(repository.get_recipient("r"), outer.get_recipient("r"));
    EXPECT_EQ(repository.recipient_aggregate("r"),
              outer.recipient_aggregate("r"));
    // Deeper: a read inside a nested read inside the outer one.
    EXPECT_EQ(repository.read([&](const Repository& middle) {
      EXPECT_EQ(&middle, &outer);
      return repository.read(
          [](const Repository& inner) { return inner.get_item("j")->version; });
    }),
              1);
  });
}

TEST(ConcurrentRepositoryNestingTest, NestedSnapshotFinishesWhileAWriterWaits) {
  ConcurrentRepository repository;
  store_one_recipient(repository);
  while_a_writer_waits(repository, [&](const Repository& outer) {
    const auto nested = recipient_snapshot(repository, "r");
    ASSERT_TRUE(nested.has_value());
    EXPECT_EQ(*nested, *recipient_snapshot(outer, "r"));
    EXPECT_EQ(nested->item_count, 2);
    EXPECT_FALSE(recipient_snapshot(repository, "nobody").has_value());
  });
}

TEST(ConcurrentRepositoryNestingTest, NestedCopyFinishesWhileAWriterWaits) {
  ConcurrentRepository repository;
  store_one_recipient(repository);
  while_a_writer_waits(repository, [&](const Repository& outer) {
    const Repository copy = repository.copy();
    EXPECT_EQ(RepositoryPeer::dump(copy), RepositoryPeer::dump(outer));
    EXPECT_EQ(RepositoryPeer::check_invariants(copy), "");
  });
}

// Every write of the object, called inside read(f) of it on the same thread,
// at any depth: std::logic_error, nothing stored, and the object (lock
// included) as usable as before, by this thread and by others.
TEST(ConcurrentRepositoryNestingTest, AWriteInsideReadThrowsAndWritesNothing) {
  ConcurrentRepository repository;
  store_one_recipient(repository);
  ConcurrentRepository other;
  const std::string before = RepositoryPeer::dump(repository.copy());
  const std::vector<std::function<void()>> writes = {
      [&] { (void)repository.upsert_recipient(recipient("r"), 1); },
      [&] { (void)repository.upsert_recipient(recipient("new"), 0); },
      [&] { (void)repository.upsert_package(package("p", "r"), 1); },
      [&] { (void)repository.upsert_item(item("i", "p"), 1); },
      [&] { (void)repository.upsert_item(item("new", "p"), 0); },
      [&] {
        WriteBatch batch;
        batch.upsert_item(item("new", "p"), 0);
        (void)repository.apply(std::move(batch));
      },
  };
  const Watchdog watchdog(30s, "writes inside read(f)");
  for (std::size_t n = 0; n < writes.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_THROW(repository.read([&](const Repository&) {
      writes[n]();
      return 0;
    }),
                 std::logic_error);
    EXPECT_THROW(repository.read([&](const Repository&) {
      return repository.read([&](const Repository&) {
        writes[n]();
        return 0;
      });
    }),
                 std::logic_error);
    // Inside a read of another object that is inside a read of this one.
    EXPECT_THROW(repository.read([&](const Repository&) {
      return other.read([&](const Repository&) {
        writes[n]();
        return 0;
      });
    }),
                 std::logic_error);
  }
  EXPECT_EQ(RepositoryPeer::dump(repository.copy()), before);
  EXPECT_FALSE(lock_of(repository).writer_present());
  EXPECT_EQ(lock_of(repository).writers_waiting(), 0U);
  EXPECT_EQ(repository.upsert_item(item("i", "p"), 1), updated(2));
  std::jthread([&] {
    EXPECT_EQ(repository.upsert_item(item("i", "p"), 2), updated(3));
  }).join();
  EXPECT_EQ(repository.get_item("i")->version, 3);
}

// Another object is not nested: inside read(f) of one, the other's reads
// and writes run as usual, and each object still refuses its own writes.
TEST(ConcurrentRepositoryNestingTest,
     CallsOnAnotherObjectInsideReadRunAsUsual) {
  ConcurrentRepository first;
  ConcurrentRepository second;
  store_one_recipient(first);
  const Watchdog watchdog(30s, "calls on another object inside read(f)");
  first.read([&](const Repository&) {
    EXPECT_EQ(second.upsert_item(item("x", "p"), 0), updated(1));
    EXPECT_EQ(second.get_item("x")->version, 1);
    second.read([&](const Repository&) {
      EXPECT_THROW((void)second.upsert_item(item("x", "p"), 1),
                   std::logic_error);
      EXPECT_EQ(first.get_item("i")->version, 1);
      return 0;
    });
    EXPECT_EQ(second.upsert_item(item("x", "p"), 1), updated(2));
    return 0;
  });
  EXPECT_EQ(second.get_item("x")->version, 2);
}

// A read whose `f` throws ends like any other: the thread may write again.
TEST(ConcurrentRepositoryNestingTest,
     AReadThatThrowsLeavesTheThreadFreeToWrite) {
  ConcurrentRepository repository;
  store_one_recipient(repository);
  EXPECT_THROW(repository.read([&](const Repository&) -> int {
    return repository.read(
        [](const Repository&) -> int { throw std::runtime_error("from f"); });
  }),
               std::runtime_error);
  EXPECT_FALSE(lock_of(repository).held_by_this_thread());
  EXPECT_EQ(repository.upsert_item(item("i", "p"), 1), updated(2));
}

// Writers queue behind a held read in a known order, A first; then A, once
// served, writes again. Each write expects the version its place in the
// queue gives it, so any other order would make one conflict; in
// particular A's second write, drawn after B and C were waiting, comes last.
TEST(ConcurrentRepositoryWritersTest, WritersAreServedInTheOrderTheyArrive) {
  ConcurrentRepository repository;
  ASSERT_EQ(repository.upsert_item(item("i", "p"), 0), updated(1));
  const Watchdog watchdog(30s, "writers in order");
  std::vector<UpsertOutcome> a_outcomes;
  std::optional<UpsertOutcome> b_outcome;
  std::optional<UpsertOutcome> c_outcome;
  {
    std::vector<std::jthread> writers;
    writers.reserve(3);
    repository.read([&](const Repository&) {
      const auto& lock = lock_of(repository);
      writers.emplace_back([&] {
        a_outcomes.push_back(repository.upsert_item(item("i", "p"), 1));
        a_outcomes.push_back(repository.upsert_item(item("i", "p"), 4));
      });
      EXPECT_TRUE(eventually([&] { return lock.writer_present(); }));
      writers.emplace_back(
          [&] { b_outcome = repository.upsert_item(item("i", "p"), 2); });
      EXPECT_TRUE(eventually([&] { return lock.writers_waiting() == 2; }));
      writers.emplace_back(
          [&] { c_outcome = repository.upsert_item(item("i", "p"), 3); });
      EXPECT_TRUE(eventually([&] { return lock.writers_waiting() == 3; }));
      return 0;
    });
  }
  ASSERT_EQ(a_outcomes.size(), 2U);
  EXPECT_EQ(a_outcomes[0], updated(2));
  EXPECT_EQ(b_outcome, updated(3));
  EXPECT_EQ(c_outcome, updated(4));
  EXPECT_EQ(a_outcomes[1], updated(5));
}

// Writes queued together may run on one another's threads; each result and
// each exception still comes back to the thread that called. B's write
// overflows the version of "full"; B and C queue behind A while a read
// holds, so whichever of them runs the second batch runs the other's write.
TEST(ConcurrentRepositoryWritersTest, EachWriterGetsItsOwnResultOrException) {
  Repository initial;
  ASSERT_EQ(initial.upsert_item(item("full", "p"), 0), updated(1));
  ASSERT_EQ(initial.upsert_item(item("i", "p"), 0), updated(1));
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
  RepositoryPeer::set_item_version(initial, "full", kLast);
  ConcurrentRepository repository(std::move(initial));
  const Watchdog watchdog(30s, "writers' results");
  std::optional<UpsertOutcome> a_outcome;
  std::optional<UpsertOutcome> c_outcome;
  std::atomic<bool> b_overflowed{false};
  {
    std::vector<std::jthread> writers;
    writers.reserve(3);
    repository.read([&](const Repository&) {
      const auto& lock = lock_of(repository);
      writers.emplace_back(
          [&] { a_outcome = repository.upsert_item(item("i", "p"), 1); });
      EXPECT_TRUE(eventually([&] { return lock.writer_present(); }));
      writers.emplace_back([&] {
        try {
          (void)repository.upsert_item(item("full", "p", true, "x"), kLast);
        } catch (const std::overflow_error&) {
          b_overflowed.store(true);
        }
      });
      EXPECT_TRUE(eventually([&] { return lock.writers_waiting() == 2; }));
      writers.emplace_back(
          [&] { c_outcome = repository.upsert_item(item("i", "p"), 2); });
      EXPECT_TRUE(eventually([&] { return lock.writers_waiting() == 3; }));
      return 0;
    });
  }
  EXPECT_EQ(a_outcome, updated(2));
  EXPECT_TRUE(b_overflowed.load());
  EXPECT_EQ(c_outcome, updated(3));
  EXPECT_EQ(repository.get_item("full")->version, kLast);
  EXPECT_EQ(repository.get_item("full")->name, "name of full");
}

// Four writers write back to back beside four busy readers, each side
// until the other has made its count: the writers until every reader has
// taken kReads snapshots, the readers until every writer has made kWrites
// writes (and they their own kReads). So the test ends only if readers get in
// between back-to-back writes and writers get in among busy readers; a starved
// side hangs it and the watchdog aborts. Liveness only: how evenly the writers
// share is scheduling, measured in the benchmarks (the order is the test
// above).
TEST(ConcurrentRepositoryWritersTest, BusyWritersAndReadersBothProgress) {
  constexpr std::size_t kWriters = 4;
  constexpr std::size_t kReaders = 4;
  constexpr int kWrites = 300;
  constexpr int kReads = 50;
  ConcurrentRepository repository;
  const Watchdog watchdog(60s, "busy writers beside readers");
  std::array<std::atomic<int>, kWriters> written{};
  std::array<std::atomic<int>, kReaders> snapshots{};
  std::atomic<int> writes_refused{0};
  std::atomic<int> mixed{0};
  const auto fewest = [](const auto& counts) {
    int least = std::numeric_limits<int>::max();
    for (const auto& count : counts) least = std::min(least, count.load());
    return least;
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(kWriters + kReaders);
    for (std::size_t w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        const std::string id = numbered("r", w);
        const std::string package_id = id + "-p";
        for (int n = 0; n < kWrites || fewest(snapshots) < kReads; ++n) {
          const std::string tag = std::to_string(n);
          WriteBatch batch;
          batch.upsert_recipient(Recipient{.id = id, .handle = tag}, n);
          batch.upsert_package(
              Package{.id = package_id, .recipient_id = id, .status = tag}, n);
          batch.upsert_item(item(package_id + "-i", package_id, true, tag), n);
          if (std::holds_alternative<Applied>(repository.apply(batch))) {
            written[w].fetch_add(1);
          } else {
            writes_refused.fetch_add(1);
          }
        }
      });
    }
    for (std::size_t t = 0; t < kReaders; ++t) {
      threads.emplace_back([&, t] {
        // Until its own count too: the writers wait for it.
        for (std::size_t n = t;
             fewest(written) < kWrites || snapshots[t].load() < kReads; ++n) {
          const auto snapshot =
              recipient_snapshot(repository, numbered("r", n % kWriters));
          if (!snapshot) continue;  // not written yet
          snapshots[t].fetch_add(1);
          if (snapshot->package_status != snapshot->display_name ||
              snapshot->item_names != std::vector{snapshot->display_name}) {
            mixed.fetch_add(1);
          }
        }
      });
    }
  }
  EXPECT_GE(fewest(written), kWrites);
  EXPECT_GE(fewest(snapshots), kReads);
  EXPECT_EQ(writes_refused.load(), 0);  // each writer owns its recipient
  EXPECT_EQ(mixed.load(), 0);
}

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
  const Watchdog watchdog(60s, "erases and re-creations beside listings");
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
