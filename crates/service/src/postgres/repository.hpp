// The store of recipients, packages and items on PostgreSQL: the results of
// the in-memory Repository, kept durably and shared by every process that
// connects to the same database and schema. Any number of threads may call
// one PostgresRepository at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "../api/recipients.hpp"
#include "../db/repository.hpp"
#include "../db/write_batch.hpp"
#include "../export.hpp"
#include "../model/records.hpp"

namespace service {

// How a PostgresRepository connects. Plain data.
struct PostgresOptions {
  // The PostgreSQL schema that holds the tables, used exactly as written
  // (a quoted identifier: any case, any characters), at most 63 bytes.
  std::string schema = "service";
  // The number of connections in the pool, at least 1: as many calls run at
  // once, the others wait for a free connection.
  std::size_t connections = 4;
  // Bounds each call: connecting, waiting for a pooled connection, and the
  // statements; more than zero and at most 2^31 - 1 ms (the most the
  // server's statement_timeout holds). A connection string's own
  // connect_timeout, when shorter, bounds connecting.
  std::chrono::milliseconds timeout{5000};
};

// Counters of one PostgresRepository since connect. Each is kept on the hot
// path with a relaxed atomic add; each is exact, but a set read together is
// not one instant's. Plain data.
struct PostgresStats {
  std::uint64_t succeeded = 0;  // calls that returned a value (a conflict too)
  std::uint64_t unavailable = 0;  // calls that returned Unavailable
  std::uint64_t refused = 0;      // calls that returned Refused
  std::uint64_t in_doubt = 0;     // writes that returned InDoubt
  std::uint64_t conflicts = 0;    // writes answered Conflict or BatchConflict
  // Deadlocks of batches run again inside their call.
  std::uint64_t retries = 0;
  // Connections opened after connect's first: the pool growing to its size,
  // and connections the server closed being replaced.
  std::uint64_t reconnects = 0;
  std::uint64_t pool_waits = 0;  // calls that found no pooled connection free
  std::chrono::nanoseconds pool_wait_time{0};  // their waits, added up
  // Writes whose answer was lost after they were sent and whose outcome the
  // store learnt from the server (returned as that outcome, or Unavailable
  // when nothing was stored).
  std::uint64_t settled = 0;
  bool operator==(const PostgresStats&) const = default;
};

// Renders as `PostgresStats { succeeded: 3, unavailable: 0, ...,
// pool_wait_time_ns: 0, settled: 0 }`, every field in order.
SERVICE_EXPORT std::ostream& operator<<(std::ostream& out,
                                        const PostgresStats& stats);

namespace internal::pg {
class Store;
}  // namespace internal::pg

// Results: for texts that PostgreSQL's `text` can hold, every call gives what
// the same call on an in-memory Repository holding the same writes gives:
// the same outcomes, versions, conflicts, first-stored order (records moved
// to another owner included), aggregates and snapshots. First-stored order
// is the order of the writes for writes that do not overlap in time; records
// first stored by writers racing each other may come in either order.
//
// Transactions: each call is one transaction. A batch is stored whole or not
// at all, and a reader sees it whole or not at all. Writes run under READ
// COMMITTED, and each version check runs on the row's latest committed
// version under the row's lock (see upsert_statement in the internals), so
// concurrent writers never lose an update, and a race between single
// writes is never a server error: no write is run again in secret.
//
// Conflicts are answers, not errors: a write that does not hold makes the
// server log nothing. A batch is one call of a schema function:
// `apply_upserts` for a batch of upserts in which no record comes twice,
// which writes each kind's rows in one statement, else `apply_batch`, which
// applies the writes in order. At the first write that does not hold in the
// batch's order, either undoes the batch's earlier writes and answers with
// that write's conflict. (On a schema made by 0.3.0 that the connecting
// role may not add the functions to, a batch keeps 0.3.0's form: pipelined
// statements, stopped at a refusal by an error of SQLSTATE SV409, which
// the server's log records.) Both functions lock a batch's rows kind by
// kind, recipients, then packages, then items, each kind in the batch's
// order: batches that write common records of one kind in different orders
// may deadlock on the server, and such a batch is run again inside the call
// and counted in stats().retries.
//
// Costs: one network round trip for an upsert, an erase, a batch of any size
// (one call, or its writes pipelined), a point read, an aggregate,
// a snapshot, a page of a listing and the counts; an upsert that conflicts
// costs a second, which reads the version it met. The aggregate and the
// snapshot cost the recipient's own rows, whatever the tables hold.
//
// Failures common to every call, by ApiError kind:
//   Unavailable  transient; the same call may succeed later: the server
//                cannot be reached, is starting or stopping, has no
//                connection slot free, no pooled connection became free
//                within `timeout`, or the connection broke. From a write it
//                means that nothing of the write was stored.
//   Refused      permanent until someone changes something: authentication
//                failed, the database does not exist, the role lacks a
//                right, the database or the transaction is read-only, the
//                connection string cannot be parsed (the message names an
//                unknown keyword), a host name is not known, or the tables
//                are not this library's. The message names the cause and
//                the server's SQLSTATE when it gave one ("... (SQLSTATE
//                42501)").
//   InDoubt      only from a write whose answer was lost after it was sent,
//                when the store could not learn its outcome in time: it may
//                or may not be stored; reading the record tells.
// Every message names the cause and never holds the connection string or a
// password.
//
// Lost answers: each write's results, which carry its transaction's id,
// come before its commit, so when the connection breaks or `timeout` passes
// after a write was sent, the store asks the server (on a connection of its
// own) whether that transaction committed, stopping its server process when
// it still runs, and returns the write's real outcome: its Updated, Erased
// or Applied when it committed, Unavailable when nothing was stored. It
// never returns Unavailable for a write that was stored. A write whose
// connection broke before it was fully sent is sent again on a new
// connection, once, within the call.
//
// Deadlines: every call returns within `timeout` plus one second of its
// start (settling a lost answer may take up to 750 ms past `timeout`). Host
// names are looked up on a thread of their own, so that a resolver that
// does not answer cannot hold a call past its deadline. Nothing needs to be
// rebuilt after a failure: a pooled connection that the server closed while
// it was idle (a restart, an idle timeout, a terminated session) is found
// before anything is sent on it and replaced within the call, so calls
// succeed again once the server is back.
//
// Texts: a write with a text that holds a NUL byte or invalid UTF-8, or is
// longer than 1 GB (which PostgreSQL's text cannot hold), throws
// std::invalid_argument before sending anything, storing nothing; a read of
// such an id finds nothing, also without a round trip.
//
// Tables (in the schema of PostgresOptions::schema, made by connect): one per
// kind, `recipients`, `packages` and `items`, a column per field (texts as
// text, lists as text[], flags as boolean, versions as bigint; a nested
// record's fields as `contact_check_confirmed` and so on), plus `key` (the
// SHA-256 of the id, the primary key: a unique index on ids themselves would
// refuse ids over about 2.7 kB), `seq` (the first-store position, from the
// sequence `first_store`) and, for packages and items, `owner_key` (the
// digest of the owner's id, indexed with seq), and `erased`: an erased
// record's row stays as its tombstone, keeping the id and the version, with
// every other column cleared. `schema_version` holds one row with this
// library's schema version, 1.
//
// Not copyable; movable (a moved-from object may only be assigned or
// destroyed). Every member other than the move operations and the
// destructor may be called from any number of threads.
//
// Beside the tables the schema holds the sequence `first_store`, the
// functions `refuse_write`, `apply_batch` and `apply_upserts`, and
// `schema_version`. Upgrades: a schema made by 0.3.0 keeps working
// unchanged; the first connect of a role with CREATE on the schema adds
// `apply_batch` and `apply_upserts` to it, in the schema's transaction under
// its lock, and 0.3.0 can still use the schema after.
class SERVICE_EXPORT PostgresRepository {
 public:
  // Connects to the server that `conninfo` names (a libpq connection string
  // or URI, e.g. "host=/run/postgresql dbname=app"), opening one connection
  // of the pool (the others open when calls need them), and creates the
  // schema's tables when missing: in one transaction under an advisory lock,
  // so that processes starting together do not race.
  //
  // Returns Unavailable when the server cannot be reached within
  // `options.timeout` (or is starting, or has no connection slot free);
  // Refused when the connection string cannot be parsed, the server refuses
  // the connection (a wrong password, a missing database or role, no right
  // to connect), the database's encoding is not UTF8, the role may not make
  // the missing tables, or the schema's tables were made by a newer version
  // of the library (the message names both versions; nothing is touched
  // then). Throws std::invalid_argument when `options.schema` is empty,
  // longer than 63 bytes, or not storable text, when `options.connections`
  // is 0 or more than 262143, or when `options.timeout` is not positive or
  // more than 2^31 - 1 ms.
  //
  // Rights: the first connect to a schema needs CREATE on the database
  // (its CREATE SCHEMA IF NOT EXISTS asks for it even when the schema is
  // there); reads need USAGE on the schema and SELECT on its
  // tables; writes also INSERT and UPDATE on the tables, USAGE on the
  // sequence `first_store` and EXECUTE on the functions `refuse_write`,
  // `apply_batch` and `apply_upserts` (PostgreSQL grants EXECUTE to every
  // role unless revoked).
  [[nodiscard]] static std::expected<PostgresRepository, ApiError> connect(
      std::string_view conninfo, PostgresOptions options = {});

  PostgresRepository(PostgresRepository&& other) noexcept;
  PostgresRepository& operator=(PostgresRepository&& other) noexcept;
  PostgresRepository(const PostgresRepository&) = delete;
  PostgresRepository& operator=(const PostgresRepository&) = delete;
  // Closes every connection.
  ~PostgresRepository();

  // The upserts of Repository, each one statement: stores `record` with
  // version 1 when no record of its kind was ever stored under its id; with
  // the stored version + 1 when `expected_version` equals it; and, when the
  // record was erased, with the erase's version + 1 when `expected_version`
  // is 0 or that version, the record then taking its place in first-stored
  // order as one first stored now. Otherwise returns Conflict with the
  // stored version or the erase's, storing nothing. Throws
  // std::overflow_error, storing nothing, when a write that holds would take
  // a version past the largest std::int64_t, and std::invalid_argument,
  // sending nothing, for texts PostgreSQL cannot hold.
  [[nodiscard]] std::expected<UpsertOutcome, ApiError> upsert_recipient(
      Recipient record, std::int64_t expected_version);
  [[nodiscard]] std::expected<UpsertOutcome, ApiError> upsert_package(
      Package record, std::int64_t expected_version);
  [[nodiscard]] std::expected<UpsertOutcome, ApiError> upsert_item(
      Item record, std::int64_t expected_version);

  // The erases of Repository, each one statement: when a record of the kind
  // is stored under `id` with version `expected_version`, keeps only its id
  // and the version + 1 (a tombstone, so that no version of the id is ever
  // given twice) and returns Erased with that version; otherwise changes
  // nothing and returns Conflict with the stored version, the tombstone's,
  // or 0 when no record of the kind was ever stored under `id`. Nothing
  // below the record is erased. Throws std::overflow_error, changing
  // nothing, when the stored version is the largest std::int64_t and was
  // expected. An id that PostgreSQL's text cannot hold was never stored:
  // its erase conflicts without a round trip.
  [[nodiscard]] std::expected<EraseOutcome, ApiError> erase_recipient(
      std::string_view id, std::int64_t expected_version);
  [[nodiscard]] std::expected<EraseOutcome, ApiError> erase_package(
      std::string_view id, std::int64_t expected_version);
  [[nodiscard]] std::expected<EraseOutcome, ApiError> erase_item(
      std::string_view id, std::int64_t expected_version);

  // Repository::apply: the upserts and erases in order, each against the
  // state the earlier ones leave, stored all or none, in one transaction
  // whose statements are sent together. Returns Applied (each write's new
  // version at its index) or the first write's BatchConflict. An empty
  // batch sends nothing. Throws as the upserts and erases do, storing
  // nothing of the batch; every text is checked before anything is sent.
  [[nodiscard]] std::expected<BatchOutcome, ApiError> apply(WriteBatch batch);

  // The point reads of Repository: the record stored under `id` with its
  // version, or nullopt.
  [[nodiscard]] std::expected<std::optional<Recipient>, ApiError> get_recipient(
      std::string_view id) const;
  [[nodiscard]] std::expected<std::optional<Package>, ApiError> get_package(
      std::string_view id) const;
  [[nodiscard]] std::expected<std::optional<Item>, ApiError> get_item(
      std::string_view id) const;

  // Repository::recipient_aggregate, as of one instant: the recipient, its
  // packages and their active items, in first-stored order; nullopt when no
  // recipient has that id. One statement.
  [[nodiscard]] std::expected<std::optional<RecipientAggregate>, ApiError>
  recipient_aggregate(std::string_view id) const;

  // Repository's listings: up to max(limit, 1) stored records of one kind
  // past `cursor` (empty: from the first), in first-stored order (the order
  // of their first store or of their re-creation after an erase), read at
  // one instant in one statement, with `next`, the cursor of the following
  // page, or nullopt when no record followed at that instant. Every rule of
  // Repository's listings holds but one: a record first stored by a writer
  // whose transaction overlapped the reading of a page may be missed by
  // that walk, because first-store positions are drawn before commit. A
  // page costs O(limit) plus its records, whatever the tables hold. Throws
  // std::invalid_argument, sending nothing, when `cursor` is not empty and
  // not a cursor of that kind's listing; a cursor of another store gives an
  // unspecified page.
  [[nodiscard]] std::expected<Page<Recipient>, ApiError> list_recipients(
      std::string_view cursor = {}, std::size_t limit = 1000) const;
  [[nodiscard]] std::expected<Page<Package>, ApiError> list_packages(
      std::string_view cursor = {}, std::size_t limit = 1000) const;
  [[nodiscard]] std::expected<Page<Item>, ApiError> list_items(
      std::string_view cursor = {}, std::size_t limit = 1000) const;

  // The numbers of records stored now, as of one instant. Unlike the
  // in-memory count, this one costs the server a scan of each table, or of
  // its index of stored records once the table is vacuumed: linear in its
  // rows (tombstones included) or records, for occasional use.
  [[nodiscard]] std::expected<StoreCounts, ApiError> counts() const;

  // The counters since connect. Costs a few atomic loads; safe from any
  // thread.
  [[nodiscard]] PostgresStats stats() const noexcept;

 private:
  explicit PostgresRepository(std::unique_ptr<internal::pg::Store> store);

  std::unique_ptr<internal::pg::Store> store_;  // null only when moved from
};

// The snapshot of the recipient stored under `id`, built from its aggregate
// (one round trip) by the rules of the in-memory recipient_snapshot. Returns
// ApiError NotFound with the message "recipient " + id + " not found" when no
// recipient has that id, and Unavailable as the calls above do.
[[nodiscard]] SERVICE_EXPORT std::expected<RecipientSnapshot, ApiError>
recipient_snapshot(const PostgresRepository& repository, std::string_view id);

}  // namespace service
