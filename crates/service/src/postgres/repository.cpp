/*
 * Implements the PostgreSQL store's public class as a thin front over one internal Store. connect
 * checks the options, opens a first connection, prepares the schema and the statement list, builds
 * the Store from them and gives that connection to its pool. After that, each member call fetches
 * the Store through store_of and passes its arguments on, so the SQL, the waiting and the error
 * mapping of those calls are found behind internal::pg. recipient_snapshot is built on the public
 * aggregate read alone.
 */
#include "postgres/repository.hpp"

#include <climits>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>

#include "../api/internal/snapshot.hpp"
#include "../internal/assert.hpp"
#include "../model/internal/render.hpp"
#include "internal/calls.hpp"
#include "internal/connection.hpp"
#include "internal/session.hpp"
#include "internal/statements.hpp"
#include "internal/store.hpp"
#include "internal/tables.hpp"

namespace service {
namespace {

// PostgreSQL's own limits: statement_timeout holds at most INT_MAX
// milliseconds, and no server accepts more than 2^18 - 1 connections.
constexpr std::chrono::milliseconds kLargestTimeout{INT_MAX};
// Equals 262143, a number that the exception text in connect spells out by hand, so the two must
// change together.
constexpr std::size_t kMostConnections = (std::size_t{1} << 18U) - 1;

// Returns a mutable Store from a const pointer, since a unique_ptr's constness does not extend to
// what it points to. This is what lets the const reads use the same Store as the writes.
internal::pg::Store& store_of(
    const std::unique_ptr<internal::pg::Store>& store) {
  SERVICE_ASSERT(store != nullptr, "a moved-from PostgresRepository was used");
  return *store;
}

}  // namespace

using internal::pg::Failure;

// The signatures below take their arguments by value as the in-memory
// Repository's do; this store only reads them.
std::expected<PostgresRepository, ApiError> PostgresRepository::connect(
    std::string_view conninfo,
    PostgresOptions options) {  // NOLINT(performance-unnecessary-value-param)
  using namespace internal::pg;
  // size() counts bytes, not characters: 40 two-byte letters make 80 bytes and are refused. Bad
  // options throw, while a server or connection string failure comes back as an ApiError.
  if (options.schema.empty() || options.schema.size() > 63 ||
      !storable(options.schema)) {
    throw std::invalid_argument(
        "PostgresOptions::schema must be 1 to 63 bytes of UTF-8 without NUL");
  }
  if (options.connections == 0 || options.connections > kMostConnections) {
    throw std::invalid_argument(
        "PostgresOptions::connections must be 1 to 262143");
  }
  // 0 ms is refused, 1 ms and 2147483647 ms (about 24.8 days) pass.
  if (options.timeout.count() <= 0 || options.timeout > kLargestTimeout) {
    throw std::invalid_argument(
        "PostgresOptions::timeout must be positive and at most 2^31 - 1 ms");
  }
  // One absolute deadline is shared by the steps that take it, so they do not each get the full
  // timeout: with 5000 ms, an open that takes 3000 leaves 2000 for the schema and the pool.
  const Deadline deadline = Clock::now() + options.timeout;
  // Declared outside both try blocks because the last handler still needs it to redact the
  // message.
  std::optional<ConnectionString> target;
  try {
    target.emplace(conninfo);
  } catch (const Failure& failure) {
    // target stays empty when parsing fails, so this must return: the code below dereferences it.
    return std::unexpected(api_error(failure));
  }
  // Only Failure becomes an ApiError; another exception, such as std::bad_alloc, leaves connect as
  // it is.
  try {
    Connection connection = Connection::open(*target, deadline);
    Names names = names_of(connection, options.schema);
    open_schema(connection, options.schema, names, deadline);
    // Must run before names is moved into the Store below.
    std::vector<Statement> statements = prepared_statements(names);
    // target is passed without a move, since a Failure thrown from here on still needs it for
    // redaction.
    auto store = std::make_unique<Store>(*target, options, std::move(names),
                                         std::move(statements));
    // The connection that prepared the schema becomes the pool's first, so it is not opened just
    // to be dropped.
    store->pool().adopt(std::move(connection), deadline);
    return PostgresRepository(std::move(store));
  } catch (const Failure& failure) {
    ApiError error = api_error(failure);
    // Failures past parsing can carry text from the connection attempt, so the message goes
    // through redact before the caller sees it.
    error.message = target->redact(std::move(error.message));
    return std::unexpected(std::move(error));
  }
}

PostgresRepository::PostgresRepository(
    std::unique_ptr<internal::pg::Store> store)
    : store_(std::move(store)) {}
// Defaulted here rather than in the header, where Store is only forward-declared and unique_ptr
// could not delete it. The source is left with a null store_, the state store_of checks for.
PostgresRepository::PostgresRepository(PostgresRepository&& other) noexcept =
    default;
// Destroys the Store this object held before, so no other thread may still be in a call on it.
PostgresRepository& PostgresRepository::operator=(
    PostgresRepository&& other) noexcept = default;
PostgresRepository::~PostgresRepository() = default;

// The record's type selects the kind in internal::pg::upsert; get, erase and list name it as a
// template argument, because an id or a cursor is plain text.
std::expected<UpsertOutcome, ApiError> PostgresRepository::upsert_recipient(
    Recipient record,  // NOLINT(performance-unnecessary-value-param)
    std::int64_t expected_version) {
  return internal::pg::upsert(store_of(store_), record, expected_version);
}

std::expected<UpsertOutcome, ApiError> PostgresRepository::upsert_package(
    Package record,  // NOLINT(performance-unnecessary-value-param)
    std::int64_t expected_version) {
  return internal::pg::upsert(store_of(store_), record, expected_version);
}

std::expected<UpsertOutcome, ApiError> PostgresRepository::upsert_item(
    Item record,  // NOLINT(performance-unnecessary-value-param)
    std::int64_t expected_version) {
  return internal::pg::upsert(store_of(store_), record, expected_version);
}

std::expected<BatchOutcome, ApiError> PostgresRepository::apply(
    WriteBatch batch) {  // NOLINT(performance-unnecessary-value-param)
  return internal::pg::apply(store_of(store_), batch);
}

std::expected<std::optional<Recipient>, ApiError>
PostgresRepository::get_recipient(std::string_view id) const {
  return internal::pg::get<Recipient>(store_of(store_), id);
}

std::expected<std::optional<Package>, ApiError> PostgresRepository::get_package(
    std::string_view id) const {
  return internal::pg::get<Package>(store_of(store_), id);
}

std::expected<std::optional<Item>, ApiError> PostgresRepository::get_item(
    std::string_view id) const {
  return internal::pg::get<Item>(store_of(store_), id);
}

std::expected<std::optional<RecipientAggregate>, ApiError>
PostgresRepository::recipient_aggregate(std::string_view id) const {
  return internal::pg::aggregate(store_of(store_), id);
}

std::expected<EraseOutcome, ApiError> PostgresRepository::erase_recipient(
    std::string_view id, std::int64_t expected_version) {
  return internal::pg::erase<Recipient>(store_of(store_), id, expected_version);
}

std::expected<EraseOutcome, ApiError> PostgresRepository::erase_package(
    std::string_view id, std::int64_t expected_version) {
  return internal::pg::erase<Package>(store_of(store_), id, expected_version);
}

std::expected<EraseOutcome, ApiError> PostgresRepository::erase_item(
    std::string_view id, std::int64_t expected_version) {
  return internal::pg::erase<Item>(store_of(store_), id, expected_version);
}

// Neither argument is checked here; an exception for a bad cursor comes from list and passes
// through uncaught.
std::expected<Page<Recipient>, ApiError> PostgresRepository::list_recipients(
    std::string_view cursor, std::size_t limit) const {
  return internal::pg::list<Recipient>(store_of(store_), cursor, limit);
}

std::expected<Page<Package>, ApiError> PostgresRepository::list_packages(
    std::string_view cursor, std::size_t limit) const {
  return internal::pg::list<Package>(store_of(store_), cursor, limit);
}

std::expected<Page<Item>, ApiError> PostgresRepository::list_items(
    std::string_view cursor, std::size_t limit) const {
  return internal::pg::list<Item>(store_of(store_), cursor, limit);
}

std::expected<StoreCounts, ApiError> PostgresRepository::counts() const {
  return internal::pg::counts(store_of(store_));
}

// The counters live in the Store, so they move with it when the repository is moved.
PostgresStats PostgresRepository::stats() const noexcept {
  return store_of(store_).stats();
}

// Builds the whole text first and writes it in one call. A counter added to PostgresStats must be
// added to this chain by hand, in the struct's order. The wait is printed as a bare nanosecond
// count: 2 microseconds appear as 2000.
std::ostream& operator<<(std::ostream& out, const PostgresStats& stats) {
  std::string text;
  internal::RecordRendering(text, "PostgresStats")
      .field("succeeded", stats.succeeded)
      .field("unavailable", stats.unavailable)
      .field("refused", stats.refused)
      .field("in_doubt", stats.in_doubt)
      .field("conflicts", stats.conflicts)
      .field("retries", stats.retries)
      .field("reconnects", stats.reconnects)
      .field("pool_waits", stats.pool_waits)
      .field("pool_wait_time_ns", stats.pool_wait_time.count())
      .field("settled", stats.settled)
      .finish();
  return internal::write_rendering(out, text);
}

std::expected<RecipientSnapshot, ApiError> recipient_snapshot(
    const PostgresRepository& repository, std::string_view id) {
  // The result has two layers: the outer one says whether the read worked, the inner one whether
  // the recipient exists. A failed read keeps its own error, and only a successful read that found
  // nothing becomes NotFound.
  auto aggregate = repository.recipient_aggregate(id);
  if (!aggregate) return std::unexpected(std::move(aggregate.error()));
  const std::optional<RecipientAggregate>& found = *aggregate;
  if (!found) return std::unexpected(internal::recipient_not_found(id));
  return internal::snapshot_of(*found);
}

}  // namespace service
