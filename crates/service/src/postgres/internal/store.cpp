#include "store.hpp"

#include <algorithm>
#include <string_view>

namespace service::internal::pg {
namespace {

// The share of the timeout, past the call's deadline, that settling a lost
// answer may take: the call then ends within the timeout plus one second.
constexpr std::chrono::milliseconds kSettleShare{750};

// Runs `sql` with `params` alone on `connection` and returns its one result.
Result ask(Connection& connection, const char* sql, Params& params,
           Deadline deadline) {
  connection.send_query(sql, params.resolve());
  connection.sync(deadline);
  std::vector<Result> results = receive_all(connection, 1, deadline);
  expect_status(results[0], PGRES_TUPLES_OK, "settling a lost answer");
  return std::move(results[0]);
}

// The transaction's status as pg_xact_status gives it: "committed",
// "aborted", "in progress", or "" when the server no longer knows it.
std::string status_of(Connection& connection, std::uint64_t xid,
                      Deadline deadline) {
  const std::string text = std::to_string(xid);
  Params params;
  params.add_text(text);
  const Result result =
      ask(connection,
          "SELECT pg_catalog.pg_xact_status($1::pg_catalog.text::"
          "pg_catalog.xid8)::pg_catalog.text",
          params, deadline);
  if (PQntuples(result.get()) != 1 || PQgetisnull(result.get(), 0, 0) != 0) {
    return {};
  }
  return decode_text(result.get(), 0, 0);
}

// What the server says about the write's process now.
struct Seen {
  bool same_server = false;          // the server has not restarted since
  bool present = false;              // the process is still there (not reused)
  bool inside = false;               // ... inside a transaction
  std::optional<std::uint64_t> xid;  // its transaction's id, widened
};

// Reads pg_stat_activity for process `pid` of the connection whose
// identity is `identity`. Its 32-bit backend_xid is widened by the epoch of
// the server's next transaction id, which it precedes by less than 2^31.
Seen look_at(Connection& side, int pid, const Connection::Identity& identity,
             Deadline deadline) {
  Params params;
  params.add_int8(pid);
  params.add_text(identity.backend_start);
  const Result result =
      ask(side,
          "SELECT pg_catalog.pg_postmaster_start_time()::pg_catalog.text, "
          "a.state, a.backend_xid::pg_catalog.text::pg_catalog.int8, "
          "pg_catalog.pg_snapshot_xmax(pg_catalog.pg_current_snapshot())::"
          "pg_catalog.text::pg_catalog.int8 FROM (SELECT) one LEFT JOIN "
          "pg_catalog.pg_stat_activity a ON a.pid = $1::pg_catalog.int4 AND "
          "a.backend_start::pg_catalog.text = $2",
          params, deadline);
  Seen seen;
  const PGresult* row = result.get();
  seen.same_server = decode_text(row, 0, 0) == identity.server_start;
  seen.present = PQgetisnull(row, 0, 1) == 0;
  if (seen.present) {
    const std::string state = decode_text(row, 0, 1);
    seen.inside =
        state.starts_with("active") || state.starts_with("idle in transaction");
  }
  if (PQgetisnull(row, 0, 2) == 0) {
    const auto low = static_cast<std::uint64_t>(decode_int8(row, 0, 2));
    const auto next = static_cast<std::uint64_t>(decode_int8(row, 0, 3));
    std::uint64_t full = (next & ~std::uint64_t{0xFFFFFFFF}) | low;
    if (full >= next && full >= (std::uint64_t{1} << 32U)) {
      full -= std::uint64_t{1} << 32U;
    }
    seen.xid = full;
  }
  return seen;
}

// Stops process `pid` (only while it is the one `identity` names) and
// waits for it to exit, until `deadline`. True when it is gone.
bool stop_backend(Connection& side, int pid,
                  const Connection::Identity& identity, Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Clock::now() - std::chrono::milliseconds(20));
  if (left.count() <= 0) return false;
  Params params;
  params.add_int8(pid);
  params.add_text(identity.backend_start);
  params.add_int8(left.count());
  // Only a process still there is signalled, so that a gone one draws no
  // warning in the server's log.
  const Result result =
      ask(side,
          "SELECT pg_catalog.pg_terminate_backend(pid, $3) FROM "
          "pg_catalog.pg_stat_activity WHERE pid = $1::pg_catalog.int4 AND "
          "backend_start::pg_catalog.text = $2",
          params, deadline);
  return PQntuples(result.get()) == 0 || decode_bool(result.get(), 0, 0);
}

}  // namespace

ApiError Store::fail(const Failure& failure) {
  ApiError error = api_error(failure);
  error.message = pool_.target().redact(std::move(error.message));
  auto& counter = error.kind == ApiError::Kind::Refused ? counters_.refused
                                                        : counters_.unavailable;
  counter.fetch_add(1, std::memory_order_relaxed);
  return error;
}

PostgresStats Store::stats() const noexcept {
  const auto load = [](const auto& counter) {
    return counter.load(std::memory_order_relaxed);
  };
  const PoolCounters& pool = pool_.counters();
  return PostgresStats{
      .succeeded = load(counters_.succeeded),
      .unavailable = load(counters_.unavailable),
      .refused = load(counters_.refused),
      .in_doubt = load(counters_.in_doubt),
      .conflicts = load(counters_.conflicts),
      .retries = load(counters_.retries),
      .reconnects = load(pool.opened),
      .pool_waits = load(pool.waits),
      .pool_wait_time = std::chrono::nanoseconds(load(pool.wait_nanoseconds)),
      .settled = load(counters_.settled),
  };
}

std::optional<std::uint64_t> Store::transaction_id(const PGresult* result,
                                                   int column) {
  if (PQresultStatus(result) != PGRES_TUPLES_OK || PQntuples(result) < 1 ||
      PQnfields(result) <= column || PQgetisnull(result, 0, column) != 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(decode_int8(result, 0, column));
}

Store::Settled Store::settle(Connection& connection,
                             std::vector<Result>& results, std::size_t count,
                             bool& synced, int xid_column, Deadline deadline) {
  const Deadline until = std::max(deadline, Clock::now()) + kSettleShare;
  const int pid = connection.backend_pid();
  const Connection::Identity identity = connection.identity();
  std::optional<std::uint64_t> xid =
      results.empty() ? std::nullopt
                      : transaction_id(results.front().get(), xid_column);
  // What the server still sends on the write's connection, for a while: an
  // answer that was late (its own timeout, a lock let go), or the end of a
  // stopped process's stream.
  const auto read_rest = [&](Deadline until_then) {
    try {
      while (results.size() < count) {
        results.push_back(connection.receive(until_then));
      }
      connection.finish(until_then);
      synced = true;
    } catch (const Failure&) {
      // Short of the answer: the server tells below.
      synced = false;
    }
    if (!xid && !results.empty()) {
      xid = transaction_id(results.front().get(), xid_column);
    }
  };
  std::optional<Connection> side;
  try {
    // The very server the write went to: another host of a list, or a name
    // now pointing elsewhere, would answer about other transactions.
    side.emplace(Connection::open_beside(pool_.target(), connection, until));
  } catch (const Failure&) {
    read_rest(until);
    return synced ? Settled::kAnswered : Settled::kUnknown;
  }
  try {
    bool stopped_without_xid = false;
    if (!xid) {
      const Seen seen = look_at(*side, pid, identity, until);
      if (!seen.same_server) {
        read_rest(until);
        return synced ? Settled::kAnswered : Settled::kUnknown;
      }
      if (seen.xid) {
        // Its results may be on their way, or it may be committing: its
        // transaction's status decides.
        xid = seen.xid;
      } else if (seen.present && seen.inside) {
        // A transaction without an id has written nothing; stopped, it
        // never will.
        stopped_without_xid = stop_backend(*side, pid, identity, until);
      }
    }
    read_rest(Clock::now() + (until - Clock::now()) / 3);
    if (synced) return Settled::kAnswered;
    if (!xid) {
      return stopped_without_xid ? Settled::kNotStored : Settled::kUnknown;
    }
    for (;;) {
      const std::string status = status_of(*side, *xid, until);
      if (status == "committed") return Settled::kCommitted;
      if (status == "aborted") return Settled::kNotStored;
      if (status != "in progress") return Settled::kUnknown;
      // Stuck before or in its commit (a lock, a stopped process, a
      // standby that does not answer): stop it, so that the answer is
      // final, then ask again.
      if (!stop_backend(*side, pid, identity, until)) return Settled::kUnknown;
    }
  } catch (const Failure&) {
    return Settled::kUnknown;
  }
}

bool Store::back_off(int attempt, Deadline deadline) {
  const int cap = 50 << std::min(attempt, 8);  // microseconds
  std::random_device device;
  const auto pause = std::chrono::microseconds(
      std::uniform_int_distribution<int>(0, cap)(device));
  if (Clock::now() + pause >= deadline) return false;
  counters_.retries.fetch_add(1, std::memory_order_relaxed);
  std::this_thread::sleep_for(pause);
  return true;
}

}  // namespace service::internal::pg
