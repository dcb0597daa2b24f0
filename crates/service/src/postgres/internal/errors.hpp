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
};

// The table. Transient are the classes a server or network passes through
// (connections failing, the server starting, stopping, out of resources,
// a statement cancelled or timed out, a lock not available); everything
// else (authentication, rights, a missing database, read-only, a table
// changed under the library) stays until someone acts, as does a state no
// row knows.
inline constexpr StateRule kStateRules[] = {
    {"08", Disposition::kUnavailable},     // connection exception
    {"0A", Disposition::kRefused},         // feature not supported
    {"22", Disposition::kRefused},         // data exception
    {"23", Disposition::kRefused},         // integrity constraint violation
    {"25006", Disposition::kRefused},      // read-only SQL transaction
    {"25P03", Disposition::kUnavailable},  // idle-in-transaction timeout
    {"25", Disposition::kRefused},         // invalid transaction state
    {"28", Disposition::kRefused},         // invalid authorization
    {"3D", Disposition::kRefused},         // the database does not exist
    {"3F", Disposition::kRefused},         // the schema does not exist
    {"40001", Disposition::kRetry},        // serialization failure
    {"40P01", Disposition::kRetry},        // deadlock detected
    {"40", Disposition::kUnavailable},     // transaction rolled back
    {"42501", Disposition::kRefused},      // insufficient privilege
    {"42", Disposition::kRefused},         // syntax or access rule
    {"53", Disposition::kUnavailable},     // insufficient resources
    {"54", Disposition::kRefused},         // program limit exceeded
    {"55006", Disposition::kUnavailable},  // object in use
    {"55P03", Disposition::kUnavailable},  // lock not available
    {"55", Disposition::kRefused},         // not in prerequisite state
    {"57014", Disposition::kUnavailable},  // cancelled or timed out
    {"57", Disposition::kUnavailable},     // operator intervention
    {"58", Disposition::kUnavailable},     // system error (I/O)
    {"F0", Disposition::kRefused},         // configuration file error
    {"P0", Disposition::kRefused},         // a function raised an error
    {"XX", Disposition::kUnavailable},     // internal error
};

// The disposition of `state`: its own row, else its class's, else kRefused.
// An empty state (none given) is kUnavailable: libpq reports a connection
// that broke without one.
[[nodiscard]] Disposition disposition_of(std::string_view state) noexcept;

// Failures of libpq's own that carry no SQLSTATE but are not transient,
// found by a part of libpq's message.
inline constexpr std::string_view kRefusedClientMessages[] = {
    "no password supplied",
    "password is required",
    "server does not support SSL",
    "invalid sslmode value",
    "invalid target_session_attrs value",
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

// The failure of a server message: `doing` (what the library did), the
// server's primary message and, when given, its SQLSTATE, disposed by the
// table.
[[nodiscard]] Failure server_failure(const char* doing, std::string_view primary,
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
