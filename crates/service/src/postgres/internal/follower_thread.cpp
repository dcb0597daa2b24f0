#include "follower_thread.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <utility>

#include "../../db/internal/store.hpp"
#include "apply.hpp"
#include "pgoutput.hpp"
#include "tables.hpp"

namespace service::internal::pg {
namespace {

using std::chrono::milliseconds;

// How long the follower may go without telling the server where it is;
// well inside the default wal_sender_timeout of 60 s.
constexpr milliseconds kStatusInterval{10'000};
// Acknowledgements of applied transactions are sent at most this often,
// so that a busy stream does not pay a message per transaction.
constexpr milliseconds kAckDelay{20};
// Reconnecting waits this long at first, doubling up to the most.
constexpr milliseconds kFirstBackoff{50};
constexpr milliseconds kMostBackoff{5'000};
// The load reads for as long as the rows need; a wait for the server's
// next message is still bounded, so that a server gone silent ends it.
constexpr std::chrono::hours kLoadWait{1};
// A sync() that waits asks again for a keepalive this often, in case its
// first request crossed one in flight.
constexpr milliseconds kPokeInterval{50};

// A slot name no other follower uses: lower-case letters, digits and
// underscores, as slot names must be.
std::string slot_name() {
  static std::atomic<std::uint64_t> made{0};  // NOLINT: only a uniquifier
  std::random_device device;
  return "service_follower_" + std::to_string(::getpid()) + "_" +
         std::to_string(made.fetch_add(1)) + "_" + std::to_string(device());
}

std::string value(const PgResult& result, int row, int column) {
  if (PQntuples(result.get()) <= row ||
      PQgetisnull(result.get(), row, column) != 0) {
    return {};
  }
  return PQgetvalue(result.get(), row, column);
}

}  // namespace

WakePipe::WakePipe() {
  int fds[2];  // NOLINT(modernize-avoid-c-arrays): pipe2's interface
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw Failure(Failure::Kind::kUnavailable,
                  "the follower could not make a pipe: no descriptors");
  }
  read_ = fds[0];
  write_ = fds[1];
}

WakePipe::~WakePipe() {
  ::close(read_);
  ::close(write_);
}

void WakePipe::poke() const noexcept {
  const char byte = 1;
  // A full pipe is awake already.
  [[maybe_unused]] const ssize_t written = ::write(write_, &byte, 1);
}

void WakePipe::drain() const noexcept {
  char bytes[64];  // NOLINT(modernize-avoid-c-arrays): a scratch buffer
  while (::read(read_, bytes, sizeof bytes) > 0) {
  }
}

// The publication of the schema's tables, made once under the lock that
// connect takes for the schema, its tables added again when the schema
// was made anew.
void publish(Link& link, const Target& target, Deadline deadline) {
  const char* doing = "making the publication";
  (void)link.exec("BEGIN", deadline, doing);
  (void)link.exec(
      "SELECT pg_catalog.pg_advisory_xact_lock(pg_catalog.hashtext("
      "'service schema ' || $1))",
      {target.schema}, deadline, doing);
  const std::string name = "\"" + target.publication + "\"";
  const PgResult exists = link.exec(
      "SELECT count(*) FROM pg_catalog.pg_publication WHERE "
      "pubname = $1",
      {target.publication}, deadline, doing);
  const std::string tables[] = {std::string(Table<Recipient>::kName),
                                std::string(Table<Package>::kName),
                                std::string(Table<Item>::kName)};
  if (std::string(PQgetvalue(exists.get(), 0, 0)) == "0") {
    std::string sql = "CREATE PUBLICATION " + name + " FOR TABLE ";
    for (const std::string& table : tables) {
      if (&table != &tables[0]) sql += ", ";
      sql += target.schema_sql + "." + table;
    }
    (void)link.exec(sql, deadline, doing);
  } else {
    for (const std::string& table : tables) {
      const PgResult member = link.exec(
          "SELECT count(*) FROM pg_catalog.pg_publication_tables WHERE "
          "pubname = $1 AND schemaname = $2 AND tablename = $3",
          {target.publication, target.schema, table}, deadline, doing);
      if (std::string(PQgetvalue(member.get(), 0, 0)) == "0") {
        std::string add = "ALTER PUBLICATION " + name;
        add += " ADD TABLE ";
        add += target.schema_sql;
        add += '.';
        add += table;
        (void)link.exec(add, deadline, doing);
      }
    }
  }
  (void)link.exec("COMMIT", deadline, doing);
}

Stream open_stream(const Target& target, Deadline deadline, int wake_fd) {
  Link replication = Link::open(target.connection, true, deadline);
  replication.set_wake(wake_fd);
  Link sql = Link::open(target.connection, false, deadline);
  sql.set_wake(wake_fd);
  // Tables dropped and made again have left the publication: each stream
  // puts them back before its slot starts decoding.
  publish(sql, target, deadline);
  const std::string slot = slot_name();
  const PgResult made =
      replication.exec("CREATE_REPLICATION_SLOT " + slot +
                           " TEMPORARY LOGICAL pgoutput (SNAPSHOT 'export')",
                       deadline, "making the replication slot");
  const std::optional<Lsn> start = parse_lsn(value(made, 0, 1));
  const std::string snapshot = value(made, 0, 2);
  if (!start || snapshot.empty() || !std::ranges::all_of(snapshot, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '-';
      })) {
    throw Failure(Failure::Kind::kUnavailable,
                  "PostgreSQL: making the replication slot gave no "
                  "snapshot");
  }
  // The snapshot stays importable only while the replication connection
  // runs no other command: the load runs before START_REPLICATION.
  (void)sql.exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", deadline,
                 "loading the tables");
  (void)sql.exec("SET TRANSACTION SNAPSHOT '" + snapshot + "'", deadline,
                 "loading the tables");
  Loaded loaded = load(sql, target.schema_sql, Clock::now() + kLoadWait);
  (void)sql.exec("COMMIT", deadline, "loading the tables");
  replication.start_copy(
      "START_REPLICATION SLOT " + slot + " LOGICAL " + format_lsn(*start) +
          " (proto_version '1', publication_names '\"" + target.publication +
          "\"')",
      Clock::now() + target.timeout, "starting the replication");
  return Stream{std::move(replication), std::move(sql), *start,
                std::move(loaded)};
}

FollowerThread::FollowerThread(Target target, FollowerOptions options,
                               Stream first)
    : target_(std::move(target)), options_(std::move(options)) {
  install(first.loaded, first.start, /*reload=*/false);
  status_.streaming = true;
  first_.emplace(std::move(first));
  thread_ = std::thread([this] { run(); });
}

FollowerThread::~FollowerThread() {
  stop_.store(true, std::memory_order_release);
  stop_pipe_.poke();
  poke_pipe_.poke();
  {
    const std::lock_guard lock(mutex_);
    advanced_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void FollowerThread::install(Loaded& loaded, Lsn start, bool reload) {
  ReplicaAccess::replace(replica_, loaded.repository);
  // The old contents are freed here, outside the replica's lock.
  loaded.repository = Repository();
  {
    const std::lock_guard lock(mutex_);
    applied_ = std::max(applied_, start);
    loaded_oids_ = loaded.oids;
    if (reload) ++status_.reloads;
  }
  advanced_.notify_all();
  if (reload && options_.on_change) {
    FollowerChange change;
    change.position = start;
    change.reloaded = true;
    try {
      options_.on_change(change);
    } catch (...) {  // NOLINT(bugprone-empty-catch): documented as dropped
    }
  }
}

void FollowerThread::advance(
    Lsn lsn, std::optional<std::chrono::system_clock::time_point> commit) {
  {
    const std::lock_guard lock(mutex_);
    if (lsn <= applied_ && !commit) return;
    applied_ = std::max(applied_, lsn);
    if (commit) status_.last_commit = commit;
  }
  advanced_.notify_all();
}

void FollowerThread::set_streaming(bool streaming, std::string error) {
  const std::lock_guard lock(mutex_);
  status_.streaming = streaming;
  if (!error.empty()) status_.last_error = std::move(error);
}

FollowerStatus FollowerThread::status() const {
  const std::lock_guard lock(mutex_);
  return status_;
}

void FollowerThread::run() noexcept {
  std::optional<Stream> stream = std::move(first_);
  first_.reset();
  milliseconds backoff = kFirstBackoff;
  while (!stopping()) {
    try {
      if (!stream) {
        stream.emplace(open_stream(target_, Clock::now() + target_.timeout,
                                   stop_pipe_.fd()));
        install(stream->loaded, stream->start, /*reload=*/true);
        set_streaming(true);
        backoff = kFirstBackoff;
      }
      follow(*stream);
      set_streaming(false,
                    "rows were removed or tables replaced by hand: "
                    "reloading");
    } catch (const Failure& failure) {
      set_streaming(false, failure.what());
    } catch (const pgoutput::Malformed& failure) {
      set_streaming(false, failure.what());
    } catch (const Woken&) {
      set_streaming(false);
    } catch (const std::exception& failure) {
      set_streaming(false, failure.what());
    }
    stream.reset();
    if (stopping()) break;
    // A backoff that only the destructor cuts short.
    std::unique_lock lock(mutex_);
    advanced_.wait_for(lock, backoff, [this] { return stopping(); });
    backoff = std::min(backoff * 2, kMostBackoff);
  }
}

void FollowerThread::follow(Stream& stream) {
  Link& link = stream.replication;
  link.set_wake(poke_pipe_.fd());
  Applier applier(target_.schema, stream.loaded.oids,
                  static_cast<bool>(options_.on_change));
  const IdLookup lookup = [&](std::string_view table,
                              std::string_view key_text) {
    const PgResult found =
        stream.sql.exec("SELECT id FROM " + target_.schema_sql + "." +
                            std::string(table) + " WHERE key = $1::bytea",
                        {std::string(key_text)}, Clock::now() + target_.timeout,
                        "finding a row's id");
    std::optional<std::string> id;
    if (PQntuples(found.get()) == 1) id = value(found, 0, 0);
    return id;
  };
  Lsn applied = stream.start;
  Lsn acknowledged = 0;
  auto last_status = Clock::now() - kStatusInterval;
  pgoutput::Message message;
  const auto acknowledge = [&](bool reply) {
    link.send(standby_status(applied, reply, std::chrono::system_clock::now()),
              Clock::now() + target_.timeout, "acknowledging the stream");
    acknowledged = applied;
    last_status = Clock::now();
  };
  for (;;) {
    if (stopping()) return;
    const auto now = Clock::now();
    if (now - last_status >= kStatusInterval ||
        (applied != acknowledged && now - last_status >= kAckDelay)) {
      acknowledge(false);
    }
    const Deadline wake = applied != acknowledged
                              ? last_status + kAckDelay
                              : last_status + kStatusInterval;
    std::optional<std::string_view> received;
    try {
      received = link.receive(std::max(wake, Clock::now()), "following");
    } catch (const Woken&) {
      poke_pipe_.drain();
      if (stopping()) return;
      if (reload_wanted_.exchange(false)) return;
      if (reply_wanted_.exchange(false)) acknowledge(true);
      continue;
    }
    if (!received) {
      if (link.copy_done()) {
        throw Failure(Failure::Kind::kUnavailable,
                      "PostgreSQL: the server ended the replication "
                      "stream");
      }
      continue;
    }
    if (const auto keepalive = parse_keepalive(*received)) {
      // Everything the server sent before it is here; when no
      // transaction is open, all of it is applied.
      if (!applier.in_transaction() && keepalive->end > applied) {
        applied = keepalive->end;
        advance(applied, std::nullopt);
      }
      if (keepalive->reply || applied != acknowledged) acknowledge(false);
      continue;
    }
    const auto data = parse_xlogdata(*received);
    if (!data) continue;
    pgoutput::decode(data->data, message);
    Applier::Verdict verdict = Applier::Verdict::kGoOn;
    if (const auto* change = std::get_if<pgoutput::Change>(&message)) {
      verdict = applier.change(*change, replica_, lookup);
    } else if (std::holds_alternative<pgoutput::Begin>(message)) {
      applier.begin();
    } else if (const auto* commit = std::get_if<pgoutput::Commit>(&message)) {
      FollowerChange applied_change;
      applier.commit(replica_, applied_change);
      applied = std::max(applied, commit->end_lsn);
      // The feed hears of the transaction before sync() counts it, so that
      // once sync() returns, the feed has heard of everything it waited
      // for.
      if (options_.on_change) {
        applied_change.position = commit->end_lsn;
        applied_change.committed_at = from_pg_time(commit->commit_time);
        try {
          options_.on_change(applied_change);
        } catch (...) {  // NOLINT(bugprone-empty-catch): documented as dropped
        }
      }
      advance(applied, from_pg_time(commit->commit_time));
    } else if (const auto* relation =
                   std::get_if<pgoutput::Relation>(&message)) {
      verdict = applier.relation(*relation);
    } else if (const auto* truncate =
                   std::get_if<pgoutput::Truncate>(&message)) {
      verdict = applier.truncate(*truncate);
    }
    if (verdict == Applier::Verdict::kReload) return;
  }
}

Link FollowerThread::take_link(Deadline deadline) {
  {
    const std::lock_guard lock(mutex_);
    if (!idle_links_.empty()) {
      Link link = std::move(idle_links_.back());
      idle_links_.pop_back();
      return link;
    }
  }
  return Link::open(target_.connection, false, deadline);
}

std::expected<void, ApiError> FollowerThread::sync() {
  const Deadline deadline = Clock::now() + target_.timeout;
  Lsn wanted = 0;
  try {
    Link link = take_link(deadline);
    // The same round trip asks whether the schema's tables are still those
    // the replica was loaded from: tables dropped (or made anew) send the
    // stream nothing, and the follower would otherwise pass every position.
    const PgResult result = link.exec(
        "SELECT pg_catalog.pg_current_wal_lsn(), "
        "pg_catalog.to_regclass($1)::pg_catalog.oid, "
        "pg_catalog.to_regclass($2)::pg_catalog.oid, "
        "pg_catalog.to_regclass($3)::pg_catalog.oid",
        {target_.schema_sql + "." + std::string(Table<Recipient>::kName),
         target_.schema_sql + "." + std::string(Table<Package>::kName),
         target_.schema_sql + "." + std::string(Table<Item>::kName)},
        deadline, "reading the server's log position");
    const std::optional<Lsn> position = parse_lsn(value(result, 0, 0));
    if (!position) {
      return std::unexpected(
          ApiError{ApiError::Kind::Unavailable,
                   "PostgreSQL: the server gave no log position"});
    }
    std::array<std::uint32_t, 3> oids{};
    for (std::size_t kind = 0; kind < oids.size(); ++kind) {
      const std::string oid = value(result, 0, static_cast<int>(kind) + 1);
      oids[kind] =
          oid.empty() ? 0 : static_cast<std::uint32_t>(std::stoul(oid));
    }
    bool replaced = false;
    {
      const std::lock_guard lock(mutex_);
      replaced = oids != loaded_oids_;
    }
    if (replaced) {
      reload_wanted_.store(true);
      poke_pipe_.poke();
      const std::lock_guard lock(mutex_);
      idle_links_.push_back(std::move(link));
      return std::unexpected(ApiError{
          ApiError::Kind::Unavailable,
          "PostgreSQL: the schema's tables were dropped or made anew since "
          "the follower loaded them; it loads them again by itself"});
    }
    wanted = *position;
    const std::lock_guard lock(mutex_);
    idle_links_.push_back(std::move(link));
  } catch (const Failure& failure) {
    return std::unexpected(api_error(failure));
  }
  std::unique_lock lock(mutex_);
  while (applied_ < wanted) {
    if (stopping()) break;
    const auto now = Clock::now();
    if (now >= deadline) break;
    // An idle stream says where it is only when asked: ask the thread to
    // request a keepalive, whose position then counts as applied.
    reply_wanted_.store(true);
    poke_pipe_.poke();
    advanced_.wait_until(lock, std::min(deadline, now + kPokeInterval),
                         [&] { return applied_ >= wanted || stopping(); });
  }
  if (applied_ >= wanted) return {};
  std::string message =
      status_.streaming
          ? "PostgreSQL: the follower had applied the server's log up to " +
                format_lsn(applied_) + ", not yet to " + format_lsn(wanted) +
                ", within the timeout"
          : "PostgreSQL: the follower is not streaming (" +
                (status_.last_error.empty() ? std::string("reconnecting")
                                            : status_.last_error) +
                "); it reconnects by itself";
  return std::unexpected(
      ApiError{ApiError::Kind::Unavailable, std::move(message)});
}

}  // namespace service::internal::pg
