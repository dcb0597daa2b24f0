// What a PostgresRepository holds: the pool, the tables' names, the
// counters, and the two ways a call runs on a pooled connection: a read,
// run again once on a new connection when its connection broke, and a
// write, whose lost answer is settled by asking the server whether its
// transaction committed. Any number of threads may run calls at once. Not
// installed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "../../api/recipients.hpp"
#include "../repository.hpp"
#include "connection.hpp"
#include "pool.hpp"
#include "tables.hpp"

namespace service::internal::pg {

// Counters of the calls, beside the pool's (see PostgresStats).
struct CallCounters {
  std::atomic<std::uint64_t> succeeded{0};
  std::atomic<std::uint64_t> unavailable{0};
  std::atomic<std::uint64_t> refused{0};
  std::atomic<std::uint64_t> in_doubt{0};
  std::atomic<std::uint64_t> conflicts{0};
  std::atomic<std::uint64_t> retries{0};
  std::atomic<std::uint64_t> settled{0};
};

// What a write's results say, once enough of them were read: its outcome,
// and whether that outcome stores anything (so that the transaction's
// commit decides whether the outcome holds) or not (a conflict, which holds
// whether or not the empty transaction committed).
template <typename Outcome>
struct Verdict {
  Outcome outcome;
  bool stores = false;
  bool conflict = false;
};

// Neither copyable nor movable (the pool's leases refer to it).
class Store {
 public:
  Store(ConnectionString target, const PostgresOptions& options, Names names,
        std::vector<Statement> statements)
      : pool_(std::move(target), options.connections, options.timeout,
              std::move(statements)),
        timeout_(options.timeout),
        names_(std::move(names)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  [[nodiscard]] Pool& pool() noexcept { return pool_; }
  [[nodiscard]] const Names& names() const noexcept { return names_; }

  // Runs `body(connection, deadline)`, a read, on a pooled connection
  // within the timeout: again after a serialization failure or deadlock,
  // and once more on a new connection after its connection broke, since
  // running a read twice changes nothing. Returns its value or the
  // ApiError of the failure that ended it. Counts a call that succeeded
  // unless `part_of_a_call` (a read that a write makes to explain itself).
  template <typename Body>
  auto read(Body&& body, bool part_of_a_call = false)
      -> std::expected<std::invoke_result_t<Body&, Connection&, Deadline>,
                       ApiError> {
    const Deadline deadline = Clock::now() + timeout_;
    bool rerun_once = true;
    for (int attempt = 0;; ++attempt) {
      try {
        Pool::Lease lease(pool_, pool_.acquire(deadline));
        auto value = body(*lease, deadline);
        if (!part_of_a_call) {
          counters_.succeeded.fetch_add(1, std::memory_order_relaxed);
        }
        return value;
      } catch (const Failure& failure) {
        if (failure.kind() == Failure::Kind::kRetry &&
            back_off(attempt, deadline)) {
          continue;
        }
        if (failure.kind() == Failure::Kind::kUnavailable && rerun_once &&
            Clock::now() < deadline) {
          rerun_once = false;
          continue;
        }
        return std::unexpected(fail(failure));
      }
    }
  }

  // Runs a write of `count` statements on a pooled connection within the
  // timeout: `send(connection)` queues them; the store asks the server to
  // send their results before it commits (so that a client that has every
  // result but not the commit's answer knows the transaction's id), sends
  // them with one Sync (one implicit transaction), and reads the results.
  // `judge(results)` gives the Verdict of the results read so far (all of
  // them, or fewer when the answer was lost), nullopt when they do not
  // decide it, and throws fail_with's Failure for an error result;
  // `xid_column` is the column of the first result's row that holds the
  // transaction's id.
  //
  // A connection that broke before the Sync left is replaced and the write
  // sent again, once: nothing of it can have committed. A write whose
  // answer was lost after it was sent is settled (see settle). A deadlock
  // or serialization failure runs the write again.
  template <typename Outcome, typename Send, typename Judge>
  std::expected<Outcome, ApiError> write(std::size_t count, int xid_column,
                                         Send&& send, Judge&& judge) {
    const Deadline deadline = Clock::now() + timeout_;
    bool fresh_try = true;
    for (int attempt = 0;; ++attempt) {
      std::optional<Connection> taken;
      try {
        taken.emplace(pool_.acquire(deadline));
      } catch (const Failure& failure) {
        return std::unexpected(fail(failure));
      }
      Pool::Lease lease(pool_, std::move(*taken));
      Connection& connection = *lease;
      std::vector<Result> results;
      results.reserve(count);
      bool sent = false;
      bool synced = false;
      try {
        send(connection);
        connection.send_flush_request();
        connection.sync(deadline);
        sent = true;
        while (results.size() < count) {
          results.push_back(connection.receive(deadline));
        }
        connection.finish(deadline);
        synced = true;
      } catch (const Failure& failure) {
        if (!sent) {
          if (fresh_try && Clock::now() < deadline) {
            fresh_try = false;
            continue;
          }
          return std::unexpected(fail(failure));
        }
      }
      // The results decide the outcome, or say that the commit does.
      std::optional<Verdict<Outcome>> verdict;
      try {
        verdict = judge(std::span<const Result>(results));
        if (!synced && !(verdict && !verdict->stores)) {
          const Settled settled =
              settle(connection, results, count, synced, xid_column, deadline);
          if (synced) {
            verdict = judge(std::span<const Result>(results));
          } else if (settled == Settled::kCommitted && verdict) {
            counters_.settled.fetch_add(1, std::memory_order_relaxed);
          } else if (settled == Settled::kNotStored) {
            counters_.settled.fetch_add(1, std::memory_order_relaxed);
            throw Failure(Failure::Kind::kUnavailable,
                          "PostgreSQL: the connection broke or timed out "
                          "before the write committed; nothing was stored");
          } else {
            counters_.in_doubt.fetch_add(1, std::memory_order_relaxed);
            return std::unexpected(
                ApiError{ApiError::Kind::InDoubt,
                         "PostgreSQL: the answer to a write was lost and the "
                         "server could not tell in time whether it was "
                         "stored"});
          }
        }
      } catch (const Failure& failure) {
        // An error result, or nothing stored: the transaction did not
        // commit.
        if (failure.kind() == Failure::Kind::kRetry &&
            back_off(attempt, deadline)) {
          continue;
        }
        return std::unexpected(fail(failure));
      }
      if (!verdict) {
        return std::unexpected(fail(Failure(
            Failure::Kind::kUnavailable,
            "PostgreSQL: the server's answer to a write had no result")));
      }
      return succeed(std::move(*verdict));
    }
  }

  // The ApiError that `failure` stands for, password blanked, counted.
  [[nodiscard]] ApiError fail(const Failure& failure);

  // Counts a write's conflict.
  void count_conflict() noexcept {
    counters_.conflicts.fetch_add(1, std::memory_order_relaxed);
  }

  [[nodiscard]] PostgresStats stats() const noexcept;

 private:
  enum class Settled { kAnswered, kCommitted, kNotStored, kUnknown };

  template <typename Outcome>
  std::expected<Outcome, ApiError> succeed(Verdict<Outcome> verdict) {
    counters_.succeeded.fetch_add(1, std::memory_order_relaxed);
    if (verdict.conflict) count_conflict();
    return std::move(verdict.outcome);
  }

  // The transaction id in `column` of the first row of `result`, when it
  // has one.
  static std::optional<std::uint64_t> transaction_id(const PGresult* result,
                                                     int column);

  // Settles a write sent on `connection` whose answer (`count` results and
  // the Sync's) did not come whole by `deadline`, by `deadline` plus a share
  // of the timeout, so that the call ends within the timeout plus one
  // second. On a connection of its own it asks the server about the
  // write's server process: one still inside its transaction is stopped
  // (its results, which precede its commit on the stream, never came, so it
  // had not committed), which makes the answer final. Then it reads on
  // `connection` whatever of the answer still comes (adding to `results`,
  // and setting `synced` when the answer came whole: kAnswered). Otherwise
  // the transaction's id (in `xid_column` of the first result) tells by its
  // status whether it committed, the process stopped first when it is still
  // committing. kUnknown when the server cannot be asked in time, or the
  // transaction ended without the client learning its id.
  Settled settle(Connection& connection, std::vector<Result>& results,
                 std::size_t count, bool& synced, int xid_column,
                 Deadline deadline);

  // Waits a random while, longer after each attempt, before a writer tries
  // again; counts the retry. False when the deadline comes first.
  bool back_off(int attempt, Deadline deadline);

  Pool pool_;
  const std::chrono::milliseconds timeout_;
  const Names names_;
  CallCounters counters_;
};

}  // namespace service::internal::pg
