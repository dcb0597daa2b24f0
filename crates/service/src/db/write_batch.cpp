#include "write_batch.hpp"

#include <ostream>
#include <utility>

namespace service {

void WriteBatch::upsert_recipient(Recipient record,
                                  std::int64_t expected_version) {
  writes_.emplace_back(Write<Recipient>{std::move(record), expected_version});
}

void WriteBatch::upsert_package(Package record, std::int64_t expected_version) {
  writes_.emplace_back(Write<Package>{std::move(record), expected_version});
}

void WriteBatch::upsert_item(Item record, std::int64_t expected_version) {
  writes_.emplace_back(Write<Item>{std::move(record), expected_version});
}

std::ostream& operator<<(std::ostream& out, const Applied& outcome) {
  out << "Applied { new_versions: [";
  const char* separator = "";
  for (const std::int64_t version : outcome.new_versions) {
    out << separator << version;
    separator = ", ";
  }
  return out << "] }";
}

std::ostream& operator<<(std::ostream& out, const BatchConflict& outcome) {
  return out << "BatchConflict { index: " << outcome.index
             << ", expected: " << outcome.expected
             << ", actual: " << outcome.actual << " }";
}

std::ostream& operator<<(std::ostream& out, const BatchOutcome& outcome) {
  std::visit([&out](const auto& value) { out << value; }, outcome);
  return out;
}

}  // namespace service
