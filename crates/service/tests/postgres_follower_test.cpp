// PostgresFollower against the tests' server: the replica equals the server
// after sync() over random writes, batches arrive whole, writers racing the
// load lose and double nothing, lost streams heal by themselves, the server
// and role are checked, and the change feed tells every transaction.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/internal/store.hpp"
#include "postgres/follower.hpp"
#include "postgres/internal/pgoutput.hpp"
#include "postgres_support.hpp"
#include "service.hpp"

namespace service {
namespace {

using pg_testing::ok;
using pg_testing::Sql;
using pg_testing::TestSchema;
using std::chrono::milliseconds;

// Each test has a schema of its own; without a server, the tests skip.
class PostgresFollowerTest : public ::testing::Test {
 protected:
  // The schema is a member, built before SetUp() runs, and an empty conninfo is its sign that
  // there is no server. Skipping here keeps the test body from running at all.
  void SetUp() override {
    if (schema_.conninfo().empty()) GTEST_SKIP() << "no PostgreSQL server";
  }
  TestSchema schema_;
};

// Overwrites any schema in the options with the test's own. A failed start becomes an exception
// because gtest's ASSERT macros cannot be used in a function that returns a value.
PostgresFollower start_follower(const TestSchema& schema,
                                FollowerOptions options = {}) {
  options.schema = schema.name();
  auto follower =
      PostgresFollower::start(schema.conninfo(), std::move(options));
  if (!follower) {
    throw std::runtime_error("start failed: " + follower.error().message);
  }
  return std::move(*follower);
}

// Every listing of one kind, walked in small pages.
template <typename Page, typename List>
auto walk(List&& list) {
  // The caller names Page, and the type of the collected records follows from it, so one walk
  // serves all three kinds.
  decltype(Page{}.records) records;
  std::string cursor;
  for (;;) {
    Page page = list(cursor);
    records.insert(records.end(), page.records.begin(), page.records.end());
    // Checked after the records are added, so the last page counts too. With pages of 7, 16
    // records come as 7, 7 and 2.
    if (!page.next) return records;
    cursor = *page.next;
  }
}

// The replica answers every read as the server does, for `ids`.
void expect_same(const PostgresFollower& follower, PostgresRepository& server,
                 const std::vector<std::string>& ids) {
  // The two sides are read one after the other, not at one instant. Callers therefore stop writing
  // and bring the replica up to date first, or a difference would mean nothing.
  const ConcurrentRepository& replica = follower.replica();
  EXPECT_EQ(replica.counts(), ok(server.counts()));
  // The limit of 7 makes longer listings cross several cursors on both sides, so order and paging
  // are compared along with the content.
  EXPECT_EQ(walk<Page<Recipient>>([&](const std::string& c) {
              return replica.list_recipients(c, 7);
            }),
            walk<Page<Recipient>>([&](const std::string& c) {
              return ok(server.list_recipients(c, 7));
            }));
  EXPECT_EQ(walk<Page<Package>>([&](const std::string& c) {
              return replica.list_packages(c, 7);
            }),
            walk<Page<Package>>([&](const std::string& c) {
              return ok(server.list_packages(c, 7));
            }));
  EXPECT_EQ(walk<Page<Item>>(
                [&](const std::string& c) { return replica.list_items(c, 7); }),
            walk<Page<Item>>([&](const std::string& c) {
              return ok(server.list_items(c, 7));
            }));
  for (const std::string& id : ids) {
    // Cut to 20 characters because one of the random writer's ids is 5000 long.
    SCOPED_TRACE("id " + id.substr(0, 20));
    EXPECT_EQ(replica.get_recipient(id), ok(server.get_recipient(id)));
    EXPECT_EQ(replica.get_package(id), ok(server.get_package(id)));
    EXPECT_EQ(replica.get_item(id), ok(server.get_item(id)));
    EXPECT_EQ(replica.recipient_aggregate(id),
              ok(server.recipient_aggregate(id)));
    const auto mine = recipient_snapshot(replica, id);
    const auto theirs = recipient_snapshot(server, id);
    // Compared before the contents, so a snapshot found on one side only fails here, and the guard
    // below keeps the missing one from being dereferenced.
    EXPECT_EQ(mine.has_value(), theirs.has_value());
    if (mine && theirs) {
      EXPECT_EQ(*mine, *theirs);
    }
  }
}

// Random writes through the server: upserts expecting the version read
// back (or a stale one), erases, re-creations and batches over a few ids.
class RandomWriter {
 public:
  // A fixed seed repeats the same choices with the same standard library. Another library may map
  // the generator's numbers to other picks, since the standard leaves the distribution's algorithm
  // open.
  explicit RandomWriter(std::uint32_t seed) : random_(seed) {}

  [[nodiscard]] const std::vector<std::string>& ids() const { return ids_; }

  // One write of a random kind. Records of all kinds draw their ids and their owners from the same
  // short list, so rewrites, erases of absent records and packages or items whose owner does not
  // exist come up often. The outcomes are dropped: what counts is that server and replica agree
  // afterwards.
  void step(PostgresRepository& server) {
    const std::string id = ids_[pick(ids_.size())];
    const std::string owner = ids_[pick(ids_.size())];
    const std::string text = texts_[pick(texts_.size())];
    // Yields 0 to 6: six single writes, and 6 falls to the default, the batch.
    switch (pick(7)) {
      case 0:
        (void)ok(server.upsert_recipient(
            Recipient{.id = id, .handle = text, .data_flags = {text, "x"}},
            version_of(server.get_recipient(id))));
        break;
      case 1:
        (void)ok(server.upsert_package(
            Package{.id = id, .recipient_id = owner, .status = text},
            version_of(server.get_package(id))));
        break;
      case 2:
        (void)ok(server.upsert_item(Item{.id = id,
                                         .package_id = owner,
                                         .name = text,
                                         .active = pick(3) != 0},
                                    version_of(server.get_item(id))));
        break;
      case 3:
        (void)ok(server.erase_item(id, version_of(server.get_item(id))));
        break;
      case 4:
        (void)ok(server.erase_package(id, version_of(server.get_package(id))));
        break;
      case 5:
        (void)ok(
            server.erase_recipient(id, version_of(server.get_recipient(id))));
        break;
      default: {
        // The batch puts a package and an item inside that same package into one transaction. Both
        // versions are read before it is applied, and since the two are of different kinds it also
        // holds when id and owner are equal.
        WriteBatch batch;
        batch.upsert_package(Package{.id = id, .recipient_id = owner},
                             version_of(server.get_package(id)));
        batch.upsert_item(Item{.id = owner, .package_id = id, .active = true},
                          version_of(server.get_item(owner)));
        (void)ok(server.apply(std::move(batch)));
        break;
      }
    }
  }

 private:
  template <typename Record>
  static std::int64_t version_of(
      const std::expected<std::optional<Record>, ApiError>& found) {
    // Tests the call first and the record second. A failed read and an absent record both give 0,
    // the version that a first write expects and that also re-creates an erased record.
    return found && *found ? (*found)->version : 0;
  }
  // The distribution's bounds are inclusive, hence n - 1. n must be at least 1, as 0 would wrap
  // around to the largest size.
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }

  std::mt19937 random_;
  // Besides plain ids there are a two-byte UTF-8 character, a quote and parenthesis that would end
  // an SQL literal if pasted in unescaped, and a long one.
  std::vector<std::string> ids_ = {
      "a", "b", "c", "", "id-\xc3\xa9", "x'); --", std::string(5000, 'L')};
  // Texts that look like syntax on the way through the server: an array literal, the word that
  // means null in an array, COPY's null mark, and quotes, backslashes and commas that need
  // escaping. Recipients also carry them inside an array, in data_flags.
  std::vector<std::string> texts_ = {
      "",    "Sent",       "{a,b}",        "NULL",
      "\\N", "q\"u\\o,te", "\xe2\x82\xac", std::string(3000, 'x')};
};

TEST_F(PostgresFollowerTest, ReplicaEqualsServerAfterSyncOverRandomWrites) {
  PostgresRepository server = schema_.connect();
  RandomWriter writer(7);
  // Some rows before the start, loaded; the rest streamed.
  for (int i = 0; i < 60; ++i) writer.step(server);
  PostgresFollower follower = start_follower(schema_);
  // Compared without a sync(): nothing was written since the start, so the load alone must have
  // brought all 60 steps.
  expect_same(follower, server, writer.ids());
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int i = 0; i < 40; ++i) writer.step(server);
    // Each round of 40 steps is compared only after this, because the stream arrives on its own
    // time; without it the replica could rightly lag behind.
    ASSERT_TRUE(follower.sync().has_value());
    expect_same(follower, server, writer.ids());
  }
  EXPECT_TRUE(follower.status().streaming);
  // Shows that the 200 later steps came through the stream. A follower that merely loaded
  // everything again would pass the comparisons too.
  EXPECT_EQ(follower.status().reloads, 0U);
}

TEST_F(PostgresFollowerTest, SyncOnAnIdleServerReturnsAtOnce) {
  PostgresFollower follower = start_follower(schema_);
  // Nothing is written between the calls, so sync() must not depend on some other write coming
  // along to carry the position forward.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(follower.sync().has_value());
}

// The slot names of this process's followers, which tests running beside
// it in other processes do not share.
std::string own_slots() {
  // An underscore in LIKE matches any character, so the one after the process id is escaped.
  // Unescaped, the pattern for process 12 would also match the slots of process 123. The earlier
  // underscores are left as wildcards, which still match themselves.
  return "slot_name LIKE 'service_follower_" + std::to_string(::getpid()) +
         "\\_%'";
}

// How many replication slots the server holds for this process.
std::string follower_slots(const std::string& conninfo) {
  // Opens a connection for each call. The count comes back as text, which is why callers compare
  // it with "0".
  Sql sql(conninfo);
  return sql.run("SELECT count(*) FROM pg_replication_slots WHERE " +
                 own_slots());
}

TEST_F(PostgresFollowerTest, BatchesArriveWholeWhileReadersWatch) {
  PostgresRepository server = schema_.connect();
  PostgresFollower follower = start_follower(schema_);
  constexpr int kBatches = 20;
  constexpr int kItems = 50;
  std::atomic<int> torn{0};
  // Every batch stores kItems items of one package: a reader sees all of
  // a batch's items or none.
  std::jthread reader([&](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      // The callback gets one Repository to look at. Any count that is not a multiple of 50, such
      // as 73, would mean a batch was visible half applied.
      follower.replica().read([&](const Repository& replica) {
        const auto count = replica.counts().items;
        if (count % kItems != 0) torn.fetch_add(1);
      });
    }
  });
  for (int b = 0; b < kBatches; ++b) {
    WriteBatch batch;
    for (int i = 0; i < kItems; ++i) {
      batch.upsert_item(
          Item{.id = "i" + std::to_string(b) + "-" + std::to_string(i),
               .package_id = "p" + std::to_string(b),
               .active = true},
          0);
    }
    (void)ok(server.apply(std::move(batch)));
  }
  // The reader is stopped only after this, so it has been watching while all 20 batches were taken
  // in.
  ASSERT_TRUE(follower.sync().has_value());
  reader.request_stop();
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  // 20 batches of 50 items make 1000. Without this check a replica that stayed empty would pass as
  // never torn.
  EXPECT_EQ(follower.replica().counts().items,
            std::uint64_t{kBatches} * kItems);
}

TEST_F(PostgresFollowerTest, ALargeBatchArrivesAtOneInstant) {
  PostgresRepository server =
      schema_.connect(PostgresOptions{.timeout = milliseconds(120'000)});
  // Both timeouts are raised far above the small tests' needs, since one transaction of 100,000
  // writes has to be stored, streamed and applied within them.
  PostgresFollower follower =
      start_follower(schema_, FollowerOptions{.timeout = milliseconds(60'000)});
  constexpr std::uint64_t kWrites = 100'000;
  std::atomic<int> torn{0};
  std::jthread reader([&](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      // With a single batch only two counts are right, 0 before it and 100,000 after it; anything
      // between is a batch seen in parts.
      const auto count = follower.replica().counts().items;
      if (count != 0 && count != kWrites) torn.fetch_add(1);
    }
  });
  WriteBatch batch;
  for (std::uint64_t i = 0; i < kWrites; ++i) {
    batch.upsert_item(Item{.id = "i" + std::to_string(i), .package_id = "p"},
                      0);
  }
  (void)ok(server.apply(std::move(batch)));
  ASSERT_TRUE(follower.sync().has_value());
  reader.request_stop();
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(follower.replica().counts().items, kWrites);
}

TEST_F(PostgresFollowerTest, WritersRacingTheLoadLoseAndDoubleNothing) {
  PostgresRepository server = schema_.connect();
  std::atomic<bool> done{false};
  std::atomic<int> written{0};
  std::jthread writer([&] {
    // The writer has a repository of its own, apart from the one used for the comparison.
    PostgresRepository own = schema_.connect();
    // Goes on until the start is over and at least 200 rows are written: if done is set at row
    // 120, it still writes up to 200.
    for (int i = 0; !done.load() || i < 200; ++i) {
      (void)ok(
          own.upsert_recipient(Recipient{.id = "r" + std::to_string(i)}, 0));
      // Stored only after the write has returned, so the main thread's wait for 50 means 50 rows
      // on the server before the follower starts.
      written.store(i + 1);
      // Bounds the run if the start takes long. The last row is then number 5001, and written is
      // 5002.
      if (i > 5000) break;
    }
  });
  while (written.load() < 50) std::this_thread::yield();
  // Starts in the midst of the writes, so some rows fall to the load and others to the stream. A
  // gap between the two would lose rows, and an overlap must not count them twice.
  PostgresFollower follower = start_follower(schema_);
  done.store(true);
  writer.join();
  ASSERT_TRUE(follower.sync().has_value());
  expect_same(follower, server, {});
  // Each write used a new id, so the number written is exactly the number of recipients there must
  // be.
  EXPECT_EQ(follower.replica().counts().recipients,
            static_cast<std::uint64_t>(written.load()));
}

TEST_F(PostgresFollowerTest, ChangeFeedTellsEachTransactionInCommitOrder) {
  PostgresRepository server = schema_.connect();
  std::mutex mutex;
  std::vector<FollowerChange> changes;
  FollowerOptions options;
  // The callback may run on another thread than the test's, so the list is guarded here and again
  // where it is read.
  options.on_change = [&](const FollowerChange& change) {
    const std::lock_guard lock(mutex);
    changes.push_back(change);
  };
  PostgresFollower follower = start_follower(schema_, std::move(options));
  (void)ok(server.upsert_recipient(Recipient{.id = "r"}, 0));
  WriteBatch batch;
  batch.upsert_package(Package{.id = "p", .recipient_id = "r"}, 0);
  // Erases at version 1, which the write before the batch gave the recipient. The package that
  // names it is stored in the same transaction.
  batch.erase_recipient("r", 1);
  (void)ok(server.apply(std::move(batch)));
  // The feed is read straight after this without further waiting: once sync() has succeeded, both
  // transactions must have been told.
  ASSERT_TRUE(follower.sync().has_value());
  const std::lock_guard lock(mutex);
  // One change for each transaction and not for each record: the batch with its two writes is a
  // single entry.
  ASSERT_EQ(changes.size(), 2U);
  EXPECT_EQ(changes[0].recipients,
            (std::vector<Recipient>{Recipient{.id = "r", .version = 1}}));
  EXPECT_EQ(changes[1].packages,
            (std::vector<Package>{
                Package{.id = "p", .recipient_id = "r", .version = 1}}));
  // An erase takes a version as a write does: the recipient stood at 1, so its erasure is told as
  // 2.
  EXPECT_EQ(changes[1].erased_recipients,
            (std::vector<ErasedId>{ErasedId{.id = "r", .version = 2}}));
  EXPECT_LT(changes[0].position, changes[1].position);
  EXPECT_FALSE(changes[0].reloaded);
}

TEST_F(PostgresFollowerTest, TerminatedBackendHealsByItselfAndLeavesNoSlot) {
  PostgresRepository server = schema_.connect();
  (void)ok(server.upsert_recipient(Recipient{.id = "before"}, 0));
  {
    PostgresFollower follower = start_follower(schema_);
    Sql sql(schema_.conninfo());
    // Ends the server process behind the slot, which breaks the follower's stream from the
    // server's side. active_pid is null for a slot not in use, hence the filter.
    sql.run(
        "SELECT pg_terminate_backend(active_pid) FROM pg_replication_slots "
        "WHERE " +
        own_slots() + " AND active_pid IS NOT NULL");
    EXPECT_TRUE(follower.replica().get_recipient("before").has_value());
    (void)ok(server.upsert_recipient(Recipient{.id = "after"}, 0));
    const auto deadline =
        std::chrono::steady_clock::now() + milliseconds(20000);
    // No sleep is needed: each sync() waits up to its own timeout, and the loop only repeats it
    // until the follower has recovered or 20 seconds are over.
    while (!follower.sync() && std::chrono::steady_clock::now() < deadline) {
    }
    ASSERT_TRUE(follower.sync().has_value());
    expect_same(follower, server, {"before", "after"});
    // The lost stream's slot was temporary and went with it, so recovery means a new load, and the
    // count shows that one took place.
    EXPECT_GE(follower.status().reloads, 1U);
    EXPECT_TRUE(follower.status().streaming);
  }
  // A temporary slot goes with its backend.
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(5000);
  // The follower was destroyed at the end of the block above, but the server ends the backend in
  // its own time, so the slot count is polled for up to five seconds.
  while (follower_slots(schema_.conninfo()) != "0" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(follower_slots(schema_.conninfo()), "0");
}

TEST_F(PostgresFollowerTest, TruncatedTablesMakeTheFollowerReload) {
  PostgresRepository server = schema_.connect();
  (void)ok(server.upsert_item(Item{.id = "i"}, 0));
  PostgresFollower follower = start_follower(schema_);
  // Makes sure the item was there at first; otherwise its absence later would prove nothing.
  ASSERT_TRUE(follower.replica().get_item("i").has_value());
  Sql sql(schema_.conninfo());
  sql.run("TRUNCATE " + schema_.table("items"));
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(10000);
  // Polls the replica without calling sync(), so the truncation has to reach it by the stream and
  // the follower's own reaction.
  while (follower.replica().get_item("i").has_value() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_FALSE(follower.replica().get_item("i").has_value());
  ASSERT_TRUE(follower.sync().has_value());
  EXPECT_GE(follower.status().reloads, 1U);
}

// Tables dropped under a running follower: the replica keeps answering
// with its last state, the follower says why it is not streaming, sync()
// fails in time, and once the tables are made again it loads them and
// follows on by itself.
TEST_F(PostgresFollowerTest, DroppedTablesKeepTheLastStateUntilTheyAreBack) {
  PostgresRepository server = schema_.connect();
  (void)ok(server.upsert_recipient(Recipient{.id = "kept"}, 0));
  // The default timeout: the slot waits for other tests' transactions.
  PostgresFollower follower = start_follower(schema_);
  ASSERT_TRUE(follower.replica().get_recipient("kept").has_value());
  Sql sql(schema_.conninfo());
  // The schema name goes through identifier(), as it becomes part of the statement's text. CASCADE
  // takes the tables along with the schema.
  sql.run("DROP SCHEMA " + sql.identifier(schema_.name()) + " CASCADE");
  // A dropped table sends the stream nothing: sync() is what notices.
  const auto start = std::chrono::steady_clock::now();
  const auto synced = follower.sync();
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(6000));
  ASSERT_FALSE(synced.has_value());
  EXPECT_EQ(synced.error().kind, ApiError::Kind::Unavailable);
  EXPECT_NE(synced.error().message.find("dropped"), std::string::npos)
      << synced.error().message;
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(10000);
  // The streaming flag may fall a little after sync() has returned its error, so it is given up to
  // ten seconds.
  while (follower.status().streaming &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_FALSE(follower.status().streaming);
  // Losing the tables must not empty the replica: readers keep the last state that was loaded.
  EXPECT_TRUE(follower.replica().get_recipient("kept").has_value());
  EXPECT_FALSE(follower.sync().has_value());

  // Made again (by a connect) and written: the follower comes back to it.
  PostgresRepository again = schema_.connect();
  (void)ok(again.upsert_recipient(Recipient{.id = "new"}, 0));
  const auto back = std::chrono::steady_clock::now() + milliseconds(15000);
  // Polls until the follower has found the new tables by itself; nothing here tells it about them.
  while (!follower.sync().has_value() &&
         std::chrono::steady_clock::now() < back) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(follower.sync().has_value()) << follower.status().last_error;
  EXPECT_TRUE(follower.replica().get_recipient("new").has_value());
  // The new load replaces the old state and is not merged into it, so a record that the new tables
  // never held must be gone.
  EXPECT_FALSE(follower.replica().get_recipient("kept").has_value());
}

TEST_F(PostgresFollowerTest, FollowersOfTwoSchemasSeeOnlyTheirOwn) {
  TestSchema other;
  PostgresRepository mine = schema_.connect();
  PostgresRepository theirs = other.connect();
  PostgresFollower first = start_follower(schema_);
  PostgresFollower second = start_follower(other);
  (void)ok(mine.upsert_recipient(Recipient{.id = "mine"}, 0));
  (void)ok(theirs.upsert_recipient(Recipient{.id = "theirs"}, 0));
  // Both followers are synced before any check. Otherwise the absence of the other schema's record
  // could just mean that it had not arrived yet.
  ASSERT_TRUE(first.sync().has_value());
  ASSERT_TRUE(second.sync().has_value());
  EXPECT_TRUE(first.replica().get_recipient("mine").has_value());
  EXPECT_FALSE(first.replica().get_recipient("theirs").has_value());
  EXPECT_TRUE(second.replica().get_recipient("theirs").has_value());
  EXPECT_FALSE(second.replica().get_recipient("mine").has_value());
}

TEST_F(PostgresFollowerTest, ARoleWithoutReplicationIsRefusedNamingIt) {
  Sql sql(schema_.conninfo());
  // The process id keeps test processes that run side by side on one server from sharing the role.
  const std::string role = "follower_plain_" + std::to_string(::getpid());
  // Drops what an earlier run may have left under this name. The role can log in and make a
  // schema, so the one thing it lacks here is REPLICATION.
  sql.run("DROP ROLE IF EXISTS " + role + "; CREATE ROLE " + role +
          " LOGIN; GRANT CREATE ON DATABASE postgres TO " + role);
  // The role makes its own schema, as an owner would.
  TestSchema own(schema_.conninfo() + " user=" + role);
  // Called directly and not through start_follower(), which would turn the error into an exception
  // and lose its kind.
  const auto follower = PostgresFollower::start(
      own.conninfo(), FollowerOptions{.schema = own.name()});
  ASSERT_FALSE(follower.has_value());
  EXPECT_EQ(follower.error().kind, ApiError::Kind::Refused);
  EXPECT_NE(follower.error().message.find("REPLICATION"), std::string::npos)
      << follower.error().message;
}

TEST_F(PostgresFollowerTest, ATimeoutNotAboveZeroThrows) {
  // A wrong option is the caller's mistake and throws, unlike the server's faults, which come back
  // as an error value.
  EXPECT_THROW(
      (void)PostgresFollower::start(
          schema_.conninfo(), FollowerOptions{.schema = schema_.name(),
                                              .timeout = milliseconds(0)}),
      std::invalid_argument);
}

TEST(PostgresFollowerServerTest, ReplicaWalLevelIsRefusedNamingLogical) {
  // The WAL level holds for a whole server and changes only with a restart, so this cannot be
  // tried on the server the other tests share.
  pg_testing::PrivateServer server("follower-wal");
  {
    Sql sql(server.conninfo());
    // ALTER SYSTEM only writes the setting down; the halt and resume below make it take effect.
    sql.run("ALTER SYSTEM SET wal_level = replica");
  }
  server.halt();
  server.resume();
  // No schema "s" is made in this test: the WAL level must be reported all the same.
  const auto follower = PostgresFollower::start(server.conninfo(),
                                                FollowerOptions{.schema = "s"});
  ASSERT_FALSE(follower.has_value());
  EXPECT_EQ(follower.error().kind, ApiError::Kind::Refused);
  EXPECT_NE(follower.error().message.find("wal_level = logical"),
            std::string::npos)
      << follower.error().message;
}

TEST(PostgresFollowerServerTest, ServerStopAndRestartHealByThemselves) {
  pg_testing::PrivateServer server("follower-restart");
  TestSchema schema(server.conninfo());
  PostgresRepository writer = schema.connect();
  (void)ok(writer.upsert_recipient(Recipient{.id = "before"}, 0));
  PostgresFollower follower =
      // Room for a start under a sanitizer; sync() is bounded by it too.
      PostgresFollower::start(server.conninfo(),
                              FollowerOptions{.schema = schema.name(),
                                              .timeout = milliseconds(2000)})
          .value();
  server.halt();
  EXPECT_TRUE(follower.replica().get_recipient("before").has_value());
  const auto started = std::chrono::steady_clock::now();
  const auto synced = follower.sync();
  ASSERT_FALSE(synced.has_value());
  EXPECT_EQ(synced.error().kind, ApiError::Kind::Unavailable);
  // The timeout of 2000 ms with 1100 ms to spare: sync() has to give up by itself while the server
  // is down.
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(3100));
  server.resume();
  // One deadline for all three waits below, so together they take about 30 seconds at most.
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(30000);
  // Repeats only while the call ends in an error. If a failed attempt had stored the record after
  // all, the next one gets an answer about the version, and that ends the loop too.
  while (!writer.upsert_recipient(Recipient{.id = "after"}, 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  // The stream of before the halt may still carry a sync and be torn down
  // after it (the server or the follower finds its silence too long): the
  // healing ends with a stream loaded anew.
  const auto healed = [&follower] {
    // Takes one status and tests both fields on it, so that they belong to the same moment.
    const FollowerStatus status = follower.status();
    return status.streaming && status.reloads >= 1;
  };
  while (!healed() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  // Streaming again does not yet mean caught up with the last write, so a sync() has to succeed
  // before the comparison.
  while (!follower.sync() && std::chrono::steady_clock::now() < deadline) {
  }
  ASSERT_TRUE(follower.sync().has_value());
  expect_same(follower, writer, {"before", "after"});
  EXPECT_TRUE(follower.status().streaming);
  EXPECT_GE(follower.status().reloads, 1U);
}

TEST(PgoutputText, ArraysAsTheServerWritesThem) {
  namespace pgo = internal::pg::pgoutput;
  // Pairs of the server's array text and the values expected. Quotes mark elements that are empty
  // or hold special characters, and inside them a backslash escapes the next character.
  const struct {
    std::string text;
    std::vector<std::string> values;
  } kCases[] = {
      {"{}", {}},
      {"{a}", {"a"}},
      {"{a,b}", {"a", "b"}},
      {R"({"",x})", {"", "x"}},
      {R"({"a b","q\"u\\o,te"})", {"a b", "q\"u\\o,te"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pgo::parse_text_array(c.text), c.values);
  }
  // An unquoted NULL is a missing element, which a list of strings cannot hold, so it is refused
  // and not read as the word.
  EXPECT_THROW((void)pgo::parse_text_array("{NULL}"), pgo::Malformed);
  // An unclosed quote and a text without braces are refused as well, so a cut-off value is not
  // taken for a shorter array.
  EXPECT_THROW((void)pgo::parse_text_array(R"({"open)"), pgo::Malformed);
  EXPECT_THROW((void)pgo::parse_text_array("a,b"), pgo::Malformed);
}

TEST(ReplicaRows, StoreTheServersVersionsAndTombstonesAndKeepInvariants) {
  Repository replica;
  using W = WriteBatch;
  // Rows go in as the server numbered them: the stored versions are the records' own 7 and 3, not
  // counted up from the 0 beside them. Order matters, since the recipient is written at 7 and
  // erased at 8 in the same call. The item was never stored here, yet its erase at 5 must still
  // leave a tombstone.
  internal::ReplicaAccess::apply_rows(
      replica, {W::Write<Recipient>{Recipient{.id = "r", .version = 7}, 0},
                W::Write<Package>{
                    Package{.id = "p", .recipient_id = "r", .version = 3}, 0},
                W::Erase<Item>{"gone", 5}, W::Erase<Recipient>{"r", 8}});
  const internal::Store* store = internal::StoreAccess::get(replica);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->check_invariants(), "");
  EXPECT_FALSE(replica.get_recipient("r").has_value());
  // The package outlives the erasure of the recipient it names and keeps its version 3.
  EXPECT_EQ(replica.get_package("p")->version, 3);
  // The tombstones keep their versions: the rules go on from them.
  EXPECT_EQ(replica.upsert_recipient(Recipient{.id = "r"}, 0),
            UpsertOutcome(Updated{9}));
  // Expecting the tombstone's own version 5 gives 6. The recipient above was re-created expecting
  // 0, from version 8 to 9, so both ways of naming an erased record are taken.
  EXPECT_EQ(replica.upsert_item(Item{.id = "gone"}, 5),
            UpsertOutcome(Updated{6}));
  // Checked a second time because the ordinary writes have just built on rows that were put in
  // from outside.
  EXPECT_EQ(store->check_invariants(), "");
}

}  // namespace
}  // namespace service
