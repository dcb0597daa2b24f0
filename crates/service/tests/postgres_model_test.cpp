// Random sequences of upserts and batches applied to a PostgresRepository
// and to an in-memory Repository beside it, the in-memory store being the
// model: every step's outcome, and every third step every pooled id's point
// reads, aggregate and snapshot, must agree. Every field of every record is set
// by the generator (through the records' schema), with texts that PostgreSQL
// holds. SERVICE_MODEL_SEED=N replays one seed.

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "model/internal/schema.hpp"
#include "postgres_support.hpp"
#include "render.hpp"
#include "service.hpp"

namespace service {
namespace {

constexpr int kSeeds = 8;
constexpr int kSteps = 250;

const std::vector<std::string>& id_pool() {
  static const std::vector<std::string> kIds = {
      "a", "b", "c", "", "id-\xc3\xa9", "x'); --", std::string(3000, 'L')};
  return kIds;
}

const std::vector<std::string>& text_pool() {
  static const std::vector<std::string> kTexts = {
      "",      "Sent", "Not Shipped", "stale",        "note \"q\"\n",
      "{a,b}", "NULL", "\\N",         "\xe2\x82\xac", std::string(500, 'x')};
  return kTexts;
}

using Operation = std::variant<Recipient, Package, Item>;

template <typename Choose>
std::string pick(const std::vector<std::string>& pool, Choose& choose) {
  return pool[choose(pool.size())];
}

// A record whose every leaf is drawn: ids and owners from the id pool, so
// that records collide and move; the version is drawn too, and ignored.
template <typename Record, typename Choose>
Record make_record(Choose& choose) {
  Record record;
  internal::for_each_leaf<Record>([&](const auto& leaf) {
    using Value = typename std::remove_cvref_t<decltype(leaf)>::Value;
    auto& value = leaf.of(record);
    if constexpr (std::is_same_v<Value, std::string>) {
      const bool keyed = leaf.role == internal::FieldRole::kId ||
                         leaf.role == internal::FieldRole::kOwner;
      value = pick(keyed ? id_pool() : text_pool(), choose);
    } else if constexpr (std::is_same_v<Value, std::optional<std::string>>) {
      if (choose(3) != 0) value = pick(text_pool(), choose);
    } else if constexpr (std::is_same_v<Value, std::vector<std::string>>) {
      const std::size_t count = choose(4);
      for (std::size_t i = 0; i < count; ++i) {
        value.push_back(pick(text_pool(), choose));
      }
    } else if constexpr (std::is_same_v<Value, bool>) {
      value = choose(4) != 0;
    } else {
      value = static_cast<std::int64_t>(choose(5));
    }
  });
  return record;
}

template <typename Record>
std::int64_t stored_version(const Repository& model, const std::string& id) {
  std::optional<Record> stored;
  if constexpr (std::is_same_v<Record, Recipient>) {
    stored = model.get_recipient(id);
  } else if constexpr (std::is_same_v<Record, Package>) {
    stored = model.get_package(id);
  } else {
    stored = model.get_item(id);
  }
  return stored ? stored->version : 0;
}

// One write: a record of a drawn kind and a version that is mostly the
// right one.
template <typename Choose>
std::pair<Operation, std::int64_t> make_write(const Repository& model,
                                              Choose& choose) {
  Operation operation;
  std::int64_t right = 0;
  switch (choose(3)) {
    case 0: {
      auto record = make_record<Recipient>(choose);
      right = stored_version<Recipient>(model, record.id);
      operation = std::move(record);
      break;
    }
    case 1: {
      auto record = make_record<Package>(choose);
      right = stored_version<Package>(model, record.id);
      operation = std::move(record);
      break;
    }
    default: {
      auto record = make_record<Item>(choose);
      right = stored_version<Item>(model, record.id);
      operation = std::move(record);
      break;
    }
  }
  switch (choose(8)) {
    case 0:
      return {std::move(operation), right + 1};
    case 1:
      return {std::move(operation), right - 1};
    case 2:
      return {std::move(operation), std::numeric_limits<std::int64_t>::min()};
    default:
      return {std::move(operation), right};
  }
}

UpsertOutcome upsert(Repository& model, const Operation& operation,
                     std::int64_t expected) {
  return std::visit(
      [&](const auto& record) -> UpsertOutcome {
        using Record = std::decay_t<decltype(record)>;
        if constexpr (std::is_same_v<Record, Recipient>) {
          return model.upsert_recipient(record, expected);
        } else if constexpr (std::is_same_v<Record, Package>) {
          return model.upsert_package(record, expected);
        } else {
          return model.upsert_item(record, expected);
        }
      },
      operation);
}

std::expected<UpsertOutcome, ApiError> upsert(PostgresRepository& store,
                                              const Operation& operation,
                                              std::int64_t expected) {
  return std::visit(
      [&](const auto& record) -> std::expected<UpsertOutcome, ApiError> {
        using Record = std::decay_t<decltype(record)>;
        if constexpr (std::is_same_v<Record, Recipient>) {
          return store.upsert_recipient(record, expected);
        } else if constexpr (std::is_same_v<Record, Package>) {
          return store.upsert_package(record, expected);
        } else {
          return store.upsert_item(record, expected);
        }
      },
      operation);
}

void add(WriteBatch& batch, const Operation& operation, std::int64_t expected) {
  std::visit(
      [&](const auto& record) {
        using Record = std::decay_t<decltype(record)>;
        if constexpr (std::is_same_v<Record, Recipient>) {
          batch.upsert_recipient(record, expected);
        } else if constexpr (std::is_same_v<Record, Package>) {
          batch.upsert_package(record, expected);
        } else {
          batch.upsert_item(record, expected);
        }
      },
      operation);
}

// The first difference between the two stores' reads of every pooled id.
std::optional<std::string> compare_reads(const PostgresRepository& store,
                                         const Repository& model) {
  for (const std::string& id : id_pool()) {
    const std::string where = " of " + quote(id);
    const auto aggregate = store.recipient_aggregate(id);
    if (!aggregate) return "aggregate failed: " + aggregate.error().message;
    if (*aggregate != model.recipient_aggregate(id)) {
      return "aggregate" + where + ":\n" + checks::rendered(*aggregate) +
             "\nmodel:\n" + checks::rendered(model.recipient_aggregate(id));
    }
    const auto snapshot = recipient_snapshot(store, id);
    if (snapshot != recipient_snapshot(model, id)) {
      return "snapshot" + where;
    }
    const auto recipient = store.get_recipient(id);
    const auto package = store.get_package(id);
    const auto item = store.get_item(id);
    if (!recipient || !package || !item) return "a point read failed";
    if (*recipient != model.get_recipient(id)) return "recipient" + where;
    if (*package != model.get_package(id)) return "package" + where;
    if (*item != model.get_item(id)) return "item" + where;
  }
  return std::nullopt;
}

// Runs one seeded sequence in a fresh schema; returns false after reporting
// the first difference with its seed and step.
bool run_sequence(std::uint32_t seed) {
  std::mt19937 random(seed);
  auto choose = [&random](std::size_t bound) {
    return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random);
  };
  const pg_testing::TestSchema schema;
  PostgresRepository store = schema.connect();
  Repository model;
  for (int step = 0; step < kSteps; ++step) {
    std::optional<std::string> difference;
    if (choose(5) == 0) {
      // A batch whose versions are drawn against the state its earlier
      // writes leave, so that most batches apply.
      Repository scratch = model;
      WriteBatch batch;
      const std::size_t count = 1 + choose(6);
      for (std::size_t n = 0; n < count; ++n) {
        auto [operation, expected] = make_write(scratch, choose);
        (void)upsert(scratch, operation, expected);
        add(batch, operation, expected);
      }
      const BatchOutcome wanted = model.apply(batch);
      const auto obtained = store.apply(std::move(batch));
      if (!obtained) {
        difference = "batch failed: " + obtained.error().message;
      } else if (*obtained != wanted) {
        difference = "batch " + checks::rendered(*obtained) + ", model " +
                     checks::rendered(wanted);
      }
    } else {
      const auto [operation, expected] = make_write(model, choose);
      const UpsertOutcome wanted = upsert(model, operation, expected);
      const auto obtained = upsert(store, operation, expected);
      if (!obtained) {
        difference = "upsert failed: " + obtained.error().message;
      } else if (*obtained != wanted) {
        difference = "upsert " + checks::rendered(*obtained) + ", model " +
                     checks::rendered(wanted);
      }
    }
    // Reads cost a round trip each: every third step, and the last, read
    // everything back; a store that diverged stays diverged until then.
    if (!difference && (step % 3 == 0 || step == kSteps - 1)) {
      difference = compare_reads(store, model);
    }
    if (difference) {
      ADD_FAILURE() << "seed " << seed << ", step " << step
                    << " (replay with SERVICE_MODEL_SEED=" << seed
                    << "): " << *difference;
      return false;
    }
  }
  return true;
}

TEST(PostgresModelTest, AgreesWithTheInMemoryStore) {
  if (pg_testing::server_conninfo().empty()) {
    GTEST_SKIP() << "no PostgreSQL server";
  }
  if (const char* replay = std::getenv("SERVICE_MODEL_SEED")) {
    run_sequence(static_cast<std::uint32_t>(std::strtoul(replay, nullptr, 10)));
    return;
  }
  for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
    if (!run_sequence(seed)) return;
  }
}

}  // namespace
}  // namespace service
