// The follower's thread and the state it shares with callers: the replica,
// the position applied so far, the status; and how a stream is made (slot,
// load in its snapshot, START_REPLICATION) for the start and every reload.
// Callers' threads read the replica and call sync() and status(); only the
// thread writes the replica. Locks: `mutex_` guards the shared state and
// is never held while waiting for the server or calling the feed; the
// replica's own lock is taken only by the thread to write and by readers.
// Not installed.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../db/concurrent_repository.hpp"
#include "../follower.hpp"
#include "load.hpp"
#include "replication.hpp"

namespace service::internal::pg {

// A pipe whose read end a wait polls, so that another thread can end the
// wait by writing a byte. Not copyable or movable.
class WakePipe {
 public:
  // Throws Failure (Unavailable) when the system has no descriptors.
  WakePipe();
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;
  ~WakePipe();
  [[nodiscard]] int fd() const noexcept { return read_; }
  void poke() const noexcept;
  void drain() const noexcept;

 private:
  int read_ = -1;
  int write_ = -1;
};

// Where the follower follows: what start() checked and made once.
struct Target {
  ConnectTarget connection;
  std::string schema;       // as the caller names it
  std::string schema_sql;   // its quoted identifier
  std::string publication;  // a plain lower-case name
  std::chrono::milliseconds timeout{};
};

// One stream: the replication connection in copy mode from `start`, and a
// plain connection for the rare lookups the stream needs.
struct Stream {
  Link replication;
  Link sql;
  Lsn start = 0;
  Loaded loaded;  // moved into the replica once, then empty
};

// Makes the schema's publication when missing, and adds to it those of the
// schema's tables it lacks (tables dropped and made again), in a
// transaction under the advisory lock that PostgresRepository::connect
// takes for the schema. Throws Failure, Woken.
void publish(Link& link, const Target& target, Deadline deadline);

// Makes a stream: a temporary slot exporting its snapshot, the tables
// loaded in that snapshot, and the replication started at the slot's
// consistent point, so that every transaction is either in the load or in
// the stream, once. Connecting waits until `deadline`; the load takes as
// long as it needs. Waits end with Woken when `wake_fd` turns readable.
// Throws Failure, Woken, std::bad_alloc.
[[nodiscard]] Stream open_stream(const Target& target, Deadline deadline,
                                 int wake_fd);

class FollowerThread {
 public:
  // Puts the stream's load into the replica and starts the thread on it.
  FollowerThread(Target target, FollowerOptions options, Stream first);
  FollowerThread(const FollowerThread&) = delete;
  FollowerThread& operator=(const FollowerThread&) = delete;
  // Stops the thread and waits for it; closing its connections drops its
  // slot.
  ~FollowerThread();

  [[nodiscard]] const ConcurrentRepository& replica() const noexcept {
    return replica_;
  }
  [[nodiscard]] std::expected<void, ApiError> sync();
  [[nodiscard]] FollowerStatus status() const;

 private:
  void run() noexcept;
  // Follows `stream` until it breaks (throws) or the follower must reload
  // or stop (returns).
  void follow(Stream& stream);
  // Makes the replica hold `loaded` at one instant; `reload` counts it.
  void install(Loaded& loaded, Lsn start, bool reload);
  // The applied position is at least `lsn`; wakes syncs that wait for it.
  void advance(Lsn lsn,
               std::optional<std::chrono::system_clock::time_point> commit);
  void set_streaming(bool streaming, std::string error = {});
  [[nodiscard]] bool stopping() const noexcept {
    return stop_.load(std::memory_order_acquire);
  }
  // A plain connection for sync(), idle or new.
  Link take_link(Deadline deadline);

  const Target target_;
  const FollowerOptions options_;
  ConcurrentRepository replica_;
  WakePipe stop_pipe_;  // ends every wait of the thread: set by ~FollowerThread
  WakePipe poke_pipe_;  // ends the stream's waits: a sync wants a keepalive
  std::atomic<bool> stop_{false};
  std::atomic<bool> reply_wanted_{false};
  // Set by sync() when the schema's tables are not those loaded (dropped,
  // or made anew): the thread leaves the stream and loads again.
  std::atomic<bool> reload_wanted_{false};

  mutable std::mutex mutex_;
  std::condition_variable advanced_;
  // Guarded by mutex_: the position applied (every transaction committed
  // before it is in the replica), the status, and idle links for sync().
  Lsn applied_ = 0;
  FollowerStatus status_;
  // The tables' oids as the replica's last load found them (recipients,
  // packages, items); guarded by mutex_.
  std::array<std::uint32_t, 3> loaded_oids_{};
  std::vector<Link> idle_links_;

  std::optional<Stream> first_;  // the stream start() made, until run()
  std::thread thread_;           // last: starts once the rest is made
};

}  // namespace service::internal::pg
