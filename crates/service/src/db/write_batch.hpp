// A batch of upserts and erases that Repository::apply stores all together
// or not at all, and the outcomes of applying one. A WriteBatch is a plain
// value: distinct batches may be used from different threads freely; one batch
// needs external synchronisation like any standard container.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <variant>
#include <vector>

#include "../export.hpp"
#include "../model/records.hpp"

namespace service {

class Repository;

// Upserts and erases collected in order. Adding a write only records it:
// versions are checked, and records stored or erased, when the batch is
// applied. Copyable and movable; a moved-from batch is empty.
class SERVICE_EXPORT WriteBatch {
 public:
  // One upsert: the record and the version its writer expects to replace.
  template <typename Record>
  struct Write {
    Record record{};
    std::int64_t expected_version = 0;
  };
  // One erase: the id of the record of kind Record to erase and the version
  // its writer expects to find.
  template <typename Record>
  struct Erase {
    std::string id{};
    std::int64_t expected_version = 0;
  };
  using AnyWrite = std::variant<Write<Recipient>, Write<Package>, Write<Item>,
                                Erase<Recipient>, Erase<Package>, Erase<Item>>;

  // Each appends one upsert, or one erase, under the rules of the
  // Repository member of the same name. Throws std::bad_alloc, leaving the
  // batch as it was.
  void upsert_recipient(Recipient record, std::int64_t expected_version);
  void upsert_package(Package record, std::int64_t expected_version);
  void upsert_item(Item record, std::int64_t expected_version);
  void erase_recipient(std::string id, std::int64_t expected_version);
  void erase_package(std::string id, std::int64_t expected_version);
  void erase_item(std::string id, std::int64_t expected_version);

  // The number of writes added.
  [[nodiscard]] std::size_t size() const noexcept { return writes_.size(); }
  [[nodiscard]] bool empty() const noexcept { return writes_.empty(); }

  // The writes, in the order they were added.
  [[nodiscard]] const std::vector<AnyWrite>& writes() const noexcept {
    return writes_;
  }

 private:
  friend class Repository;

  std::vector<AnyWrite> writes_;
};

// Every write of a batch was stored; `new_versions[i]` is the version that
// write i gave its record: an upsert's new version, an erase's version (see
// Erased).
struct Applied {
  std::vector<std::int64_t> new_versions{};
  bool operator==(const Applied&) const = default;
};

// Nothing of a batch was stored: write `index`, the first that did not hold,
// expected version `expected` where `actual` was stored (as the batch's
// earlier writes left it).
struct BatchConflict {
  std::size_t index = 0;
  std::int64_t expected = 0;
  std::int64_t actual = 0;
  bool operator==(const BatchConflict&) const = default;
};

// The result of Repository::apply.
using BatchOutcome = std::variant<Applied, BatchConflict>;

// Render as `Applied { new_versions: [1, 2, 1] }` and
// `BatchConflict { index: 1, expected: 0, actual: 3 }`.
SERVICE_EXPORT std::ostream& operator<<(std::ostream& out,
                                        const Applied& outcome);
SERVICE_EXPORT std::ostream& operator<<(std::ostream& out,
                                        const BatchConflict& outcome);
SERVICE_EXPORT std::ostream& operator<<(std::ostream& out,
                                        const BatchOutcome& outcome);

}  // namespace service
