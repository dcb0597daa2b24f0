// Every field of every record survives every way into and out of the store.
// The rows come from the records' schemas, so a field added to a record is
// covered here without a line of this file changing, and a field that a
// store drops, mixes up or truncates fails its own row.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "model/internal/schema.hpp"
#include "service.hpp"
#include "test_support.hpp"

namespace {

using service::Item;
using service::Package;
using service::Recipient;
using service::Repository;
using service::internal::FieldRole;

// Values unlike the defaults, several per kind of field: an empty text
// (not an absent one), NUL and non-ASCII bytes, a long text, lists of
// several texts.
const std::vector<std::string>& texts() {
  static const std::vector<std::string> kTexts = {
      "", "Lamp", std::string("nul\0byte", 8),
      "\xc3\xa9t\xc3\xa9 \xf0\x9f\x93\xa6", std::string(1000, 'L')};
  return kTexts;
}
const std::vector<std::vector<std::string>>& lists() {
  static const std::vector<std::vector<std::string>> kLists = {
      {""},
      {"a", "b", "c"},
      {std::string("\0", 1), "\xc3\xa9", "", std::string(300, 'x')}};
  return kLists;
}

// The records that the record under test hangs from or holds.
Recipient base_recipient() { return {.id = "r"}; }
Package base_package() { return {.id = "p", .recipient_id = "r"}; }
Item base_item() {
  return {.id = "i", .package_id = "p", .name = "n", .active = true};
}
template <typename Record>
Record base() {
  if constexpr (std::is_same_v<Record, Recipient>) {
    return base_recipient();
  } else if constexpr (std::is_same_v<Record, Package>) {
    return base_package();
  } else {
    return base_item();
  }
}

// Each variant of `Record` with one data field set to a value unlike its
// base's, named for the trace.
template <typename Record>
std::vector<std::pair<std::string, Record>> variants() {
  std::vector<std::pair<std::string, Record>> rows;
  service::internal::for_each_leaf<Record>([&](const auto& leaf) {
    using Leaf = std::remove_cvref_t<decltype(leaf)>;
    if constexpr (Leaf::role == FieldRole::kData) {
      using Value = typename Leaf::Value;
      std::string name(leaf.parent);
      if (!name.empty()) name += '.';
      name += leaf.name;
      const auto add = [&](auto value, std::size_t n) {
        auto record = base<Record>();
        leaf.of(record) = std::move(value);
        rows.emplace_back(testing_support::numbered(name + " #", n),
                          std::move(record));
      };
      const auto plain = base<Record>();
      if constexpr (std::is_same_v<Value, bool>) {
        add(!leaf.of(plain), 0);
      } else if constexpr (std::is_same_v<Value, std::vector<std::string>>) {
        for (std::size_t n = 0; n < lists().size(); ++n) add(lists()[n], n);
      } else {
        static_assert(std::is_same_v<Value, std::optional<std::string>> ||
                      std::is_same_v<Value, std::string>);
        for (std::size_t n = 0; n < texts().size(); ++n) {
          if (Value(texts()[n]) != leaf.of(plain)) add(texts()[n], n);
        }
      }
    }
  });
  return rows;
}

// The three records with `subject` in place of its kind's base, as stored
// (version 1).
template <typename Record>
service::RecipientAggregate stored_aggregate(const Record& subject) {
  service::RecipientAggregate aggregate{.recipient = base_recipient(),
                                        .packages = {base_package()},
                                        .items = {base_item()}};
  if constexpr (std::is_same_v<Record, Recipient>) {
    aggregate.recipient = subject;
  } else if constexpr (std::is_same_v<Record, Package>) {
    aggregate.packages[0] = subject;
  } else {
    aggregate.items[0] = subject;
    if (!subject.active) aggregate.items.clear();
  }
  aggregate.recipient.version = 1;
  aggregate.packages[0].version = 1;
  for (Item& item : aggregate.items) item.version = 1;
  return aggregate;
}

template <typename Record>
Record with_version(Record record, std::int64_t version) {
  record.version = version;
  return record;
}

template <typename Record>
std::optional<Record> read_back(const Repository& repository,
                                const std::string& id) {
  if constexpr (std::is_same_v<Record, Recipient>) {
    return repository.get_recipient(id);
  } else if constexpr (std::is_same_v<Record, Package>) {
    return repository.get_package(id);
  } else {
    return repository.get_item(id);
  }
}

// Stores the three records, `subject` among them, one upsert at a time.
template <typename Record>
Repository by_upserts(const Record& subject) {
  Repository repository;
  Recipient r = base_recipient();
  Package p = base_package();
  Item i = base_item();
  if constexpr (std::is_same_v<Record, Recipient>) r = subject;
  if constexpr (std::is_same_v<Record, Package>) p = subject;
  if constexpr (std::is_same_v<Record, Item>) i = subject;
  EXPECT_EQ(repository.upsert_recipient(r, 0), testing_support::updated(1));
  EXPECT_EQ(repository.upsert_package(p, 0), testing_support::updated(1));
  EXPECT_EQ(repository.upsert_item(i, 0), testing_support::updated(1));
  return repository;
}

// The same in one batch.
template <typename Record>
Repository by_batch(const Record& subject) {
  Repository repository;
  service::WriteBatch batch;
  Recipient r = base_recipient();
  Package p = base_package();
  Item i = base_item();
  if constexpr (std::is_same_v<Record, Recipient>) r = subject;
  if constexpr (std::is_same_v<Record, Package>) p = subject;
  if constexpr (std::is_same_v<Record, Item>) i = subject;
  batch.upsert_item(i, 0);
  batch.upsert_recipient(r, 0);
  batch.upsert_package(p, 0);
  EXPECT_EQ(repository.apply(std::move(batch)),
            service::BatchOutcome(service::Applied{{1, 1, 1}}));
  return repository;
}

// Every read of `repository`, of a copy of it and of a repository moved
// from it gives `subject` back whole.
template <typename Record>
void expect_reads_back(Repository repository, const Record& subject) {
  const auto expected_record = with_version(subject, 1);
  const auto expected_aggregate = stored_aggregate(subject);
  const auto check = [&](const Repository& reader, const char* how) {
    SCOPED_TRACE(how);
    EXPECT_EQ(read_back<Record>(reader, subject.id), expected_record);
    EXPECT_EQ(reader.recipient_aggregate("r"), expected_aggregate);
  };
  check(repository, "the repository written");
  const Repository copy = repository;
  check(copy, "a copy");
  Repository assigned;
  assigned = copy;
  check(assigned, "a copy assigned");
  const Repository moved = std::move(repository);
  check(moved, "a repository moved from it");
}

template <typename Record>
void check_every_field() {
  const auto rows = variants<Record>();
  ASSERT_FALSE(rows.empty());
  for (const auto& [name, subject] : rows) {
    SCOPED_TRACE(name);
    {
      SCOPED_TRACE("stored by upserts");
      expect_reads_back(by_upserts(subject), subject);
    }
    {
      SCOPED_TRACE("stored by a batch");
      expect_reads_back(by_batch(subject), subject);
    }
  }
}

TEST(FieldsTest, EveryRecipientFieldIsReadBackWhole) {
  check_every_field<Recipient>();
}
TEST(FieldsTest, EveryPackageFieldIsReadBackWhole) {
  check_every_field<Package>();
}
TEST(FieldsTest, EveryItemFieldIsReadBackWhole) { check_every_field<Item>(); }

}  // namespace
