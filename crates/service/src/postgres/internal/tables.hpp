// The PostgreSQL tables of the three record kinds and the statements on
// them, derived field by field from Schema<Record> (model/internal/schema.hpp):
// column names and types, the column lists of every statement, the binding
// of a record's fields to parameters and the decoding of a row. Nothing here
// names a record's column by hand. Constants and pure functions, safe from
// any thread. Not installed.
//
// Keying: a unique B-tree index entry holds at most about 2.7 kB, and ids may
// be megabytes long, so every row is keyed by `key`, the SHA-256 of its id's
// UTF-8 bytes (computed here and sent as a parameter; it equals the server's
// sha256(convert_to(id, 'UTF8'))), and each statement also compares the id
// itself. A package's or item's `owner_key` is the digest of its owner's
// id, indexed with `seq` so that one recipient's rows are found, in order,
// at the cost of that recipient's rows.
//
// Tombstones: an erased record keeps its row, with `erased` true, its id
// and its version; every other column holds its type's cleared value and
// an owned kind's `owner_key` is empty, so that reads by id skip it by
// `erased` and reads by owner never meet it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <libpq-fe.h>

#include "../../model/internal/schema.hpp"
#include "../../model/records.hpp"
#include "connection.hpp"
#include "sha256.hpp"

namespace service::internal::pg {

// The oids of the built-in types the tables use (pg_type.dat; fixed).
inline constexpr unsigned kBoolOid = 16;
inline constexpr unsigned kByteaOid = 17;
inline constexpr unsigned kInt8Oid = 20;
inline constexpr unsigned kTextOid = 25;
inline constexpr unsigned kTextArrayOid = 1009;
inline constexpr unsigned kInt2Oid = 21;
inline constexpr unsigned kInt2ArrayOid = 1005;
inline constexpr unsigned kInt8ArrayOid = 1016;
inline constexpr unsigned kByteaArrayOid = 1001;

// The SQL type of a field's value, the parameter type that carries it, and
// the value a tombstone keeps in its place.
template <typename Value>
struct SqlType;
template <>
struct SqlType<std::string> {
  static constexpr std::string_view kDeclaration = "text NOT NULL";
  static constexpr std::string_view kName = "text";
  static constexpr std::string_view kCleared = "''";
  static constexpr unsigned kOid = kTextOid;
};
template <>
struct SqlType<std::optional<std::string>> {
  static constexpr std::string_view kDeclaration = "text";
  static constexpr std::string_view kName = "text";
  static constexpr std::string_view kCleared = "NULL";
  static constexpr unsigned kOid = kTextOid;
};
template <>
struct SqlType<std::vector<std::string>> {
  static constexpr std::string_view kDeclaration = "text[] NOT NULL";
  static constexpr std::string_view kName = "text[]";
  static constexpr std::string_view kCleared = "'{}'";
  static constexpr unsigned kOid = kTextArrayOid;
};
template <>
struct SqlType<bool> {
  static constexpr std::string_view kDeclaration = "boolean NOT NULL";
  static constexpr std::string_view kName = "boolean";
  static constexpr std::string_view kCleared = "false";
  static constexpr unsigned kOid = kBoolOid;
};
template <>
struct SqlType<std::int64_t> {
  static constexpr std::string_view kDeclaration = "bigint NOT NULL";
  static constexpr std::string_view kName = "bigint";
  static constexpr std::string_view kCleared = "0";
  static constexpr unsigned kOid = kInt8Oid;
};

// Each kind's table.
template <typename Record>
struct Table;
template <>
struct Table<Recipient> {
  static constexpr std::string_view kName = "recipients";
  static constexpr std::string_view kKind = "recipient";
};
template <>
struct Table<Package> {
  static constexpr std::string_view kName = "packages";
  static constexpr std::string_view kKind = "package";
};
template <>
struct Table<Item> {
  static constexpr std::string_view kName = "items";
  static constexpr std::string_view kKind = "item";
};

// The column of a leaf: its name, with the nested record's field name
// before it (`contact_check_confirmed`).
template <typename Leaf>
std::string column_name(const Leaf& leaf) {
  std::string name;
  if (!leaf.parent.empty()) {
    name.append(leaf.parent).append("_");
  }
  name.append(leaf.name);
  return name;
}

template <typename Record>
constexpr bool has_owner() {
  bool owner = false;
  for_each_leaf<Record>([&owner](const auto& leaf) {
    owner = owner || leaf.role == FieldRole::kOwner;
  });
  return owner;
}

// The position of the leaf with `role` (the first), counting from 0.
template <typename Record>
constexpr std::size_t leaf_index(FieldRole role) {
  std::size_t index = 0;
  std::size_t found = kLeafCount<Record>;
  for_each_leaf<Record>([&](const auto& leaf) {
    if (leaf.role == role && found == kLeafCount<Record>) found = index;
    ++index;
  });
  return found;
}

static_assert(has_owner<Package>() && has_owner<Item>() &&
                  !has_owner<Recipient>(),
              "packages and items are owned, recipients are not");
static_assert(leaf_index<Recipient>(FieldRole::kId) < kLeafCount<Recipient> &&
              leaf_index<Package>(FieldRole::kId) < kLeafCount<Package> &&
              leaf_index<Item>(FieldRole::kId) < kLeafCount<Item>);

// The qualified names that statements use: `schema` is the schema's quoted
// identifier, `literal` the same quoted name as a string literal (for
// nextval), both escaped by libpq.
struct Names {
  std::string schema;         // "my schema"
  std::string sequence_text;  // '"my schema".first_store'
  // Each kind's row type (by kKindIndex), whose values the batch functions
  // take, and whether the schema has the batch function (a schema made by
  // 0.3.0 gains the functions at the first connect of a role that may
  // create them).
  unsigned row_types[3] = {0, 0, 0};
  bool has_batch_function = false;
  // Whether the schema has the upserts function, and the guard its answer
  // relies on (see upserts_function), beside the batch function.
  bool has_upserts_function = false;
};

// The comma-separated column list of Record's leaves, each prefixed with
// `prefix` (an alias and a dot, or "").
template <typename Record>
std::string column_list(std::string_view prefix) {
  std::string list;
  for_each_leaf<Record>([&](const auto& leaf) {
    if (!list.empty()) list += ", ";
    list += prefix;
    list += column_name(leaf);
  });
  return list;
}

// CREATE TABLE and CREATE INDEX for Record, in the schema.
template <typename Record>
std::vector<std::string> create_table(const Names& names) {
  const std::string table =
      names.schema + "." + std::string(Table<Record>::kName);
  std::string sql =
      "CREATE TABLE " + table +
      " (key bytea PRIMARY KEY, seq bigint NOT NULL, erased boolean NOT NULL "
      "DEFAULT false";
  if constexpr (has_owner<Record>()) sql += ", owner_key bytea NOT NULL";
  for_each_leaf<Record>([&](const auto& leaf) {
    using Value = typename std::remove_cvref_t<decltype(leaf)>::Value;
    sql += ", ";
    sql += column_name(leaf);
    sql += ' ';
    sql += SqlType<Value>::kDeclaration;
  });
  sql += ")";
  // Listings walk the stored records by first-store position.
  std::vector<std::string> statements{
      std::move(sql), "CREATE INDEX ON " + table + " (seq) WHERE NOT erased"};
  if constexpr (std::is_same_v<Record, Item>) {
    // Only active items are ever read by owner.
    statements.push_back("CREATE INDEX ON " + table +
                         " (owner_key, seq) WHERE active");
  } else if constexpr (has_owner<Record>()) {
    statements.push_back("CREATE INDEX ON " + table + " (owner_key, seq)");
  }
  return statements;
}

// The detail of refuse_write's error when the version it names is a
// tombstone's.
inline constexpr std::string_view kErasedDetail = "erased";

// The largest version, as SQL: a write to a row holding it does not hold.
inline std::string largest_version() {
  return std::to_string(std::numeric_limits<std::int64_t>::max());
}

// The parameter types of the upsert statements: one per leaf, in leaf
// order (the version leaf's parameter carries the expected version), then
// the id's digest and, for owned kinds, the owner's.
template <typename Record>
std::vector<unsigned> upsert_types() {
  std::vector<unsigned> types;
  for_each_leaf<Record>([&](const auto& leaf) {
    using Value = typename std::remove_cvref_t<decltype(leaf)>::Value;
    types.push_back(SqlType<Value>::kOid);
  });
  types.push_back(kByteaOid);
  if constexpr (has_owner<Record>()) types.push_back(kByteaOid);
  return types;
}

// How a write statement answers a write that does not hold.
enum class Refusal {
  // It changes nothing and returns no row; the found_statement that follows
  // it reads what the write met. No error: a conflict is an answer.
  kAnswer,
  // It calls refuse_write (see create_schema) with the found version, which
  // ends the statement with kRefusedState: in a pipelined batch the error
  // also skips the rest and rolls the batch back, storing none of it.
  kRaise,
};

// Every write statement returns, beside the new version, its transaction's
// id (pg_current_xact_id()), so that a client whose answer to the commit is
// lost can ask the server whether that transaction committed.
inline constexpr std::string_view kTransactionIdColumn =
    "pg_catalog.pg_current_xact_id()";

// Where a write statement takes its values from: `value(index)` is the
// SQL expression of the value of parameter `index` (a leaf's position, then
// the id's digest at kLeafCount<Record> and the owner's at
// kLeafCount<Record> + 1; the version leaf's stands for the expected
// version). Prepared statements use $1, $2, ...; the batch function its
// variables.
inline std::string positional(std::size_t index) {
  return "$" + std::to_string(index + 1);
}

// Which stored versions a write holds on besides the expected one.
enum class Holds {
  // Also a tombstone's, when the write expects 0: the record comes back at
  // the tombstone's version + 1, as its rules say.
  kAsTheRulesSay,
  // The expected version alone, so that every write that holds takes the
  // expected version + 1; the caller takes what else the rules allow by
  // other means.
  kOnTheExpectedVersionOnly,
};

// The upsert's SQL, its values from `value` (see positional), ending before
// any RETURNING. With `from` empty it inserts one row of VALUES; otherwise
// one row for each row of `from` (a FROM list), whose expressions `value`
// may name. A new record's version is `inserted_version`; with
// `inserted_erased` not empty, a new row's `erased` is that expression
// (ON CONFLICT's update always clears it).
template <typename Record, typename Value>
std::string upsert_sql(const Names& names, Refusal refusal, const Value& value,
                       std::string_view from = {},
                       std::string_view inserted_version = "1",
                       std::string_view inserted_erased = {},
                       Holds holds_on = Holds::kAsTheRulesSay) {
  const std::string table =
      names.schema + "." + std::string(Table<Record>::kName);
  const auto parameter = [&](std::size_t index) { return value(index); };
  const std::string expected =
      parameter(leaf_index<Record>(FieldRole::kVersion));
  const std::string key = parameter(kLeafCount<Record>);
  std::string sql = "INSERT INTO " + table + " AS t (key, seq";
  if constexpr (has_owner<Record>()) sql += ", owner_key";
  if (!inserted_erased.empty()) sql += ", erased";
  sql += ", " + column_list<Record>("") +
         (from.empty() ? ") VALUES (" : ") SELECT ") + key + ", nextval(" +
         names.sequence_text + ")";
  std::string updates;
  if constexpr (has_owner<Record>()) {
    sql += ", " + parameter(kLeafCount<Record> + 1);
    updates = "owner_key = EXCLUDED.owner_key";
  }
  if (!inserted_erased.empty()) {
    sql += ", ";
    sql += inserted_erased;
  }
  std::size_t index = 0;
  for_each_leaf<Record>([&](const auto& leaf) {
    sql += ", ";
    sql += leaf.role == FieldRole::kVersion ? std::string(inserted_version)
                                            : parameter(index);
    if (leaf.role == FieldRole::kData || leaf.role == FieldRole::kOwner) {
      if (!updates.empty()) updates += ", ";
      updates += column_name(leaf) + " = EXCLUDED." + column_name(leaf);
    }
    ++index;
  });
  const std::string holds =
      "t.id = EXCLUDED.id AND " +
      (holds_on == Holds::kAsTheRulesSay
           ? "(t.version = " + expected + " OR (t.erased AND " + expected +
                 " = 0))"
           : "t.version = " + expected) +
      " AND t.version < " + largest_version();
  if (from.empty()) {
    sql += ")";
  } else {
    sql += " FROM ";
    sql += from;
  }
  sql += " ON CONFLICT (key) DO UPDATE SET " + updates +
         ", seq = CASE WHEN t.erased THEN EXCLUDED.seq ELSE t.seq END, erased "
         "= false";
  if (refusal == Refusal::kAnswer) {
    sql += ", version = t.version + 1 WHERE " + holds;
  } else {
    sql += ", version = CASE WHEN " + holds + " THEN t.version + 1 ELSE " +
           names.schema +
           ".refuse_write(CASE WHEN t.id = EXCLUDED.id THEN t.version END, "
           "t.erased) END";
  }
  return sql;
}

// The upsert, one statement: an insert that, when a row has the id's
// digest, updates that row instead when the row has the id and a version
// below the largest, and the expected version is the row's (or 0 for a
// tombstone). A stored record keeps its first-store position; a record
// brought back takes the one the insert drew, as a record first stored now.
// Returns the new version and the transaction's id when the write holds;
// otherwise answers as `refusal` says.
//
// No update is lost under READ COMMITTED: ON CONFLICT DO UPDATE locks the
// conflicting row and evaluates the version check against its latest
// committed version, never against the statement's snapshot, so of two
// writers expecting one version the second waits for the first and then
// finds the version the first stored. Inserts of one new id race on the
// primary key's index, and the loser takes the update path in the same way.
//
// Refusal::kAnswer returns no row when the write does not hold, and the
// caller reads the row it met in a statement of its own (found_statement,
// not locking): a conflict costs that second round trip, and a write that
// holds costs one plain statement. Answering a refusal in the same
// statement (the row the statement's snapshot holds under the digest,
// beside the write in a CTE) cost every upsert about 0.15 of its floor.
template <typename Record>
std::string upsert_statement(const Names& names, Refusal refusal) {
  return upsert_sql<Record>(names, refusal, positional) +
         " RETURNING t.version, " + std::string(kTransactionIdColumn);
}

// What a write meets under the id $1 with digest $2: its version, whether
// it is a tombstone, whether the row is the id's (not another id's with the
// same digest), and, when `lock`, the transaction's id with the row locked
// until the transaction ends. No row when the digest was never stored. Run
// before an erase (locking), its lock makes the erase's check and this
// answer one state. Run after an upsert that did not hold (not locking, in
// a call of its own), it reads the row as it is by then.
template <typename Record>
std::string found_statement(const Names& names, bool lock) {
  std::string sql = "SELECT version, erased, id = $1";
  if (lock) sql += ", " + std::string(kTransactionIdColumn);
  sql += " FROM " + names.schema + "." + std::string(Table<Record>::kName) +
         " WHERE key = $2";
  if (lock) sql += " FOR UPDATE";
  return sql;
}

// The parameter types of found_statement: the id and its digest.
inline std::vector<unsigned> found_types() { return {kTextOid, kByteaOid}; }

// The erase's UPDATE of the id `id` with digest `key`, expecting
// `expected` (SQL expressions), ending before any RETURNING.
template <typename Record>
std::string erase_sql(const Names& names, std::string_view id,
                      std::string_view expected, std::string_view key) {
  const std::string table =
      names.schema + "." + std::string(Table<Record>::kName);
  std::string sql = "UPDATE " + table + " t SET erased = true";
  if constexpr (has_owner<Record>()) sql += ", owner_key = ''::bytea";
  for_each_leaf<Record>([&](const auto& leaf) {
    using Value = typename std::remove_cvref_t<decltype(leaf)>::Value;
    if (leaf.role == FieldRole::kData || leaf.role == FieldRole::kOwner) {
      sql += ", " + column_name(leaf) + " = ";
      sql += SqlType<Value>::kCleared;
    }
  });
  sql += ", version = t.version + 1 WHERE t.key = ";
  sql += key;
  sql += " AND t.id = ";
  sql += id;
  sql += " AND NOT t.erased AND t.version = ";
  sql += expected;
  sql += " AND t.version < " + largest_version();
  return sql;
}

// The erase of the record whose id is $1 and digest $3, expecting version
// $2: it keeps the id and the version + 1 and clears every other column (an
// owner's digest too, so that no owner's reads meet it), when the record is
// stored, not erased, with version $2 below the largest. Returns the new
// version and the transaction's id when the erase holds; otherwise answers
// as `refusal` says (kRaise raising with a null version when no row has the
// id). Under READ COMMITTED the check runs on the row's latest version, and
// alone it follows found_statement, whose lock keeps that version until the
// transaction ends.
template <typename Record>
std::string erase_statement(const Names& names, Refusal refusal) {
  const std::string table =
      names.schema + "." + std::string(Table<Record>::kName);
  const std::string sql =
      erase_sql<Record>(names, "$1", "$2", "$3") + " RETURNING t.version";
  if (refusal == Refusal::kAnswer) {
    return sql + ", " + std::string(kTransactionIdColumn);
  }
  // The row under the id is read beside the erase's answer, and explains a
  // refusal only when there is no answer.
  return "WITH e AS (" + sql + ") SELECT coalesce(e.version, " + names.schema +
         ".refuse_write(f.version, f.erased)), " +
         std::string(kTransactionIdColumn) +
         " FROM (SELECT) one LEFT JOIN e "
         "ON true LEFT JOIN (SELECT version, erased FROM " +
         table + " WHERE key = $3 AND id = $1) f ON true";
}

// The parameter types of the erase statements: the id, the expected
// version, the id's digest.
inline std::vector<unsigned> erase_types() {
  return {kTextOid, kInt8Oid, kByteaOid};
}

// The point read: Record's columns, by id ($1) and its digest ($2).
template <typename Record>
std::string get_statement(const Names& names) {
  return "SELECT " + column_list<Record>("") + " FROM " + names.schema + "." +
         std::string(Table<Record>::kName) +
         " WHERE key = $2 AND id = $1 AND NOT erased";
}

// A page of the listing: the first-store position and Record's columns of
// at most $2 stored records whose position is past $1, in that order.
template <typename Record>
std::string list_statement(const Names& names) {
  return "SELECT seq, " + column_list<Record>("") + " FROM " + names.schema +
         "." + std::string(Table<Record>::kName) +
         " WHERE NOT erased AND seq > $1 ORDER BY seq LIMIT $2";
}

// The numbers of stored recipients, packages and items, as of one instant.
std::string counts_statement(const Names& names);

// Where each kind's columns start in a row of the aggregate statement: the
// row's kind (0, 1, 2) is column 0, its first-store position column 1, and
// each kind's leaves have columns of their own after them.
inline constexpr int kAggregateRecipientColumn = 2;
inline constexpr int kAggregatePackageColumn =
    kAggregateRecipientColumn + static_cast<int>(kLeafCount<Recipient>);
inline constexpr int kAggregateItemColumn =
    kAggregatePackageColumn + static_cast<int>(kLeafCount<Package>);

// The aggregate of the recipient whose id is $1 and digest $2, one
// statement (so one snapshot): a row for the recipient,
// one per package, one per active item of those packages, each kind in
// first-stored order; each row fills its kind's columns and leaves the
// others null. When the recipient is not stored, the first row (if any) is
// not kind 0.
std::string aggregate_statement(const Names& names);

// Each kind's position in the batch function's arrays and operations: the
// upsert of kind k is operation k, its erase 3 + k.
template <typename Record>
inline constexpr int kKindIndex = 2;
template <>
inline constexpr int kKindIndex<Recipient> = 0;
template <>
inline constexpr int kKindIndex<Package> = 1;
static_assert(kKindIndex<Item> == 2);
inline constexpr int kEraseOperation = 3;

// The name of the batch function, in the schema.
inline constexpr std::string_view kBatchFunction = "apply_batch";

// The batch function: a batch's writes applied in one call, kind by kind
// and each kind in the batch's order (see batch_function in tables.cpp),
// inside a block that, when a write does not hold, rolls back every write
// of the batch and answers with the first such write's index (in the
// batch's order) and what it found.
// The refusal it raises to undo the writes is caught inside the function,
// so the server logs nothing for it: a conflict is an answer, in a batch as
// alone. Its arguments: the operations (kKindIndex, plus kEraseOperation for
// an erase), each write's expected version, each kind's upserted rows in
// order as the table's row type (their seq and erased unused), and the
// erases' ids and digests in order. Its one row: the index of the write
// that did not hold (-1 when all held), the new versions, what the failing
// write found (its version, whether a tombstone, whether the row is the
// id's), and the transaction's id.
std::string batch_function(const Names& names);

// The call of the batch function, as a prepared statement's SQL.
std::string batch_call(const Names& names);

// The name of the upserts function, in the schema.
inline constexpr std::string_view kUpsertsFunction = "apply_upserts";

// The upserts function: a batch of upserts in which no record comes twice
// and every expected version is below the largest, each kind's rows written
// by one statement (the upsert's, over the kind's rows in the batch's
// order) instead of one statement a write, with nothing returned: a write
// holds there only on its expected version (Holds::kOnTheExpectedVersionOnly)
// and so takes the expected version + 1, and the statement's row count
// tells whether every write held. Its arguments are the batch function's
// first five, each row's version holding its write's expected version plus
// one: the version a new record would take if it expected 0, and, less
// one, what ON CONFLICT compares the stored version with. A new record that
// expected another version than 0 must take version 1: the statement
// inserts it as a tombstone, which the guard (see guard_statements) refuses.
// When a write does not hold there, or the guard refuses one, every write
// of the batch is undone and the batch function runs instead, write by
// write, so that the answer is the rules' own: the first write that does
// not hold and what it found, or the new versions of writes that hold on
// other versions. Its row is the batch function's, except that when every
// write held there its new versions are null: each is its write's expected
// version + 1.
//
// Rows are locked in the batch's order within each kind, and kinds in the
// order recipients, packages, items. No update is lost, for the reasons
// upsert_statement gives.
std::string upserts_function(const Names& names);

// The call of the upserts function, as a prepared statement's SQL.
std::string upserts_call(const Names& names);

// The guard of the three record tables: a trigger function and, on each
// table, a trigger that runs it for a row inserted as a tombstone, which it
// refuses with kRefusedState. A record becomes a tombstone by an erase
// alone, which updates its row, so the guard refuses nothing the store's
// writes do except the upserts function's marked new records, inside that
// function's block, where the refusal is caught and so never logged. The
// triggers fire in every session (ENABLE ALWAYS), also one that replays
// changes as a replica. The upserts function's answers rely on the guard:
// connect uses the function only when the guard is whole and enabled (see
// open_schema), and an owner who disables or drops the guard must do so
// with no repository connected. (A restore of the tables' rows alone, into
// tables that have their triggers, needs them disabled, as pg_restore
// --disable-triggers does.)
inline constexpr std::string_view kGuardFunction = "refuse_inserted_tombstone";
inline constexpr std::string_view kGuardTrigger = "inserted_tombstone";
// The triggers' condition, as the server writes it back.
inline constexpr std::string_view kGuardCondition = "new.erased";

// The guard's function, alone.
std::string guard_function(const Names& names);

// The guard whole, for a new schema: its function and each table's trigger.
std::vector<std::string> guard_statements(const Names& names);

// One statement that makes each table's trigger anew, dropping any there
// (`replacing` when a trigger of that name is on any of them), when it can
// lock the three tables at once; otherwise it does nothing (and logs
// nothing). Needs the tables' owner.
std::string guard_triggers_again(const Names& names, bool replacing);

// The signatures of the batch function, the upserts function and the
// guard's function, as to_regprocedure reads them.
std::string batch_signature(const Names& names);
std::string upserts_signature(const Names& names);
std::string guard_signature(const Names& names);

// The version of the tables that this library makes and reads.
inline constexpr int kSchemaVersion = 1;

// The statements that make the schema's objects, to run in one transaction,
// the version row last.
std::vector<std::string> create_schema(const Names& names);

// --- Encoding and decoding, binary both ways. ---

// The most bytes PostgreSQL holds in one field (1 GB less one).
inline constexpr std::size_t kMaxFieldBytes = (std::size_t{1} << 30U) - 1;

// Whether `text` is UTF-8 that PostgreSQL's text holds: at most
// kMaxFieldBytes long, well formed (no overlong forms, surrogates or values
// past U+10FFFF) and without NUL. Checks the length first, in O(1).
[[nodiscard]] bool storable(std::string_view text) noexcept;

// The parameters of one statement. Texts point into the record, which must
// outlive the parameters; other values are encoded into own storage.
class Params {
 public:
  void add_text(std::string_view text, unsigned type = kTextOid);
  void add_digest(const Digest& digest);
  // Room for `count` parameters, so that adding them does not reallocate.
  void reserve(std::size_t count) { slots_.reserve(count); }
  void add_null(unsigned type);
  void add_bool(bool value);
  void add_int8(std::int64_t value);
  void add_text_array(const std::vector<std::string>& values);
  // A value already in its binary form, of type `type` (0: the server's
  // choice).
  void add_binary(std::string_view bytes, unsigned type);

  // The parameters, pointers resolved; valid until the next add_* or clear.
  [[nodiscard]] const std::vector<Param>& resolve();
  void clear() noexcept;

 private:
  struct Slot {
    const char* text = nullptr;  // borrowed, or null for own bytes
    std::size_t offset = 0;      // into bytes_ when text is null
    int length = 0;              // -1 for null
    unsigned type = 0;
  };
  std::vector<Slot> slots_;
  std::string bytes_;
  std::vector<Param> params_;
};

// Binary forms as PostgreSQL's receive functions read them, appended to
// `out`: big-endian integers, a text[] (see Params::add_text_array).
void put_be32(std::string& out, std::uint32_t value);
void put_be64(std::string& out, std::uint64_t value);
// Overwrites the 4 bytes at `at` (put there before, as a placeholder) with
// `value`, big-endian.
void set_be32(std::string& out, std::size_t at, std::uint32_t value);
void append_text_array(std::string& out,
                       const std::vector<std::string>& values);

// A one-dimensional array of `count` elements of type `element_type`;
// `element(i, out)` appends element i's length (-1 for null) and bytes and
// returns whether it was null.
template <typename Element>
std::string binary_array(unsigned element_type, std::size_t count,
                         const Element& element) {
  std::string out;
  put_be32(out, count == 0 ? 0 : 1);
  const std::size_t has_null_at = out.size();
  put_be32(out, 0);
  put_be32(out, element_type);
  if (count == 0) return out;
  put_be32(out, static_cast<std::uint32_t>(count));
  put_be32(out, 1);
  bool has_null = false;
  for (std::size_t i = 0; i < count; ++i)
    has_null = element(i, out) || has_null;
  if (has_null) out[has_null_at + 3] = 1;
  return out;
}

// The size of the binary form of a text[] holding `values` (see
// Params::add_text_array), which must fit in one field as well.
[[nodiscard]] std::size_t text_array_size(
    const std::vector<std::string>& values) noexcept;

// Throws std::invalid_argument when a text of `record` is not storable,
// naming the field.
template <typename Record>
void check_storable(const Record& record) {
  for_each_leaf<Record>([&record](const auto& leaf) {
    using Value = typename std::remove_cvref_t<decltype(leaf)>::Value;
    const auto& value = leaf.of(record);
    bool ok = true;
    if constexpr (std::is_same_v<Value, std::string>) {
      ok = storable(value);
    } else if constexpr (std::is_same_v<Value, std::optional<std::string>>) {
      ok = !value || storable(*value);
    } else if constexpr (std::is_same_v<Value, std::vector<std::string>>) {
      for (const std::string& element : value) ok = ok && storable(element);
      ok = ok && text_array_size(value) <= kMaxFieldBytes;
    }
    if (!ok) {
      throw std::invalid_argument(
          std::string(Table<Record>::kKind) + " field " + column_name(leaf) +
          ": PostgreSQL's text cannot hold a NUL byte, invalid UTF-8 or "
          "more than 1 GB");
    }
  });
}

// The leaves of bind.
template <typename Record>
void bind_leaves(const Record& record, std::int64_t expected, Params& params) {
  for_each_leaf<Record>([&](const auto& leaf) {
    using Value = typename std::remove_cvref_t<decltype(leaf)>::Value;
    const auto& value = leaf.of(record);
    if constexpr (std::is_same_v<Value, std::string>) {
      params.add_text(value);
    } else if constexpr (std::is_same_v<Value, std::optional<std::string>>) {
      if (value) {
        params.add_text(*value);
      } else {
        params.add_null(kTextOid);
      }
    } else if constexpr (std::is_same_v<Value, std::vector<std::string>>) {
      params.add_text_array(value);
    } else if constexpr (std::is_same_v<Value, bool>) {
      params.add_bool(value);
    } else {
      static_assert(std::is_same_v<Value, std::int64_t>);
      params.add_int8(leaf.role == FieldRole::kVersion ? expected : value);
    }
  });
}

// Binds `record`'s leaves, in order, with `expected` in the version's
// place, then the digests of its id and owner (see upsert_types).
template <typename Record>
void bind(const Record& record, std::int64_t expected, Params& params) {
  params.reserve(kLeafCount<Record> + 2);
  bind_leaves(record, expected, params);
  const auto digest_of = [&](FieldRole role) {
    for_each_leaf<Record>([&](const auto& leaf) {
      using L = std::remove_cvref_t<decltype(leaf)>;
      if constexpr (L::role == FieldRole::kId || L::role == FieldRole::kOwner) {
        if (L::role == role) params.add_digest(sha256(leaf.of(record)));
      }
    });
  };
  digest_of(FieldRole::kId);
  if constexpr (has_owner<Record>()) digest_of(FieldRole::kOwner);
}

// Appends `record` in the binary form of its table's row type (see
// create_table's column order): its id's digest `id_digest` (the caller's
// sha256 of the id), no position, not erased, its owner's digest, then its
// leaves, the version leaf holding `expected`. Everything is written in
// place: no field has a string of its own.
template <typename Record>
void append_row(std::string& out, const Record& record, std::int64_t expected,
                const Digest& id_digest) {
  const auto field = [&out](unsigned type, std::string_view bytes) {
    put_be32(out, type);
    put_be32(out, static_cast<std::uint32_t>(bytes.size()));
    out.append(bytes);
  };
  const auto null_field = [&out](unsigned type) {
    put_be32(out, type);
    put_be32(out, 0xFFFFFFFFU);
  };
  const auto digest_of = [&](FieldRole role) {
    for_each_leaf<Record>([&](const auto& leaf) {
      using L = std::remove_cvref_t<decltype(leaf)>;
      if constexpr (L::role == FieldRole::kId || L::role == FieldRole::kOwner) {
        if (L::role == role) {
          const Digest digest = sha256(leaf.of(record));
          field(kByteaOid,
                std::string_view(reinterpret_cast<const char*>(digest.data()),
                                 digest.size()));
        }
      }
    });
  };
  put_be32(out, static_cast<std::uint32_t>(kLeafCount<Record> + 3 +
                                           (has_owner<Record>() ? 1 : 0)));
  field(kByteaOid,
        std::string_view(reinterpret_cast<const char*>(id_digest.data()),
                         id_digest.size()));
  null_field(kInt8Oid);
  field(kBoolOid, std::string_view("\0", 1));
  if constexpr (has_owner<Record>()) digest_of(FieldRole::kOwner);
  for_each_leaf<Record>([&](const auto& leaf) {
    using Value = typename std::remove_cvref_t<decltype(leaf)>::Value;
    const auto& value = leaf.of(record);
    if constexpr (std::is_same_v<Value, std::string>) {
      field(kTextOid, value);
    } else if constexpr (std::is_same_v<Value, std::optional<std::string>>) {
      if (value) {
        field(kTextOid, *value);
      } else {
        null_field(kTextOid);
      }
    } else if constexpr (std::is_same_v<Value, std::vector<std::string>>) {
      put_be32(out, kTextArrayOid);
      const std::size_t length_at = out.size();
      put_be32(out, 0);
      append_text_array(out, value);
      set_be32(out, length_at,
               static_cast<std::uint32_t>(out.size() - length_at - 4));
    } else if constexpr (std::is_same_v<Value, bool>) {
      field(kBoolOid,
            value ? std::string_view("\1", 1) : std::string_view("\0", 1));
    } else {
      static_assert(std::is_same_v<Value, std::int64_t>);
      put_be32(out, kInt8Oid);
      put_be32(out, 8);
      put_be64(out, static_cast<std::uint64_t>(
                        leaf.role == FieldRole::kVersion ? expected : value));
    }
  });
}

// Decoders of one binary field; throw Failure on a value of another shape
// (a table changed by hand).
[[nodiscard]] std::int64_t decode_int8(const PGresult* result, int row,
                                       int column);
[[nodiscard]] bool decode_bool(const PGresult* result, int row, int column);
[[nodiscard]] std::string decode_text(const PGresult* result, int row,
                                      int column);
[[nodiscard]] std::vector<std::string> decode_text_array(const PGresult* result,
                                                         int row, int column);
[[nodiscard]] std::vector<std::int64_t> decode_int8_array(
    const PGresult* result, int row, int column);

// The record in `row`, its leaves in columns `first`, `first + 1`, ....
template <typename Record>
Record decode(const PGresult* result, int row, int first) {
  Record record;
  int column = first;
  for_each_leaf<Record>([&](const auto& leaf) {
    using Value = typename std::remove_cvref_t<decltype(leaf)>::Value;
    auto& value = leaf.of(record);
    if constexpr (std::is_same_v<Value, std::string>) {
      value = decode_text(result, row, column);
    } else if constexpr (std::is_same_v<Value, std::optional<std::string>>) {
      if (PQgetisnull(result, row, column) == 0) {
        value = decode_text(result, row, column);
      }
    } else if constexpr (std::is_same_v<Value, std::vector<std::string>>) {
      value = decode_text_array(result, row, column);
    } else if constexpr (std::is_same_v<Value, bool>) {
      value = decode_bool(result, row, column);
    } else {
      value = decode_int8(result, row, column);
    }
    ++column;
  });
  return record;
}

}  // namespace service::internal::pg
