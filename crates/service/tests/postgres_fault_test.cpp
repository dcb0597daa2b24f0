// Faults of the server, each on a private throwaway server of its own: a
// crash (pg_ctl stop -m immediate) while batches stream in and a restart,
// and a wrong password.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "postgres_support.hpp"
#include "test_support.hpp"

namespace service {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Both a limit handed to the repository and half of the bound checked below: kTimeout plus kSlack
// gives 2000 ms for the read during the outage and for the slowest apply().
constexpr milliseconds kTimeout{1000};
// Every call returns within its timeout plus this.
constexpr milliseconds kSlack{1000};

// How a writer saw one batch end. kOther is the starting value and stays for an exception, an
// unexpected error kind or an answer that is not Applied, so none of these passes unnoticed.
enum class Reported { kApplied, kUnavailable, kInDoubt, kOther };

struct Sent {
  int batch = 0;
  Reported reported = Reported::kOther;
};

std::string marker(int batch) { return testing_support::numbered("m", batch); }

// Batch n stores three new records, each carrying its marker.
WriteBatch batch_of(int n) {
  // The ids and the changing fields all derive from the marker, so the batches share no record and
  // the expected version 0, for a record not stored yet, fits each of them.
  const std::string m = marker(n);
  WriteBatch batch;
  batch.upsert_recipient(Recipient{.id = "r" + m, .handle = m}, 0);
  batch.upsert_package(
      Package{.id = "p" + m, .recipient_id = "r" + m, .status = m}, 0);
  batch.upsert_item(
      Item{.id = "i" + m, .package_id = "p" + m, .name = m, .active = true}, 0);
  return batch;
}

TEST(PostgresFaultTest, CrashWhileBatchesStreamInLosesNoAppliedBatch) {
  pg_testing::PrivateServer server("faults");
  // Four connections make one for each of the three writers and one for the main thread's read.
  auto connected = PostgresRepository::connect(
      server.conninfo(), {.connections = 4, .timeout = kTimeout});
  ASSERT_TRUE(connected) << connected.error().message;
  PostgresRepository& repository = *connected;

  std::mutex mutex;
  std::vector<Sent> sent;
  // Hands every batch a number of its own, whichever thread asks. Two batches with one number
  // would write the same ids and spoil the count of stored records.
  std::atomic<int> next{0};
  std::atomic<bool> stop{false};
  std::atomic<Clock::duration::rep> slowest{0};
  std::atomic<int> applied_since_resume{0};
  std::atomic<bool> resumed{false};
  // Each writer sends batches until told to stop, and records each one only after its call has
  // ended. A batch under way when stop is set is therefore still finished and listed.
  const auto writer = [&] {
    while (!stop) {
      const int n = next++;
      const auto start = Clock::now();
      Reported reported = Reported::kOther;
      try {
        const auto outcome = repository.apply(batch_of(n));
        if (outcome && std::holds_alternative<Applied>(*outcome)) {
          reported = Reported::kApplied;
          if (resumed) ++applied_since_resume;
        } else if (!outcome &&
                   outcome.error().kind == ApiError::Kind::Unavailable) {
          reported = Reported::kUnavailable;
        } else if (!outcome &&
                   outcome.error().kind == ApiError::Kind::InDoubt) {
          reported = Reported::kInDoubt;
        }
      } catch (...) {
        reported = Reported::kOther;  // counted as a failure below
      }
      const auto took = (Clock::now() - start).count();
      // Keeps the maximum without a lock. A failed exchange reloads seen: with slowest at 5 and
      // took at 9, another thread storing 12 first makes the exchange fail, 9 > 12 is false, and
      // 12 stays.
      for (auto seen = slowest.load();
           took > seen && !slowest.compare_exchange_weak(seen, took);) {
      }
      // Taken after the call, so the lock guards only the list and the writers' batches can
      // overlap on the server.
      const std::lock_guard lock(mutex);
      sent.push_back({n, reported});
    }
  };
  std::vector<std::thread> writers;
  writers.reserve(3);
  for (int t = 0; t < 3; ++t) writers.emplace_back(writer);

  // Leaves time for some batches to be applied before the crash, which the check of applied at the
  // end needs.
  std::this_thread::sleep_for(milliseconds(400));
  server.halt();
  // During the outage every call fails, within its timeout, and says so.
  std::this_thread::sleep_for(milliseconds(300));
  const auto start = Clock::now();
  // An absent record would be a successful, empty answer, so this read must end in an error
  // whether or not batch 0 was stored.
  const auto read = repository.get_recipient("r" + marker(0));
  EXPECT_LT(Clock::now() - start, kTimeout + kSlack);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, ApiError::Kind::Unavailable);
  EXPECT_FALSE(read.error().message.empty());
  std::this_thread::sleep_for(milliseconds(300));

  server.resume();
  // Set only after resume() has returned, so that the count which ends the wait below is of
  // batches applied with the server back.
  resumed = true;
  // The same object works again, without being rebuilt.
  const auto until = Clock::now() + std::chrono::seconds(10);
  // Ends at the fifth applied batch, or after ten seconds, when the check below reports the
  // shortfall.
  while (applied_since_resume < 5 && Clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  stop = true;
  // With the writers joined, sent can be read below without the mutex.
  for (std::thread& thread : writers) thread.join();
  EXPECT_GE(applied_since_resume.load(), 5);
  EXPECT_LT(Clock::duration(slowest.load()), kTimeout + kSlack);

  int applied = 0;
  int unavailable = 0;
  int in_doubt = 0;
  for (const Sent& one : sent) {
    SCOPED_TRACE(one.batch);
    ASSERT_NE(one.reported, Reported::kOther);
    const std::string m = marker(one.batch);
    // Read back through the same repository, after the restart, so the records found are those
    // that survived the crash.
    const auto r = pg_testing::ok(repository.get_recipient("r" + m));
    const auto p = pg_testing::ok(repository.get_package("p" + m));
    const auto i = pg_testing::ok(repository.get_item("i" + m));
    const int present = (r ? 1 : 0) + (p ? 1 : 0) + (i ? 1 : 0);
    // Whole or not at all, and whole when it was reported applied.
    EXPECT_TRUE(present == 0 || present == 3) << present << " of 3 stored";
    // Applied means stored, Unavailable means not stored; only InDoubt
    // leaves it open.
    if (one.reported == Reported::kApplied) {
      ++applied;
      EXPECT_EQ(present, 3);
    } else if (one.reported == Reported::kUnavailable) {
      ++unavailable;
      EXPECT_EQ(present, 0);
    } else {
      ++in_doubt;
    }
    if (present == 3) {
      EXPECT_EQ(r->handle, m);
      EXPECT_EQ(p->status, m);
      EXPECT_EQ(i->name, m);
    }
  }
  EXPECT_GT(applied, 0);
  EXPECT_GT(unavailable, 0);
  const PostgresStats stats = repository.stats();
  // Ties the repository's own counter to what callers were told: each InDoubt answer is counted
  // once.
  EXPECT_EQ(stats.in_doubt, static_cast<std::uint64_t>(in_doubt));
  // How many answers the crash cuts off varies from run to run, so these numbers are reported and
  // not held to a minimum.
  RecordProperty("settled", std::to_string(stats.settled));
  RecordProperty("in_doubt", std::to_string(in_doubt));
  std::cout << "lost answers: " << stats.settled << " settled, " << in_doubt
            << " in doubt; " << stats << '\n';
}

TEST(PostgresFaultTest, WrongPasswordIsRefusedWithoutShowingIt) {
  pg_testing::PrivateServer server("password");
  {
    pg_testing::Sql sql(server.conninfo());
    // CREATE on the database lets the role make a schema there, so the right password further down
    // is enough for a working repository.
    sql.run(
        "CREATE ROLE service_password_role LOGIN PASSWORD 'right-secret-1'; "
        "GRANT CREATE ON DATABASE postgres TO service_password_role");
  }
  const std::string as_role =
      server.conninfo() + " user=service_password_role password=";
  const auto refused = PostgresRepository::connect(as_role + "wrong-secret-2",
                                                   {.timeout = kTimeout});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ApiError::Kind::Refused);
  // 28P01 is PostgreSQL's code for an invalid password. The message must carry the cause and yet
  // neither of the two passwords.
  EXPECT_NE(refused.error().message.find("SQLSTATE 28P01"), std::string::npos)
      << refused.error().message;
  EXPECT_NE(refused.error().message.find("password"), std::string::npos)
      << refused.error().message;
  EXPECT_EQ(refused.error().message.find("wrong-secret-2"), std::string::npos)
      << refused.error().message;
  EXPECT_EQ(refused.error().message.find("right-secret-1"), std::string::npos);

  auto accepted = PostgresRepository::connect(as_role + "right-secret-1",
                                              {.timeout = kTimeout});
  ASSERT_TRUE(accepted) << accepted.error().message;
  // The first write, expecting version 0, yields version 1: the accepted connection can store and
  // not just log in.
  EXPECT_EQ(pg_testing::ok(
                accepted->upsert_recipient(testing_support::recipient("r"), 0)),
            testing_support::updated(1));
}

}  // namespace
}  // namespace service
