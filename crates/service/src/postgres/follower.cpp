/*
 * Starts a follower of a PostgreSQL schema and forwards calls to the thread object that does the
 * following. Starting runs in a fixed order: the tables are ensured through a short-lived
 * repository, the server's settings and role are checked over a plain link, the first stream is
 * opened, and only then is everything handed to a FollowerThread. A Failure thrown on the way
 * becomes an ApiError value. Afterwards the public object holds just a pointer, which a move
 * empties and which the accessors assert before use.
 */
#include "follower.hpp"

#include <stdexcept>
#include <utility>

#include "../internal/assert.hpp"
#include "internal/follower_thread.hpp"
#include "internal/sha256.hpp"
#include "internal/tables.hpp"
#include "repository.hpp"

namespace service {
namespace {

using internal::pg::Clock;
using internal::pg::Deadline;
using internal::pg::Failure;
using internal::pg::Link;
using internal::pg::PgResult;

// Quoting goes through the open connection, so a link must exist before a Target can be built.
std::string quoted(Link& link, const std::string& text) {
  return internal::pg::quote_identifier(link.get(), text);
}

// The one publication of a schema's followers, named after the schema so
// that followers of other schemas of the database have their own.
std::string publication_name(std::string_view schema) {
  const internal::pg::Digest digest = internal::pg::sha256(schema);
  constexpr char kHex[] = "0123456789abcdef";
  // The 15-character prefix plus 16 hex digits makes 31 characters however long the schema's name
  // is, which stays below PostgreSQL's usual 63-byte limit for identifiers. Lower-case letters,
  // digits and underscores also need no quoting.
  std::string name = "service_follow_";
  for (std::size_t i = 0; i < 8; ++i) {
    // High half first, as hex is usually written: a byte 0xa3 gives 10, so "a", and then 3, so
    // "3".
    name += kHex[digest[i] >> 4U];
    name += kHex[digest[i] & 0xFU];
  }
  return name;
}

// What the server and the role must have, each refusal naming the fix.
void check_server(Link& link, Deadline deadline) {
  const PgResult result = link.exec(
      "SELECT pg_catalog.current_setting('wal_level'), "
      "pg_catalog.current_setting('max_wal_senders')::int > 0, "
      "pg_catalog.current_setting('max_replication_slots')::int > 0, "
      "(SELECT rolreplication OR rolsuper FROM pg_catalog.pg_roles WHERE "
      "rolname = current_user), current_user",
      deadline, "checking the server");
  // A null reads as an empty string, so the comparisons with "t" below refuse on it instead of
  // letting it pass.
  const auto text = [&](int column) -> std::string {
    return PQgetisnull(result.get(), 0, column) != 0
               ? ""
               : PQgetvalue(result.get(), 0, column);
  };
  if (text(0) != "logical") {
    throw Failure(Failure::Kind::kRefused,
                  "PostgreSQL: the follower needs wal_level = logical on "
                  "the server, which has wal_level = " +
                      text(0) +
                      " (set it in postgresql.conf and restart the "
                      "server)");
  }
  if (text(1) != "t" || text(2) != "t") {
    throw Failure(Failure::Kind::kRefused,
                  "PostgreSQL: the follower needs max_wal_senders and "
                  "max_replication_slots above 0 on the server");
  }
  if (text(3) != "t") {
    throw Failure(Failure::Kind::kRefused,
                  "PostgreSQL: the follower needs a role with the "
                  "REPLICATION attribute; role " +
                      text(4) +
                      " lacks it (ALTER ROLE ... REPLICATION) "
                      "(SQLSTATE 42501)");
  }
}

}  // namespace

std::expected<PostgresFollower, ApiError> PostgresFollower::start(
    std::string_view conninfo, FollowerOptions options) {
  using namespace internal::pg;
  // Thrown before any connection is tried, so a bad option surfaces as an exception and not as an
  // ApiError.
  if (options.timeout.count() <= 0) {
    throw std::invalid_argument("FollowerOptions::timeout must be positive");
  }
  // The schema's tables, made or checked as connect does; its checks of
  // the schema's name throw as they do.
  {
    // The schema is copied, not moved, because options is needed again below. The repository
    // itself is dropped at the end of this block, before the follower opens its own link.
    auto made = PostgresRepository::connect(
        conninfo, PostgresOptions{.schema = options.schema,
                                  .connections = 1,
                                  .timeout = options.timeout});
    if (!made) return std::unexpected(made.error());
  }
  // Taken after connect has returned, so the time spent there does not count against the link, the
  // server check and the stream, which share this one deadline.
  const Deadline deadline = Clock::now() + options.timeout;
  try {
    const ConnectTarget connection(conninfo);
    Link link = Link::open(connection, false, deadline);
    // Checked before the stream is opened, so that a missing setting is reported with its remedy.
    check_server(link, deadline);
    Target target{connection, options.schema, quoted(link, options.schema),
                  publication_name(options.schema), options.timeout};
    Stream first = open_stream(target, deadline, -1);
    // The first stream is opened above, on the caller's thread, so its Failure reaches the caller
    // as start()'s result. The target took its own copies of the schema and timeout, which makes
    // moving options here harmless.
    auto thread = std::make_unique<FollowerThread>(
        std::move(target), std::move(options), std::move(first));
    return PostgresFollower(std::move(thread));
  } catch (const Failure& failure) {
    return std::unexpected(internal::pg::api_error(failure));
  }
}

PostgresFollower::PostgresFollower(
    std::unique_ptr<internal::pg::FollowerThread> thread)
    : thread_(std::move(thread)) {}
// The move operations and the destructor are defaulted here because the header only declares
// FollowerThread, and unique_ptr needs the complete type to delete it. A move passes on the
// pointer, not the thread object, so references from replica() stay valid.
PostgresFollower::PostgresFollower(PostgresFollower&& other) noexcept = default;
PostgresFollower& PostgresFollower::operator=(
    PostgresFollower&& other) noexcept = default;
PostgresFollower::~PostgresFollower() = default;

const ConcurrentRepository& PostgresFollower::replica() const noexcept {
  SERVICE_ASSERT(thread_ != nullptr, "a moved-from PostgresFollower was used");
  return thread_->replica();
}

std::expected<void, ApiError> PostgresFollower::sync() const {
  SERVICE_ASSERT(thread_ != nullptr, "a moved-from PostgresFollower was used");
  return thread_->sync();
}

FollowerStatus PostgresFollower::status() const {
  SERVICE_ASSERT(thread_ != nullptr, "a moved-from PostgresFollower was used");
  return thread_->status();
}

}  // namespace service
