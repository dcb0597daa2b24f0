// A replica in memory of the records that a PostgreSQL schema holds, kept
// current from the server's logical replication stream on a thread of the
// follower's own. Any number of threads may read the replica and call
// sync() and status() at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../api/recipients.hpp"
#include "../db/concurrent_repository.hpp"
#include "../export.hpp"
#include "../model/records.hpp"

namespace service {

// An id that a transaction erased, with the version of the erase.
struct ErasedId {
  std::string id{};
  std::int64_t version = 0;
  bool operator==(const ErasedId&) const = default;
};

// One transaction as the follower applied it: what the change feed tells.
// Plain data.
struct FollowerChange {
  // The server's write-ahead log position past the transaction's commit
  // (a pg_lsn as a number): strictly increasing from one change to the
  // next of one follower.
  std::uint64_t position = 0;
  std::chrono::system_clock::time_point committed_at{};
  // The records the transaction stored, each with the version it stored,
  // in the order it wrote them; a record written twice is listed twice.
  std::vector<Recipient> recipients{};
  std::vector<Package> packages{};
  std::vector<Item> items{};
  // The ids it erased, with the versions of the erases, in its order.
  std::vector<ErasedId> erased_recipients{};
  std::vector<ErasedId> erased_packages{};
  std::vector<ErasedId> erased_items{};
  // The replica was replaced by a fresh load after the stream was lost (or
  // rows were removed by hand): the lists above are empty, and anything
  // derived from earlier changes should be derived again from replica().
  bool reloaded = false;
};

// How the follower follows. Plain data.
struct FollowerOptions {
  // As PostgresOptions::schema.
  std::string schema = "service";
  // Bounds connecting (not the initial load, which takes as long as the
  // records need) and each sync(); more than zero.
  std::chrono::milliseconds timeout{5000};
  // The change feed, when set: called on the follower's thread after each
  // transaction is visible in replica() and before sync() counts it as
  // applied (so once sync() returns, the feed has heard of every
  // transaction sync() waited for), one call at a time, in commit order,
  // never for a transaction twice; and with `reloaded` after each reload. While
  // it runs, the follower applies nothing further, so it should be brief. It
  // may read replica(), call status(), and call sync() only knowing that sync()
  // then waits for the feed itself and returns Unavailable after `timeout`; it
  // must not destroy the follower (that deadlocks). What it throws is caught
  // and dropped.
  std::function<void(const FollowerChange&)> on_change{};
};

// Where the follower is, for a service's health checks. Plain data.
struct FollowerStatus {
  // Connected and applying the stream now. False while it reconnects or
  // reloads, when the replica keeps its last state.
  bool streaming = false;
  // How often the replica was replaced by a fresh load after the start.
  std::uint64_t reloads = 0;
  // The commit time of the last transaction applied; nullopt before the
  // first.
  std::optional<std::chrono::system_clock::time_point> last_commit{};
  // Why the stream was last lost or a reconnect failed; "" when never.
  std::string last_error{};
  bool operator==(const FollowerStatus&) const = default;
};

namespace internal::pg {
class FollowerThread;
}  // namespace internal::pg

// What start() needs on the server: `wal_level = logical`, a free WAL
// sender (`max_wal_senders`) and replication slot (`max_replication_slots`)
// per follower, and a role that owns the schema's tables, has the
// REPLICATION attribute (or is a superuser), may connect for replication
// (pg_hba.conf) and, the first time, may create a publication in the
// database (CREATE on it). What it creates once for the schema, under the
// advisory lock that PostgresRepository::connect takes, and leaves for
// every later follower: the schema's tables when missing (as connect
// does), and the publication `service_follow_` + the first 16 hex digits
// of the SHA-256 of the schema's name, of the tables `recipients`,
// `packages` and `items` (tables added again when the schema was made
// anew). Per follower it makes a temporary logical replication slot
// (pgoutput), which disappears with the follower's connection, so that a
// dead follower pins no write-ahead log (over TCP once the server's
// wal_sender_timeout notices).
//
// Consistency: the replica holds the schema's records as of the last
// transaction applied, whole transactions only, in commit order, with the
// server's versions and tombstones; first-stored order in the replica is
// commit order, which is the server's for writes that did not overlap in
// time. Rows deleted or tables truncated by hand make the follower load
// everything anew (a reload, as after a lost stream). Tables dropped (or
// dropped and made again) send the stream nothing: sync() notices that the
// tables are not those loaded, returns Unavailable saying so, and has the
// follower load again; until the tables are back the replica keeps its
// last state and the follower retries (status() names the cause), then it
// loads them, puts them back in its publication, and follows on.
//
// sync() relies on the writers' synchronous_commit being anything but
// `off` (the default `on` included): with `off`, a write returns before
// its commit record is written, and sync() may return before it arrives.
//
// Not copyable; movable (a moved-from follower may only be assigned or
// destroyed). Every member other than the move operations and the
// destructor may be called from any number of threads.
class SERVICE_EXPORT PostgresFollower {
 public:
  // Connects to the server that `conninfo` names, creates the schema's
  // tables and the publication when missing, makes its slot, loads every
  // record of the schema as of the slot's instant, and then follows, on a
  // thread of its own, every transaction committed after that instant.
  //
  // The server makes the slot once every transaction running on it that
  // has written has ended (its snapshot must see each whole or not at
  // all), so a long transaction anywhere on the server delays start, which
  // then returns Unavailable at `timeout`.
  //
  // Returns Refused naming what to change when the server's wal_level is
  // not logical, it has no WAL senders or replication slots configured,
  // or the role lacks the REPLICATION attribute or a right it needs (the
  // SQLSTATE in the message); Unavailable and Refused as
  // PostgresRepository::connect does otherwise (unreachable, a wrong
  // password, tables of a newer version). Throws std::invalid_argument as
  // connect does for a bad schema name or a timeout not above zero.
  [[nodiscard]] static std::expected<PostgresFollower, ApiError> start(
      std::string_view conninfo, FollowerOptions options = {});

  PostgresFollower(PostgresFollower&& other) noexcept;
  PostgresFollower& operator=(PostgresFollower&& other) noexcept;
  PostgresFollower(const PostgresFollower&) = delete;
  PostgresFollower& operator=(const PostgresFollower&) = delete;
  // Stops following and closes its connections, which drops its slot.
  // Waits for the change feed's call in progress, if any.
  ~PostgresFollower();

  // The records as of the last transaction applied: a whole number of
  // committed transactions, never part of one, never going back. The same
  // object for the follower's whole life, a moved-to follower's included;
  // a reload swaps its contents at one instant.
  [[nodiscard]] const ConcurrentRepository& replica() const noexcept;

  // Returns once every transaction committed on the server before the
  // call is in replica(): one round trip for the server's log position,
  // then a wait for the follower to pass it (on an idle follower, one more
  // round trip on its stream). Returns Unavailable when that did not
  // happen within `timeout` (plus at most one second), also while the
  // server is up and the follower behind or reloading, or the server
  // could not be asked.
  [[nodiscard]] std::expected<void, ApiError> sync() const;

  // Where the follower is now.
  [[nodiscard]] FollowerStatus status() const;

 private:
  explicit PostgresFollower(
      std::unique_ptr<internal::pg::FollowerThread> thread);

  std::unique_ptr<internal::pg::FollowerThread>
      thread_;  // null once moved from
};

}  // namespace service
