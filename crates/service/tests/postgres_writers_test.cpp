// Many writers on one schema: several processes, each with several threads,
// run the read-merge-retry loop on the same few recipients, each write
// appending a flag of its own. At the end no update is lost: every flag is
// there once, and each version is 1 + the writes accepted. And writers
// that erase and re-create records while readers page through them.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "postgres_support.hpp"
#include "test_support.hpp"

namespace service {
namespace {

constexpr int kProcesses = 3;
constexpr int kThreads = 4;
constexpr int kWritesPerThread = 12;
constexpr int kRecipients = 3;

std::string recipient_id(int n) { return testing_support::numbered("r", n); }

std::string flag_of(int process, int thread, int write) {
  return testing_support::numbered("f", process) + "-" +
         std::to_string(thread) + "-" + std::to_string(write);
}

// One thread's loop; returns false when a call failed.
bool write_flags(PostgresRepository& repository, int process, int thread) {
  for (int write = 0; write < kWritesPerThread; ++write) {
    const std::string id =
        recipient_id((process * kThreads + thread + write) % kRecipients);
    for (;;) {
      const auto current = repository.get_recipient(id);
      if (!current) {
        std::fprintf(stderr, "read failed: %s\n",
                     current.error().message.c_str());
        return false;
      }
      if (!*current) return false;
      Recipient merged = **current;
      merged.data_flags.push_back(flag_of(process, thread, write));
      const auto outcome =
          repository.upsert_recipient(merged, (*current)->version);
      if (!outcome) {
        std::fprintf(stderr, "write failed: %s\n",
                     outcome.error().message.c_str());
        return false;
      }
      if (std::holds_alternative<Updated>(*outcome)) break;
    }
  }
  return true;
}

// A child process's work: its own repository and threads. Exits 0 when
// every call succeeded.
[[noreturn]] void run_child(const pg_testing::TestSchema& schema, int process) {
  int status = 1;
  try {
    PostgresOptions options;
    options.schema = schema.name();
    options.connections = kThreads;
    options.timeout = std::chrono::milliseconds(20000);
    auto repository = PostgresRepository::connect(schema.conninfo(), options);
    if (repository) {
      std::atomic<bool> all{true};
      std::vector<std::thread> threads;
      threads.reserve(kThreads);
      for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([&, thread] {
          if (!write_flags(*repository, process, thread)) all = false;
        });
      }
      for (std::thread& thread : threads) thread.join();
      status = all ? 0 : 2;
    }
  } catch (...) {
    status = 3;
  }
  ::_exit(status);
}

TEST(PostgresWritersTest, ProcessesAndThreadsLoseNoUpdate) {
  if (pg_testing::server_conninfo().empty()) {
    GTEST_SKIP() << "no PostgreSQL server";
  }
  const pg_testing::TestSchema schema;
  {
    PostgresRepository repository = schema.connect();
    for (int n = 0; n < kRecipients; ++n) {
      ASSERT_EQ(pg_testing::ok(repository.upsert_recipient(
                    testing_support::recipient(recipient_id(n)), 0)),
                testing_support::updated(1));
    }
  }  // no connection is carried into the children

  std::vector<pid_t> children;
  for (int process = 0; process < kProcesses; ++process) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) run_child(schema, process);
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "a writer process failed with status " << status;
  }

  std::map<std::string, std::vector<std::string>> wanted;
  for (int process = 0; process < kProcesses; ++process) {
    for (int thread = 0; thread < kThreads; ++thread) {
      for (int write = 0; write < kWritesPerThread; ++write) {
        wanted[recipient_id((process * kThreads + thread + write) %
                            kRecipients)]
            .push_back(flag_of(process, thread, write));
      }
    }
  }
  PostgresRepository repository = schema.connect();
  for (auto& [id, flags] : wanted) {
    SCOPED_TRACE(id);
    const auto stored = pg_testing::ok(repository.get_recipient(id));
    ASSERT_TRUE(stored);
    std::vector<std::string> got = stored->data_flags;
    std::ranges::sort(got);
    std::ranges::sort(flags);
    EXPECT_EQ(got, flags);
    EXPECT_EQ(stored->version, 1 + static_cast<std::int64_t>(flags.size()));
  }
}

// A writer erases a set of marked recipients in one batch and brings them
// back, marked anew, in the next, while readers page through the
// recipients: a page holding the whole store shows the set whole or not at
// all, with one mark, and a walk of small pages lists every record that
// stays stored exactly once, in first-stored order.
TEST(PostgresWritersTest, PagesSeeBatchesWholeWhileWritersEraseAndRecreate) {
  if (pg_testing::server_conninfo().empty()) {
    GTEST_SKIP() << "no PostgreSQL server";
  }
  constexpr int kSteady = 40;
  constexpr int kMarked = 5;
  constexpr int kRounds = 30;
  const pg_testing::TestSchema schema;
  PostgresRepository repository = schema.connect();
  std::vector<std::string> steady;
  for (int n = 0; n < kSteady; ++n) {
    steady.push_back(testing_support::numbered("s", n));
    ASSERT_EQ(pg_testing::ok(repository.upsert_recipient(
                  testing_support::recipient(steady.back()), 0)),
              testing_support::updated(1));
  }
  const auto marked = [](int n) { return testing_support::numbered("m", n); };
  for (int n = 0; n < kMarked; ++n) {
    ASSERT_EQ(pg_testing::ok(repository.upsert_recipient(
                  Recipient{.id = marked(n), .handle = "round 0"}, 0)),
              testing_support::updated(1));
  }

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread writer([&] {
    for (int round = 1; round <= kRounds; ++round) {
      // Each marked record's version is 2 * round - 1 before its erase.
      const std::int64_t version = 2 * round - 1;
      WriteBatch erase;
      WriteBatch recreate;
      for (int n = 0; n < kMarked; ++n) {
        erase.erase_recipient(marked(n), version);
        recreate.upsert_recipient(
            Recipient{.id = marked(n),
                      .handle = "round " + std::to_string(round)},
            version + 1);
      }
      const auto erased = repository.apply(std::move(erase));
      const auto back = repository.apply(std::move(recreate));
      if (!erased || !back || !std::holds_alternative<Applied>(*erased) ||
          !std::holds_alternative<Applied>(*back)) {
        ++failures;
      }
    }
    done = true;
  });
  const auto read_whole = [&] {
    while (!done) {
      const auto page = repository.list_recipients({}, 1000);
      if (!page) {
        ++failures;
        continue;
      }
      std::vector<std::string> marks;
      for (const Recipient& r : page->records) {
        if (r.id.starts_with("m")) marks.push_back(r.handle.value_or(""));
      }
      const bool whole = marks.empty() || marks.size() == kMarked;
      if (!whole || std::ranges::count(marks, marks.empty() ? "" : marks[0]) !=
                        static_cast<std::ptrdiff_t>(marks.size())) {
        ADD_FAILURE() << "a page showed " << marks.size() << " marked records";
        ++failures;
      }
    }
  };
  const auto walk_small = [&] {
    while (!done) {
      std::vector<std::string> walked;
      std::string cursor;
      for (;;) {
        const auto page = repository.list_recipients(cursor, 7);
        if (!page) {
          ++failures;
          return;
        }
        for (const Recipient& r : page->records) {
          if (r.id.starts_with("s")) walked.push_back(r.id);
        }
        if (!page->next) break;
        cursor = *page->next;
      }
      if (walked != steady) {
        ADD_FAILURE() << "a walk listed " << walked.size()
                      << " steady records, not each once in order";
        ++failures;
      }
    }
  };
  std::thread whole(read_whole);
  std::thread small(walk_small);
  writer.join();
  whole.join();
  small.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(pg_testing::ok(repository.counts()),
            (StoreCounts{kSteady + kMarked, 0, 0}));
}

// Threads race to update, erase and re-create one record, alone and in
// batches that erase and re-create at once, each from what it last read. Every
// accepted write takes a version no other write took, 2, 3, ... in turn, so
// that the final version is 1 + the writes accepted; a refused upsert never
// names the version it expected; no racer sees Unavailable.
TEST(PostgresWritersTest, RacingErasesAndRecreationsNeverRepeatAVersion) {
  if (pg_testing::server_conninfo().empty()) {
    GTEST_SKIP() << "no PostgreSQL server";
  }
  constexpr std::size_t kRacers = 4;
  constexpr int kTurns = 40;
  const pg_testing::TestSchema schema;
  PostgresRepository repository = schema.connect();
  ASSERT_EQ(pg_testing::ok(repository.upsert_recipient(
                testing_support::recipient("x"), 0)),
            testing_support::updated(1));

  std::atomic<int> failures{0};
  std::vector<std::vector<std::int64_t>> accepted(kRacers);
  const auto race = [&](std::size_t racer) {
    std::int64_t tombstone = 0;  // the last erase this racer saw accepted
    // An upsert expecting `expected`; false when the call failed.
    const auto upsert = [&](std::int64_t expected) {
      const auto outcome = repository.upsert_recipient(
          testing_support::recipient("x"), expected);
      if (!outcome) return false;
      if (const auto* done = std::get_if<Updated>(&*outcome)) {
        accepted[racer].push_back(done->new_version);
      } else if (std::get<Conflict>(*outcome).actual == expected) {
        ADD_FAILURE() << "an upsert refused the version it expected";
        ++failures;
      }
      return true;
    };
    for (int turn = 0; turn < kTurns; ++turn) {
      const auto read = repository.get_recipient("x");
      if (!read) {
        ++failures;
        return;
      }
      if (!*read) {
        // Erased: a create, or a write expecting the erase it saw.
        if (!upsert(turn % 2 == 0 ? 0 : tombstone)) {
          ++failures;
          return;
        }
        continue;
      }
      // Stored: an update, an erase, or both an erase and a re-creation.
      const std::int64_t version = (*read)->version;
      if (turn % 3 == 0) {
        if (!upsert(version)) {
          ++failures;
          return;
        }
      } else if (turn % 3 == 1) {
        WriteBatch both;
        both.erase_recipient("x", version);
        both.upsert_recipient(testing_support::recipient("x"), version + 1);
        const auto outcome = repository.apply(std::move(both));
        if (!outcome) {
          ++failures;
          return;
        }
        if (const auto* done = std::get_if<Applied>(&*outcome)) {
          accepted[racer].insert(accepted[racer].end(),
                                 done->new_versions.begin(),
                                 done->new_versions.end());
        }
      } else {
        const auto outcome = repository.erase_recipient("x", version);
        if (!outcome) {
          ++failures;
          return;
        }
        if (const auto* done = std::get_if<Erased>(&*outcome)) {
          accepted[racer].push_back(done->version);
          tombstone = done->version;
        }
      }
    }
  };
  std::vector<std::thread> racers;
  racers.reserve(kRacers);
  for (std::size_t racer = 0; racer < kRacers; ++racer) {
    racers.emplace_back(race, racer);
  }
  for (std::thread& racer : racers) racer.join();
  EXPECT_EQ(failures, 0);

  std::vector<std::int64_t> all;
  for (const auto& versions : accepted) {
    all.insert(all.end(), versions.begin(), versions.end());
  }
  std::ranges::sort(all);
  std::vector<std::int64_t> wanted(all.size());
  for (std::size_t n = 0; n < wanted.size(); ++n) {
    wanted[n] = 2 + static_cast<std::int64_t>(n);
  }
  EXPECT_EQ(all, wanted);
  const std::int64_t last = 1 + static_cast<std::int64_t>(all.size());
  const auto stored = pg_testing::ok(repository.get_recipient("x"));
  if (stored) {
    EXPECT_EQ(stored->version, last);
  } else {
    EXPECT_EQ(pg_testing::ok(repository.upsert_recipient(
                  testing_support::recipient("x"), last)),
              testing_support::updated(last + 1));
  }
}

// Threads race, round after round, on records that do not exist yet, with
// batches of distinct upserts (each write expecting 0, another small
// version, or the version it read) and lone erases. Each record's accepted
// writes take the versions 1, 2, ... once each, and the last of them is
// what is stored: a new record that expected another version than 0 took
// version 1, never a version the answer made up.
TEST(PostgresWritersTest, RacingCreatorsOfNewRecordsTakeEachVersionOnce) {
  if (pg_testing::server_conninfo().empty()) {
    GTEST_SKIP() << "no PostgreSQL server";
  }
  constexpr int kRacers = 8;
  constexpr int kRounds = 60;
  const pg_testing::TestSchema schema;
  PostgresRepository repository = schema.connect({.connections = kRacers});
  std::barrier round_start(kRacers);
  std::mutex lock;
  // Each id's accepted versions, and whether each was an erase's.
  std::map<std::string, std::map<std::int64_t, bool>> taken;
  std::atomic<int> failures{0};
  const auto accept = [&](const std::string& id, std::int64_t version,
                          bool erase) {
    const std::lock_guard held(lock);
    if (!taken[id].emplace(version, erase).second) {
      ADD_FAILURE() << id << " took version " << version << " twice";
    }
  };
  const auto race = [&](int racer) {
    std::mt19937 random(static_cast<unsigned>(racer));
    const auto pick = [&](int bound) {
      return std::uniform_int_distribution<int>(0, bound - 1)(random);
    };
    const auto read = [&](const std::string& id) -> std::int64_t {
      const auto found = repository.get_recipient(id);
      if (!found) ++failures;
      return found && *found ? (*found)->version : 0;
    };
    for (int round = 0; round < kRounds; ++round) {
      round_start.arrive_and_wait();
      const std::string ids[] = {testing_support::numbered("a", round),
                                 testing_support::numbered("b", round)};
      for (int turn = 0; turn < 3; ++turn) {
        if (turn > 0 && pick(3) == 0) {
          const std::string& id = ids[pick(2)];
          const auto erased = repository.erase_recipient(id, read(id));
          if (!erased) ++failures;
          if (const auto* done =
                  erased ? std::get_if<Erased>(&*erased) : nullptr) {
            accept(id, done->version, true);
          }
          continue;
        }
        WriteBatch batch;
        for (const std::string& id : ids) {
          // 0, another small version, or the version read.
          std::int64_t expected = 0;
          switch (pick(3)) {
            case 0:
              break;
            case 1:
              expected = 1 + pick(4);
              break;
            default:
              expected = read(id);
          }
          batch.upsert_recipient(testing_support::recipient(id), expected);
        }
        const auto outcome = repository.apply(std::move(batch));
        if (!outcome) ++failures;
        if (const auto* done =
                outcome ? std::get_if<Applied>(&*outcome) : nullptr) {
          for (std::size_t i = 0; i < std::size(ids); ++i) {
            accept(ids[i], done->new_versions.at(i), false);
          }
        }
      }
    }
  };
  std::vector<std::thread> racers;
  racers.reserve(kRacers);
  for (int racer = 0; racer < kRacers; ++racer)
    racers.emplace_back(race, racer);
  for (std::thread& racer : racers) racer.join();
  EXPECT_EQ(failures, 0);
  for (const auto& [id, versions] : taken) {
    SCOPED_TRACE(id);
    std::int64_t next = 1;
    for (const auto& entry : versions) EXPECT_EQ(entry.first, next++);
    const auto& [last, erase] = *versions.rbegin();
    const auto stored = pg_testing::ok(repository.get_recipient(id));
    if (erase) {
      EXPECT_EQ(stored, std::nullopt);
    } else {
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(stored->version, last);
    }
  }
}

}  // namespace
}  // namespace service
