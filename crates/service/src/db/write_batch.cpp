/*
 * Collects the writes of a batch and renders the outcomes of applying one. Each upsert or erase
 * moves its argument into a tagged variant at the end of one vector, so position i there is the i
 * that `new_versions` and `index` refer to. Nothing is checked while collecting. Outcomes are
 * turned into a complete string first and reach the stream in a single write.
 */
#include "write_batch.hpp"

#include <ostream>
#include <string>
#include <utility>

#include "../model/internal/render.hpp"

namespace service {
namespace {

// A batch usually syncs one recipient with its packages and items: room for
// that many from the start spares the moves of growing one by one.
constexpr std::size_t kTypicalWrites = 8;

void make_room(std::vector<WriteBatch::AnyWrite>& writes) {
  // Only a vector without storage is reserved; a ninth write grows it in the usual way, keeping
  // appends amortised constant.
  if (writes.capacity() == 0) writes.reserve(kTypicalWrites);
}

}  // namespace

void WriteBatch::upsert_recipient(Recipient record,
                                  std::int64_t expected_version) {
  make_room(writes_);
  writes_.emplace_back(std::in_place_type<Write<Recipient>>, std::move(record),
                       expected_version);
}

void WriteBatch::upsert_package(Package record, std::int64_t expected_version) {
  make_room(writes_);
  writes_.emplace_back(std::in_place_type<Write<Package>>, std::move(record),
                       expected_version);
}

void WriteBatch::upsert_item(Item record, std::int64_t expected_version) {
  make_room(writes_);
  writes_.emplace_back(std::in_place_type<Write<Item>>, std::move(record),
                       expected_version);
}

void WriteBatch::erase_recipient(std::string id,
                                 std::int64_t expected_version) {
  make_room(writes_);
  // All `Erase` types have the same members, so the tag alone records which kind of record the id
  // names.
  writes_.emplace_back(std::in_place_type<Erase<Recipient>>, std::move(id),
                       expected_version);
}

void WriteBatch::erase_package(std::string id, std::int64_t expected_version) {
  make_room(writes_);
  writes_.emplace_back(std::in_place_type<Erase<Package>>, std::move(id),
                       expected_version);
}

void WriteBatch::erase_item(std::string id, std::int64_t expected_version) {
  make_room(writes_);
  writes_.emplace_back(std::in_place_type<Erase<Item>>, std::move(id),
                       expected_version);
}

// Must stay in `service` itself: `internal::render_value` finds these by argument-dependent
// lookup, which does not search an unnamed namespace.
void render_to(std::string& out, const Applied& outcome);
void render_to(std::string& out, const BatchConflict& outcome);

void render_to(std::string& out, const Applied& outcome) {
  // `finish` is what appends the closing brace; the destructor does not. No versions give `Applied
  // { new_versions: [] }`.
  internal::RecordRendering(out, "Applied")
      .field("new_versions", outcome.new_versions)
      .finish();
}

void render_to(std::string& out, const BatchConflict& outcome) {
  internal::RecordRendering(out, "BatchConflict")
      .field("index", outcome.index)
      .field("expected", outcome.expected)
      .field("actual", outcome.actual)
      .finish();
}

std::ostream& operator<<(std::ostream& out, const Applied& outcome) {
  return internal::render_to_stream(out, outcome);
}

std::ostream& operator<<(std::ostream& out, const BatchConflict& outcome) {
  return internal::render_to_stream(out, outcome);
}

std::ostream& operator<<(std::ostream& out, const BatchOutcome& outcome) {
  std::string rendering;
  // The held alternative is rendered without a wrapper, so a `BatchOutcome` prints exactly as its
  // `Applied` or `BatchConflict` would.
  std::visit([&rendering](const auto& value) { render_to(rendering, value); },
             outcome);
  return internal::write_rendering(out, rendering);
}

}  // namespace service
