// What a failure of the server or of the connection tells the caller to do:
// the one table that maps SQLSTATEs (and the few libpq failures that carry
// none) to a disposition, and Failure, the exception that carries one out
// of a call. Constants and pure functions, safe from any thread; Failure is
// a value. Not installed.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "../../api/recipients.hpp"

namespace service::internal::pg {

// What a failed attempt tells its caller.
enum class Disposition {
  kUnavailable,  // transient: the same call may succeed later
  kRefused,      // permanent until someone changes something
  kRetry,        // a deadlock or serialization failure: run the call again
};

// One row of the table: a five-character SQLSTATE, or a two-character
// class standing for every state in it that has no row of its own.
struct StateRule {
  std::string_view state;
  Disposition disposition;
  std::string_view cause;  // what it means for the caller, in a few words
};

// The table. Transient are the classes a server or network passes through
// (connections failing, the server starting, stopping, out of resources,
// a statement cancelled or timed out, a lock not available); everything
// else (authentication, rights, a missing database, read-only, a table
// changed under the library) stays until someone acts, as does a state no
// row knows.
inline constexpr StateRule kStateRules[] = {
    {"08", Disposition::kUnavailable, "the connection failed"},
    {"0A", Disposition::kRefused, "the server lacks a feature"},
    {"22", Disposition::kRefused, "the server refused a value"},
    {"23", Disposition::kRefused, "a constraint of the tables was violated"},
    {"25006", Disposition::kRefused,
     "the database or the transaction is read-only"},
    {"25P03", Disposition::kUnavailable, "the session idled in a transaction"},
    {"25", Disposition::kRefused,
     "the transaction is in a state it cannot be used in"},
    {"28", Disposition::kRefused, "authentication failed"},
    {"3D", Disposition::kRefused, "the database does not exist"},
    {"3F", Disposition::kRefused, "the schema does not exist"},
    {"40001", Disposition::kRetry, "racing transactions"},
    {"40P01", Disposition::kRetry, "racing transactions deadlocked"},
    {"40", Disposition::kUnavailable, "the transaction was rolled back"},
    {"42501", Disposition::kRefused, "the role lacks a right"},
    {"42", Disposition::kRefused,
     "the tables are not as this library made them"},
    {"53", Disposition::kUnavailable, "the server lacks resources"},
    {"54", Disposition::kRefused, "a limit of the server was exceeded"},
    {"55006", Disposition::kUnavailable, "an object is in use"},
    {"55P03", Disposition::kUnavailable, "a lock was not free in time"},
    {"55", Disposition::kRefused, "the server is not set up as needed"},
    {"57014", Disposition::kUnavailable,
     "the statement was cancelled or timed out"},
    {"57", Disposition::kUnavailable,
     "the server is starting, stopping or ended the session"},
    {"58", Disposition::kUnavailable, "the server hit a system error"},
    {"F0", Disposition::kRefused, "the server's configuration is wrong"},
    {"P0", Disposition::kRefused, "a function of the schema raised an error"},
    {"XX", Disposition::kUnavailable, "the server hit an internal error"},
};

// The row of `state`: its own, else its class's; nullptr when the table has
// neither.
[[nodiscard]] const StateRule* rule_of(std::string_view state) noexcept;

// The disposition of `state`: its row's, else kRefused. An empty state (none
// given) is kUnavailable: libpq reports a connection that broke without one.
[[nodiscard]] Disposition disposition_of(std::string_view state) noexcept;

// Failures of libpq's own that carry no SQLSTATE but are not transient,
// found by a part of libpq's message.
inline constexpr std::string_view kRefusedClientMessages[] = {
    "no password supplied",
    "password is required",
    "server does not support SSL",
    // An option's value libpq does not accept: "invalid integer value
    // "abc" for connection option "port"", "invalid sslmode value: ...",
    // "could not match 3 port numbers to 2 hosts", and the like.
    "invalid integer value",
    "invalid port number",
    " value: \"",
    "could not match",
};

// What ended an attempt short of an answer. `message` names the cause (with
// the SQLSTATE when the server gave one) and never holds the connection
// string or a password.
class Failure : public std::runtime_error {
 public:
  using Kind = Disposition;
  Failure(Kind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  [[nodiscard]] Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// The ApiError a failure stands for (kRetry cannot reach a caller and reads
// as Unavailable).
[[nodiscard]] ApiError api_error(const Failure& failure);

// The failure of a server message, disposed by the table: "PostgreSQL:
// <doing>: <the row's cause>: <the server's primary message> (SQLSTATE
// <state>)", the cause and the state left out when there is none.
[[nodiscard]] Failure server_failure(const char* doing,
                                     std::string_view primary,
                                     std::string_view state);

// The failure of libpq's message of a failed connect, made with the error
// verbosity that puts the server's SQLSTATE after the severity ("FATAL:
// 28P01: password authentication failed ..."): disposed by that SQLSTATE
// when there is one, by kRefusedClientMessages, else kUnavailable; the
// message keeps one line of the text and drops libpq's LOCATION lines.
[[nodiscard]] Failure connect_failure(std::string_view libpq_message);

// libpq's multi-line message as one line, its trailing newline dropped.
[[nodiscard]] std::string one_line(std::string_view text);

}  // namespace service::internal::pg
