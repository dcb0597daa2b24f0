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

// The backend's state in pg_stat_activity ("active", "idle", "idle in
// transaction", ...), or nullopt when no backend has that pid.
std::optional<std::string> state_of(Connection& connection, int pid,
                                    Deadline deadline) {
  Params params;
  params.add_int8(pid);
  const Result result = ask(
      connection,
      "SELECT coalesce(state, '') FROM pg_catalog.pg_stat_activity WHERE pid "
      "= $1::pg_catalog.int4",
      params, deadline);
  if (PQntuples(result.get()) == 0) return std::nullopt;
  return decode_text(result.get(), 0, 0);
}

// Stops backend `pid` and waits for it to exit, until `deadline`. True
// when it is gone.
bool stop_backend(Connection& connection, int pid, Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Clock::now() - std::chrono::milliseconds(20));
  if (left.count() <= 0) return false;
  Params params;
  params.add_int8(pid);
  params.add_int8(left.count());
  // Only a backend still there is signalled, so that a gone one draws no
  // warning in the server's log.
  const Result result =
      ask(connection,
          "SELECT pg_catalog.pg_terminate_backend(pid, $2) FROM "
          "pg_catalog.pg_stat_activity WHERE pid = $1::pg_catalog.int4",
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
  const Deadline until =
      std::max(deadline, Clock::now()) + std::min(timeout_, kSettleShare);
  const int pid = connection.backend_pid();
  const auto xid_of = [&]() -> std::optional<std::uint64_t> {
    return results.empty() ? std::nullopt
                           : transaction_id(results.front().get(), xid_column);
  };
  std::optional<Connection> side;
  bool stopped_inside = false;
  try {
    side.emplace(Connection::open(pool_.target(), until));
    if (!xid_of()) {
      const std::optional<std::string> state = state_of(*side, pid, until);
      if (state && (state->starts_with("active") ||
                    state->starts_with("idle in transaction"))) {
        stopped_inside = stop_backend(*side, pid, until);
      }
    }
  } catch (const Failure&) {
    side.reset();
  }
  // What the server still sends: an answer that was late (its own timeout,
  // a lock let go), or the end of a stopped process's stream.
  try {
    while (results.size() < count) results.push_back(connection.receive(until));
    connection.finish(until);
    synced = true;
    return Settled::kAnswered;
  } catch (const Failure&) {
    // The connection ended short of the answer: the server tells below.
    synced = false;
  }
  const std::optional<std::uint64_t> xid = xid_of();
  if (!xid) return stopped_inside ? Settled::kNotStored : Settled::kUnknown;
  if (!side) return Settled::kUnknown;
  try {
    for (;;) {
      const std::string status = status_of(*side, *xid, until);
      if (status == "committed") return Settled::kCommitted;
      if (status == "aborted") return Settled::kNotStored;
      if (status != "in progress") return Settled::kUnknown;
      // Stuck in its commit (a stopped process): stop it, so that the
      // answer is final, then ask again.
      if (!stop_backend(*side, pid, until)) return Settled::kUnknown;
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
