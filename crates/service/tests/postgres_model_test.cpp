// Random sequences of upserts, erases and batches applied to a
// PostgresRepository and to an in-memory Repository beside it, the in-memory
// store being the model: every step's outcome, every third step every pooled
// id's point reads, aggregate and snapshot, and every tenth step the walks of
// every listing and the counts, must agree. Every field of every record is set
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

using Write = WriteBatch::AnyWrite;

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

// A version that is mostly the right one.
template <typename Choose>
std::int64_t draw_expected(std::int64_t right, Choose& choose) {
  switch (choose(8)) {
    case 0:
      return right + 1;
    case 1:
      return right - 1;
    case 2:
      return std::numeric_limits<std::int64_t>::min();
    default:
      return right;
  }
}

// One write of a drawn kind: mostly an upsert of a drawn record, else an
// erase of a pooled id, each with a version that is mostly the right one.
template <typename Record, typename Choose>
Write make_write_of(const Repository& model, Choose& choose) {
  if (choose(5) == 0) {
    std::string id = pick(id_pool(), choose);
    const std::int64_t right = stored_version<Record>(model, id);
    return WriteBatch::Erase<Record>{std::move(id),
                                     draw_expected(right, choose)};
  }
  auto record = make_record<Record>(choose);
  const std::int64_t right = stored_version<Record>(model, record.id);
  return WriteBatch::Write<Record>{std::move(record),
                                   draw_expected(right, choose)};
}

template <typename Choose>
Write make_write(const Repository& model, Choose& choose) {
  switch (choose(3)) {
    case 0:
      return make_write_of<Recipient>(model, choose);
    case 1:
      return make_write_of<Package>(model, choose);
    default:
      return make_write_of<Item>(model, choose);
  }
}

// An outcome as text, so that the two stores' differently wrapped
// outcomes compare.
template <typename Outcome>
std::string rendered_result(const Outcome& outcome) {
  return checks::rendered(outcome);
}
template <typename Outcome>
std::string rendered_result(const std::expected<Outcome, ApiError>& outcome) {
  return outcome ? checks::rendered(*outcome)
                 : "failed: " + outcome.error().message;
}

// Applies `write` alone to either store; returns the outcome as text.
template <typename Store>
auto apply_alone(Store& store, const Write& write) {
  return std::visit(
      [&](const auto& one) {
        using Kind = std::remove_cvref_t<decltype(one)>;
        if constexpr (std::is_same_v<Kind, WriteBatch::Write<Recipient>>) {
          return rendered_result(
              store.upsert_recipient(one.record, one.expected_version));
        } else if constexpr (std::is_same_v<Kind, WriteBatch::Write<Package>>) {
          return rendered_result(
              store.upsert_package(one.record, one.expected_version));
        } else if constexpr (std::is_same_v<Kind, WriteBatch::Write<Item>>) {
          return rendered_result(
              store.upsert_item(one.record, one.expected_version));
        } else if constexpr (std::is_same_v<Kind,
                                            WriteBatch::Erase<Recipient>>) {
          return rendered_result(
              store.erase_recipient(one.id, one.expected_version));
        } else if constexpr (std::is_same_v<Kind, WriteBatch::Erase<Package>>) {
          return rendered_result(
              store.erase_package(one.id, one.expected_version));
        } else {
          return rendered_result(
              store.erase_item(one.id, one.expected_version));
        }
      },
      write);
}

void add(WriteBatch& batch, const Write& write) {
  std::visit(
      [&](const auto& one) {
        using Kind = std::remove_cvref_t<decltype(one)>;
        if constexpr (std::is_same_v<Kind, WriteBatch::Write<Recipient>>) {
          batch.upsert_recipient(one.record, one.expected_version);
        } else if constexpr (std::is_same_v<Kind, WriteBatch::Write<Package>>) {
          batch.upsert_package(one.record, one.expected_version);
        } else if constexpr (std::is_same_v<Kind, WriteBatch::Write<Item>>) {
          batch.upsert_item(one.record, one.expected_version);
        } else if constexpr (std::is_same_v<Kind,
                                            WriteBatch::Erase<Recipient>>) {
          batch.erase_recipient(one.id, one.expected_version);
        } else if constexpr (std::is_same_v<Kind, WriteBatch::Erase<Package>>) {
          batch.erase_package(one.id, one.expected_version);
        } else {
          batch.erase_item(one.id, one.expected_version);
        }
      },
      write);
}

// The first difference between two walks of one kind, `limit` at a time:
// the same records on every page, and a next page exactly when the model
// has one. Each store is walked with its own cursors.
template <typename StoreList, typename ModelList>
std::optional<std::string> compare_walks(StoreList store_list,
                                         ModelList model_list,
                                         std::size_t limit) {
  std::string store_cursor;
  std::string model_cursor;
  for (int page = 0;; ++page) {
    const auto obtained = store_list(store_cursor, limit);
    if (!obtained) return "a listing failed: " + obtained.error().message;
    const auto wanted = model_list(model_cursor, limit);
    if (obtained->records != wanted.records ||
        obtained->next.has_value() != wanted.next.has_value()) {
      return "page " + std::to_string(page) + " of a listing:\n" +
             checks::rendered(*obtained) + "\nmodel:\n" +
             checks::rendered(wanted);
    }
    if (!wanted.next) return std::nullopt;
    store_cursor = *obtained->next;
    model_cursor = *wanted.next;
  }
}

// The first difference in the walks of every kind or in the counts.
std::optional<std::string> compare_listings(const PostgresRepository& store,
                                            const Repository& model,
                                            std::size_t limit) {
  std::optional<std::string> difference =
      compare_walks([&](std::string_view c,
                        std::size_t l) { return store.list_recipients(c, l); },
                    [&](std::string_view c, std::size_t l) {
                      return model.list_recipients(c, l);
                    },
                    limit);
  if (difference) return difference;
  difference =
      compare_walks([&](std::string_view c,
                        std::size_t l) { return store.list_packages(c, l); },
                    [&](std::string_view c, std::size_t l) {
                      return model.list_packages(c, l);
                    },
                    limit);
  if (difference) return difference;
  difference = compare_walks(
      [&](std::string_view c, std::size_t l) { return store.list_items(c, l); },
      [&](std::string_view c, std::size_t l) { return model.list_items(c, l); },
      limit);
  if (difference) return difference;
  const auto counts = store.counts();
  if (!counts) return "counts failed: " + counts.error().message;
  if (*counts != model.counts()) {
    return "counts " + checks::rendered(*counts) + ", model " +
           checks::rendered(model.counts());
  }
  return std::nullopt;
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
        const Write write = make_write(scratch, choose);
        (void)apply_alone(scratch, write);
        add(batch, write);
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
      const Write write = make_write(model, choose);
      const std::string wanted = apply_alone(model, write);
      const std::string obtained = apply_alone(store, write);
      if (obtained != wanted) {
        difference = "write " + obtained;
        *difference += ", model ";
        *difference += wanted;
      }
    }
    // Reads cost a round trip each: every third step, and the last, read
    // everything back; a store that diverged stays diverged until then.
    if (!difference && (step % 3 == 0 || step == kSteps - 1)) {
      difference = compare_reads(store, model);
    }
    if (!difference && (step % 10 == 0 || step == kSteps - 1)) {
      difference = compare_listings(store, model, 1 + choose(4));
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
