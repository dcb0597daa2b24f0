// Several threads read one shared const repository at once; every snapshot
// and aggregate must equal the one taken on a single thread. Run under
// ThreadSanitizer too.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "model.hpp"
#include "test_support.hpp"

namespace service {
namespace {

using testing_support::item;
using testing_support::package;
using testing_support::recipient;

TEST(ConcurrentReadersTest, SeeWhatASingleThreadSees) {
  Repository repository;
  std::vector<std::string> ids;
  for (int r = 0; r < 200; ++r) {
    const std::string id = "r" + std::to_string(r);
    ids.push_back(id);
    (void)repository.upsert_recipient(
        Recipient{.id = id, .data_flags = {r % 3 == 0 ? "stale" : "x"}}, 0);
    for (int p = 0; p < r % 4; ++p) {
      const std::string package_id = id + "-p" + std::to_string(p);
      (void)repository.upsert_package(
          package(package_id, id,
                  p == 1 ? std::optional<std::string>("Sent") : std::nullopt),
          0);
      for (int i = 0; i < 3; ++i) {
        (void)repository.upsert_item(
            item(package_id + "-i" + std::to_string(i), package_id, i != 2), 0);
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
                (snapshot ? model::same(*snapshot, *snapshots[k])
                          : snapshot.error() == snapshots[k].error());
            if (!snapshot_same ||
                !model::same(shared.recipient_aggregate(ids[k]),
                             aggregates[k])) {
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
