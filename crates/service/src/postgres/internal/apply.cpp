/*
 * Turns decoded replication messages into rows for the in-memory replica, one transaction at a
 * time. relation() has to see a table first: it records the oid and where the columns sit, and
 * changes or truncations of an unrecorded oid are ignored. Between begin() and commit(), change()
 * queues rows without touching the replica; commit() then applies them in one call and copies them
 * to the feed if there is one. A kReload verdict means that the rows can no longer be derived from
 * the stream, while values of an impossible form throw Malformed.
 */
#include "apply.hpp"

#include <ranges>
#include <type_traits>
#include <utility>

#include "../../db/internal/store.hpp"
#include "tables.hpp"

namespace service::internal::pg {
namespace {

// Decodes the text form of one leaf's value into `value`; an unchanged
// column takes `previous`'s (nullopt: none known, the caller reloads).
template <typename Value>
bool decode_leaf(const pgoutput::Value& column, Value& value,
                 const Value* previous) {
  using Kind = pgoutput::Value::Kind;
  // Tested before any parsing because such a column arrives without its value: PostgreSQL leaves
  // out large out-of-line values that an update did not touch.
  if (column.kind == Kind::kUnchanged) {
    if (previous == nullptr) return false;
    value = *previous;
    return true;
  }
  if constexpr (std::is_same_v<Value, std::optional<std::string>>) {
    if (column.kind == Kind::kNull) {
      value.reset();
    } else {
      value.emplace(column.text);
    }
    return true;
  } else {
    if (column.kind == Kind::kNull) {
      throw pgoutput::Malformed("pgoutput: a null where the table holds none");
    }
    if constexpr (std::is_same_v<Value, std::string>) {
      value.assign(column.text);
    } else if constexpr (std::is_same_v<Value, std::vector<std::string>>) {
      value = pgoutput::parse_text_array(column.text);
    } else if constexpr (std::is_same_v<Value, bool>) {
      value = pgoutput::parse_bool(column.text);
    } else {
      // A record field of a new type stops compilation here until it is given a parser.
      static_assert(std::is_same_v<Value, std::int64_t>);
      value = pgoutput::parse_int8(column.text);
    }
    return true;
  }
}

// Called once per record kind for every row; the calls whose Record does not match the row's kind
// find neither alternative and add nothing.
template <typename Record>
void add_to_feed(FollowerChange& change, const WriteBatch::AnyWrite& row) {
  if (const auto* write = std::get_if<WriteBatch::Write<Record>>(&row)) {
    if constexpr (std::is_same_v<Record, Recipient>) {
      change.recipients.push_back(write->record);
    } else if constexpr (std::is_same_v<Record, Package>) {
      change.packages.push_back(write->record);
    } else {
      change.items.push_back(write->record);
    }
  } else if (const auto* erase = std::get_if<WriteBatch::Erase<Record>>(&row)) {
    // For rows queued here, expected_version holds the version that the erase itself stored, as
    // queue() put it there.
    ErasedId erased{erase->id, erase->expected_version};
    if constexpr (std::is_same_v<Record, Recipient>) {
      change.erased_recipients.push_back(std::move(erased));
    } else if constexpr (std::is_same_v<Record, Package>) {
      change.erased_packages.push_back(std::move(erased));
    } else {
      change.erased_items.push_back(std::move(erased));
    }
  }
}

}  // namespace

// Looks columns up by name, so the table's column order does not matter. With columns {"key",
// "erased"}, key becomes 0 and erased 1, while a leaf without a column gets -1 and makes the
// result false.
template <typename Record>
bool ColumnMap<Record>::assign(const std::vector<std::string>& columns) {
  const auto position = [&columns](std::string_view name) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (columns[i] == name) return static_cast<int>(i);
    }
    return -1;
  };
  bool complete = true;
  std::size_t index = 0;
  for_each_leaf<Record>([&](const auto& leaf) {
    leaves[index] = position(column_name(leaf));
    complete = complete && leaves[index] >= 0;
    ++index;
  });
  erased = position("erased");
  key = position("key");
  return complete && erased >= 0 && key >= 0;
}

Applier::Applier(std::string schema, std::array<std::uint32_t, 3> oids,
                 bool feed)
    : schema_(std::move(schema)), oids_(oids), feed_(feed) {}

Applier::Verdict Applier::relation(const pgoutput::Relation& relation) {
  if (relation.schema != schema_) return Verdict::kGoOn;
  int kind = -1;
  bool complete = false;
  if (relation.name == Table<Recipient>::kName) {
    kind = 0;
    complete = recipients_.assign(relation.columns);
  } else if (relation.name == Table<Package>::kName) {
    kind = 1;
    complete = packages_.assign(relation.columns);
  } else if (relation.name == Table<Item>::kName) {
    kind = 2;
    complete = items_.assign(relation.columns);
  } else {
    return Verdict::kGoOn;
  }
  // Another oid is a table dropped and made again, whose rows the replica
  // never loaded; missing columns, a table changed by hand.
  if (relation.oid != oids_[static_cast<std::size_t>(kind)] || !complete) {
    return Verdict::kReload;
  }
  // Registered only once the oid and columns have passed, since change() and truncate() act on
  // registered oids. A repeated message for the same oid refreshes the column positions and stores
  // the same kind again.
  kinds_[relation.oid] = kind;
  return Verdict::kGoOn;
}

Applier::Verdict Applier::truncate(const pgoutput::Truncate& truncate) const {
  // One statement can truncate several tables; a single followed one among them is enough to force
  // a reload.
  for (const std::uint32_t oid : truncate.relations) {
    if (kinds_.contains(oid)) return Verdict::kReload;
  }
  return Verdict::kGoOn;
}

void Applier::begin() noexcept {
  // Discards rows left by a transaction that was begun but never committed, so they cannot leak
  // into this one.
  rows_.clear();
  open_ = true;
}

Applier::Verdict Applier::change(const pgoutput::Change& change,
                                 const ConcurrentRepository& replica,
                                 const IdLookup& lookup) {
  const auto found = kinds_.find(change.relation);
  if (found == kinds_.end()) return Verdict::kGoOn;
  // The library never deletes a row: a tombstone keeps every erased id.
  if (change.op == pgoutput::Change::Op::kDelete) return Verdict::kReload;
  switch (found->second) {
    case 0:
      return queue(recipients_, change.values, replica, lookup);
    case 1:
      return queue(packages_, change.values, replica, lookup);
    default:
      return queue(items_, change.values, replica, lookup);
  }
}

template <typename Record>
std::optional<Record> Applier::current(
    std::string_view id, const ConcurrentRepository& replica) const {
  // Searched newest first, because the replica does not yet show this transaction's rows. If it
  // wrote "p-1" twice, the second write is returned; if it then erased "p-1", the result is
  // nullopt and the replica's older record is not consulted.
  for (const auto& row : std::views::reverse(rows_)) {
    if (const auto* write = std::get_if<WriteBatch::Write<Record>>(&row)) {
      if (write->record.id == id) return write->record;
    } else if (const auto* erase =
                   std::get_if<WriteBatch::Erase<Record>>(&row)) {
      if (erase->id == id) return std::nullopt;
    }
  }
  if constexpr (std::is_same_v<Record, Recipient>) {
    return replica.get_recipient(id);
  } else if constexpr (std::is_same_v<Record, Package>) {
    return replica.get_package(id);
  } else {
    return replica.get_item(id);
  }
}

template <typename Record>
Applier::Verdict Applier::queue(const ColumnMap<Record>& columns,
                                const std::vector<pgoutput::Value>& values,
                                const ConcurrentRepository& replica,
                                const IdLookup& lookup) {
  const auto column = [&](int index) -> const pgoutput::Value& {
    // Also catches the -1 that ColumnMap uses for an absent column, before the cast could turn it
    // into a huge index.
    if (index < 0 || static_cast<std::size_t>(index) >= values.size()) {
      throw pgoutput::Malformed("pgoutput: a tuple lacks a column");
    }
    return values[static_cast<std::size_t>(index)];
  };
  Record record;
  // The id first: an update that left it out (an out-of-line id it did
  // not change) is found by the row's key.
  constexpr std::size_t kId = leaf_index<Record>(FieldRole::kId);
  const pgoutput::Value& id = column(columns.leaves[kId]);
  if (id.kind == pgoutput::Value::Kind::kUnchanged) {
    const pgoutput::Value& key = column(columns.key);
    if (key.kind != pgoutput::Value::Kind::kText) {
      throw pgoutput::Malformed("pgoutput: a row without its key");
    }
    // The replica is searched by id, not by key, so the id has to come from the caller's lookup
    // before anything else can be resolved.
    std::optional<std::string> found = lookup(Table<Record>::kName, key.text);
    if (!found) return Verdict::kReload;
    record.id = std::move(*found);
  } else if (!decode_leaf<std::string>(id, record.id, nullptr)) {
    return Verdict::kReload;
  }
  const bool erased = pgoutput::parse_bool(column(columns.erased).text);
  if (erased) {
    // A tombstone needs just the id and version, so the other columns of an erased row are not
    // decoded.
    constexpr std::size_t kVersion = leaf_index<Record>(FieldRole::kVersion);
    std::int64_t version = 0;
    if (!decode_leaf<std::int64_t>(column(columns.leaves[kVersion]), version,
                                   nullptr)) {
      return Verdict::kReload;
    }
    rows_.emplace_back(
        WriteBatch::Erase<Record>{std::move(record.id), version});
    return Verdict::kGoOn;
  }
  // Out-of-line values that the update did not change are the ones the
  // replica (or this transaction) holds; looked up only when one occurs.
  std::optional<std::optional<Record>> previous;
  bool known = true;
  std::size_t index = 0;
  for_each_leaf<Record>([&](const auto& leaf) {
    // Advanced before any return, so that skipping the id leaf does not shift the positions of the
    // leaves after it.
    const std::size_t at = index++;
    if (at == kId || !known) return;
    const pgoutput::Value& value = column(columns.leaves[at]);
    if (value.kind == pgoutput::Value::Kind::kUnchanged && !previous) {
      // The outer optional says that the search was made, the inner one whether it found a record.
      // A row with three unchanged columns therefore searches once.
      previous.emplace(current<Record>(record.id, replica));
    }
    // Null when no earlier record is known; decode_leaf then fails for an unchanged column, and
    // the whole row ends in a reload instead of being queued with a gap.
    const auto* before = previous && *previous ? &leaf.of(**previous) : nullptr;
    known = decode_leaf(value, leaf.of(record), before);
  });
  if (!known) return Verdict::kReload;
  // The server's version travels inside the record, decoded like its other leaves.
  rows_.emplace_back(WriteBatch::Write<Record>{std::move(record), 0});
  return Verdict::kGoOn;
}

void Applier::commit(ConcurrentRepository& replica, FollowerChange& change) {
  open_ = false;
  // Taken out of the member before applying, so that an exception from apply_rows leaves the
  // transaction closed and the queue empty. The clear() gives the moved-from vector a definite
  // state.
  std::vector<WriteBatch::AnyWrite> rows = std::move(rows_);
  rows_.clear();
  ReplicaAccess::apply_rows(replica, rows);
  if (!feed_) return;
  // Runs after the rows are applied and walks them in queue order, so each list of the change
  // keeps the transaction's order, repeated writes included.
  for (const WriteBatch::AnyWrite& row : rows) {
    add_to_feed<Recipient>(change, row);
    add_to_feed<Package>(change, row);
    add_to_feed<Item>(change, row);
  }
}

// The header only declares assign(), so the instances for the three kinds are emitted here for
// other sources to link against.
template struct ColumnMap<Recipient>;
template struct ColumnMap<Package>;
template struct ColumnMap<Item>;

}  // namespace service::internal::pg
