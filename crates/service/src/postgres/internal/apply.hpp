// Turns the stream's decoded changes of the schema's tables into rows of the
// in-memory store (records as stored, tombstones) and applies each committed
// transaction to the replica at one instant. An Applier belongs to the
// follower's thread; it reads the replica (shared reads) and writes it only
// in commit(). Not installed.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "../../db/concurrent_repository.hpp"
#include "../../db/write_batch.hpp"
#include "../../model/internal/schema.hpp"
#include "../follower.hpp"
#include "pgoutput.hpp"

namespace service::internal::pg {

// Where each column the replica needs sits in a tuple of one kind's table:
// the leaves of Record in order, then `erased` and `key`; -1 where the
// relation lacks it.
template <typename Record>
struct ColumnMap {
  std::array<int, kLeafCount<Record>> leaves{};
  int erased = -1;
  int key = -1;

  // Maps `columns` by name; false when one the replica needs is missing.
  bool assign(const std::vector<std::string>& columns);
};

// Finds the id of the row whose key (the bytea text `key_text`) is given,
// in `table`, when a change left the id out (an unchanged out-of-line
// value); nullopt when no row has it.
using IdLookup = std::function<std::optional<std::string>(
    std::string_view table, std::string_view key_text)>;

class Applier {
 public:
  // What the follower must do after a message.
  enum class Verdict : std::uint8_t {
    kGoOn,
    // Rows were deleted or truncated, or a table changed, by hand: the
    // stream no longer describes the replica's rows; load them again.
    kReload,
  };

  // Follows the tables of `schema` (as the server names it, unquoted),
  // whose oids were `oids` (recipients, packages, items) when the replica
  // was loaded: a relation of the same name under another oid is a table
  // made anew. With `feed`, commit() also tells what each transaction
  // stored.
  Applier(std::string schema, std::array<std::uint32_t, 3> oids, bool feed);

  Verdict relation(const pgoutput::Relation& relation);
  // Queues the change's row when it is of one of the schema's tables.
  // Throws pgoutput::Malformed for values of another form.
  Verdict change(const pgoutput::Change& change,
                 const ConcurrentRepository& replica, const IdLookup& lookup);
  Verdict truncate(const pgoutput::Truncate& truncate) const;

  void begin() noexcept;
  [[nodiscard]] bool in_transaction() const noexcept { return open_; }
  // Applies the transaction's rows to `replica` at one instant and, with
  // a feed, fills `change` with them (position and time are the caller's).
  // Throws std::bad_alloc (nothing applied); the transaction is then over
  // either way.
  void commit(ConcurrentRepository& replica, FollowerChange& change);

 private:
  template <typename Record>
  Verdict queue(const ColumnMap<Record>& columns,
                const std::vector<pgoutput::Value>& values,
                const ConcurrentRepository& replica, const IdLookup& lookup);
  // The record that a row of the transaction, or else the replica, holds
  // under `id` now, for columns an update left unchanged.
  template <typename Record>
  std::optional<Record> current(std::string_view id,
                                const ConcurrentRepository& replica) const;

  std::string schema_;
  std::array<std::uint32_t, 3> oids_;
  bool feed_;
  bool open_ = false;
  // Relation oid to kind: 0 recipients, 1 packages, 2 items.
  std::unordered_map<std::uint32_t, int> kinds_;
  ColumnMap<Recipient> recipients_;
  ColumnMap<Package> packages_;
  ColumnMap<Item> items_;
  std::vector<WriteBatch::AnyWrite> rows_;
};

}  // namespace service::internal::pg
