// Builders and views shared by the unit tests: short ways to make records and
// to read back the parts of an aggregate or snapshot that a test compares.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service.hpp"

namespace service {

// Reaches into a repository for what its public interface cannot do.
struct RepositoryPeer {
  // Sets the version of the stored package `id`. REQUIRES: it is stored.
  static void set_package_version(Repository& repository, std::string_view id,
                                  std::int64_t version) {
    repository.packages_.find(id)->second.record.version = version;
  }
  static void set_recipient_version(Repository& repository, std::string_view id,
                                    std::int64_t version) {
    repository.recipients_.find(id)->second.record.version = version;
  }
  static void set_item_version(Repository& repository, std::string_view id,
                               std::int64_t version) {
    repository.items_.find(id)->second.record.version = version;
  }
  // Every slot of every map, placeholders included, with its seq, version and
  // owner list, one line each in key order.
  static std::string dump(const Repository& repository) {
    std::vector<std::string> lines;
    const auto members = [](const auto& list) {
      std::string text;
      for (const auto& member : list) {
        text += ' ' + std::to_string(member.seq) + ':' +
                quote(member.slot->record.id);
      }
      return text;
    };
    for (const auto& [key, slot] : repository.recipients_) {
      lines.push_back("recipient " + quote(key) + " seq " +
                      std::to_string(slot.seq) + " v" +
                      std::to_string(slot.record.version) + " [" +
                      members(slot.packages) + " ]");
    }
    for (const auto& [key, slot] : repository.packages_) {
      lines.push_back(
          "package " + quote(key) + " seq " + std::to_string(slot.seq) + " v" +
          std::to_string(slot.record.version) + " of " +
          quote(slot.record.recipient_id) + " [" + members(slot.items) + " ]");
    }
    for (const auto& [key, slot] : repository.items_) {
      lines.push_back("item " + quote(key) + " seq " +
                      std::to_string(slot.seq) + " v" +
                      std::to_string(slot.record.version) + " in " +
                      quote(slot.record.package_id) +
                      (slot.record.active ? " active" : " inactive"));
    }
    std::ranges::sort(lines);
    std::string text;
    for (const std::string& line : lines) text += line + '\n';
    return text + "last seq " + std::to_string(repository.last_seq_) + '\n';
  }

  // How many slots each map holds, placeholders included.
  static std::size_t slot_count(const Repository& repository) {
    return repository.recipients_.size() + repository.packages_.size() +
           repository.items_.size();
  }
};

}  // namespace service

namespace testing_support {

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

inline service::UpsertOutcome conflict(std::int64_t expected,
                                       std::int64_t actual) {
  return service::Conflict{.expected = expected, .actual = actual};
}

}  // namespace testing_support
