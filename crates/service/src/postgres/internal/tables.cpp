#include "tables.hpp"

#include <array>
#include <bit>
#include <string>

#include "../../internal/assert.hpp"

namespace service::internal::pg {
namespace {

// The columns of one branch of the aggregate's union: Record's own columns
// from `alias`, every other kind's as typed nulls.
template <typename Own, typename Record>
void branch_columns(std::string& sql, std::string_view alias) {
  for_each_leaf<Record>([&](const auto& leaf) {
    using Value = typename std::remove_cvref_t<decltype(leaf)>::Value;
    sql += ", ";
    if constexpr (std::is_same_v<Own, Record>) {
      sql += alias;
      sql += '.';
      sql += column_name(leaf);
    } else {
      sql += "NULL::";
      sql += SqlType<Value>::kName;
    }
  });
}

template <typename Own>
std::string branch(std::string_view kind, std::string_view alias) {
  std::string sql = "SELECT ";
  sql += kind;
  sql += "::int2 AS kind, ";
  sql += alias;
  sql += ".seq";
  branch_columns<Own, Recipient>(sql, alias);
  branch_columns<Own, Package>(sql, alias);
  branch_columns<Own, Item>(sql, alias);
  return sql;
}

std::uint32_t get_be32(const unsigned char* at) {
  return (std::uint32_t{at[0]} << 24U) | (std::uint32_t{at[1]} << 16U) |
         (std::uint32_t{at[2]} << 8U) | std::uint32_t{at[3]};
}

[[noreturn]] void malformed(const char* what) {
  throw Failure(Failure::Kind::kUnavailable,
                std::string("PostgreSQL: a stored value has an unexpected "
                            "shape: ") +
                    what);
}

// `body` dollar-quoted. The body holds the schema's name, which may hold
// any text: the quote's tag is one the body does not hold.
std::string dollar_quoted(std::string_view body) {
  std::string tag = "$body$";
  for (int n = 1; body.find(tag) != std::string_view::npos; ++n) {
    tag = "$body" + std::to_string(n) + "$";
  }
  std::string quoted = tag;
  quoted += body;
  quoted += tag;
  return quoted;
}

// A function's definition whose code is `body`, in PL/pgSQL.
std::string plpgsql(std::string_view body) {
  return "LANGUAGE plpgsql AS " + dollar_quoted(body);
}

}  // namespace

// Each value is appended whole: a batch's rows hold hundreds of them, and
// appending byte by byte checked the string's room for every byte.
void put_be32(std::string& out, std::uint32_t value) {
  std::array<char, 4> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>((value >> (24U - 8U * i)) & 0xFFU);
  }
  out.append(bytes.data(), bytes.size());
}

void put_be64(std::string& out, std::uint64_t value) {
  std::array<char, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>((value >> (56U - 8U * i)) & 0xFFU);
  }
  out.append(bytes.data(), bytes.size());
}

void set_be32(std::string& out, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    out[at + i] = static_cast<char>((value >> (24U - 8U * i)) & 0xFFU);
  }
}

std::string aggregate_statement(const Names& names) {
  const std::string& s = names.schema;
  const std::string key = "$2";
  // No CTEs: each branch is a plain index scan the planner sees whole. The
  // packages' and items' branches do not ask whether the recipient is
  // stored; the reader drops them when the first row is not the recipient.
  std::string sql = branch<Recipient>("0", "r") + " FROM " + s +
                    ".recipients r WHERE r.key = " + key +
                    " AND r.id = $1 AND NOT r.erased";
  sql += " UNION ALL " + branch<Package>("1", "p") + " FROM " + s +
         ".packages p WHERE p.owner_key = " + key + " AND p.recipient_id = $1";
  sql += " UNION ALL " + branch<Item>("2", "i") + " FROM " + s +
         ".packages p JOIN " + s +
         ".items i ON i.owner_key = p.key AND i.package_id = p.id AND "
         "i.active WHERE p.owner_key = " +
         key + " AND p.recipient_id = $1";
  // A tombstone's owner_key is empty: no package or item branch meets one.
  // Kinds in order (the recipient first), each in first-stored order.
  sql += " ORDER BY 1, 2";
  return sql;
}

namespace {

// The variables of the batch function that hold each kind's rows and its
// count of them so far.
constexpr std::string_view kRowsVariable[] = {"rs", "ps", "its"};
constexpr std::string_view kCountVariable[] = {"nr", "np", "ni"};
// The row of the write at hand, taken out of its array once, so that each
// of its fields is read from a record, not from the array again.
constexpr std::string_view kRowVariable[] = {"row_r", "row_p", "row_i"};

// The arguments of the batch function (`erases`) or of the upserts
// function, named, or as the function's signature lists their types.
std::string batch_arguments(const std::string& s, bool erases,
                            bool named = true) {
  const std::pair<std::string_view, std::string> arguments[] = {
      {"ops", "pg_catalog.int2[]"},
      {"expected", "pg_catalog.int8[]"},
      {"rs", s + ".recipients[]"},
      {"ps", s + ".packages[]"},
      {"its", s + ".items[]"},
      {"erase_ids", "pg_catalog.text[]"},
      {"erase_keys", "pg_catalog.bytea[]"},
  };
  std::string list;
  for (std::size_t i = 0; i < (erases ? 7U : 5U); ++i) {
    if (i > 0) list += ", ";
    if (named) {
      list += arguments[i].first;
      list += ' ';
    }
    list += arguments[i].second;
  }
  return list;
}
constexpr std::string_view kAnswerColumns =
    "failed_index pg_catalog.int4, new_versions pg_catalog.int8[], "
    "found_version pg_catalog.int8, found_erased pg_catalog.bool, "
    "found_same_id pg_catalog.bool, xact pg_catalog.xid8";

// The definition of a batch function named `name` (with the erases'
// arguments when `erases`) that answers in kAnswerColumns, its code `body`.
std::string answering_function(const std::string& s, std::string_view name,
                               bool erases, std::string_view body) {
  return "CREATE FUNCTION " + s + "." + std::string(name) + "(" +
         batch_arguments(s, erases) + ") RETURNS TABLE (" +
         std::string(kAnswerColumns) + ") " + plpgsql(body);
}
constexpr std::string_view kAnswerNames =
    "failed_index, new_versions, found_version, found_erased, found_same_id, "
    "xact";

// Whether the write at hand is taken in this pass of the batch function:
// it is of the pass's kind and, once a write did not hold, before it.
std::string taken_in_pass(int kind) {
  return "IF pass = " + std::to_string(kind) +
         " AND (failed_at < 0 OR i - 1 < failed_at) THEN e := expected[i]; ";
}

template <typename Record>
std::string batch_upsert_branch(const Names& names) {
  constexpr int kind = kKindIndex<Record>;
  const std::string element = std::string(kRowsVariable[kind]) + "[" +
                              std::string(kCountVariable[kind]) + "]";
  const std::string row(kRowVariable[kind]);
  std::vector<std::string> columns;
  for_each_leaf<Record>(
      [&](const auto& leaf) { columns.push_back(column_name(leaf)); });
  const auto value = [&](std::size_t index) -> std::string {
    if (index == leaf_index<Record>(FieldRole::kVersion)) return "e";
    if (index == kLeafCount<Record>) return row + ".key";
    if (index == kLeafCount<Record> + 1) return row + ".owner_key";
    return row + "." + columns[index];
  };
  const std::string table =
      names.schema + "." + std::string(Table<Record>::kName);
  return "WHEN " + std::to_string(kind) + " THEN " +
         std::string(kCountVariable[kind]) +
         " := " + std::string(kCountVariable[kind]) + " + 1; " +
         taken_in_pass(kind) + row + " := " + element + "; " +
         upsert_sql<Record>(names, Refusal::kAnswer, value) +
         " RETURNING t.version INTO v; IF FOUND THEN done[i] := v; ELSE "
         "SELECT t.version, t.erased, t.id = " +
         row + ".id INTO f_version, f_erased, f_same FROM " + table +
         " t WHERE t.key = " + row +
         ".key FOR UPDATE; failed_at := i - 1; END IF; END IF; ";
}

template <typename Record>
std::string batch_erase_branch(const Names& names) {
  constexpr int kind = kKindIndex<Record>;
  const std::string table =
      names.schema + "." + std::string(Table<Record>::kName);
  return "WHEN " + std::to_string(kEraseOperation + kind) +
         " THEN ne := ne + 1; " + taken_in_pass(kind) +
         "SELECT t.version, t.erased INTO g_version, g_erased FROM " + table +
         " t WHERE t.key = erase_keys[ne] AND t.id = erase_ids[ne] FOR "
         "UPDATE; " +
         erase_sql<Record>(names, "erase_ids[ne]", "e", "erase_keys[ne]") +
         " RETURNING t.version INTO v; IF FOUND THEN done[i] := v; ELSE "
         "f_version := g_version; f_erased := g_erased; f_same := true; "
         "failed_at := i - 1; END IF; END IF; ";
}

}  // namespace

std::string batch_function(const Names& names) {
  const std::string& s = names.schema;
  // Every name qualified, as in the store's statements; the function runs
  // with its caller's rights and search path. The write's expected version
  // is taken out of its array once, into `e`: an array subscript in every
  // statement cost the batch about 4% of its time. The answer is the output
  // columns' values, returned as they are rather than by a query.
  //
  // The writes are taken kind by kind, recipients, packages, then items,
  // each kind in the batch's order, so that rows are locked in the order
  // the upserts function locks them. A record's own writes keep their
  // order, and whether a write holds depends on its record alone, so the
  // outcome is the batch's in its own order; once a write does not hold,
  // only the writes before it are taken, to find the first that does not.
  std::string body =
      " #variable_conflict use_column\n"
      "DECLARE e pg_catalog.int8; v pg_catalog.int8; f_version "
      "pg_catalog.int8; f_erased pg_catalog.bool; f_same pg_catalog.bool; "
      "g_version pg_catalog.int8; g_erased pg_catalog.bool; "
      "n pg_catalog.int4 := coalesce(pg_catalog.array_length(ops, "
      "1), 0); done pg_catalog.int8[]; i pg_catalog.int4; pass "
      "pg_catalog.int4; nr pg_catalog.int4; np pg_catalog.int4; ni "
      "pg_catalog.int4; ne pg_catalog.int4; failed_at pg_catalog.int4 := -1; "
      "row_r " +
      s + ".recipients; row_p " + s + ".packages; row_i " + s +
      ".items; "
      "BEGIN BEGIN done := pg_catalog.array_fill(NULL::pg_catalog.int8, "
      "ARRAY[n]); FOR pass IN 0 .. 2 LOOP nr := 0; np := 0; ni := 0; ne := "
      "0; FOR i IN 1 .. n LOOP CASE ops[i] ";
  body += batch_upsert_branch<Recipient>(names);
  body += batch_upsert_branch<Package>(names);
  body += batch_upsert_branch<Item>(names);
  body += batch_erase_branch<Recipient>(names);
  body += batch_erase_branch<Package>(names);
  body += batch_erase_branch<Item>(names);
  body +=
      "END CASE; END LOOP; END LOOP; IF failed_at >= 0 THEN RAISE "
      "SQLSTATE '" +
      std::string(kRefusedState) + "'; END IF; EXCEPTION WHEN SQLSTATE '" +
      std::string(kRefusedState) +
      "' THEN failed_index := failed_at; found_version := f_version; "
      "found_erased := f_erased; found_same_id := f_same; RETURN NEXT; "
      "RETURN; END; failed_index := -1; new_versions := done; xact := "
      "pg_catalog.pg_current_xact_id(); RETURN NEXT; END ";
  return answering_function(s, kBatchFunction, true, body);
}

std::string batch_signature(const Names& names) {
  return names.schema + "." + std::string(kBatchFunction) + "(" +
         batch_arguments(names.schema, true, false) + ")";
}

std::string batch_call(const Names& names) {
  return "SELECT " + std::string(kAnswerNames) + " FROM " + names.schema + "." +
         std::string(kBatchFunction) + "($1, $2, $3, $4, $5, $6, $7)";
}

namespace {

// The upserts function's argument that holds each kind's rows.
constexpr std::string_view kRowsArgument[] = {"rs", "ps", "its"};

// The upserts function's statement for Record's rows (see
// upserts_function), and its check that every row was written.
template <typename Record>
std::string upserts_kind(const Names& names) {
  constexpr int kind = kKindIndex<Record>;
  const std::string rows(kRowsArgument[kind]);
  std::vector<std::string> columns;
  for_each_leaf<Record>(
      [&](const auto& leaf) { columns.push_back(column_name(leaf)); });
  const auto value = [&](std::size_t index) -> std::string {
    if (index == leaf_index<Record>(FieldRole::kVersion)) {
      return "(EXCLUDED.version - 1)";
    }
    if (index == kLeafCount<Record>) return "x.key";
    if (index == kLeafCount<Record> + 1) return "x.owner_key";
    return "x." + columns[index];
  };
  // A new row that expected another version than 0 goes in as a tombstone
  // (ON CONFLICT's update always clears `erased`), which the guard refuses.
  // Nothing is returned: a RETURNING gathered into arrays cost the batch
  // about 0.15 of its floor, and each write that holds here takes its
  // expected version + 1.
  return "IF pg_catalog.cardinality(" + rows + ") > 0 THEN " +
         upsert_sql<Record>(names, Refusal::kAnswer, value,
                            "pg_catalog.unnest(" + rows + ") AS x", "x.version",
                            "x.version OPERATOR(pg_catalog.<>) 1",
                            Holds::kOnTheExpectedVersionOnly) +
         "; GET DIAGNOSTICS n = ROW_COUNT; IF n < pg_catalog.cardinality(" +
         rows + ") THEN RAISE SQLSTATE '" + std::string(kRefusedState) +
         "'; END IF; END IF; ";
}

}  // namespace

std::string upserts_function(const Names& names) {
  const std::string& s = names.schema;
  std::string body =
      " #variable_conflict use_column\n"
      "DECLARE n pg_catalog.int8; BEGIN BEGIN ";
  body += upserts_kind<Recipient>(names);
  body += upserts_kind<Package>(names);
  body += upserts_kind<Item>(names);
  body += "EXCEPTION WHEN SQLSTATE '" + std::string(kRefusedState) +
          "' THEN SELECT * INTO " + std::string(kAnswerNames) + " FROM " + s +
          "." + std::string(kBatchFunction) +
          "(ops, expected, rs, ps, its, '{}', '{}'); RETURN NEXT; RETURN; "
          "END; failed_index := -1; xact := pg_catalog.pg_current_xact_id(); "
          "RETURN NEXT; END ";
  return answering_function(s, kUpsertsFunction, false, body);
}

namespace {

// The guard's trigger on `table`, and its firing in every session, also
// one replaying changes as a replica (session_replication_role), which
// skips triggers that are merely enabled.
std::array<std::string, 2> guard_trigger(const Names& names,
                                         std::string_view table) {
  const std::string on = names.schema + "." + std::string(table);
  const std::string trigger(kGuardTrigger);
  std::string create = "CREATE TRIGGER " + trigger + " AFTER INSERT ON " + on;
  create += " FOR EACH ROW WHEN (" + std::string(kGuardCondition) +
            ") EXECUTE FUNCTION " + names.schema;
  create += "." + std::string(kGuardFunction) + "()";
  return {std::move(create),
          "ALTER TABLE " + on + " ENABLE ALWAYS TRIGGER " + trigger};
}

constexpr std::string_view kRecordTables[] = {
    Table<Recipient>::kName, Table<Package>::kName, Table<Item>::kName};

}  // namespace

std::string guard_function(const Names& names) {
  return "CREATE FUNCTION " + names.schema + "." + std::string(kGuardFunction) +
         "() RETURNS trigger " +
         plpgsql(" BEGIN RAISE SQLSTATE '" + std::string(kRefusedState) +
                 "' USING MESSAGE = 'a record becomes a tombstone by an "
                 "erase alone'; END ");
}

std::vector<std::string> guard_statements(const Names& names) {
  std::vector<std::string> statements{guard_function(names)};
  for (const std::string_view table : kRecordTables) {
    for (std::string& statement : guard_trigger(names, table)) {
      statements.push_back(std::move(statement));
    }
  }
  return statements;
}

std::string guard_triggers_again(const Names& names, bool replacing) {
  const std::string& s = names.schema;
  // Each table's lock is taken at once or not at all: a batch of an older
  // library, holding rows of one table and waiting for another's, would
  // otherwise deadlock with the triggers' making. The error of a lock not
  // taken is caught, so never logged.
  // Dropping a trigger takes its table whole; making one shuts out its
  // writers alone.
  std::string body = " BEGIN LOCK TABLE ";
  const char* comma = "";
  for (const std::string_view table : kRecordTables) {
    body += comma + s + "." + std::string(table);
    comma = ", ";
  }
  body += replacing ? " IN ACCESS EXCLUSIVE MODE NOWAIT; "
                    : " IN SHARE ROW EXCLUSIVE MODE NOWAIT; ";
  for (const std::string_view table : kRecordTables) {
    body += "DROP TRIGGER IF EXISTS " + std::string(kGuardTrigger) + " ON " +
            s + "." + std::string(table) + "; ";
    for (const std::string& statement : guard_trigger(names, table)) {
      body += statement + "; ";
    }
  }
  body += "EXCEPTION WHEN lock_not_available THEN NULL; END ";
  return "DO " + dollar_quoted(body);
}

std::string upserts_signature(const Names& names) {
  return names.schema + "." + std::string(kUpsertsFunction) + "(" +
         batch_arguments(names.schema, false, false) + ")";
}

std::string guard_signature(const Names& names) {
  return names.schema + "." + std::string(kGuardFunction) + "()";
}

std::string upserts_call(const Names& names) {
  return "SELECT " + std::string(kAnswerNames) + " FROM " + names.schema + "." +
         std::string(kUpsertsFunction) + "($1, $2, $3, $4, $5)";
}

std::string counts_statement(const Names& names) {
  std::string sql = "SELECT";
  const char* comma = " ";
  for (const std::string_view table :
       {Table<Recipient>::kName, Table<Package>::kName, Table<Item>::kName}) {
    sql += comma;
    sql += "(SELECT count(*) FROM " + names.schema + "." + std::string(table) +
           " WHERE NOT erased)";
    comma = ", ";
  }
  return sql;
}

std::vector<std::string> create_schema(const Names& names) {
  const std::string& s = names.schema;
  std::vector<std::string> statements{
      "CREATE SCHEMA IF NOT EXISTS " + s,
      "CREATE SEQUENCE " + s + ".first_store",
  };
  const auto add = [&statements](std::vector<std::string> more) {
    for (std::string& statement : more) {
      statements.push_back(std::move(statement));
    }
  };
  add(create_table<Recipient>(names));
  add(create_table<Package>(names));
  add(create_table<Item>(names));
  // Raises the error that stops a pipelined batch at a write that does not
  // hold; its message is the version found ("" when none), its detail
  // kErasedDetail when that version is a tombstone's.
  statements.push_back(
      "CREATE FUNCTION " + s +
      ".refuse_write(stored bigint, erased boolean) RETURNS bigint " +
      plpgsql(" BEGIN RAISE EXCEPTION '%', coalesce(stored::text, '') USING "
              "ERRCODE = '" +
              std::string(kRefusedState) +
              "', DETAIL = CASE WHEN erased THEN '" +
              std::string(kErasedDetail) + "' ELSE 'stored' END; END "));
  statements.push_back(batch_function(names));
  statements.push_back(upserts_function(names));
  add(guard_statements(names));
  statements.push_back("CREATE TABLE " + s +
                       ".schema_version (version integer NOT NULL)");
  statements.push_back("INSERT INTO " + s + ".schema_version VALUES (" +
                       std::to_string(kSchemaVersion) + ")");
  return statements;
}

bool storable(std::string_view text) noexcept {
  if (text.size() > kMaxFieldBytes) return false;
  const auto* at = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = at + text.size();
  while (at != end) {
    const unsigned char lead = *at;
    if (lead < 0x80) {
      if (lead == 0) return false;
      ++at;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // no overlong forms
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // no overlong forms
      if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - at) < length) return false;
    if (at[1] < low || at[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i) {
      if (at[i] < 0x80 || at[i] > 0xBF) return false;
    }
    at += length;
  }
  return true;
}

namespace {

int checked_length(std::size_t size) {
  if (size > kMaxFieldBytes) {
    throw std::invalid_argument(
        "a text longer than PostgreSQL's 1 GB field limit");
  }
  return static_cast<int>(size);
}

}  // namespace

void Params::add_text(std::string_view text, unsigned type) {
  // An empty text still needs a non-null pointer: null means SQL NULL.
  slots_.push_back(
      {text.empty() ? "" : text.data(), 0, checked_length(text.size()), type});
}

void Params::add_digest(const Digest& digest) {
  slots_.push_back(
      {nullptr, bytes_.size(), static_cast<int>(digest.size()), kByteaOid});
  bytes_.append(reinterpret_cast<const char*>(digest.data()), digest.size());
}

void Params::add_null(unsigned type) {
  slots_.push_back({nullptr, 0, -1, type});
}

void Params::add_bool(bool value) {
  slots_.push_back({nullptr, bytes_.size(), 1, kBoolOid});
  bytes_ += static_cast<char>(value ? 1 : 0);
}

void Params::add_int8(std::int64_t value) {
  slots_.push_back({nullptr, bytes_.size(), 8, kInt8Oid});
  const auto bits = static_cast<std::uint64_t>(value);
  for (int shift = 56; shift >= 0; shift -= 8) {
    bytes_ += static_cast<char>((bits >> static_cast<unsigned>(shift)) & 0xFFU);
  }
}

std::size_t text_array_size(const std::vector<std::string>& values) noexcept {
  // Dimensions, has-null flag and element type; a dimension's size and
  // lower bound when not empty; a length before each element.
  std::size_t size = 12;
  if (!values.empty()) size += 8;
  for (const std::string& value : values) size += 4 + value.size();
  return size;
}

void append_text_array(std::string& out,
                       const std::vector<std::string>& values) {
  // The binary form of an array: dimensions, a has-null flag, the element
  // type, each dimension's size and lower bound, then each element's length
  // and bytes.
  const std::size_t start = out.size();
  put_be32(out, values.empty() ? 0 : 1);
  put_be32(out, 0);
  put_be32(out, kTextOid);
  if (!values.empty()) {
    put_be32(out, static_cast<std::uint32_t>(values.size()));
    put_be32(out, 1);
  }
  for (const std::string& value : values) {
    put_be32(out, static_cast<std::uint32_t>(checked_length(value.size())));
    out += value;
  }
  SERVICE_ASSERT(out.size() - start == text_array_size(values),
                 "text_array_size describes the array's binary form");
}

void Params::add_text_array(const std::vector<std::string>& values) {
  const std::size_t start = bytes_.size();
  append_text_array(bytes_, values);
  slots_.push_back(
      {nullptr, start, checked_length(bytes_.size() - start), kTextArrayOid});
}

void Params::add_binary(std::string_view bytes, unsigned type) {
  slots_.push_back(
      {nullptr, bytes_.size(), checked_length(bytes.size()), type});
  bytes_.append(bytes);
}

const std::vector<Param>& Params::resolve() {
  params_.clear();
  params_.reserve(slots_.size());
  for (const Slot& slot : slots_) {
    const char* data = nullptr;  // SQL NULL
    if (slot.length >= 0) {
      data = slot.text != nullptr ? slot.text : bytes_.data() + slot.offset;
    }
    params_.push_back({data, slot.length < 0 ? 0 : slot.length, slot.type});
  }
  return params_;
}

void Params::clear() noexcept {
  slots_.clear();
  bytes_.clear();
  params_.clear();
}

std::int64_t decode_int8(const PGresult* result, int row, int column) {
  if (PQgetisnull(result, row, column) != 0 ||
      PQgetlength(result, row, column) != 8) {
    malformed("bigint");
  }
  const auto* at =
      reinterpret_cast<const unsigned char*>(PQgetvalue(result, row, column));
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8U) | at[i];
  return std::bit_cast<std::int64_t>(bits);
}

bool decode_bool(const PGresult* result, int row, int column) {
  if (PQgetisnull(result, row, column) != 0 ||
      PQgetlength(result, row, column) != 1) {
    malformed("boolean");
  }
  return *PQgetvalue(result, row, column) != 0;
}

std::string decode_text(const PGresult* result, int row, int column) {
  if (PQgetisnull(result, row, column) != 0) malformed("text");
  return {PQgetvalue(result, row, column),
          static_cast<std::size_t>(PQgetlength(result, row, column))};
}

namespace {

// Reads the binary form of a one-dimensional array in `column` of `row`:
// `on_count(count)` once, then `on_element(bytes, length)` per element,
// with a null bytes pointer for a null element. `what` names the type in
// errors (a value of another shape is a table changed by hand).
template <typename OnCount, typename OnElement>
void read_array(const PGresult* result, int row, int column, const char* what,
                OnCount on_count, OnElement on_element) {
  if (PQgetisnull(result, row, column) != 0) malformed(what);
  const auto* at =
      reinterpret_cast<const unsigned char*>(PQgetvalue(result, row, column));
  const auto size = static_cast<std::size_t>(PQgetlength(result, row, column));
  const unsigned char* end = at + size;
  const auto take = [&]() {
    if (end - at < 4) malformed(what);
    const std::uint32_t value = get_be32(at);
    at += 4;
    return value;
  };
  const std::uint32_t dimensions = take();
  (void)take();  // has nulls
  (void)take();  // element type
  if (dimensions == 0) return;
  if (dimensions != 1) malformed(what);
  const std::uint32_t count = take();
  (void)take();  // lower bound
  on_count(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t length = take();
    if (length == 0xFFFFFFFFU) {
      on_element(nullptr, 0);
      continue;
    }
    if (static_cast<std::size_t>(end - at) < length) malformed(what);
    on_element(at, length);
    at += length;
  }
}

}  // namespace

std::vector<std::int64_t> decode_int8_array(const PGresult* result, int row,
                                            int column) {
  std::vector<std::int64_t> values;
  read_array(
      result, row, column, "bigint[]",
      [&](std::uint32_t count) { values.reserve(count); },
      [&](const unsigned char* at, std::uint32_t length) {
        if (at == nullptr || length != 8) malformed("bigint[]");
        std::uint64_t bits = 0;
        for (int b = 0; b < 8; ++b) bits = (bits << 8U) | at[b];
        values.push_back(std::bit_cast<std::int64_t>(bits));
      });
  return values;
}

std::vector<std::string> decode_text_array(const PGresult* result, int row,
                                           int column) {
  std::vector<std::string> values;
  read_array(
      result, row, column, "text[]",
      [&](std::uint32_t count) { values.reserve(count); },
      [&](const unsigned char* at, std::uint32_t length) {
        // A null element reads as an empty text.
        if (at == nullptr) {
          values.emplace_back();
        } else {
          values.emplace_back(reinterpret_cast<const char*>(at), length);
        }
      });
  return values;
}

}  // namespace service::internal::pg
