// Builders and views shared by the unit tests: short ways to make records and
// to read back the parts of an aggregate or snapshot that a test compares.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/internal/store.hpp"
#include "service.hpp"

namespace service {

// Reaches into a repository for what its public interface cannot do.
struct RepositoryPeer {
  // Sets the version of the stored record `id`. REQUIRES: it is stored.
  static void set_package_version(Repository& repository, std::string_view id,
                                  std::int64_t version) {
    store(repository).set_version<Package>(id, version);
  }
  static void set_recipient_version(Repository& repository, std::string_view id,
                                    std::int64_t version) {
    store(repository).set_version<Recipient>(id, version);
  }
  static void set_item_version(Repository& repository, std::string_view id,
                               std::int64_t version) {
    store(repository).set_version<Item>(id, version);
  }
  // Every node of every kind, placeholders included, with its seq, version
  // and owner ring, one line each in key order.
  static std::string dump(const Repository& repository) {
    const internal::Store* store = internal::StoreAccess::get(repository);
    return store == nullptr ? "last seq 0\n" : store->dump();
  }
  // How many nodes the kinds hold, placeholders included.
  static std::size_t slot_count(const Repository& repository) {
    const internal::Store* store = internal::StoreAccess::get(repository);
    return store == nullptr ? 0 : store->node_count();
  }
  // The room the kinds hold: id-table slots and pool chunks.
  static internal::Store::Room room(const Repository& repository) {
    const internal::Store* store = internal::StoreAccess::get(repository);
    return store == nullptr ? internal::Store::Room{} : store->room();
  }
  // "" when the storage's invariants hold, else the first broken one.
  static std::string check_invariants(const Repository& repository) {
    const internal::Store* store = internal::StoreAccess::get(repository);
    return store == nullptr ? "" : store->check_invariants();
  }

 private:
  static internal::Store& store(Repository& repository) {
    return internal::StoreAccess::get_or_create(repository);
  }
};

}  // namespace service

namespace testing_support {

// `prefix` followed by `n` in decimal. (g++ 12 at -O2 warns falsely about
// "literal" + std::to_string(n), so the tests build ids this way.)
template <typename Number>
std::string numbered(std::string_view prefix, Number n) {
  std::string text(prefix);
  text += std::to_string(n);
  return text;
}

inline service::Recipient recipient(std::string id) {
  return service::Recipient{.id = std::move(id)};
}

inline service::Package package(
    std::string id, std::string recipient_id,
    std::optional<std::string> status = std::nullopt,
    std::optional<std::string> note = std::nullopt) {
  return service::Package{.id = std::move(id),
                          .recipient_id = std::move(recipient_id),
                          .status = std::move(status),
                          .note = std::move(note)};
}

inline service::Item item(std::string id, std::string package_id,
                          bool active = true, std::string name = "") {
  if (name.empty()) name = "name of " + id;
  return service::Item{.id = std::move(id),
                       .package_id = std::move(package_id),
                       .name = std::move(name),
                       .active = active};
}

template <typename Record>
std::vector<std::string> ids(const std::vector<Record>& records) {
  std::vector<std::string> result;
  result.reserve(records.size());
  for (const Record& record : records) result.push_back(record.id);
  return result;
}

inline service::UpsertOutcome updated(std::int64_t version) {
  return service::Updated{.new_version = version};
}

inline service::EraseOutcome erased(std::int64_t version) {
  return service::Erased{.version = version};
}

inline service::EraseOutcome erase_conflict(std::int64_t expected,
                                            std::int64_t actual) {
  return service::Conflict{.expected = expected, .actual = actual};
}

inline service::UpsertOutcome conflict(std::int64_t expected,
                                       std::int64_t actual) {
  return service::Conflict{.expected = expected, .actual = actual};
}

}  // namespace testing_support
