/*
 * Builds the list of SQL statements that set_up_session prepares on a connection, pairing each
 * name with its text and parameter type OIDs. One template covers what every record kind needs,
 * and the statements spanning kinds are appended after it. The names passed in should already have
 * been through open_schema, since the function flags it fills in decide whether the last two
 * entries exist.
 */
#include "statements.hpp"

namespace service::internal::pg {
namespace {

template <typename Record>
void add_statements(std::vector<Statement>& statements, const Names& names) {
  const StatementNames<Record>& name = StatementNames<Record>::of();
  // Both upsert forms share their parameter types and differ only in how a refused write is
  // reported, so their parameters are bound alike.
  statements.push_back({name.upsert,
                        upsert_statement<Record>(names, Refusal::kAnswer),
                        upsert_types<Record>()});
  statements.push_back({name.batch_upsert,
                        upsert_statement<Record>(names, Refusal::kRaise),
                        upsert_types<Record>()});
  statements.push_back(
      {name.found, found_statement<Record>(names, true), found_types()});
  statements.push_back(
      {name.explain, found_statement<Record>(names, false), found_types()});
  statements.push_back({name.erase,
                        erase_statement<Record>(names, Refusal::kAnswer),
                        erase_types()});
  statements.push_back({name.batch_erase,
                        erase_statement<Record>(names, Refusal::kRaise),
                        erase_types()});
  statements.push_back(
      {name.get, get_statement<Record>(names), {kTextOid, kByteaOid}});
  statements.push_back(
      {name.list, list_statement<Record>(names), {kInt8Oid, kInt8Oid}});
}

}  // namespace

// Yields 8 statements for each of 3 kinds plus 2, so 26, and up to 28 with both function calls.
// Preparing a call to an absent function would fail the whole session setup, hence the conditions.
std::vector<Statement> prepared_statements(const Names& names) {
  std::vector<Statement> statements;
  add_statements<Recipient>(statements, names);
  add_statements<Package>(statements, names);
  add_statements<Item>(statements, names);
  statements.push_back(
      {kAggregateName, aggregate_statement(names), {kTextOid, kByteaOid}});
  statements.push_back({kCountsName, counts_statement(names), {}});
  if (names.has_batch_function) {
    // The row arrays' types are left to the server, which knows them from
    // the function.
    statements.push_back({kBatchName,
                          batch_call(names),
                          {kInt2ArrayOid, kInt8ArrayOid, 0, 0, 0, kTextArrayOid,
                           kByteaArrayOid}});
  }
  // open_schema sets this flag only when the batch function and the guard are there too.
  if (names.has_upserts_function) {
    statements.push_back({kUpsertsName,
                          upserts_call(names),
                          {kInt2ArrayOid, kInt8ArrayOid, 0, 0, 0}});
  }
  return statements;
}

}  // namespace service::internal::pg
