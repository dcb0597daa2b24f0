#include "repository.hpp"

#include <ostream>
#include <utility>

#include "internal/store.hpp"

namespace service {

std::ostream& operator<<(std::ostream& out, const Updated& outcome) {
  return out << "Updated { new_version: " << outcome.new_version << " }";
}

std::ostream& operator<<(std::ostream& out, const Conflict& outcome) {
  return out << "Conflict { expected: " << outcome.expected
             << ", actual: " << outcome.actual << " }";
}

std::ostream& operator<<(std::ostream& out, const UpsertOutcome& outcome) {
  std::visit([&out](const auto& value) { out << value; }, outcome);
  return out;
}

Repository::Repository() noexcept = default;
Repository::~Repository() = default;
Repository::Repository(Repository&& other) noexcept = default;
Repository& Repository::operator=(Repository&& other) noexcept = default;

Repository::Repository(const Repository& other)
    : store_(other.store_ ? std::make_unique<internal::Store>(*other.store_)
                          : nullptr) {}

Repository& Repository::operator=(const Repository& other) {
  if (this != &other) {
    Repository copy(other);
    *this = std::move(copy);
  }
  return *this;
}

internal::Store& Repository::store() {
  if (!store_) store_ = std::make_unique<internal::Store>();
  return *store_;
}

UpsertOutcome Repository::upsert_recipient(Recipient record,
                                           std::int64_t expected_version) {
  return store().upsert(std::move(record), expected_version);
}

UpsertOutcome Repository::upsert_package(Package record,
                                         std::int64_t expected_version) {
  return store().upsert(std::move(record), expected_version);
}

UpsertOutcome Repository::upsert_item(Item record,
                                      std::int64_t expected_version) {
  return store().upsert(std::move(record), expected_version);
}

BatchOutcome Repository::apply(WriteBatch batch) {
  if (batch.empty()) return Applied{};
  return store().apply(batch.writes_);
}

std::optional<Recipient> Repository::get_recipient(std::string_view id) const {
  if (!store_) return std::nullopt;
  return store_->get<Recipient>(id);
}

std::optional<Package> Repository::get_package(std::string_view id) const {
  if (!store_) return std::nullopt;
  return store_->get<Package>(id);
}

std::optional<Item> Repository::get_item(std::string_view id) const {
  if (!store_) return std::nullopt;
  return store_->get<Item>(id);
}

std::optional<RecipientAggregate> Repository::recipient_aggregate(
    std::string_view id) const {
  if (!store_) return std::nullopt;
  return store_->aggregate(id);
}

}  // namespace service
