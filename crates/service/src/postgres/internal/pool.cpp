#include "pool.hpp"

#include <algorithm>
#include <utility>

#include "../../internal/assert.hpp"
#include "session.hpp"

namespace service::internal::pg {

Pool::Pool(ConnectionString target, std::size_t capacity,
           std::chrono::milliseconds timeout, std::vector<Statement> statements)
    : target_(std::move(target)),
      capacity_(capacity),
      timeout_(timeout),
      statements_(std::move(statements)) {
  idle_.reserve(capacity_);
}

void Pool::set_up(Connection& connection, Deadline deadline) const {
  set_up_session(connection, timeout_, statements_, deadline);
}

void Pool::adopt(Connection connection, Deadline deadline) {
  set_up(connection, deadline);
  const std::lock_guard lock(mutex_);
  SERVICE_ASSERT(open_ < capacity_, "the pool is full");
  idle_.push_back({std::move(connection), std::thread::id()});
  ++open_;
}

Connection Pool::acquire(Deadline deadline) {
  std::unique_lock lock(mutex_);
  bool counted = false;
  const Clock::time_point start = Clock::now();
  for (;;) {
    if (!idle_.empty()) {
      Connection connection = take_idle();
      lock.unlock();
      if (counted) {
        counters_.wait_nanoseconds.fetch_add(
            std::chrono::nanoseconds(Clock::now() - start).count(),
            std::memory_order_relaxed);
      }
      if (connection.idle_and_open()) return connection;
      // The server closed it (a restart, an idle timeout) before anything
      // was sent: replace it, keeping its place in the pool.
      return open_in_place(deadline);
    }
    if (open_ < capacity_) {
      ++open_;
      lock.unlock();
      return open_in_place(deadline);
    }
    if (!counted) {
      counted = true;
      counters_.waits.fetch_add(1, std::memory_order_relaxed);
    }
    if (freed_.wait_until(lock, deadline) == std::cv_status::timeout &&
        idle_.empty() && open_ >= capacity_) {
      counters_.wait_nanoseconds.fetch_add(
          std::chrono::nanoseconds(Clock::now() - start).count(),
          std::memory_order_relaxed);
      throw Failure(Failure::Kind::kUnavailable,
                    "PostgreSQL: no pooled connection became free within "
                    "the timeout");
    }
  }
}

// Opens a connection for a place already counted in open_; gives the place
// back when that fails.
Connection Pool::open_in_place(Deadline deadline) {
  try {
    Connection connection = Connection::open(target_, deadline);
    set_up(connection, deadline);
    counters_.opened.fetch_add(1, std::memory_order_relaxed);
    return connection;
  } catch (...) {
    const std::lock_guard lock(mutex_);
    --open_;
    freed_.notify_one();
    throw;
  }
}

// The idle connection that this thread handed back last, else the one
// handed back most recently. So a thread keeps talking to one server
// process, as a client with a connection of its own does, and the operating
// system can keep each pair close; taking the most recent one alone swaps
// connections between threads whenever two calls end close together. Needs
// mutex_ held and idle_ not empty; O(idle_.size()).
Connection Pool::take_idle() noexcept {
  const std::thread::id self = std::this_thread::get_id();
  auto chosen = std::ranges::find(idle_, self, &Idle::user);
  if (chosen == idle_.end()) chosen = idle_.end() - 1;
  Connection connection = std::move(chosen->connection);
  if (chosen != idle_.end() - 1) *chosen = std::move(idle_.back());
  idle_.pop_back();
  return connection;
}

void Pool::release(Connection connection) noexcept {
  const bool clean = connection.get() != nullptr &&
                     PQstatus(connection.get()) == CONNECTION_OK &&
                     PQtransactionStatus(connection.get()) == PQTRANS_IDLE;
  {
    const std::lock_guard lock(mutex_);
    if (clean) {
      idle_.push_back({std::move(connection), std::this_thread::get_id()});
    } else {
      --open_;
    }
  }
  freed_.notify_one();
  // A connection that is not clean closes here, outside the lock.
}

bool Pool::invariants_hold() {
  const std::lock_guard lock(mutex_);
  return open_ <= capacity_ && idle_.size() <= open_ &&
         idle_.capacity() >= capacity_;
}

}  // namespace service::internal::pg
