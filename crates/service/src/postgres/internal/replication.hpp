// The follower's side of PostgreSQL's wire: a libpq connection whose every
// wait ends at a deadline or when a wake-up descriptor turns readable, the
// statements the follower runs on it, COPY out, and the streaming
// replication protocol's framing (XLogData, keepalives, standby status
// updates). A Link belongs to one thread at a time; the rest are values and
// pure functions. Not installed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <libpq-fe.h>

#include "connection.hpp"
#include "errors.hpp"

#include "../../api/recipients.hpp"

namespace service::internal::pg {

// A position in the server's write-ahead log.
using Lsn = std::uint64_t;

// "16/B374D848", as the server writes a pg_lsn; nullopt for another text.
[[nodiscard]] std::optional<Lsn> parse_lsn(std::string_view text) noexcept;
[[nodiscard]] std::string format_lsn(Lsn lsn);

// Thrown out of a wait whose wake-up descriptor turned readable: the owner
// wants the thread back (to stop it, or to send something).
struct Woken {};

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// The follower connects as the store does (connection.hpp): the caller's
// string parsed once, host names looked up within the deadline, the
// password only kept to blank it out of messages.
using ConnectTarget = ConnectionString;

struct PgConnDeleter {
  void operator()(PGconn* connection) const noexcept { PQfinish(connection); }
};
struct PgResultDeleter {
  void operator()(PGresult* result) const noexcept { PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;

// One connection, non-blocking underneath so that every wait is bounded.
// Not copyable; movable. Closing it (destroying it) ends the server's
// backend, and with a replication connection its temporary slot.
class Link {
 public:
  // Connects to `target`; with `replication`, as a walsender of the
  // database (`replication=database`). Throws Failure: Refused for a
  // role, password, database or pg_hba entry that the server refuses,
  // Unavailable when it cannot be reached by `deadline`.
  static Link open(const ConnectTarget& target, bool replication,
                   Deadline deadline);

  Link(Link&&) noexcept = default;
  Link& operator=(Link&&) noexcept = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() = default;

  // Waits of this link also end, throwing Woken, when `fd` (-1: none)
  // turns readable.
  void set_wake(int fd) noexcept { wake_fd_ = fd; }

  // Runs `sql` (one statement; text parameters, which a replication
  // connection does not take) and returns its result, rows or none. Throws
  // Failure for an error result (disposed by its SQLSTATE), a broken
  // connection or the deadline.
  PgResult exec(const std::string& sql, const std::vector<std::string>& params,
                Deadline deadline, const char* doing);
  PgResult exec(const std::string& sql, Deadline deadline, const char* doing) {
    return exec(sql, {}, deadline, doing);
  }

  // Starts `sql`, a COPY ... TO STDOUT or START_REPLICATION, and returns
  // once the server is in copy mode. Throws as exec does.
  void start_copy(const std::string& sql, Deadline deadline, const char* doing);

  // The next CopyData message, valid until the next call, or nullopt when
  // none arrived by `deadline` (a COPY out ends with an empty optional
  // and `copy_done()`). Throws Failure when the stream ends with an
  // error or the connection breaks, Woken as above.
  std::optional<std::string_view> receive(Deadline deadline, const char* doing);
  [[nodiscard]] bool copy_done() const noexcept { return copy_done_; }

  // Sends one CopyData message and flushes it. Throws Failure when the
  // connection is broken or the socket stays full until `deadline`.
  void send(std::string_view message, Deadline deadline, const char* doing);

  [[nodiscard]] PGconn* get() const noexcept { return handle_.get(); }

 private:
  explicit Link(PGconn* handle) noexcept : handle_(handle) {}

  // Waits until the socket is readable (and, with `write`, writable);
  // false at `deadline`.
  bool wait(bool write, Deadline deadline);
  [[noreturn]] void lost(const char* doing);
  // Reads input until the current result is complete.
  PgResult next_result(Deadline deadline, const char* doing);

  struct BufferDeleter {
    void operator()(char* buffer) const noexcept { PQfreemem(buffer); }
  };

  std::unique_ptr<PGconn, PgConnDeleter> handle_;
  std::unique_ptr<char, BufferDeleter> buffer_;  // the last message received
  int wake_fd_ = -1;
  bool copy_done_ = false;
};

// The failure an error result stands for, disposed by its SQLSTATE:
// Refused for classes that stay until someone acts (rights, a missing
// object, a server not set up for it: 28, 3D, 3F, 42, 0A, 55, F0, and a
// read-only transaction), Unavailable otherwise.
[[nodiscard]] Failure result_failure(const PGresult* result, const char* doing);

// --- Streaming replication framing (inside CopyData). ---

// A 'w' message: WAL from `start`; the server had sent up to `end`.
struct XLogData {
  Lsn start = 0;
  Lsn end = 0;
  std::string_view data;  // the output plugin's message
};

// A 'k' message: the server has sent everything up to `end`; `reply` asks
// for a standby status update at once.
struct Keepalive {
  Lsn end = 0;
  bool reply = false;
};

// The message, or nullopt for one of another type or a short one.
[[nodiscard]] std::optional<XLogData> parse_xlogdata(
    std::string_view message) noexcept;
[[nodiscard]] std::optional<Keepalive> parse_keepalive(
    std::string_view message) noexcept;

// An 'r' message reporting `applied` as written, flushed and applied (the
// slot may release the log before it), stamped `now`; with `reply`, asking
// the server for a keepalive at once.
[[nodiscard]] std::string standby_status(
    Lsn applied, bool reply, std::chrono::system_clock::time_point now);

// PostgreSQL's timestamps: microseconds since 2000-01-01 00:00 UTC.
[[nodiscard]] std::chrono::system_clock::time_point from_pg_time(
    std::int64_t micros) noexcept;

}  // namespace service::internal::pg
