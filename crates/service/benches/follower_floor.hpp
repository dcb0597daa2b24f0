// The floors that the follower's benchmark measures it against: a bare
// reader of the same logical replication stream, and a bare COPY of the
// same tables. Both are written here over libpq by hand on purpose, not
// through the library's internals: a floor is what the least code that
// does the job costs, and sharing the library's code would measure the
// library against itself.
#pragma once

#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "bench_server.hpp"

namespace follower_floor {

using bench_pg::Conn;
using bench_pg::Res;

// `conninfo` (key=value words or a URI) with `key` set to `value`, which
// must need no quoting in a URI beyond what `uri_value` already has.
inline std::string with_setting(const std::string& conninfo,
                                std::string_view key, std::string_view value,
                                std::string_view uri_value) {
  if (conninfo.find("://") == std::string::npos) {
    return conninfo + " " + std::string(key) + "='" + std::string(value) + "'";
  }
  return conninfo + (conninfo.find('?') == std::string::npos ? '?' : '&') +
         std::string(key) + "=" + std::string(uri_value);
}

inline Conn connect(const std::string& conninfo) {
  Conn conn(PQconnectdb(conninfo.c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error(std::string("floor: connecting failed: ") +
                             PQerrorMessage(conn.get()));
  }
  return conn;
}

// Runs `sql`, throwing unless it gave `wanted` or, by default, rows or none.
inline Res exec(PGconn* conn, const std::string& sql,
                ExecStatusType wanted = PGRES_COMMAND_OK) {
  Res result(PQexec(conn, sql.c_str()));
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != wanted && status != PGRES_TUPLES_OK &&
      status != PGRES_COMMAND_OK) {
    throw std::runtime_error("floor: " + sql + ": " +
                             PQresultErrorMessage(result.get()));
  }
  return result;
}

// Big-endian fields off the front of a message.
class Reader {
 public:
  explicit Reader(std::string_view data) noexcept : data_(data) {}
  std::uint64_t be(std::size_t bytes) {
    need(bytes);
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
      value = (value << 8U) | static_cast<unsigned char>(data_[i]);
    }
    data_.remove_prefix(bytes);
    return value;
  }
  std::string_view bytes(std::size_t count) {
    need(count);
    const std::string_view taken = data_.substr(0, count);
    data_.remove_prefix(count);
    return taken;
  }
  // A NUL-terminated string.
  std::string_view string() {
    const std::size_t end = data_.find('\0');
    if (end == std::string_view::npos) throw std::runtime_error("floor: cut");
    const std::string_view taken = data_.substr(0, end);
    data_.remove_prefix(end + 1);
    return taken;
  }
  [[nodiscard]] std::string_view rest() const noexcept { return data_; }

 private:
  void need(std::size_t count) const {
    if (data_.size() < count) throw std::runtime_error("floor: cut short");
  }
  std::string_view data_;
};

// A bare pgoutput reader: a temporary logical slot (pgoutput), streamed
// with proto_version 1 from the publication given, decoding every message
// only as far as finding, in the recipients table of `schema`, the rows of
// one id, whose version it publishes when their transaction's commit
// arrives. It acknowledges the last commit it saw once a second and when
// asked, as any client must. A thread of its own reads the stream; paused,
// it reads nothing, so that the server's sender stalls once the socket is
// full, as it does for a follower whose thread is held.
class StreamFloor {
 public:
  StreamFloor(const std::string& conninfo, const std::string& publication,
              std::string schema, std::string watched_id, bool paused)
      : conn_(connect(
            with_setting(conninfo, "replication", "database", "database"))),
        schema_(std::move(schema)),
        watched_id_(std::move(watched_id)),
        paused_(paused) {
    static std::atomic<unsigned> made{0};
    const std::string slot = "bench_floor_" + std::to_string(::getpid()) + "_" +
                             std::to_string(made.fetch_add(1));
    const Res created = exec(conn_.get(), "CREATE_REPLICATION_SLOT " + slot +
                                              " TEMPORARY LOGICAL pgoutput "
                                              "(SNAPSHOT 'nothing')");
    const std::string start = PQgetvalue(created.get(), 0, 1);
    const Res started = exec(
        conn_.get(),
        "START_REPLICATION SLOT " + slot + " LOGICAL " + start +
            " (proto_version '1', publication_names '" + publication + "')",
        PGRES_COPY_BOTH);
    if (PQresultStatus(started.get()) != PGRES_COPY_BOTH) {
      throw std::runtime_error("floor: the stream did not start");
    }
    thread_ = std::thread([this] { run(); });
  }
  StreamFloor(const StreamFloor&) = delete;
  StreamFloor& operator=(const StreamFloor&) = delete;
  ~StreamFloor() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    resumed_.notify_all();
    thread_.join();
  }

  void resume() {
    {
      const std::lock_guard lock(mutex_);
      paused_ = false;
    }
    resumed_.notify_all();
  }

  // The watched id's version as of the last commit decoded; 0 before.
  [[nodiscard]] std::int64_t version() const noexcept {
    return version_.load(std::memory_order_acquire);
  }
  // Why the thread stopped reading; "" while it reads.
  [[nodiscard]] std::string error() const {
    const std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  void run() noexcept {
    try {
      read_stream();
    } catch (const std::exception& failure) {
      const std::lock_guard lock(mutex_);
      error_ = failure.what();
    }
  }

  void read_stream() {
    PGconn* const conn = conn_.get();
    auto last_status = std::chrono::steady_clock::now();
    for (;;) {
      if (paused_.load(std::memory_order_acquire) ||
          stop_.load(std::memory_order_acquire)) {
        std::unique_lock lock(mutex_);
        resumed_.wait(lock, [this] { return stop_ || !paused_; });
        if (stop_) return;
      }
      char* buffer = nullptr;
      const int size = PQgetCopyData(conn, &buffer, 1);
      if (size > 0) {
        const std::unique_ptr<char, decltype(&PQfreemem)> owned(buffer,
                                                                &PQfreemem);
        on_message(std::string_view(buffer, static_cast<std::size_t>(size)));
        continue;
      }
      if (size < 0) {
        throw std::runtime_error(std::string("floor: the stream ended: ") +
                                 PQerrorMessage(conn));
      }
      const auto now = std::chrono::steady_clock::now();
      if (now - last_status >= std::chrono::seconds(1)) {
        send_status();
        last_status = now;
      }
      pollfd wait{.fd = PQsocket(conn), .events = POLLIN, .revents = 0};
      (void)::poll(&wait, 1, 100);
      if (PQconsumeInput(conn) == 0) {
        throw std::runtime_error(std::string("floor: reading failed: ") +
                                 PQerrorMessage(conn));
      }
    }
  }

  void on_message(std::string_view message) {
    Reader in(message);
    const auto kind = static_cast<char>(in.be(1));
    if (kind == 'k') {
      (void)in.be(8);  // the server's end of WAL
      (void)in.be(8);  // its clock
      if (in.be(1) != 0) send_status();
      return;
    }
    if (kind != 'w') return;
    (void)in.be(8);  // start
    (void)in.be(8);  // end
    (void)in.be(8);  // the server's clock
    decode(Reader(in.rest()));
  }

  void decode(Reader in) {
    const auto kind = static_cast<char>(in.be(1));
    switch (kind) {
      case 'B':
        pending_ = 0;
        return;
      case 'C':
        (void)in.be(1);  // flags
        (void)in.be(8);  // the commit's position
        flushed_ = in.be(8);
        if (pending_ != 0) version_.store(pending_, std::memory_order_release);
        pending_ = 0;
        return;
      case 'R':
        relation(in);
        return;
      case 'I': {
        const auto relid = static_cast<std::uint32_t>(in.be(4));
        (void)in.be(1);  // 'N'
        tuple(in, relid);
        return;
      }
      case 'U': {
        const auto relid = static_cast<std::uint32_t>(in.be(4));
        const auto part = static_cast<char>(in.be(1));
        if (part == 'K' || part == 'O') {
          tuple(in, 0);
          (void)in.be(1);  // 'N'
        }
        tuple(in, relid);
        return;
      }
      default:
        return;  // deletes, truncates, types, origins: not watched
    }
  }

  void relation(Reader& in) {
    const auto relid = static_cast<std::uint32_t>(in.be(4));
    const std::string_view ns = in.string();
    const std::string_view name = in.string();
    (void)in.be(1);  // replica identity
    const auto columns = static_cast<int>(in.be(2));
    if (ns != schema_ || name != "recipients") return;
    watched_relid_ = relid;
    for (int i = 0; i < columns; ++i) {
      (void)in.be(1);  // flags
      const std::string_view column = in.string();
      (void)in.be(4);  // type
      (void)in.be(4);  // modifier
      if (column == "id") id_column_ = i;
      if (column == "version") version_column_ = i;
    }
  }

  void tuple(Reader& in, std::uint32_t relid) {
    const auto columns = static_cast<int>(in.be(2));
    std::string_view id;
    std::string_view version;
    for (int i = 0; i < columns; ++i) {
      if (static_cast<char>(in.be(1)) != 't') continue;
      const std::string_view text = in.bytes(in.be(4));
      if (i == id_column_) id = text;
      if (i == version_column_) version = text;
    }
    if (relid == 0 || relid != watched_relid_ || id != watched_id_) return;
    std::int64_t parsed = 0;
    (void)std::from_chars(version.data(), version.data() + version.size(),
                          parsed);
    pending_ = parsed;
  }

  void send_status() {
    std::string message(1, 'r');
    for (int i = 0; i < 3; ++i) put_be64(message, flushed_);
    put_be64(message, 0);  // the clock: the server only logs it
    message += '\0';
    if (PQputCopyData(conn_.get(), message.data(),
                      static_cast<int>(message.size())) != 1 ||
        PQflush(conn_.get()) != 0) {
      throw std::runtime_error("floor: acknowledging failed");
    }
  }

  static void put_be64(std::string& out, std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) {
      out += static_cast<char>((value >> static_cast<unsigned>(shift)) & 0xFFU);
    }
  }

  Conn conn_;
  const std::string schema_;
  const std::string watched_id_;
  // Only the thread's, once it runs.
  std::uint32_t watched_relid_ = 0;
  int id_column_ = -1;
  int version_column_ = -1;
  std::int64_t pending_ = 0;
  std::uint64_t flushed_ = 0;
  std::atomic<std::int64_t> version_{0};

  mutable std::mutex mutex_;
  std::condition_variable resumed_;
  // Set under mutex_, read without it on every message.
  std::atomic<bool> paused_;
  std::atomic<bool> stop_{false};
  std::string error_;
  std::thread thread_;  // last: starts once the rest is made
};

// Reads every row of `tables` (qualified names) with COPY ... TO STDOUT in
// binary and drops them; returns the bytes read.
inline std::size_t copy_out(PGconn* conn,
                            std::initializer_list<std::string> tables) {
  std::size_t bytes = 0;
  for (const std::string& table : tables) {
    const Res started = exec(
        conn, "COPY " + table + " TO STDOUT (FORMAT binary)", PGRES_COPY_OUT);
    for (;;) {
      char* buffer = nullptr;
      const int size = PQgetCopyData(conn, &buffer, 0);
      if (size < 0) break;
      bytes += static_cast<std::size_t>(size);
      PQfreemem(buffer);
    }
    while (const Res rest{PQgetResult(conn)}) {
      if (PQresultStatus(rest.get()) != PGRES_COMMAND_OK) {
        throw std::runtime_error("floor: COPY failed");
      }
    }
  }
  return bytes;
}

}  // namespace follower_floor
