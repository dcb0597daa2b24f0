// Long batches of moves among a few owners, most of which are only named:
// placeholders are created, erased and created again inside one batch, and
// ids are written several times in it, so that a batch that reserves too
// little room for what it creates trips the pool's and the table's checks
// (or, with the checks off, corrupts the store). Each batch is compared
// with the reference model. SERVICE_CHURN_SEED=N replays one seed in both
// tests.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "model.hpp"
#include "test_support.hpp"

namespace {

using testing_support::numbered;

constexpr int kSeeds = 6;
constexpr int kBatches = 40;
// The first chunk of a pool holds this many nodes (its node 0 is never
// handed out).
constexpr std::size_t kFirstChunk = 1023;

struct Ids {
  std::vector<std::string> recipients;  // ids recipients are stored under
  std::vector<std::string> owners;      // ids packages name: more of them
  std::vector<std::string> packages;
  std::vector<std::string> containers;  // ids items name: more of them
  std::vector<std::string> items;
  std::vector<std::string> all;
};

Ids make_ids() {
  Ids ids;
  for (int n = 0; n < 3; ++n) ids.recipients.push_back(numbered("r", n));
  for (int n = 0; n < 5; ++n) ids.owners.push_back(numbered("r", n));
  for (int n = 0; n < 4; ++n) ids.packages.push_back(numbered("p", n));
  for (int n = 0; n < 7; ++n) ids.containers.push_back(numbered("p", n));
  for (int n = 0; n < 8; ++n) ids.items.push_back(numbered("i", n));
  for (const auto* list : {&ids.owners, &ids.containers, &ids.items}) {
    ids.all.insert(ids.all.end(), list->begin(), list->end());
  }
  return ids;
}

// Stores `counts[k]` records of kind k (recipients, packages, items) under
// ids that start with `prefix`, which the churn never names, so that the
// churn's nodes come right after them. The fillers' packages and items sit
// in a stored recipient and a stored package, so that they add no
// placeholder. REQUIRES: counts[0] and counts[1] are at least 1.
void fill(service::Repository& repository, model::Model& reference,
          const std::string& prefix, const std::array<std::size_t, 3>& counts) {
  // The model holds the fillers too, so that counts and listings agree.
  const auto store = [&](const auto& record) {
    using Record = std::remove_cvref_t<decltype(record)>;
    (void)reference.upsert(reference.map_of<Record>(), record, 0);
    service::UpsertOutcome outcome;
    if constexpr (std::is_same_v<Record, service::Recipient>) {
      outcome = repository.upsert_recipient(record, 0);
    } else if constexpr (std::is_same_v<Record, service::Package>) {
      outcome = repository.upsert_package(record, 0);
    } else {
      outcome = repository.upsert_item(record, 0);
    }
    ASSERT_EQ(outcome, testing_support::updated(1));
  };
  const std::string recipient = prefix + "r";
  const std::string package = prefix + "p";
  store(service::Recipient{.id = recipient});
  store(service::Package{.id = package, .recipient_id = recipient});
  for (std::size_t n = 1; n < counts[0]; ++n) {
    store(service::Recipient{.id = numbered(recipient, n)});
  }
  for (std::size_t n = 1; n < counts[1]; ++n) {
    store(service::Package{.id = numbered(package, n),
                           .recipient_id = recipient});
  }
  for (std::size_t n = 0; n < counts[2]; ++n) {
    store(
        service::Item{.id = numbered(prefix + "i", n), .package_id = package});
  }
}

// A batch of 1 to 70 writes (so both the small batches' scan and the large
// ones' index are used): mostly items moving among packages, some packages
// moving among recipients, a few recipients and packages stored over their
// placeholders. Versions are drawn against the state the earlier writes
// leave, and one write in a few hundred expects a wrong one.
template <typename Choose>
std::vector<model::BatchWrite> churn_batch(const model::Model& reference,
                                           const Ids& ids, Choose&& choose) {
  model::Model scratch = reference;
  std::vector<model::BatchWrite> writes;
  const std::size_t count = 1 + choose(70);
  const auto pick = [&](const std::vector<std::string>& list) {
    return list[choose(list.size())];
  };
  for (std::size_t n = 0; n < count; ++n) {
    model::Operation operation;
    std::int64_t expected = 0;
    const std::size_t kind = choose(20);
    if (kind < 2) {
      service::Recipient r{.id = pick(ids.recipients)};
      expected = model::stored_version(scratch.recipients, r.id);
      operation = std::move(r);
    } else if (kind < 7) {
      service::Package p{.id = pick(ids.packages),
                         .recipient_id = pick(ids.owners)};
      if (choose(2) == 0) p.status = "Sent";
      expected = model::stored_version(scratch.packages, p.id);
      operation = std::move(p);
    } else {
      service::Item i{.id = pick(ids.items),
                      .package_id = pick(ids.containers),
                      .name = "n",
                      .active = choose(4) != 0};
      expected = model::stored_version(scratch.items, i.id);
      operation = std::move(i);
    }
    if (choose(300) == 0) expected += 1;
    model::BatchWrite write{std::move(operation), expected};
    (void)model::apply_batch(scratch, {write});
    writes.push_back(std::move(write));
  }
  return writes;
}

// The nodes each kind holds for `reference`'s records: its stored records,
// and for recipients and packages the ids that records of the kind below
// name without their being stored (placeholders).
std::array<std::size_t, 3> nodes_of(const model::Model& reference) {
  std::set<std::string> recipients;
  std::set<std::string> packages;
  for (const auto& [id, stored] : reference.recipients) recipients.insert(id);
  for (const auto& [id, stored] : reference.packages) {
    packages.insert(id);
    recipients.insert(stored.record.recipient_id);
  }
  for (const auto& [id, stored] : reference.items) {
    packages.insert(stored.record.package_id);
  }
  return {recipients.size(), packages.size(), reference.items.size()};
}

// The most nodes of each kind that applying `writes` to `reference` adds at
// any point, against what it holds before; nullopt when a write conflicts.
std::optional<std::array<std::size_t, 3>> peak_gain(
    const model::Model& reference,
    const std::vector<model::BatchWrite>& writes) {
  model::Model scratch = reference;
  const std::array<std::size_t, 3> before = nodes_of(reference);
  std::array<std::size_t, 3> peak{};
  for (const model::BatchWrite& write : writes) {
    if (!std::holds_alternative<service::Applied>(
            model::apply_batch(scratch, {write}))) {
      return std::nullopt;
    }
    const std::array<std::size_t, 3> now = nodes_of(scratch);
    for (std::size_t kind = 0; kind < 3; ++kind) {
      if (now[kind] > before[kind]) {
        peak[kind] = std::max(peak[kind], now[kind] - before[kind]);
      }
    }
  }
  return peak;
}

bool run_churn(std::uint32_t seed) {
  std::mt19937 random(seed);
  const auto choose = [&random](std::size_t bound) {
    return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random);
  };
  const Ids ids = make_ids();
  service::Repository repository;
  model::Model reference;
  // Odd seeds keep the stores small, so that an id table is often exactly
  // as full as its room allows; even ones fill each kind to around the end
  // of its pool's first chunk. A copy holds only the room its records need,
  // which makes both tight: so before about every other batch the
  // repository is replaced by its copy, which must go on the same way.
  std::array<std::size_t, 3> counts{};
  for (std::size_t& count : counts) {
    count = seed % 2 == 1 ? 1 + choose(8) : kFirstChunk - 12 + choose(16);
  }
  fill(repository, reference, "fill-", counts);
  for (int batch = 0; batch < kBatches; ++batch) {
    const auto writes = churn_batch(reference, ids, choose);
    if (const auto difference = model::apply_batch_and_compare(
            repository, reference, writes, ids.all)) {
      ADD_FAILURE() << "seed " << seed << ", batch " << batch
                    << " (replay with SERVICE_CHURN_SEED=" << seed
                    << "): " << *difference;
      return false;
    }
    if (choose(2) == 0) {
      service::Repository copy = repository;
      if (const auto difference =
              model::compare_reads(copy, reference, ids.all)) {
        ADD_FAILURE() << "seed " << seed << ", copy after batch " << batch
                      << ": " << *difference;
        return false;
      }
      repository = std::move(copy);
    }
  }
  return true;
}

// Each batch is also applied to a copy of the store filled so that each id
// table has room for exactly one node fewer than the batch adds at its
// peak: a batch that reserves no more than that overflows its table. The
// room follows from how a table grows (at most three quarters full, from 8
// slots, doubling), which the copy's reported slots confirm.
bool run_tight(std::uint32_t seed) {
  std::mt19937 random(seed);
  const auto choose = [&random](std::size_t bound) {
    return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random);
  };
  const Ids ids = make_ids();
  service::Repository repository;
  model::Model reference;
  int tight_batches = 0;
  for (int batch = 0; batch < kBatches; ++batch) {
    const auto writes = churn_batch(reference, ids, choose);
    const auto peak = peak_gain(reference, writes);
    if (peak && (*peak)[0] + (*peak)[1] + (*peak)[2] > 0) {
      const std::array<std::size_t, 3> nodes = nodes_of(reference);
      std::array<std::size_t, 3> fillers{};
      std::array<std::size_t, 3> slots{};
      for (std::size_t kind = 0; kind < 3; ++kind) {
        // One filler at least of recipients and packages (fill() needs
        // them), and a table at least half full, so that the copy's table
        // has exactly `slots` slots.
        const std::size_t least = nodes[kind] + (kind < 2 ? 1 : 0);
        const std::size_t short_by = (*peak)[kind] == 0 ? 0 : (*peak)[kind] - 1;
        std::size_t capacity = 8;
        while (capacity / 4 * 3 < least + short_by ||
               capacity / 4 * 3 - short_by <= capacity / 8 * 3) {
          capacity *= 2;
        }
        slots[kind] = capacity;
        fillers[kind] = capacity / 4 * 3 - short_by - nodes[kind];
      }
      service::Repository filled = repository;
      model::Model tight_reference = reference;
      fill(filled, tight_reference, numbered("tight-", batch) + "-", fillers);
      const service::Repository tight = filled;  // only the room it needs
      const auto room = service::RepositoryPeer::room(tight);
      for (std::size_t kind = 0; kind < 3; ++kind) {
        if ((*peak)[kind] == 0) continue;
        EXPECT_EQ(room.table_slots[kind], slots[kind])
            << "seed " << seed << ", batch " << batch << ", kind " << kind;
      }
      service::Repository written = tight;
      if (const auto difference = model::apply_batch_and_compare(
              written, tight_reference, writes, ids.all)) {
        ADD_FAILURE() << "seed " << seed << ", batch " << batch
                      << " on a tight copy: " << *difference;
        return false;
      }
      ++tight_batches;
    }
    if (const auto difference = model::apply_batch_and_compare(
            repository, reference, writes, ids.all)) {
      ADD_FAILURE() << "seed " << seed << ", batch " << batch << ": "
                    << *difference;
      return false;
    }
  }
  EXPECT_GT(tight_batches, kBatches / 4) << "seed " << seed;
  return !testing::Test::HasFailure();
}

TEST(ChurnBatchTest, BatchesFitTablesWithRoomForOneNodeLessThanTheyAdd) {
  if (const char* replay = std::getenv("SERVICE_CHURN_SEED")) {
    run_tight(static_cast<std::uint32_t>(std::strtoul(replay, nullptr, 10)));
    return;
  }
  for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
    if (!run_tight(seed)) return;
  }
}

TEST(ChurnBatchTest, PlaceholdersComingAndGoingInLongBatchesAgreeWithTheModel) {
  if (const char* replay = std::getenv("SERVICE_CHURN_SEED")) {
    run_churn(static_cast<std::uint32_t>(std::strtoul(replay, nullptr, 10)));
    return;
  }
  for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
    if (!run_churn(seed)) return;
  }
}

}  // namespace
