// A reference model of the repository and the snapshot, written in the most
// direct way (full scans, first-store order kept as explicit sequence
// numbers, erased ids in a map of their versions), and a driver that applies
// one operation to both and reports the first difference. Shared by the
// model-based test and the fuzzer.
#pragma once

#include <algorithm>
#include <array>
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
  // Tombstones: each erased id with the version of its erase.
  std::map<std::string, std::int64_t> erased_recipients;
  std::map<std::string, std::int64_t> erased_packages;
  std::map<std::string, std::int64_t> erased_items;
  std::uint64_t stores = 0;  // first stores and re-creations so far

  template <typename Record>
  service::UpsertOutcome upsert(std::map<std::string, Stored<Record>>& map,
                                Record record, std::int64_t expected) {
    const auto position = map.find(record.id);
    if (position == map.end()) {
      std::map<std::string, std::int64_t>& erased = erased_of<Record>();
      const auto tombstone = erased.find(record.id);
      std::int64_t version = 1;
      if (tombstone != erased.end()) {
        if (expected != 0 && expected != tombstone->second) {
          return service::Conflict{expected, tombstone->second};
        }
        version = tombstone->second + 1;
        erased.erase(tombstone);
      }
      record.version = version;
      const std::string id = record.id;
      map.emplace(id, Stored<Record>{std::move(record), ++stores});
      return service::Updated{version};
    }
    const std::int64_t actual = position->second.record.version;
    if (expected != actual) return service::Conflict{expected, actual};
    record.version = actual + 1;
    position->second.record = std::move(record);
    return service::Updated{actual + 1};
  }

  template <typename Record>
  service::EraseOutcome erase(const std::string& id, std::int64_t expected) {
    auto& map = map_of<Record>();
    std::map<std::string, std::int64_t>& erased = erased_of<Record>();
    const auto position = map.find(id);
    if (position == map.end()) {
      const auto tombstone = erased.find(id);
      return service::Conflict{
          expected, tombstone == erased.end() ? 0 : tombstone->second};
    }
    const std::int64_t actual = position->second.record.version;
    if (expected != actual) return service::Conflict{expected, actual};
    map.erase(position);
    erased[id] = actual + 1;
    return service::Erased{actual + 1};
  }

  // The one of three members that belongs to kind Record.
  template <typename Record, typename R, typename P, typename I>
  static auto& of_kind(R& recipient_one, P& package_one, I& item_one) {
    if constexpr (std::is_same_v<Record, service::Recipient>) {
      return recipient_one;
    } else if constexpr (std::is_same_v<Record, service::Package>) {
      return package_one;
    } else {
      return item_one;
    }
  }
  template <typename Record>
  std::map<std::string, Stored<Record>>& map_of() {
    return of_kind<Record>(recipients, packages, items);
  }
  template <typename Record>
  [[nodiscard]] const std::map<std::string, Stored<Record>>& map_of() const {
    return of_kind<Record>(recipients, packages, items);
  }
  template <typename Record>
  std::map<std::string, std::int64_t>& erased_of() {
    return of_kind<Record>(erased_recipients, erased_packages, erased_items);
  }
  template <typename Record>
  [[nodiscard]] const std::map<std::string, std::int64_t>& erased_of() const {
    return of_kind<Record>(erased_recipients, erased_packages, erased_items);
  }

  // A walk through one kind's listing in progress: the cursor the store
  // gave for its next page, and the first store of the last record listed.
  // Driver state: no part of what the model stores.
  struct Walk {
    std::string cursor;
    std::uint64_t after = 0;
  };
  std::array<Walk, 3> walks{};  // recipients, packages, items

  template <typename Record>
  Walk& walk_of() {
    return of_kind<Record>(walks[0], walks[1], walks[2]);
  }

  // The stored records of kind Record first stored after `after`, in
  // first-store order.
  template <typename Record>
  [[nodiscard]] std::vector<const Stored<Record>*> stored_after(
      std::uint64_t after) const {
    std::vector<const Stored<Record>*> found;
    for (const auto& [id, stored] : map_of<Record>()) {
      if (stored.first_store > after) found.push_back(&stored);
    }
    std::ranges::sort(found, {}, &Stored<Record>::first_store);
    return found;
  }

  [[nodiscard]] service::StoreCounts counts() const {
    return {recipients.size(), packages.size(), items.size()};
  }

  // The version a writer would read for `id`: the stored one, else the
  // erase's, else 0.
  template <typename Record>
  [[nodiscard]] std::int64_t known_version(const std::string& id) const {
    const auto& map = map_of<Record>();
    if (const auto position = map.find(id); position != map.end()) {
      return position->second.record.version;
    }
    const auto& erased = erased_of<Record>();
    const auto tombstone = erased.find(id);
    return tombstone == erased.end() ? 0 : tombstone->second;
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
inline std::string describe(
    const std::variant<service::UpsertOutcome, service::EraseOutcome>&
        outcome) {
  return std::visit([](const auto& either) { return checks::rendered(either); },
                    outcome);
}

// An erase of the record of kind Record under `id`.
template <typename Record>
struct EraseOf {
  std::string id;
};

// An upsert of a record, or an erase.
using Operation =
    std::variant<service::Recipient, service::Package, service::Item,
                 EraseOf<service::Recipient>, EraseOf<service::Package>,
                 EraseOf<service::Item>>;

// The kind of record an operation writes, and whether it erases.
template <typename Op>
struct OperationOf {
  using Record = Op;
  static constexpr bool kErase = false;
};
template <typename R>
struct OperationOf<EraseOf<R>> {
  using Record = R;
  static constexpr bool kErase = true;
};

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
  if (repository.counts() != reference.counts()) {
    return "counts " + checks::rendered(repository.counts()) + ", model " +
           checks::rendered(reference.counts());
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
    return "outcome " + describe(obtained) + ", model " + describe(wanted);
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

// Applies `operation` with `expected` to the repository, through the
// member of its kind.
inline auto apply_to_repository(service::Repository& repository,
                                const Operation& operation,
                                std::int64_t expected) {
  return std::visit(
      [&](const auto& op)
          -> std::variant<service::UpsertOutcome, service::EraseOutcome> {
        using Op = std::decay_t<decltype(op)>;
        using Record = typename OperationOf<Op>::Record;
        if constexpr (OperationOf<Op>::kErase) {
          if constexpr (std::is_same_v<Record, service::Recipient>) {
            return repository.erase_recipient(op.id, expected);
          } else if constexpr (std::is_same_v<Record, service::Package>) {
            return repository.erase_package(op.id, expected);
          } else {
            return repository.erase_item(op.id, expected);
          }
        } else if constexpr (std::is_same_v<Record, service::Recipient>) {
          return repository.upsert_recipient(op, expected);
        } else if constexpr (std::is_same_v<Record, service::Package>) {
          return repository.upsert_package(op, expected);
        } else {
          return repository.upsert_item(op, expected);
        }
      },
      operation);
}

// Applies `operation` with `expected` to the model.
inline std::variant<service::UpsertOutcome, service::EraseOutcome>
apply_to_model(Model& reference, const Operation& operation,
               std::int64_t expected) {
  return std::visit(
      [&](const auto& op)
          -> std::variant<service::UpsertOutcome, service::EraseOutcome> {
        using Op = std::decay_t<decltype(op)>;
        using Record = typename OperationOf<Op>::Record;
        if constexpr (OperationOf<Op>::kErase) {
          return reference.erase<Record>(op.id, expected);
        } else {
          return reference.upsert(reference.map_of<Record>(), op, expected);
        }
      },
      operation);
}

// The version an outcome gives its write, or its conflict.
inline std::variant<std::int64_t, service::Conflict> verdict(
    const std::variant<service::UpsertOutcome, service::EraseOutcome>&
        outcome) {
  return std::visit(
      [](const auto& either) -> std::variant<std::int64_t, service::Conflict> {
        if (const auto* conflict = std::get_if<service::Conflict>(&either)) {
          return *conflict;
        }
        if constexpr (std::is_same_v<std::decay_t<decltype(either)>,
                                     service::UpsertOutcome>) {
          return std::get<service::Updated>(either).new_version;
        } else {
          return std::get<service::Erased>(either).version;
        }
      },
      outcome);
}

// Applies the writes to a copy of the model one by one; keeps the copy only
// when none conflicts.
inline service::BatchOutcome apply_batch(
    Model& reference, const std::vector<BatchWrite>& writes) {
  Model copy = reference;
  service::Applied applied;
  for (std::size_t index = 0; index < writes.size(); ++index) {
    const auto& [operation, expected] = writes[index];
    const auto outcome = verdict(apply_to_model(copy, operation, expected));
    if (const auto* conflict = std::get_if<service::Conflict>(&outcome)) {
      return service::BatchConflict{index, conflict->expected,
                                    conflict->actual};
    }
    applied.new_versions.push_back(std::get<std::int64_t>(outcome));
  }
  reference = std::move(copy);
  return applied;
}

inline service::WriteBatch to_batch(const std::vector<BatchWrite>& writes) {
  service::WriteBatch batch;
  for (const auto& [operation, expected] : writes) {
    std::visit(
        [&batch, version = expected](const auto& op) {
          using Op = std::decay_t<decltype(op)>;
          using Record = typename OperationOf<Op>::Record;
          if constexpr (OperationOf<Op>::kErase) {
            if constexpr (std::is_same_v<Record, service::Recipient>) {
              batch.erase_recipient(op.id, version);
            } else if constexpr (std::is_same_v<Record, service::Package>) {
              batch.erase_package(op.id, version);
            } else {
              batch.erase_item(op.id, version);
            }
          } else if constexpr (std::is_same_v<Record, service::Recipient>) {
            batch.upsert_recipient(op, version);
          } else if constexpr (std::is_same_v<Record, service::Package>) {
            batch.upsert_package(op, version);
          } else {
            batch.upsert_item(op, version);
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
  const auto obtained = apply_to_repository(repository, operation, expected);
  const auto wanted = apply_to_model(reference, operation, expected);
  return compare_after(repository, reference, obtained, wanted, recipient_ids);
}

template <typename Record>
service::Page<Record> list_of(const service::Repository& repository,
                              std::string_view cursor, std::size_t limit) {
  if constexpr (std::is_same_v<Record, service::Recipient>) {
    return repository.list_recipients(cursor, limit);
  } else if constexpr (std::is_same_v<Record, service::Package>) {
    return repository.list_packages(cursor, limit);
  } else {
    return repository.list_items(cursor, limit);
  }
}

// Reads the next page of the model's walk through the listing of kind
// Record (the first page when none is in progress) and compares it with the
// records the model holds after the walk's last: the same records, and a
// next cursor exactly when more follow.
template <typename Record>
std::optional<std::string> list_and_compare(
    const service::Repository& repository, Model& reference,
    std::size_t limit) {
  Model::Walk& walk = reference.walk_of<Record>();
  const service::Page<Record> page =
      list_of<Record>(repository, walk.cursor, limit);
  const auto following = reference.stored_after<Record>(walk.after);
  const std::size_t count =
      std::min(following.size(), std::max<std::size_t>(limit, 1));
  std::vector<Record> wanted;
  wanted.reserve(count);
  for (std::size_t n = 0; n < count; ++n) {
    wanted.push_back(following[n]->record);
  }
  const bool more = following.size() > count;
  if (page.records != wanted || page.next.has_value() != more) {
    return "page of limit " + std::to_string(limit) + " after " +
           service::quote(walk.cursor) + ":\n" + checks::rendered(page) +
           "\nmodel: " + checks::rendered(wanted) +
           (more ? ", more follow" : ", none follow");
  }
  if (more) {
    walk = {*page.next, following[count - 1]->first_store};
  } else {
    walk = {};
  }
  return std::nullopt;
}

// Takes the next page of one kind's walk, of a limit drawn from `choose`.
template <typename Choose>
std::optional<std::string> random_listing(const service::Repository& repository,
                                          Model& reference, Choose&& choose) {
  static constexpr std::array<std::size_t, 5> kLimits = {0, 1, 2, 3, 1000};
  const std::size_t limit = kLimits[choose(kLimits.size())];
  switch (choose(3)) {
    case 0:
      return list_and_compare<service::Recipient>(repository, reference, limit);
    case 1:
      return list_and_compare<service::Package>(repository, reference, limit);
    default:
      return list_and_compare<service::Item>(repository, reference, limit);
  }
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
  // One write in five erases; the right version to expect is the one a
  // writer would read (for an erased id, 0 or the erase's).
  const bool erase = choose(5) == 0;
  Operation operation;
  std::int64_t right = 0;
  const auto make = [&]<typename Record>(Record record) {
    right = reference.known_version<Record>(record.id);
    if (right != 0 && !reference.map_of<Record>().contains(record.id) &&
        choose(2) == 0) {
      right = 0;  // a create over a tombstone
    }
    if (erase) {
      operation = EraseOf<Record>{record.id};
    } else {
      operation = std::move(record);
    }
  };
  switch (choose(3)) {
    case 0: {
      service::Recipient r;
      draw(r);
      make(std::move(r));
      break;
    }
    case 1: {
      service::Package p;
      draw(p);
      make(std::move(p));
      break;
    }
    default: {
      service::Item i;
      draw(i);
      make(std::move(i));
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

// One step of a random sequence: a batch one time in six, the next page of
// a listing one time in six, else one upsert or erase, applied to both and
// compared.
template <typename Choose>
std::optional<std::string> random_step(service::Repository& repository,
                                       Model& reference, Choose&& choose) {
  switch (choose(6)) {
    case 0:
      return apply_batch_and_compare(repository, reference,
                                     make_batch(reference, choose), id_pool());
    case 1:
      return random_listing(repository, reference, choose);
    default:
      break;
  }
  const auto [operation, expected] = make_operation(reference, choose);
  return apply_and_compare(repository, reference, operation, expected,
                           id_pool());
}

}  // namespace model
