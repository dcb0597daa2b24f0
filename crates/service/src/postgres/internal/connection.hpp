// One libpq connection driven in pipeline mode without blocking, so that
// every wait is bounded by the caller's deadline, and the parsed connection
// string it is opened from. A Connection is used by one thread at a time
// (the pool hands it out); a ConnectionString is immutable once made and may
// be shared. Not installed.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <libpq-fe.h>

#include "errors.hpp"

namespace service::internal::pg {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

struct ConnDeleter {
  void operator()(PGconn* connection) const noexcept { PQfinish(connection); }
};
struct ResultDeleter {
  void operator()(PGresult* result) const noexcept { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// The SQLSTATE that the schema's refuse_write function raises when a write
// of a batch does not hold; its message is the version found.
inline constexpr std::string_view kRefusedState = "SV409";

// One parameter of a statement, sent in binary: `type` is the PostgreSQL
// type's oid.
struct Param {
  const char* data = nullptr;
  int length = 0;
  unsigned type = 0;
};

// Words and values that libpq's connect functions take, built from the
// caller's connection string with the library's own settings after it.
// Keeps the password (if the string has one) only to blank it out of
// messages.
//
// Host names: libpq resolves a `host` that is a name synchronously, beyond
// any deadline of ours, so resolved() looks names up on a thread of their
// own, waits for them until the deadline, and hands libpq the addresses as
// `hostaddr`, keeping `host` for TLS and messages.
class ConnectionString {
 public:
  // The words and values of one attempt to connect, owned; `keywords` and
  // `values` are the null-terminated arrays libpq takes, pointing into the
  // object (valid while it lives and is not copied).
  struct Resolved {
    std::vector<std::string> keyword_texts;
    std::vector<std::string> value_texts;
    std::vector<const char*> keywords;
    std::vector<const char*> values;

    // Sets `keyword` to `value`, replacing a value it had, and points the
    // arrays anew.
    void set(std::string_view keyword, std::string_view value);
  };

  // Throws Failure (kRefused) when libpq cannot parse `conninfo`; the
  // message names an unknown keyword but quotes nothing else of the string,
  // which may hold a password.
  explicit ConnectionString(std::string_view conninfo);

  // `text` with every occurrence of the password, if any, blanked out.
  [[nodiscard]] std::string redact(std::string text) const;

  // The words and values to connect with, every host name replaced by its
  // addresses (a name that cannot be resolved is left out of a list of
  // hosts when another resolves). The host, when the string gives none,
  // is libpq's default (PGHOST). Throws Failure: kUnavailable when a
  // lookup does not answer by `deadline` or fails for now, kRefused when no
  // name of the list is known.
  [[nodiscard]] Resolved resolved(Deadline deadline) const;

  // The words and values, unresolved, with `host`, `hostaddr` and `port`
  // set to one server's.
  [[nodiscard]] Resolved for_server(std::string_view host,
                                    std::string_view hostaddr,
                                    std::string_view port) const;

  // `deadline`, or the earlier one that the string's connect_timeout sets
  // for connecting from `start` (libpq counts at least 2 s, as here).
  [[nodiscard]] Deadline connect_deadline(Clock::time_point start,
                                          Deadline deadline) const noexcept;

 private:
  std::vector<std::string> keywords_;
  std::vector<std::string> values_;  // values_[i] is keywords_[i]'s
  std::string password_;
  std::chrono::seconds connect_timeout_{0};  // 0: none given
};

// A connection in pipeline mode and non-blocking. Statements are queued with
// send_*, then sync() sends them with a Sync and receive() reads one result
// per statement. Not copyable; movable.
//
// Invariants:
//   1. handle_ is non-null and in pipeline mode while the object is usable.
//   2. Between calls (as the pool holds it) nothing is queued or pending.
class Connection {
 public:
  // Connects, checks that the database's encoding is UTF8 and enters
  // pipeline mode. Throws Failure when the server cannot be reached by
  // `deadline` (or the string's connect_timeout), refuses the connection
  // (disposed by its SQLSTATE: a wrong password or a missing database is
  // kRefused, a server starting up kUnavailable), or the encoding is
  // another (kRefused).
  static Connection open(const ConnectionString& target, Deadline deadline);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Whether the connection looks usable without sending anything: libpq
  // sees it open and idle, and nothing has arrived since its last answer.
  // A server that ends an idle session sends a FATAL message before it
  // closes, and over TCP the two may be read apart, so anything at all on
  // an idle socket (there is no notification to wait for) condemns it.
  [[nodiscard]] bool idle_and_open() noexcept;

  // The server process serving this connection.
  [[nodiscard]] int backend_pid() const noexcept;

  // Which server and which of its processes this connection reached, as
  // the session's set-up read them: the server's start time and the
  // process's, so that a later look at "process pid" on "the server" can
  // tell a restarted server or a reused pid from this connection's.
  struct Identity {
    std::string server_start;
    std::string backend_start;
  };
  void set_identity(Identity identity) { identity_ = std::move(identity); }
  [[nodiscard]] const Identity& identity() const noexcept { return identity_; }

  // Opens a plain connection (no statements prepared, not pipelined
  // differently) to the very server address `peer` reached, with `target`'s
  // other settings: for questions about `peer`'s session, which another
  // host of a list, or a name now pointing elsewhere, could not answer.
  // Throws as open does.
  static Connection open_beside(const ConnectionString& target,
                                const Connection& peer, Deadline deadline);

  // Asks the server to send what it has answered so far before it goes on
  // with the statements queued after this point.
  void send_flush_request();

  // Queue a statement (text, or prepared by name). Throw Failure when libpq
  // refuses (the connection is broken).
  void send_query(const char* sql, const std::vector<Param>& params);
  void send_prepared(const char* name, const std::vector<Param>& params);
  void send_prepare(const char* name, const std::string& sql,
                    const std::vector<unsigned>& types);

  // Ends the queued statements with a Sync and sends everything, reading
  // whatever the server answers meanwhile. Throws Failure at `deadline` or
  // when the connection breaks.
  void sync(Deadline deadline);

  // The result of the next queued statement, PGRES_PIPELINE_ABORTED for one
  // skipped after an error. Throws Failure at `deadline` or when the
  // connection breaks.
  [[nodiscard]] Result receive(Deadline deadline);

  // Reads the Sync's result that follows the last statement's. Throws as
  // receive does.
  void finish(Deadline deadline);

  [[nodiscard]] PGconn* get() const noexcept { return handle_.get(); }

 private:
  explicit Connection(PGconn* handle) noexcept : handle_(handle) {}

  static Connection connect_with(const ConnectionString::Resolved& resolved,
                                 Deadline deadline);

  // Waits until the socket is readable (and, when `write`, writable), or
  // throws Failure at `deadline`.
  void wait(bool write, Deadline deadline, const char* doing);
  [[noreturn]] void lost(const char* doing);

  std::unique_ptr<PGconn, ConnDeleter> handle_;
  Identity identity_;
};

// Drives the connect that PQconnectStartParams began on `raw` to its end.
// `wait(write)` waits until the socket may be written (when `write`) or read
// and returns false when the call's time is up; it may throw. Leaves libpq's
// messages verbose, since only the verbose form of a refused connect carries
// the server's SQLSTATE. Throws connect_failure's Failure when libpq or the
// server refuses, and Failure (kUnavailable) when `wait` returns false.
template <typename Wait>
void drive_connect(PGconn* raw, Wait&& wait) {
  PQsetErrorVerbosity(raw, PQERRORS_VERBOSE);
  if (PQstatus(raw) == CONNECTION_BAD) {
    throw connect_failure(PQerrorMessage(raw));
  }
  // PQconnectPoll says which way to wait; each wait is bounded by the
  // caller's deadline, which libpq's own connect_timeout (2 s at least) is
  // not.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) {
      throw connect_failure(PQerrorMessage(raw));
    }
    if (!wait(state == PGRES_POLLING_WRITING)) {
      throw Failure(Failure::Kind::kUnavailable,
                    "PostgreSQL: connecting timed out");
    }
    state = PQconnectPoll(raw);
  }
}

// `text` quoted by libpq's rules for `connection`, as an SQL identifier or
// as a string literal. Throws Failure (kUnavailable) when libpq cannot
// (out of memory).
[[nodiscard]] std::string quote_identifier(PGconn* connection,
                                           std::string_view text);
[[nodiscard]] std::string quote_literal(PGconn* connection,
                                        std::string_view text);

// Throws the Failure that an error result stands for, disposed by its
// SQLSTATE (see kStateRules), naming the cause.
[[noreturn]] void fail_with(const PGresult* result, const char* doing);

// Reads one result per sent statement, then the Sync's, so that the
// connection is clean before any of them is looked at. Throws as
// Connection::receive does.
[[nodiscard]] std::vector<Result> receive_all(Connection& connection,
                                              std::size_t count,
                                              Deadline deadline);

// Throws fail_with's Failure unless `result` has `status`.
void expect_status(const Result& result, ExecStatusType status,
                   const char* doing);

// Whether `result` is an error whose SQLSTATE is `state`.
[[nodiscard]] bool has_state(const PGresult* result,
                             std::string_view state) noexcept;

}  // namespace service::internal::pg
