/*
 * Forwards reads and writes of records to a store that is created only when an upsert or a
 * non-empty batch first needs it, and renders the results as text. While store_ is null, reads,
 * counts and erases answer for an empty repository themselves. Copying gives the new repository a
 * store of its own; moving hands the store over and leaves the source without one, ready to be
 * used as empty. For output, each operator<< goes through render_to_stream to the render_to
 * overload of its type.
 */
#include "repository.hpp"

#include <ostream>
#include <utility>

#include "../model/internal/render.hpp"
#include "internal/cursor.hpp"
#include "internal/store.hpp"

namespace service {

// Renderings, found by render_value through argument-dependent lookup.
void render_to(std::string& out, const HealthStatus& status);
void render_to(std::string& out, const Updated& outcome);
void render_to(std::string& out, const Conflict& outcome);
void render_to(std::string& out, const UpsertOutcome& outcome);
void render_to(std::string& out, const Erased& outcome);
void render_to(std::string& out, const EraseOutcome& outcome);
void render_to(std::string& out, const StoreCounts& counts);
template <typename Record>
void render_to(std::string& out, const Page<Record>& page);
void render_to(std::string& out, const RecipientAggregate& value);

void render_to(std::string& out, const HealthStatus& status) {
  internal::RecordRendering(out, "HealthStatus")
      .field("status", status.status)
      .field("service_name", status.service_name)
      .finish();
}

void render_to(std::string& out, const Updated& outcome) {
  internal::RecordRendering(out, "Updated")
      .field("new_version", outcome.new_version)
      .finish();
}

// `expected` is the version the caller passed and `actual` the one found, with 0 for an id that
// was never stored.
void render_to(std::string& out, const Conflict& outcome) {
  internal::RecordRendering(out, "Conflict")
      .field("expected", outcome.expected)
      .field("actual", outcome.actual)
      .finish();
}

// Renders the held alternative alone, without a name for the outcome itself. Each alternative
// needs its own overload: one without could convert back to UpsertOutcome and recurse here without
// end.
void render_to(std::string& out, const UpsertOutcome& outcome) {
  std::visit([&out](const auto& value) { render_to(out, value); }, outcome);
}

void render_to(std::string& out, const Erased& outcome) {
  internal::RecordRendering(out, "Erased")
      .field("version", outcome.version)
      .finish();
}

// Conflict is shared with UpsertOutcome, so the text of a refused erase reads the same as that of
// a refused upsert.
void render_to(std::string& out, const EraseOutcome& outcome) {
  std::visit([&out](const auto& value) { render_to(out, value); }, outcome);
}

void render_to(std::string& out, const StoreCounts& counts) {
  internal::RecordRendering(out, "StoreCounts")
      .field("recipients", counts.recipients)
      .field("packages", counts.packages)
      .field("items", counts.items)
      .finish();
}

// Defined in this source file, so it is instantiated here, by the three Page stream operators
// below. A further record kind needs such an operator too.
template <typename Record>
void render_to(std::string& out, const Page<Record>& page) {
  internal::RecordRendering(out, "Page")
      .field("records", page.records)
      .field("next", page.next)
      .finish();
}

void render_to(std::string& out, const RecipientAggregate& value) {
  internal::RecordRendering(out, "RecipientAggregate")
      .field("recipient", value.recipient)
      .field("packages", value.packages)
      .field("items", value.items)
      .finish();
}

std::ostream& operator<<(std::ostream& out, const HealthStatus& status) {
  return internal::render_to_stream(out, status);
}

std::ostream& operator<<(std::ostream& out, const Updated& outcome) {
  return internal::render_to_stream(out, outcome);
}

std::ostream& operator<<(std::ostream& out, const Conflict& outcome) {
  return internal::render_to_stream(out, outcome);
}

std::ostream& operator<<(std::ostream& out, const UpsertOutcome& outcome) {
  return internal::render_to_stream(out, outcome);
}

std::ostream& operator<<(std::ostream& out, const Erased& outcome) {
  return internal::render_to_stream(out, outcome);
}

std::ostream& operator<<(std::ostream& out, const EraseOutcome& outcome) {
  return internal::render_to_stream(out, outcome);
}

std::ostream& operator<<(std::ostream& out, const Page<Recipient>& page) {
  return internal::render_to_stream(out, page);
}

std::ostream& operator<<(std::ostream& out, const Page<Package>& page) {
  return internal::render_to_stream(out, page);
}

std::ostream& operator<<(std::ostream& out, const Page<Item>& page) {
  return internal::render_to_stream(out, page);
}

std::ostream& operator<<(std::ostream& out, const StoreCounts& counts) {
  return internal::render_to_stream(out, counts);
}

std::ostream& operator<<(std::ostream& out, const RecipientAggregate& value) {
  return internal::render_to_stream(out, value);
}

// These are defaulted where store.hpp has made Store a complete type, which destroying or
// replacing the owned store requires.
Repository::Repository() noexcept = default;
Repository::~Repository() = default;
Repository::Repository(Repository&& other) noexcept = default;
Repository& Repository::operator=(Repository&& other) noexcept = default;

Repository::Repository(const Repository& other)
    : store_(other.store_ ? std::make_unique<internal::Store>(*other.store_)
                          : nullptr) {}

// The copy is built in full before this object changes, so a throw while copying leaves the old
// records in place. The self-test merely saves a needless deep copy.
Repository& Repository::operator=(const Repository& other) {
  if (this != &other) {
    Repository copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Creates the store on first use. If the allocation throws, store_ stays null; if the write that
// follows fails, the new store remains. The reference lasts until this repository is assigned to,
// moved from or destroyed.
internal::Store& Repository::store() {
  if (!store_) store_ = std::make_unique<internal::Store>();
  return *store_;
}

// The upserts take their records by value, as the published signatures
// have them, so that callers can move theirs in; the store encodes from them
// without keeping them.
// NOLINTBEGIN(performance-unnecessary-value-param)
UpsertOutcome Repository::upsert_recipient(Recipient record,
                                           std::int64_t expected_version) {
  // By upsert_rule, an id never stored gets version 1 whatever is expected; a record stored at 4
  // needs 4 and becomes 5; one erased at 5 accepts 0 or 5 and becomes 6.
  return store().upsert(record, expected_version);
}

UpsertOutcome Repository::upsert_package(Package record,
                                         std::int64_t expected_version) {
  return store().upsert(record, expected_version);
}

UpsertOutcome Repository::upsert_item(Item record,
                                      std::int64_t expected_version) {
  return store().upsert(record, expected_version);
}

EraseOutcome Repository::erase_recipient(std::string_view id,
                                         std::int64_t expected_version) {
  // The same verdict as erase_rule gives for an id never stored: a conflict with actual version 0,
  // even when 0 was expected.
  if (!store_) return Conflict{expected_version, 0};
  return store_->erase<Recipient>(id, expected_version);
}

EraseOutcome Repository::erase_package(std::string_view id,
                                       std::int64_t expected_version) {
  if (!store_) return Conflict{expected_version, 0};
  // An accepted erase also advances the version: a package stored at 3 and erased with 3 is left
  // at 4.
  return store_->erase<Package>(id, expected_version);
}

EraseOutcome Repository::erase_item(std::string_view id,
                                    std::int64_t expected_version) {
  if (!store_) return Conflict{expected_version, 0};
  return store_->erase<Item>(id, expected_version);
}

BatchOutcome Repository::apply(WriteBatch batch) {
  // Tested before store() is called, so that an empty batch succeeds without creating a store.
  if (batch.empty()) return Applied{};
  return store().apply(batch.writes_);
}
// NOLINTEND(performance-unnecessary-value-param)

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

Page<Recipient> Repository::list_recipients(std::string_view cursor,
                                            std::size_t limit) const {
  // Decoded before the null test, so that a bad cursor is treated alike whether or not a store
  // exists yet.
  const std::uint32_t after =
      internal::cursor_seq<Recipient, std::uint32_t>(cursor);
  if (!store_) return {};
  return store_->list<Recipient>(after, limit);
}

Page<Package> Repository::list_packages(std::string_view cursor,
                                        std::size_t limit) const {
  // The kind named here must match the one listed below: the result is a plain 32-bit number for
  // every kind, so the compiler would not notice a mismatch.
  const std::uint32_t after =
      internal::cursor_seq<Package, std::uint32_t>(cursor);
  if (!store_) return {};
  return store_->list<Package>(after, limit);
}

Page<Item> Repository::list_items(std::string_view cursor,
                                  std::size_t limit) const {
  const std::uint32_t after = internal::cursor_seq<Item, std::uint32_t>(cursor);
  if (!store_) return {};
  return store_->list<Item>(after, limit);
}

StoreCounts Repository::counts() const noexcept {
  // Calling store() here could allocate and throw, which a noexcept function must not let escape.
  if (!store_) return {};
  return store_->counts();
}

std::optional<RecipientAggregate> Repository::recipient_aggregate(
    std::string_view id) const {
  if (!store_) return std::nullopt;
  return store_->aggregate(id);
}

}  // namespace service
