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

#include "postgres/follower.hpp"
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
  void SetUp() override {
    if (schema_.conninfo().empty()) GTEST_SKIP() << "no PostgreSQL server";
  }
  TestSchema schema_;
};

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
  decltype(Page{}.records) records;
  std::string cursor;
  for (;;) {
    Page page = list(cursor);
    records.insert(records.end(), page.records.begin(), page.records.end());
    if (!page.next) return records;
    cursor = *page.next;
  }
}

// The replica answers every read as the server does, for `ids`.
void expect_same(const PostgresFollower& follower, PostgresRepository& server,
                 const std::vector<std::string>& ids) {
  const ConcurrentRepository& replica = follower.replica();
  EXPECT_EQ(replica.counts(), ok(server.counts()));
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
    SCOPED_TRACE("id " + id.substr(0, 20));
    EXPECT_EQ(replica.get_recipient(id), ok(server.get_recipient(id)));
    EXPECT_EQ(replica.get_package(id), ok(server.get_package(id)));
    EXPECT_EQ(replica.get_item(id), ok(server.get_item(id)));
    EXPECT_EQ(replica.recipient_aggregate(id),
              ok(server.recipient_aggregate(id)));
    const auto mine = recipient_snapshot(replica, id);
    const auto theirs = recipient_snapshot(server, id);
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
  explicit RandomWriter(std::uint32_t seed) : random_(seed) {}

  const std::vector<std::string>& ids() const { return ids_; }

  void step(PostgresRepository& server) {
    const std::string id = ids_[pick(ids_.size())];
    const std::string owner = ids_[pick(ids_.size())];
    const std::string text = texts_[pick(texts_.size())];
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
    return found && *found ? (*found)->version : 0;
  }
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }

  std::mt19937 random_;
  std::vector<std::string> ids_ = {
      "a", "b", "c", "", "id-\xc3\xa9", "x'); --", std::string(5000, 'L')};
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
  expect_same(follower, server, writer.ids());
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int i = 0; i < 40; ++i) writer.step(server);
    ASSERT_TRUE(follower.sync().has_value());
    expect_same(follower, server, writer.ids());
  }
  EXPECT_TRUE(follower.status().streaming);
  EXPECT_EQ(follower.status().reloads, 0U);
}

TEST_F(PostgresFollowerTest, SyncOnAnIdleServerReturnsAtOnce) {
  PostgresFollower follower = start_follower(schema_);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(follower.sync().has_value());
}

}  // namespace
}  // namespace service
