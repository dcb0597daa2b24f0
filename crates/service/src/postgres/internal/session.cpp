#include "session.hpp"

#include <algorithm>
#include <iterator>
#include <string>

#include <libpq-fe.h>

namespace service::internal::pg {

Names names_of(Connection& connection, std::string_view schema) {
  // The one place an identifier enters SQL: quoted by libpq.
  const auto escape = [&connection](std::string_view text, bool literal) {
    return literal ? quote_literal(connection.get(), text)
                   : quote_identifier(connection.get(), text);
  };
  Names names;
  names.schema = escape(schema, false);
  names.sequence_text = escape(names.schema + ".first_store", true);
  return names;
}

namespace {

// What the schema holds beside its tables: their row types, whether the
// batch and upserts functions and the guard are there and, if not, whether
// this role may make them.
struct Beside {
  unsigned row_types[3] = {0, 0, 0};
  bool has_batch_function = false;
  bool has_upserts_function = false;
  bool has_guard_function = false;
  // The guard's function, and on every table its trigger, calling it and
  // enabled always.
  bool has_guard = false;
  bool may_create = false;          // CREATE on the schema
  bool owns_the_tables = false;     // as the guard's triggers need
  bool has_guard_triggers = false;  // a trigger of its name, whatever it is
  bool may_run_guard = false;       // EXECUTE on the guard's function
};

Beside look_beside(Connection& connection, std::string_view schema,
                   const Names& names, Deadline deadline) {
  Params params;
  const std::string recipients =
      names.schema + "." + std::string(Table<Recipient>::kName);
  const std::string packages =
      names.schema + "." + std::string(Table<Package>::kName);
  const std::string items =
      names.schema + "." + std::string(Table<Item>::kName);
  // By signature: another function of the same name is not one of these.
  const std::string batch = batch_signature(names);
  const std::string upserts = upserts_signature(names);
  params.add_text(recipients);
  params.add_text(packages);
  params.add_text(items);
  params.add_text(batch);
  params.add_text(schema);
  const std::string guard = guard_signature(names);
  params.add_text(upserts);
  params.add_text(guard);
  params.add_text(kGuardTrigger);
  const std::string condition =
      " FOR EACH ROW WHEN (" + std::string(kGuardCondition) + ") EXECUTE ";
  params.add_text(condition);
  connection.send_query(
      "SELECT (SELECT c.reltype::pg_catalog.int8 FROM pg_catalog.pg_class c "
      "WHERE c.oid = pg_catalog.to_regclass($1)), (SELECT "
      "c.reltype::pg_catalog.int8 FROM pg_catalog.pg_class c WHERE c.oid = "
      "pg_catalog.to_regclass($2)), (SELECT c.reltype::pg_catalog.int8 FROM "
      "pg_catalog.pg_class c WHERE c.oid = pg_catalog.to_regclass($3)), "
      "pg_catalog.to_regprocedure($4) IS NOT NULL, "
      "pg_catalog.has_schema_privilege($5, 'CREATE'), "
      "pg_catalog.to_regprocedure($6) IS NOT NULL, "
      "pg_catalog.to_regprocedure($7) IS NOT NULL, "
      // The guard's triggers as it makes them (an AFTER INSERT row trigger,
      // not a constraint's, on its condition alone, calling the guard's
      // function without arguments, enabled always), one on each table.
      "(SELECT pg_catalog.count(*) FROM pg_catalog.pg_trigger g WHERE "
      "g.tgname = $8 AND g.tgrelid IN (pg_catalog.to_regclass($1), "
      "pg_catalog.to_regclass($2), pg_catalog.to_regclass($3)) AND g.tgfoid "
      "= pg_catalog.to_regprocedure($7)::pg_catalog.oid AND g.tgenabled = "
      "'A' AND g.tgtype = 5 AND g.tgconstraint = 0 AND g.tgnargs = 0 AND "
      "pg_catalog.strpos(pg_catalog.pg_get_triggerdef(g.oid), $9) > 0) = 3, "
      "(SELECT pg_catalog.bool_and(pg_catalog.pg_has_role(c.relowner, "
      "'USAGE')) FROM pg_catalog.pg_class c WHERE c.oid IN "
      "(pg_catalog.to_regclass($1), pg_catalog.to_regclass($2), "
      "pg_catalog.to_regclass($3))), "
      "EXISTS (SELECT FROM pg_catalog.pg_trigger g WHERE g.tgname = $8 AND "
      "g.tgrelid IN (pg_catalog.to_regclass($1), pg_catalog.to_regclass($2), "
      "pg_catalog.to_regclass($3))), "
      "pg_catalog.to_regprocedure($7) IS NOT NULL AND "
      "pg_catalog.has_function_privilege(pg_catalog.to_regprocedure($7), "
      "'EXECUTE')",
      params.resolve());
  connection.sync(deadline);
  const std::vector<Result> results = receive_all(connection, 1, deadline);
  expect_status(results[0], PGRES_TUPLES_OK, "reading the schema's objects");
  const PGresult* row = results[0].get();
  Beside beside;
  for (int kind = 0; kind < 3; ++kind) {
    if (PQgetisnull(row, 0, kind) != 0) {
      throw Failure(Failure::Kind::kRefused,
                    "PostgreSQL: schema " + names.schema +
                        " lacks a table of this library's");
    }
    beside.row_types[kind] = static_cast<unsigned>(decode_int8(row, 0, kind));
  }
  beside.has_batch_function = decode_bool(row, 0, 3);
  beside.may_create = decode_bool(row, 0, 4);
  beside.has_upserts_function = decode_bool(row, 0, 5);
  beside.has_guard_function = decode_bool(row, 0, 6);
  beside.has_guard = decode_bool(row, 0, 7);
  beside.owns_the_tables = decode_bool(row, 0, 8);
  beside.has_guard_triggers = decode_bool(row, 0, 9);
  beside.may_run_guard = decode_bool(row, 0, 10);
  return beside;
}

}  // namespace

void open_schema(Connection& connection, std::string_view schema, Names& names,
                 Deadline deadline) {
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
      throw Failure(Failure::Kind::kRefused,
                    "PostgreSQL: schema " + names.schema +
                        " holds tables of version " + theirs +
                        "; this library reads version " +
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
  Beside beside = look_beside(connection, schema, names, deadline);
  // A schema made by 0.3.0 lacks the two functions and the guard that 0.4.0
  // adds.
  const auto run = [&](const std::vector<std::string>& statements) {
    for (const std::string& statement : statements) {
      connection.send_query(statement.c_str(), {});
    }
    connection.sync(deadline);
    results = receive_all(connection, statements.size(), deadline);
    for (const Result& result : results) {
      expect_status(result, PGRES_COMMAND_OK, "adding the batch functions");
    }
  };
  const auto add = [&](bool& has, bool may,
                       const std::vector<std::string>& statements) {
    if (has || !may) return;
    run(statements);
    has = true;
  };
  add(beside.has_batch_function, beside.may_create, {batch_function(names)});
  add(beside.has_upserts_function, beside.may_create,
      {upserts_function(names)});
  if (!beside.has_guard_function && beside.may_create) {
    run({guard_function(names)});
    beside.has_guard_function = true;
    beside.may_run_guard = true;  // the role owns it
  }
  if (!beside.has_guard && beside.has_guard_function && beside.may_run_guard &&
      beside.owns_the_tables) {
    // Made anew whole, or, when other sessions hold the tables, left for a
    // later connect.
    run({guard_triggers_again(names, beside.has_guard_triggers)});
    beside.has_guard =
        look_beside(connection, schema, names, deadline).has_guard;
  }
  std::ranges::copy(beside.row_types, std::begin(names.row_types));
  names.has_batch_function = beside.has_batch_function;
  // The upserts function hands refused batches to the batch function, and
  // its answer is right only with the guard.
  names.has_upserts_function = beside.has_batch_function &&
                               beside.has_upserts_function && beside.has_guard;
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
      "set_config('idle_in_transaction_session_timeout', $1, false), "
      "pg_catalog.pg_postmaster_start_time()::pg_catalog.text, (SELECT "
      "a.backend_start::pg_catalog.text FROM pg_catalog.pg_stat_activity a "
      "WHERE a.pid = pg_catalog.pg_backend_pid())",
      params.resolve());
  for (const Statement& statement : statements) {
    connection.send_prepare(statement.name.c_str(), statement.sql,
                            statement.types);
  }
  connection.sync(deadline);
  const std::vector<Result> results =
      receive_all(connection, 1 + statements.size(), deadline);
  expect_status(results[0], PGRES_TUPLES_OK, "setting up the session");
  connection.set_identity({decode_text(results[0].get(), 0, 5),
                           decode_text(results[0].get(), 0, 6)});
  for (std::size_t i = 1; i < results.size(); ++i) {
    expect_status(results[i], PGRES_COMMAND_OK, "preparing statements");
  }
}

}  // namespace service::internal::pg
