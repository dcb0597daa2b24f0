// One libpq connection driven in pipeline mode without blocking, so that
// every wait is bounded by the caller's deadline, and the failure type that
// ends a call. A Connection is used by one thread at a time (the pool hands
// it out); Failure is a plain value. Not installed.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <libpq-fe.h>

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

// What ended a call short of an answer. `message` names the cause and never
// holds the connection string or a password.
class Failure : public std::runtime_error {
 public:
  enum class Kind {
    kUnavailable,  // unreachable, lost, timed out or refused: the call fails
    kRetry,        // a serialization failure or deadlock: run the call again
  };
  Failure(Kind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  [[nodiscard]] Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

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
class ConnectionString {
 public:
  // Throws Failure (kUnavailable, "the connection string could not be
  // parsed") when libpq cannot parse it; the parser's own message is not
  // kept, since it may quote the string.
  explicit ConnectionString(std::string_view conninfo);

  // `text` with every occurrence of the password, if any, blanked out.
  [[nodiscard]] std::string redact(std::string text) const;

  // The words, or their values, as libpq takes them: null-terminated
  // arrays pointing into this object (so valid while it is unchanged).
  [[nodiscard]] std::vector<const char*> keywords() const;
  [[nodiscard]] std::vector<const char*> values() const;

 private:
  std::vector<std::string> keywords_;
  std::vector<std::string> values_;  // values_[i] is keywords_[i]'s
  std::string password_;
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
  // pipeline mode. Throws Failure (kUnavailable) when the server cannot be
  // reached by `deadline`, refuses, or the encoding is another.
  static Connection open(const ConnectionString& target, Deadline deadline);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Whether the connection looks usable without sending anything: libpq
  // sees it open, idle, and the server has not closed it.
  [[nodiscard]] bool idle_and_open() noexcept;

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

  // Waits until the socket is readable (and, when `write`, writable), or
  // throws Failure at `deadline`.
  void wait(bool write, Deadline deadline, const char* doing);
  [[noreturn]] void lost(const char* doing);

  std::unique_ptr<PGconn, ConnDeleter> handle_;
};

// Throws the Failure that an error result stands for: kRetry for a
// serialization failure or deadlock, else kUnavailable naming the cause.
[[noreturn]] void fail_with(const PGresult* result, const char* doing);

// Whether `result` is an error whose SQLSTATE is `state`.
[[nodiscard]] bool has_state(const PGresult* result,
                             std::string_view state) noexcept;

}  // namespace service::internal::pg
