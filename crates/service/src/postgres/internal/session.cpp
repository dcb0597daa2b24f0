#include "session.hpp"

#include <string>

#include <libpq-fe.h>

namespace service::internal::pg {

Names names_of(Connection& connection, std::string_view schema) {
  // The one place an identifier enters SQL: quoted by libpq.
  const auto escape = [&connection](std::string_view text, bool literal) {
    char* escaped =
        literal ? PQescapeLiteral(connection.get(), text.data(), text.size())
                : PQescapeIdentifier(connection.get(), text.data(),
                                     text.size());
    if (escaped == nullptr) {
      throw Failure(Failure::Kind::kUnavailable,
                    "PostgreSQL: quoting the schema's name failed");
    }
    std::string result(escaped);
    PQfreemem(escaped);
    return result;
  };
  Names names;
  names.schema = escape(schema, false);
  names.sequence_text = escape(names.schema + ".first_store", true);
  return names;
}

void open_schema(Connection& connection, std::string_view schema,
                 const Names& names, Deadline deadline) {
  Params params;
  params.add_text(schema);
  const std::string version_table = names.schema + ".schema_version";
  Params table;
  table.add_text(version_table);
  connection.send_query("BEGIN ISOLATION LEVEL READ COMMITTED", {});
  connection.send_query(
      "SELECT pg_catalog.pg_advisory_xact_lock(pg_catalog.hashtext("
      "'service schema ' || $1))",
      params.resolve());
  connection.send_query("SELECT pg_catalog.to_regclass($1) IS NOT NULL",
                        table.resolve());
  connection.sync(deadline);
  std::vector<Result> results = receive_all(connection, 3, deadline);
  expect_status(results[0], PGRES_COMMAND_OK, "starting the schema check");
  expect_status(results[1], PGRES_TUPLES_OK, "locking the schema");
  expect_status(results[2], PGRES_TUPLES_OK, "checking the schema");
  const bool exists = decode_bool(results[2].get(), 0, 0);
  if (exists) {
    connection.send_query(
        ("SELECT max(version)::int8 FROM " + version_table).c_str(), {});
    connection.sync(deadline);
    results = receive_all(connection, 1, deadline);
    if (PQresultStatus(results[0].get()) != PGRES_TUPLES_OK) {
      // A table of that name with another shape is not this library's.
      const Failure failure = server_failure(
          "reading the schema version",
          PQresultErrorField(results[0].get(), PG_DIAG_MESSAGE_PRIMARY) ==
                  nullptr
              ? ""
              : PQresultErrorField(results[0].get(), PG_DIAG_MESSAGE_PRIMARY),
          PQresultErrorField(results[0].get(), PG_DIAG_SQLSTATE) == nullptr
              ? ""
              : PQresultErrorField(results[0].get(), PG_DIAG_SQLSTATE));
      throw Failure(failure.kind() == Failure::Kind::kUnavailable
                        ? Failure::Kind::kUnavailable
                        : Failure::Kind::kRefused,
                    failure.what());
    }
    const bool known = PQgetisnull(results[0].get(), 0, 0) == 0;
    const std::int64_t version =
        known ? decode_int8(results[0].get(), 0, 0) : 0;
    if (!known || version != kSchemaVersion) {
      const std::string theirs = known ? std::to_string(version) : "none";
      throw Failure(
          Failure::Kind::kRefused,
          "PostgreSQL: schema " + names.schema + " holds tables of version " +
              theirs + "; this library reads version " +
              std::to_string(kSchemaVersion) +
              (known && version > kSchemaVersion
                   ? " (they were made by a newer library)"
                   : ""));
    }
  } else {
    const std::vector<std::string> statements = create_schema(names);
    for (const std::string& statement : statements) {
      connection.send_query(statement.c_str(), {});
    }
    connection.sync(deadline);
    results = receive_all(connection, statements.size(), deadline);
    for (const Result& result : results) {
      expect_status(result, PGRES_COMMAND_OK, "creating the schema");
    }
  }
  connection.send_query("COMMIT", {});
  connection.sync(deadline);
  results = receive_all(connection, 1, deadline);
  expect_status(results[0], PGRES_COMMAND_OK, "creating the schema");
}

void set_up_session(Connection& connection, std::chrono::milliseconds timeout,
                    const std::vector<Statement>& statements,
                    Deadline deadline) {
  const std::string milliseconds = std::to_string(timeout.count());
  Params params;
  params.add_text(milliseconds);
  // Every name in a statement is qualified, and pg_catalog alone is
  // searched, so that no object of another schema can stand in for a
  // built-in function. The statements' plans do not depend on their
  // parameters' values (every lookup is by an index on a digest), so they
  // are planned once per connection, not per call. READ COMMITTED is set,
  // not assumed: the version checks rely on it (see upsert_statement).
  connection.send_query(
      "SELECT set_config('search_path', 'pg_catalog', false), "
      "set_config('plan_cache_mode', 'force_generic_plan', false), "
      "set_config('default_transaction_isolation', 'read committed', "
      "false), set_config('statement_timeout', $1, false), "
      "set_config('idle_in_transaction_session_timeout', $1, false)",
      params.resolve());
  for (const Statement& statement : statements) {
    connection.send_prepare(statement.name.c_str(), statement.sql,
                            statement.types);
  }
  connection.sync(deadline);
  const std::vector<Result> results =
      receive_all(connection, 1 + statements.size(), deadline);
  expect_status(results[0], PGRES_TUPLES_OK, "setting up the session");
  for (std::size_t i = 1; i < results.size(); ++i) {
    expect_status(results[i], PGRES_COMMAND_OK, "preparing statements");
  }
}

}  // namespace service::internal::pg
