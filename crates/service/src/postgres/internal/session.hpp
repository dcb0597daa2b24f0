// Setting up a connection for the store: the schema's tables checked (and
// made when missing) once at connect, and each pooled connection's session
// settings and prepared statements. Functions on a connection the caller
// holds alone. Not installed.
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "connection.hpp"
#include "statements.hpp"
#include "tables.hpp"

namespace service::internal::pg {

// The qualified names of `schema`'s objects, quoted by the server's rules.
// Throws Failure when quoting fails.
[[nodiscard]] Names names_of(Connection& connection, std::string_view schema);

// Checks the schema's version and makes its tables when they are missing,
// in one transaction under an advisory lock that every process connecting
// to the same schema takes, so that processes starting together do not
// race. A schema that 0.3.0 made gains the batch functions there when the
// role may create them (nothing else of it changes, and 0.3.0 can still
// use it); otherwise batches keep the form 0.3.0 sent. Fills in `names`'
// row types and whether both batch functions are there. Throws Failure:
// kRefused when the tables were made by a newer version of the library or are
// not this library's (the message names both versions; nothing is touched
// then), or when the role may not make them; otherwise as the server's
// errors are disposed.
void open_schema(Connection& connection, std::string_view schema, Names& names,
                 Deadline deadline);

// Sets the session up for the store's calls: only pg_catalog on the search
// path, generic plans, READ COMMITTED (see upsert_statement), `timeout` as
// the statement and idle-in-transaction timeouts; then prepares
// `statements`. Throws Failure.
void set_up_session(Connection& connection, std::chrono::milliseconds timeout,
                    const std::vector<Statement>& statements,
                    Deadline deadline);

}  // namespace service::internal::pg
