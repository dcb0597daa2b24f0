// The statements that every pooled connection prepares, by name: each
// kind's writes, reads and listing, the aggregate and the counts, their SQL
// derived from the tables (tables.hpp). Made once per store and read by
// every thread; immutable. Not installed.
#pragma once

#include <string>
#include <vector>

#include "../../model/records.hpp"
#include "tables.hpp"

namespace service::internal::pg {

// One prepared statement.
struct Statement {
  std::string name;
  std::string sql;
  std::vector<unsigned> types;
};

// The names of Record's prepared statements, made once (every call uses
// them).
template <typename Record>
struct StatementNames {
  static const StatementNames& of() {
    static const StatementNames names;
    return names;
  }
  const std::string kind{Table<Record>::kKind};
  const std::string upsert = "upsert_" + kind;              // Refusal::kAnswer
  const std::string batch_upsert = "batch_upsert_" + kind;  // Refusal::kRaise
  const std::string found = "found_" + kind;      // locking, before an erase
  const std::string explain = "explain_" + kind;  // after an upsert
  const std::string erase = "erase_" + kind;      // Refusal::kAnswer
  const std::string batch_erase = "batch_erase_" + kind;  // Refusal::kRaise
  const std::string get = "get_" + kind;
  const std::string list = "list_" + kind;
};

inline constexpr const char* kAggregateName = "aggregate";
inline constexpr const char* kCountsName = "counts";
// The calls of the batch and upserts functions, when the schema has them.
inline constexpr const char* kBatchName = "batch";
inline constexpr const char* kUpsertsName = "upserts";

// Every statement of the store on the tables `names` qualifies.
[[nodiscard]] std::vector<Statement> prepared_statements(const Names& names);

}  // namespace service::internal::pg
