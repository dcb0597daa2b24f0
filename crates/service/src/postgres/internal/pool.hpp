// The store's pool of connections: each set up with the session's settings
// and the prepared statements, handed to one call at a time. Any number of
// threads may acquire and release at once; a thread waits only for a
// connection to come back or for its deadline. Not installed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "connection.hpp"
#include "statements.hpp"

namespace service::internal::pg {

// Counters of the pool's life, kept with relaxed atomics: each is exact,
// the set of them is not one instant.
struct PoolCounters {
  std::atomic<std::uint64_t> opened{0};  // connections opened after the first
  std::atomic<std::uint64_t> waits{0};   // acquires that found none free
  std::atomic<std::int64_t> wait_nanoseconds{0};
};

// Invariants:
//   1. open_ counts the connections that exist: idle_ plus those lent out;
//      open_ <= capacity_.
//   2. Every connection in idle_ has the session set up, the statements
//      prepared and nothing pending.
//   3. idle_.capacity() >= capacity_, so that handing one back never
//      allocates.
// Neither copyable nor movable (leases refer to it).
class Pool {
 public:
  Pool(ConnectionString target, std::size_t capacity,
       std::chrono::milliseconds timeout, std::vector<Statement> statements);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection lent to one call: handed back to the pool when it is
  // clean, else closed. Not copyable or movable.
  class Lease {
   public:
    Lease(Pool& pool, Connection connection) noexcept
        : pool_(pool), connection_(std::move(connection)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { pool_.release(std::move(connection_)); }
    Connection& operator*() noexcept { return connection_; }

   private:
    Pool& pool_;
    Connection connection_;
  };

  // A free pooled connection (the one this thread handed back last when it
  // is free), one newly opened while the pool is short of its size, or,
  // when every connection is lent out, the first one handed back. A pooled
  // connection found closed is replaced in its place. Throws Failure
  // (kUnavailable naming the pool when none came back by `deadline`; as
  // Connection::open and set_up do when opening one fails), having sent
  // nothing.
  [[nodiscard]] Connection acquire(Deadline deadline);

  // Sets up a connection that its caller opened, then puts it into the
  // pool. Throws Failure as set-up does. Requires the pool not full.
  void adopt(Connection connection, Deadline deadline);

  // Sets up a connection for the pool's calls. Throws Failure.
  void set_up(Connection& connection, Deadline deadline) const;

  [[nodiscard]] const ConnectionString& target() const noexcept {
    return target_;
  }
  [[nodiscard]] const PoolCounters& counters() const noexcept {
    return counters_;
  }

  // Whether the invariants hold; takes the lock.
  [[nodiscard]] bool invariants_hold();

 private:
  void release(Connection connection) noexcept;
  Connection open_in_place(Deadline deadline);
  Connection take_idle() noexcept;

  // A connection in the pool and the thread that handed it back (none for
  // the one connect opened).
  struct Idle {
    Connection connection;
    std::thread::id user;
  };

  const ConnectionString target_;
  const std::size_t capacity_;
  const std::chrono::milliseconds timeout_;
  const std::vector<Statement> statements_;
  PoolCounters counters_;

  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<Idle> idle_;
  std::size_t open_ = 0;
};

}  // namespace service::internal::pg
