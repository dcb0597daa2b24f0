#include "postgres/repository.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "../api/internal/snapshot.hpp"
#include "../db/internal/cursor.hpp"
#include "../db/internal/version_rules.hpp"
#include "../internal/assert.hpp"
#include "internal/connection.hpp"
#include "internal/tables.hpp"

namespace service {
namespace internal::pg {
namespace {

// The prepared statements of every pooled connection.
struct Statement {
  std::string name;
  std::string sql;
  std::vector<unsigned> types;
};

// The names of Record's prepared statements, made once (every call uses
// them).
template <typename Record>
struct StatementNames {
  static const StatementNames& of() {
    static const StatementNames names;
    return names;
  }
  const std::string kind{Table<Record>::kKind};
  const std::string upsert = "upsert_" + kind;
  const std::string erase = "erase_" + kind;
  const std::string get = "get_" + kind;
  const std::string list = "list_" + kind;
};

// The record kind of a batch's erase.
template <typename Write>
struct ErasedKind;
template <typename Record>
struct ErasedKind<WriteBatch::Erase<Record>> {
  using type = Record;
};

constexpr const char* kAggregateName = "aggregate";
constexpr const char* kCountsName = "counts";

template <typename Record>
void add_statements(std::vector<Statement>& statements, const Names& names) {
  const StatementNames<Record>& name = StatementNames<Record>::of();
  statements.push_back(
      {name.upsert, upsert_statement<Record>(names), upsert_types<Record>()});
  statements.push_back(
      {name.erase, erase_statement<Record>(names), erase_types()});
  statements.push_back(
      {name.get, get_statement<Record>(names), {kTextOid, kByteaOid}});
  statements.push_back(
      {name.list, list_statement<Record>(names), {kInt8Oid, kInt8Oid}});
}

[[noreturn]] void digest_collision() {
  throw Failure(Failure::Kind::kUnavailable,
                "PostgreSQL: two ids share one SHA-256 digest");
}

void expect_status(const Result& result, ExecStatusType status,
                   const char* doing) {
  if (PQresultStatus(result.get()) != status) fail_with(result.get(), doing);
}

// Reads one result per sent statement, then the Sync's, so that the
// connection is clean before any of them is looked at.
std::vector<Result> receive_all(Connection& connection, std::size_t count,
                                Deadline deadline) {
  std::vector<Result> results;
  results.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    results.push_back(connection.receive(deadline));
  }
  connection.finish(deadline);
  return results;
}

}  // namespace

// The pool and the statements: what a PostgresRepository holds.
//
// Invariants:
//   1. open_ counts the connections that exist: idle_ plus those lent out;
//      open_ <= capacity_.
//   2. Every connection in idle_ has the statements prepared and nothing
//      pending.
class Store {
 public:
  Store(ConnectionString target, const PostgresOptions& options, Names names)
      : target_(std::move(target)),
        timeout_(options.timeout),
        capacity_(options.connections),
        names_(std::move(names)) {
    add_statements<Recipient>(statements_, names_);
    add_statements<Package>(statements_, names_);
    add_statements<Item>(statements_, names_);
    statements_.push_back(
        {kAggregateName, aggregate_statement(names_), {kTextOid, kByteaOid}});
    statements_.push_back({kCountsName, counts_statement(names_), {}});
    // Room for every connection up front, so that handing one back never
    // allocates.
    idle_.reserve(capacity_);
  }

  // Prepares the statements on a connection, with the session's settings.
  void set_up(Connection& connection, Deadline deadline) const {
    const std::string milliseconds = std::to_string(timeout_.count());
    Params params;
    params.add_text(milliseconds);
    // Every name in a statement is qualified, and pg_catalog alone is
    // searched, so that no object of another schema can stand in for a
    // built-in function. The statements' plans do not depend on their
    // parameters' values (every lookup is by an index on a digest), so they
    // are planned once per connection, not per call.
    connection.send_query(
        "SELECT set_config('search_path', 'pg_catalog', false), "
        "set_config('plan_cache_mode', 'force_generic_plan', false), "
        "set_config('default_transaction_isolation', 'repeatable read', "
        "false), set_config('statement_timeout', $1, false), "
        "set_config('idle_in_transaction_session_timeout', $1, false)",
        params.resolve());
    for (const Statement& statement : statements_) {
      connection.send_prepare(statement.name.c_str(), statement.sql,
                              statement.types);
    }
    connection.sync(deadline);
    const std::vector<Result> results =
        receive_all(connection, 1 + statements_.size(), deadline);
    expect_status(results[0], PGRES_TUPLES_OK, "setting up the session");
    for (std::size_t i = 1; i < results.size(); ++i) {
      expect_status(results[i], PGRES_COMMAND_OK, "preparing statements");
    }
  }

  // Hands a connection back to the pool when it is clean, else closes it.
  class Lease {
   public:
    Lease(Store& store, Connection connection) noexcept
        : store_(store), connection_(std::move(connection)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { store_.release(std::move(connection_)); }
    Connection& operator*() noexcept { return connection_; }

   private:
    Store& store_;
    Connection connection_;
  };

  // Runs `body(connection, deadline)` on a pooled connection within the
  // timeout, again after a serialization failure or deadlock. A read
  // (`idempotent`) is also run again once on a new connection after its
  // connection broke, since running it twice changes nothing.
  template <typename Body>
  auto run(bool idempotent, Body&& body)
      -> std::invoke_result_t<Body&, Connection&, Deadline> {
    const Deadline deadline = Clock::now() + timeout_;
    bool rerun_once = idempotent;
    for (int attempt = 0;; ++attempt) {
      try {
        Lease lease(*this, acquire(deadline));
        return body(*lease, deadline);
      } catch (const Failure& failure) {
        if (failure.kind() == Failure::Kind::kRetry) {
          back_off(attempt, deadline);
          continue;
        }
        if (rerun_once && Clock::now() < deadline) {
          rerun_once = false;
          continue;
        }
        throw;
      }
    }
  }

  // Puts a connection that connect opened and set up into the pool.
  void adopt(Connection connection) {
    const std::lock_guard lock(mutex_);
    SERVICE_ASSERT(open_ < capacity_, "the pool is full");
    idle_.push_back({std::move(connection), std::thread::id()});
    ++open_;
  }

  [[nodiscard]] std::string redact(const std::string& message) const {
    return target_.redact(message);
  }
  [[nodiscard]] const Names& names() const noexcept { return names_; }

 private:
  // A free pooled connection (the one this thread handed back last when it
  // is free), one newly opened while the pool is short of its size, or,
  // when every connection is lent out, the first one handed back. A pooled
  // connection found broken is replaced. Throws Failure at `deadline`.
  Connection acquire(Deadline deadline) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!idle_.empty()) {
        Connection connection = take_idle();
        lock.unlock();
        if (connection.idle_and_open()) return connection;
        // The server closed it (a restart, say) before anything was sent:
        // replace it, keeping its place in the pool.
        return open_in_place(deadline);
      }
      if (open_ < capacity_) {
        ++open_;
        lock.unlock();
        return open_in_place(deadline);
      }
      if (freed_.wait_until(lock, deadline) == std::cv_status::timeout &&
          idle_.empty() && open_ >= capacity_) {
        throw Failure(Failure::Kind::kUnavailable,
                      "PostgreSQL: no pooled connection became free within "
                      "the timeout");
      }
    }
  }

  // Opens a connection for a place already counted in open_; gives the
  // place back when that fails.
  Connection open_in_place(Deadline deadline) {
    try {
      Connection connection = Connection::open(target_, deadline);
      set_up(connection, deadline);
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
  // process, as a client with a connection of its own does, and the
  // operating system can keep each pair close; taking the most recent one
  // alone swaps connections between threads whenever two calls end close
  // together. Needs mutex_ held and idle_ not empty; O(idle_.size()).
  Connection take_idle() noexcept {
    const std::thread::id self = std::this_thread::get_id();
    auto chosen = std::ranges::find(idle_, self, &Idle::user);
    if (chosen == idle_.end()) chosen = idle_.end() - 1;
    Connection connection = std::move(chosen->connection);
    if (chosen != idle_.end() - 1) *chosen = std::move(idle_.back());
    idle_.pop_back();
    return connection;
  }

  void release(Connection connection) noexcept {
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

  // Waits a random while, longer after each attempt, before a racing
  // writer tries again. Throws Failure when the deadline comes first.
  static void back_off(int attempt, Deadline deadline) {
    const int cap = 50 << std::min(attempt, 8);  // microseconds
    std::random_device device;
    const auto pause = std::chrono::microseconds(
        std::uniform_int_distribution<int>(0, cap)(device));
    if (Clock::now() + pause >= deadline) {
      throw Failure(Failure::Kind::kUnavailable,
                    "PostgreSQL: racing writers kept the write from "
                    "completing within the timeout");
    }
    std::this_thread::sleep_for(pause);
  }

  const ConnectionString target_;
  const std::chrono::milliseconds timeout_;
  const std::size_t capacity_;
  const Names names_;
  std::vector<Statement> statements_;

  // A connection in the pool and the thread that handed it back (none for
  // the one connect opened).
  struct Idle {
    Connection connection;
    std::thread::id user;
  };

  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<Idle> idle_;
  std::size_t open_ = 0;
};

namespace {

// What was under the id of a write refused inside a batch (see
// refuse_write): nullopt when the statement found no row under the id.
std::optional<IdState> refused_state(const PGresult* result) {
  const char* text = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  const std::string_view found = text == nullptr ? "" : text;
  std::int64_t version = 0;
  const auto [end, error] =
      std::from_chars(found.data(), found.data() + found.size(), version);
  if (found.empty() || error != std::errc() ||
      end != found.data() + found.size()) {
    return std::nullopt;
  }
  const char* detail = PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL);
  const bool erased = detail != nullptr && detail == kErasedDetail;
  return IdState{version, !erased};
}

// The actual version of the conflict that a refused write stands for, by
// the rule the statement applies in SQL. A write the rule accepts is
// refused only when its version would overflow, and the rule throws
// std::overflow_error for it.
template <typename Rule>
std::int64_t refused_actual(Rule rule, IdState found, std::int64_t expected) {
  const Decision decision = rule(found, expected);
  if (decision.accepted) {
    throw Failure(Failure::Kind::kUnavailable,
                  "PostgreSQL: the server refused a write that holds");
  }
  return decision.version;
}

// The actual versions of the conflicts that an upsert's and an erase's
// refusals stand for. An upsert meets the row of its id's digest; none under
// the id itself means another id holds the digest.
std::int64_t refused_upsert(const std::optional<IdState>& found,
                            std::int64_t expected) {
  if (!found) digest_collision();
  return refused_actual(upsert_rule, *found, expected);
}
std::int64_t refused_erase(const std::optional<IdState>& found,
                           std::int64_t expected) {
  return refused_actual(erase_rule, found.value_or(IdState{}), expected);
}

ApiError unavailable(const Store& store, const Failure& failure) {
  return ApiError{ApiError::Kind::Unavailable, store.redact(failure.what())};
}

// The answer of a write statement: the new version when the write held,
// else what it found under the id, nullopt when no row has it.
using WriteAnswer = std::variant<std::int64_t, std::optional<IdState>>;

// Reads a write statement's answer from its result. Throws Failure for an
// error other than the statement's refusal.
WriteAnswer answer_of(const PGresult* result, const char* doing) {
  if (PQresultStatus(result) == PGRES_TUPLES_OK) {
    return decode_int8(result, 0, 0);
  }
  if (!has_state(result, kRefusedState)) fail_with(result, doing);
  return refused_state(result);
}

WriteAnswer write_alone(Store& store, const std::string& name, Params& params) {
  return store.run(false, [&](Connection& connection, Deadline deadline) {
    connection.send_prepared(name.c_str(), params.resolve());
    connection.sync(deadline);
    const std::vector<Result> results = receive_all(connection, 1, deadline);
    return answer_of(results[0].get(), "a write failed");
  });
}

// Runs prepared statement `name` alone as a read (run again once on a new
// connection after its connection broke) and returns `read` of its result.
// Throws Failure as Store::run does, and when the statement fails, naming
// what failed with `doing`.
template <typename Read>
auto read_alone(Store& store, const char* name, Params& params,
                const char* doing, Read read) {
  return store.run(true, [&](Connection& connection, Deadline deadline) {
    connection.send_prepared(name, params.resolve());
    connection.sync(deadline);
    const std::vector<Result> results = receive_all(connection, 1, deadline);
    expect_status(results[0], PGRES_TUPLES_OK, doing);
    return read(results[0].get());
  });
}

template <typename Record>
std::expected<UpsertOutcome, ApiError> upsert(Store* store,
                                              const Record& record,
                                              std::int64_t expected) {
  SERVICE_ASSERT(store != nullptr, "a moved-from PostgresRepository was used");
  check_storable(record);
  Params params;
  bind(record, expected, params);
  try {
    const WriteAnswer answer =
        write_alone(*store, StatementNames<Record>::of().upsert, params);
    if (const auto* version = std::get_if<std::int64_t>(&answer)) {
      return Updated{*version};
    }
    return Conflict{expected, refused_upsert(std::get<1>(answer), expected)};
  } catch (const Failure& failure) {
    return std::unexpected(unavailable(*store, failure));
  }
}

// The parameters of an erase. No record can have an id that PostgreSQL
// cannot hold: such an id is sent as null, which no row matches, with an
// empty digest, which no row has (and costs nothing to compute).
void bind_erase(std::string_view id, std::int64_t expected, Params& params) {
  const bool held = storable(id);
  if (held) {
    params.add_text(id);
  } else {
    params.add_null(kTextOid);
  }
  params.add_int8(expected);
  if (held) {
    params.add_digest(sha256(id));
  } else {
    params.add_text({}, kByteaOid);
  }
}

template <typename Record>
std::expected<EraseOutcome, ApiError> erase(Store* store, std::string_view id,
                                            std::int64_t expected) {
  SERVICE_ASSERT(store != nullptr, "a moved-from PostgresRepository was used");
  if (!storable(id)) {
    return Conflict{expected, refused_actual(erase_rule, {}, expected)};
  }
  Params params;
  bind_erase(id, expected, params);
  try {
    const WriteAnswer answer =
        write_alone(*store, StatementNames<Record>::of().erase, params);
    if (const auto* version = std::get_if<std::int64_t>(&answer)) {
      return Erased{*version};
    }
    return Conflict{expected, refused_erase(std::get<1>(answer), expected)};
  } catch (const Failure& failure) {
    return std::unexpected(unavailable(*store, failure));
  }
}

template <typename Record>
std::expected<std::optional<Record>, ApiError> get(Store* store,
                                                   std::string_view id) {
  SERVICE_ASSERT(store != nullptr, "a moved-from PostgresRepository was used");
  // No record can have an id that PostgreSQL cannot hold.
  if (!storable(id)) return std::optional<Record>();
  Params params;
  params.add_text(id);
  params.add_digest(sha256(id));
  const std::string& name = StatementNames<Record>::of().get;
  try {
    return read_alone(
        *store, name.c_str(), params, "a read failed",
        [](const PGresult* result) {
          if (PQntuples(result) == 0) {
            return std::optional<Record>();
          }
          return std::optional<Record>(decode<Record>(result, 0, 0));
        });
  } catch (const Failure& failure) {
    return std::unexpected(unavailable(*store, failure));
  }
}

template <typename Record>
std::expected<Page<Record>, ApiError> list(Store* store,
                                           std::string_view cursor,
                                           std::size_t limit) {
  SERVICE_ASSERT(store != nullptr, "a moved-from PostgresRepository was used");
  const auto after = cursor_seq<Record, std::int64_t>(cursor);
  // One row more than the page tells whether a record follows it. No table
  // holds as many rows as the largest limit, so capping it changes nothing.
  constexpr auto kLargest =
      static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max() - 1);
  const std::size_t wanted = std::clamp<std::size_t>(limit, 1, kLargest);
  Params params;
  params.add_int8(after);
  params.add_int8(static_cast<std::int64_t>(wanted) + 1);
  const std::string& name = StatementNames<Record>::of().list;
  try {
    return read_alone(*store, name.c_str(), params, "a listing failed",
                      [&](const PGresult* result) {
                        const auto rows =
                            static_cast<std::size_t>(PQntuples(result));
                        const std::size_t count = std::min(rows, wanted);
                        Page<Record> page;
                        page.records.reserve(count);
                        for (std::size_t row = 0; row < count; ++row) {
                          page.records.push_back(
                              decode<Record>(result, static_cast<int>(row), 1));
                        }
                        if (rows > wanted) {
                          page.next = cursor_of<Record>(decode_int8(
                              result, static_cast<int>(wanted) - 1, 0));
                        }
                        return page;
                      });
  } catch (const Failure& failure) {
    return std::unexpected(unavailable(*store, failure));
  }
}

}  // namespace
}  // namespace internal::pg

using internal::pg::Failure;

// The signatures below take their arguments by value as the in-memory
// Repository's do; this store only reads them.
std::expected<PostgresRepository, ApiError> PostgresRepository::connect(
    std::string_view conninfo,
    PostgresOptions options) {  // NOLINT(performance-unnecessary-value-param)
  using namespace internal::pg;
  if (options.schema.empty() || options.schema.size() > 63 ||
      !storable(options.schema)) {
    throw std::invalid_argument(
        "PostgresOptions::schema must be 1 to 63 bytes of UTF-8 without NUL");
  }
  if (options.connections == 0) {
    throw std::invalid_argument(
        "PostgresOptions::connections must be at least 1");
  }
  if (options.timeout.count() <= 0) {
    throw std::invalid_argument("PostgresOptions::timeout must be positive");
  }
  const Deadline deadline = Clock::now() + options.timeout;
  std::optional<ConnectionString> target;
  try {
    target.emplace(conninfo);
  } catch (const Failure& failure) {
    return std::unexpected(
        ApiError{ApiError::Kind::Unavailable, failure.what()});
  }
  try {
    Connection connection = Connection::open(*target, deadline);
    // The one place an identifier enters SQL: quoted by libpq.
    const auto escape = [&connection](const std::string& text, bool literal) {
      char* escaped =
          literal
              ? PQescapeLiteral(connection.get(), text.data(), text.size())
              : PQescapeIdentifier(connection.get(), text.data(), text.size());
      if (escaped == nullptr) {
        throw Failure(Failure::Kind::kUnavailable,
                      "PostgreSQL: quoting the schema's name failed");
      }
      std::string result(escaped);
      PQfreemem(escaped);
      return result;
    };
    Names names;
    names.schema = escape(options.schema, false);
    names.sequence_text = escape(names.schema + ".first_store", true);
    auto store = std::make_unique<Store>(*target, options, names);

    // The schema, checked and made in one transaction under a lock that
    // every process connecting to the same schema takes.
    Params params;
    params.add_text(options.schema);
    const std::string version_table = names.schema + ".schema_version";
    Params table;
    table.add_text(version_table);
    connection.send_query("BEGIN ISOLATION LEVEL READ COMMITTED", {});
    connection.send_query(
        "SELECT pg_catalog.pg_advisory_xact_lock(pg_catalog.hashtext("
        "'service schema ' || $1))",
        params.resolve());
    connection.send_query("SELECT pg_catalog.to_regclass($1) IS NOT NULL",
                          table.resolve());
    connection.sync(deadline);
    std::vector<Result> results = receive_all(connection, 3, deadline);
    expect_status(results[0], PGRES_COMMAND_OK, "starting the schema check");
    expect_status(results[1], PGRES_TUPLES_OK, "locking the schema");
    expect_status(results[2], PGRES_TUPLES_OK, "checking the schema");
    const bool exists = decode_bool(results[2].get(), 0, 0);
    if (exists) {
      connection.send_query(
          ("SELECT max(version)::int8 FROM " + version_table).c_str(), {});
      connection.sync(deadline);
      results = receive_all(connection, 1, deadline);
      expect_status(results[0], PGRES_TUPLES_OK, "reading the schema version");
      const bool known = PQgetisnull(results[0].get(), 0, 0) == 0;
      const std::int64_t version =
          known ? decode_int8(results[0].get(), 0, 0) : 0;
      if (!known || version != kSchemaVersion) {
        const std::string theirs = known ? std::to_string(version) : "none";
        return std::unexpected(ApiError{
            ApiError::Kind::Unavailable,
            "PostgreSQL: schema " + names.schema + " holds tables of version " +
                theirs + "; this library reads version " +
                std::to_string(kSchemaVersion) +
                (known && version > kSchemaVersion
                     ? " (they were made by a newer library)"
                     : "")});
      }
    } else {
      const std::vector<std::string> statements = create_schema(names);
      for (const std::string& statement : statements) {
        connection.send_query(statement.c_str(), {});
      }
      connection.sync(deadline);
      results = receive_all(connection, statements.size(), deadline);
      for (const Result& result : results) {
        expect_status(result, PGRES_COMMAND_OK, "creating the schema");
      }
    }
    connection.send_query("COMMIT", {});
    connection.sync(deadline);
    results = receive_all(connection, 1, deadline);
    expect_status(results[0], PGRES_COMMAND_OK, "creating the schema");

    store->set_up(connection, deadline);
    store->adopt(std::move(connection));
    return PostgresRepository(std::move(store));
  } catch (const Failure& failure) {
    return std::unexpected(
        ApiError{ApiError::Kind::Unavailable, target->redact(failure.what())});
  }
}

PostgresRepository::PostgresRepository(
    std::unique_ptr<internal::pg::Store> store)
    : store_(std::move(store)) {}
PostgresRepository::PostgresRepository(PostgresRepository&& other) noexcept =
    default;
PostgresRepository& PostgresRepository::operator=(
    PostgresRepository&& other) noexcept = default;
PostgresRepository::~PostgresRepository() = default;

std::expected<UpsertOutcome, ApiError> PostgresRepository::upsert_recipient(
    Recipient record,  // NOLINT(performance-unnecessary-value-param)
    std::int64_t expected_version) {
  return internal::pg::upsert(store_.get(), record, expected_version);
}

std::expected<UpsertOutcome, ApiError> PostgresRepository::upsert_package(
    Package record,  // NOLINT(performance-unnecessary-value-param)
    std::int64_t expected_version) {
  return internal::pg::upsert(store_.get(), record, expected_version);
}

std::expected<UpsertOutcome, ApiError> PostgresRepository::upsert_item(
    Item record,  // NOLINT(performance-unnecessary-value-param)
    std::int64_t expected_version) {
  return internal::pg::upsert(store_.get(), record, expected_version);
}

std::expected<BatchOutcome, ApiError> PostgresRepository::apply(
    WriteBatch batch) {  // NOLINT(performance-unnecessary-value-param)
  using namespace internal::pg;
  using internal::IdState;
  SERVICE_ASSERT(store_ != nullptr, "a moved-from PostgresRepository was used");
  const auto& writes = batch.writes();
  for (const auto& write : writes) {
    std::visit(
        [](const auto& one) {
          if constexpr (requires { one.record; }) check_storable(one.record);
        },
        write);
  }
  if (writes.empty()) return BatchOutcome(Applied{});
  try {
    return store_->run(false, [&](Connection& connection, Deadline deadline) {
      // The writes share the implicit transaction that the Sync ends: it
      // commits when every write holds, and an error (the first write that
      // does not hold raises one) skips the rest and rolls all back.
      Params params;
      for (const auto& write : writes) {
        params.clear();
        std::visit(
            [&](const auto& one) {
              if constexpr (requires { one.record; }) {
                using Record = std::remove_cvref_t<decltype(one.record)>;
                bind(one.record, one.expected_version, params);
                connection.send_prepared(
                    StatementNames<Record>::of().upsert.c_str(),
                    params.resolve());
              } else {
                using Record = typename ErasedKind<
                    std::remove_cvref_t<decltype(one)>>::type;
                bind_erase(one.id, one.expected_version, params);
                connection.send_prepared(
                    StatementNames<Record>::of().erase.c_str(),
                    params.resolve());
              }
            },
            write);
      }
      connection.sync(deadline);
      const std::vector<Result> results =
          receive_all(connection, writes.size(), deadline);
      Applied applied;
      applied.new_versions.reserve(writes.size());
      for (std::size_t i = 0; i < results.size(); ++i) {
        const WriteAnswer answer =
            answer_of(results[i].get(), "a batch failed");
        if (const auto* version = std::get_if<std::int64_t>(&answer)) {
          applied.new_versions.push_back(*version);
          continue;
        }
        const std::optional<IdState>& found = std::get<1>(answer);
        return std::visit(
            [&](const auto& one) {
              const std::int64_t expected = one.expected_version;
              const std::int64_t actual = requires { one.record; }
                                              ? refused_upsert(found, expected)
                                              : refused_erase(found, expected);
              return BatchOutcome(BatchConflict{i, expected, actual});
            },
            writes[i]);
      }
      return BatchOutcome(std::move(applied));
    });
  } catch (const Failure& failure) {
    return std::unexpected(internal::pg::unavailable(*store_, failure));
  }
}

std::expected<std::optional<Recipient>, ApiError>
PostgresRepository::get_recipient(std::string_view id) const {
  return internal::pg::get<Recipient>(store_.get(), id);
}

std::expected<std::optional<Package>, ApiError> PostgresRepository::get_package(
    std::string_view id) const {
  return internal::pg::get<Package>(store_.get(), id);
}

std::expected<std::optional<Item>, ApiError> PostgresRepository::get_item(
    std::string_view id) const {
  return internal::pg::get<Item>(store_.get(), id);
}

std::expected<std::optional<RecipientAggregate>, ApiError>
PostgresRepository::recipient_aggregate(std::string_view id) const {
  using namespace internal::pg;
  SERVICE_ASSERT(store_ != nullptr, "a moved-from PostgresRepository was used");
  if (!storable(id)) return std::optional<RecipientAggregate>();
  Params params;
  params.add_text(id);
  params.add_digest(sha256(id));
  try {
    return read_alone(
        *store_, kAggregateName, params, "an aggregate read failed",
        [](const PGresult* result) {
          const int rows = PQntuples(result);
          // The kind column, int2 in binary: 0 recipient, 1 package, 2 item.
          const auto kind = [result](int row) {
            return PQgetvalue(result, row, 0)[1];
          };
          // Without the recipient, its owner id's packages and items are not
          // an aggregate.
          if (rows == 0 || kind(0) != 0)
            return std::optional<RecipientAggregate>();
          std::optional<RecipientAggregate> aggregate(std::in_place);
          aggregate->recipient =
              decode<Recipient>(result, 0, kAggregateRecipientColumn);
          for (int row = 1; row < rows; ++row) {
            if (kind(row) == 1) {
              aggregate->packages.push_back(
                  decode<Package>(result, row, kAggregatePackageColumn));
            } else {
              aggregate->items.push_back(
                  decode<Item>(result, row, kAggregateItemColumn));
            }
          }
          return aggregate;
        });
  } catch (const Failure& failure) {
    return std::unexpected(internal::pg::unavailable(*store_, failure));
  }
}

std::expected<EraseOutcome, ApiError> PostgresRepository::erase_recipient(
    std::string_view id, std::int64_t expected_version) {
  return internal::pg::erase<Recipient>(store_.get(), id, expected_version);
}

std::expected<EraseOutcome, ApiError> PostgresRepository::erase_package(
    std::string_view id, std::int64_t expected_version) {
  return internal::pg::erase<Package>(store_.get(), id, expected_version);
}

std::expected<EraseOutcome, ApiError> PostgresRepository::erase_item(
    std::string_view id, std::int64_t expected_version) {
  return internal::pg::erase<Item>(store_.get(), id, expected_version);
}

std::expected<Page<Recipient>, ApiError> PostgresRepository::list_recipients(
    std::string_view cursor, std::size_t limit) const {
  return internal::pg::list<Recipient>(store_.get(), cursor, limit);
}

std::expected<Page<Package>, ApiError> PostgresRepository::list_packages(
    std::string_view cursor, std::size_t limit) const {
  return internal::pg::list<Package>(store_.get(), cursor, limit);
}

std::expected<Page<Item>, ApiError> PostgresRepository::list_items(
    std::string_view cursor, std::size_t limit) const {
  return internal::pg::list<Item>(store_.get(), cursor, limit);
}

std::expected<StoreCounts, ApiError> PostgresRepository::counts() const {
  using namespace internal::pg;
  SERVICE_ASSERT(store_ != nullptr, "a moved-from PostgresRepository was used");
  try {
    Params none;
    return read_alone(
        *store_, kCountsName, none, "counting failed",
        [](const PGresult* result) {
          const auto count = [result](int column) {
            return static_cast<std::uint64_t>(decode_int8(result, 0, column));
          };
          return StoreCounts{count(0), count(1), count(2)};
        });
  } catch (const Failure& failure) {
    return std::unexpected(internal::pg::unavailable(*store_, failure));
  }
}

std::expected<RecipientSnapshot, ApiError> recipient_snapshot(
    const PostgresRepository& repository, std::string_view id) {
  auto aggregate = repository.recipient_aggregate(id);
  if (!aggregate) return std::unexpected(std::move(aggregate.error()));
  const std::optional<RecipientAggregate>& found = *aggregate;
  if (!found) return std::unexpected(internal::recipient_not_found(id));
  return internal::snapshot_of(*found);
}

}  // namespace service
