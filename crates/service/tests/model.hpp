// A reference model of the repository and the snapshot, written in the most
// direct way (full scans, first-store order kept as explicit sequence
// numbers), and a driver that applies one operation to both and reports the
// first difference. Shared by the model-based test and the fuzzer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "api/internal/snapshot.hpp"
#include "model/internal/schema.hpp"
#include "render.hpp"
#include "service.hpp"
#include "test_support.hpp"

namespace model {

template <typename Record>
struct Stored {
  Record record;
  std::uint64_t first_store;
};

struct Model {
  std::map<std::string, Stored<service::Recipient>> recipients;
  std::map<std::string, Stored<service::Package>> packages;
  std::map<std::string, Stored<service::Item>> items;
  std::uint64_t stores = 0;

  template <typename Record>
  service::UpsertOutcome upsert(std::map<std::string, Stored<Record>>& map,
                                Record record, std::int64_t expected) {
    const auto position = map.find(record.id);
    if (position == map.end()) {
      record.version = 1;
      const std::string id = record.id;
      map.emplace(id, Stored<Record>{std::move(record), ++stores});
      return service::Updated{1};
    }
    const std::int64_t actual = position->second.record.version;
    if (expected != actual) return service::Conflict{expected, actual};
    record.version = actual + 1;
    position->second.record = std::move(record);
    return service::Updated{actual + 1};
  }

  template <typename Record>
  std::map<std::string, Stored<Record>>& map_of() {
    if constexpr (std::is_same_v<Record, service::Recipient>) {
      return recipients;
    } else if constexpr (std::is_same_v<Record, service::Package>) {
      return packages;
    } else {
      return items;
    }
  }

  [[nodiscard]] std::optional<service::RecipientAggregate> aggregate(
      const std::string& id) const {
    const auto position = recipients.find(id);
    if (position == recipients.end()) return std::nullopt;
    std::vector<const Stored<service::Package>*> owned;
    for (const auto& [key, package] : packages) {
      if (package.record.recipient_id == id) owned.push_back(&package);
    }
    std::vector<const Stored<service::Item>*> active;
    for (const auto& [key, item] : items) {
      const bool in_owned =
          std::ranges::any_of(owned, [&](const auto* package) {
            return package->record.id == item.record.package_id;
          });
      if (in_owned && item.record.active) active.push_back(&item);
    }
    const auto by_first_store = [](const auto* a, const auto* b) {
      return a->first_store < b->first_store;
    };
    std::ranges::sort(owned, by_first_store);
    std::ranges::sort(active, by_first_store);
    service::RecipientAggregate result{.recipient = position->second.record};
    for (const auto* package : owned)
      result.packages.push_back(package->record);
    for (const auto* item : active) result.items.push_back(item->record);
    return result;
  }

  // The snapshot comes from the library's one derivation of the snapshot
  // rules, applied to the model's aggregate; the rules themselves are pinned
  // by the snapshot tests' own expectations.
  [[nodiscard]] std::optional<service::RecipientSnapshot> snapshot(
      const std::string& id) const {
    const auto aggregate_or = aggregate(id);
    if (!aggregate_or) return std::nullopt;
    return service::internal::snapshot_of(*aggregate_or);
  }
};

// A value's rendering, to show in a difference (operator<< of the library,
// Some(...) or None around optionals).
template <typename T>
std::string describe(const T& value) {
  return checks::rendered(value);
}
inline std::string describe(
    const std::expected<service::RecipientSnapshot, service::ApiError>& s) {
  return s ? checks::rendered(*s) : checks::rendered(s.error());
}

using Operation =
    std::variant<service::Recipient, service::Package, service::Item>;

// Compares the aggregate and snapshot of every id in `recipient_ids`, and the
// point read of every record the model holds. Returns a description of the
// first difference, or nullopt when they agree.
inline std::optional<std::string> compare_reads(
    const service::Repository& repository, const Model& reference,
    const std::vector<std::string>& recipient_ids) {
  for (const std::string& id : recipient_ids) {
    const auto aggregate = repository.recipient_aggregate(id);
    const auto model_aggregate = reference.aggregate(id);
    if (aggregate != model_aggregate) {
      return "aggregate of " + service::quote(id) + ":\n" +
             describe(aggregate) + "\nmodel:\n" + describe(model_aggregate);
    }
    const auto snapshot = service::recipient_snapshot(repository, id);
    const auto model_snapshot = reference.snapshot(id);
    const bool agree =
        snapshot ? model_snapshot && *snapshot == *model_snapshot
                 : !model_snapshot &&
                       snapshot.error() ==
                           service::ApiError{service::ApiError::Kind::NotFound,
                                             "recipient " + id + " not found"};
    if (!agree) {
      return "snapshot of " + service::quote(id) + ":\n" + describe(snapshot) +
             "\nmodel:\n" +
             (model_snapshot ? describe(*model_snapshot) : "not found");
    }
  }
  const auto compare_point =
      [](const auto& obtained, const auto& wanted,
         const std::string& id) -> std::optional<std::string> {
    if (obtained.has_value() != wanted.has_value() ||
        (obtained && *obtained != *wanted)) {
      return "point read of " + service::quote(id) + " differs";
    }
    return std::nullopt;
  };
  for (const std::string& id : recipient_ids) {
    const auto find = [&id](const auto& map) {
      const auto position = map.find(id);
      using Record = decltype(position->second.record);
      return position == map.end()
                 ? std::optional<Record>()
                 : std::optional<Record>(position->second.record);
    };
    if (auto d = compare_point(repository.get_recipient(id),
                               find(reference.recipients), id))
      return d;
    if (auto d = compare_point(repository.get_package(id),
                               find(reference.packages), id))
      return d;
    if (auto d =
            compare_point(repository.get_item(id), find(reference.items), id))
      return d;
  }
  return std::nullopt;
}

// Compares a step's outcome with the model's, then checks the storage's
// invariants and compares every read.
template <typename Outcome>
std::optional<std::string> compare_after(
    const service::Repository& repository, const Model& reference,
    const Outcome& obtained, const Outcome& wanted,
    const std::vector<std::string>& recipient_ids) {
  if (obtained != wanted) {
    return "outcome " + checks::rendered(obtained) + ", model " +
           checks::rendered(wanted);
  }
  if (std::string broken =
          service::RepositoryPeer::check_invariants(repository);
      !broken.empty()) {
    return "invariant broken: " + broken;
  }
  return compare_reads(repository, reference, recipient_ids);
}

// One write of a batch, as the model sees it.
using BatchWrite = std::pair<Operation, std::int64_t>;

// Applies the writes to a copy of the model one by one; keeps the copy only
// when none conflicts.
inline service::BatchOutcome apply_batch(
    Model& reference, const std::vector<BatchWrite>& writes) {
  Model copy = reference;
  service::Applied applied;
  for (std::size_t index = 0; index < writes.size(); ++index) {
    const auto& [operation, expected] = writes[index];
    const service::UpsertOutcome outcome = std::visit(
        [&copy, expected](const auto& record) {
          using Record = std::decay_t<decltype(record)>;
          return copy.upsert(copy.map_of<Record>(), record, expected);
        },
        operation);
    if (const auto* conflict = std::get_if<service::Conflict>(&outcome)) {
      return service::BatchConflict{index, conflict->expected,
                                    conflict->actual};
    }
    applied.new_versions.push_back(
        std::get<service::Updated>(outcome).new_version);
  }
  reference = std::move(copy);
  return applied;
}

inline service::WriteBatch to_batch(const std::vector<BatchWrite>& writes) {
  service::WriteBatch batch;
  for (const auto& [operation, expected] : writes) {
    std::visit(
        [&batch, version = expected](const auto& record) {
          using Record = std::decay_t<decltype(record)>;
          if constexpr (std::is_same_v<Record, service::Recipient>) {
            batch.upsert_recipient(record, version);
          } else if constexpr (std::is_same_v<Record, service::Package>) {
            batch.upsert_package(record, version);
          } else {
            batch.upsert_item(record, version);
          }
        },
        operation);
  }
  return batch;
}

// Applies a batch to both and compares as apply_and_compare does.
inline std::optional<std::string> apply_batch_and_compare(
    service::Repository& repository, Model& reference,
    const std::vector<BatchWrite>& writes,
    const std::vector<std::string>& recipient_ids) {
  const service::BatchOutcome obtained = repository.apply(to_batch(writes));
  const service::BatchOutcome wanted = apply_batch(reference, writes);
  return compare_after(repository, reference, obtained, wanted, recipient_ids);
}

// Applies `operation` with `expected` to both, then compares the outcome and
// the aggregate and snapshot of every id in `recipient_ids`. Returns a
// description of the first difference, or nullopt when they agree.
inline std::optional<std::string> apply_and_compare(
    service::Repository& repository, Model& reference,
    const Operation& operation, std::int64_t expected,
    const std::vector<std::string>& recipient_ids) {
  const auto [obtained, wanted] = std::visit(
      [&](const auto& record) {
        using Record = std::decay_t<decltype(record)>;
        if constexpr (std::is_same_v<Record, service::Recipient>) {
          return std::pair(
              repository.upsert_recipient(record, expected),
              reference.upsert(reference.recipients, record, expected));
        } else if constexpr (std::is_same_v<Record, service::Package>) {
          return std::pair(
              repository.upsert_package(record, expected),
              reference.upsert(reference.packages, record, expected));
        } else {
          return std::pair(repository.upsert_item(record, expected),
                           reference.upsert(reference.items, record, expected));
        }
      },
      operation);
  return compare_after(repository, reference, obtained, wanted, recipient_ids);
}

// The ids operations draw from: few, so that records collide, move and share
// ids across kinds, and with the empty id, a NUL byte, bytes that are not
// UTF-8 and a long id among them.
inline const std::vector<std::string>& id_pool() {
  static const std::vector<std::string> kIds = {"a",
                                                "b",
                                                "c",
                                                "",
                                                std::string("n\0l", 3),
                                                "\xff\xfe",
                                                "id-\xc3\xa9",
                                                std::string(300, 'L')};
  return kIds;
}

// Versions a step may expect: mostly the right one, sometimes a wrong one.
template <typename Record>
std::int64_t stored_version(const std::map<std::string, Stored<Record>>& map,
                            const std::string& id) {
  const auto position = map.find(id);
  return position == map.end() ? 0 : position->second.record.version;
}

// Builds one operation from a stream of choices, each in [0, bound). Ids come
// from a small pool so that records collide, move and share ids across kinds.
template <typename Choose>
std::pair<Operation, std::int64_t> make_operation(const Model& reference,
                                                  Choose&& choose) {
  const std::vector<std::string>& kIds = id_pool();
  static const std::vector<std::optional<std::string>> kTexts = {
      std::nullopt,   "",
      "Sent",         "Not Shipped",
      "note \"q\"\n", std::string("\0\x01", 2),
      "\xc3",         std::string(400, 'x')};
  static const std::vector<std::vector<std::string>> kFlags = {
      {}, {"stale"}, {"Stale"}, {"shopify_customer_id"}, {"a", "stale"}, {""}};
  const auto id = [&] { return kIds[choose(kIds.size())]; };
  const auto text = [&] { return kTexts[choose(kTexts.size())]; };

  // Every field of the record is drawn, through its schema, so that a field
  // a store drops or mixes up shows as a difference.
  const auto draw = [&]<typename Record>(Record& record) {
    service::internal::for_each_leaf<Record>([&](const auto& leaf) {
      using Leaf = std::remove_cvref_t<decltype(leaf)>;
      auto& value = leaf.of(record);
      using Value = std::remove_cvref_t<decltype(value)>;
      if constexpr (Leaf::role == service::internal::FieldRole::kId ||
                    Leaf::role == service::internal::FieldRole::kOwner) {
        value = id();
      } else if constexpr (Leaf::role ==
                           service::internal::FieldRole::kVersion) {
        value = static_cast<std::int64_t>(choose(3));  // never consulted
      } else if constexpr (std::is_same_v<Value, std::optional<std::string>>) {
        value = text();
      } else if constexpr (std::is_same_v<Value, std::vector<std::string>>) {
        value = kFlags[choose(kFlags.size())];
      } else if constexpr (std::is_same_v<Value, bool>) {
        value = choose(4) != 0;
      } else {
        static_assert(std::is_same_v<Value, std::string>);
        value = text().value_or("unnamed");
      }
    });
  };
  Operation operation;
  std::int64_t right = 0;
  switch (choose(3)) {
    case 0: {
      service::Recipient r;
      draw(r);
      right = stored_version(reference.recipients, r.id);
      operation = std::move(r);
      break;
    }
    case 1: {
      service::Package p;
      draw(p);
      right = stored_version(reference.packages, p.id);
      operation = std::move(p);
      break;
    }
    default: {
      service::Item i;
      draw(i);
      right = stored_version(reference.items, i.id);
      operation = std::move(i);
      break;
    }
  }
  std::int64_t expected = right;
  switch (choose(8)) {
    case 0:
      expected = right + 1;
      break;
    case 1:
      expected = right - 1;
      break;
    case 2:
      expected = std::numeric_limits<std::int64_t>::min();
      break;
    default:
      break;
  }
  return {std::move(operation), expected};
}

// Builds a batch of 1 to 6 writes; each write's versions are drawn against
// the state the earlier writes leave, so that most batches apply.
template <typename Choose>
std::vector<BatchWrite> make_batch(const Model& reference, Choose&& choose) {
  Model scratch = reference;
  std::vector<BatchWrite> writes;
  const std::size_t count = 1 + choose(6);
  for (std::size_t n = 0; n < count; ++n) {
    auto write = make_operation(scratch, choose);
    (void)apply_batch(scratch, {write});
    writes.push_back(std::move(write));
  }
  return writes;
}

// One step of a random sequence: a batch one time in five, else one upsert,
// applied to both and compared.
template <typename Choose>
std::optional<std::string> random_step(service::Repository& repository,
                                       Model& reference, Choose&& choose) {
  if (choose(5) == 0) {
    return apply_batch_and_compare(repository, reference,
                                   make_batch(reference, choose), id_pool());
  }
  const auto [operation, expected] = make_operation(reference, choose);
  return apply_and_compare(repository, reference, operation, expected,
                           id_pool());
}

}  // namespace model
