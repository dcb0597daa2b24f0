/*
 * Runs a libpq connection without blocking past a deadline, and encodes and decodes the
 * replication messages that travel over it. Link::open connects and switches the handle to
 * nonblocking mode; after that, exec, receive and send try a libpq call and go through wait
 * whenever it would block. A copy begins with start_copy and is read with receive until that
 * returns nullopt, after which copy_done_ tells an ended copy from a passed deadline. Lost
 * connections and timeouts surface as unavailable failures, while errors reported by the server go
 * through result_failure. The free functions at the end handle the message layouts and
 * PostgreSQL's clock.
 */
#include "replication.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

namespace service::internal::pg {
namespace {

void put_be64(std::string& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) {
    out += static_cast<char>((value >> shift) & 0xFFU);
  }
}

// Requires at least 8 bytes in at; the parsers below check the message's size before they call it.
std::uint64_t get_be64(std::string_view at) noexcept {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    value = (value << 8U) | static_cast<unsigned char>(at[i]);
  }
  return value;
}

// Unix time of PostgreSQL's epoch, 2000-01-01 00:00 UTC.
constexpr std::chrono::seconds kPgEpoch{946'684'800};

}  // namespace

// Reads two hexadecimal halves of 32 bits each: 16/B374D848 gives 0x16B374D848. A half that is
// empty, exceeds 32 bits or has other characters after its digits yields nullopt, and so does a
// second slash.
std::optional<Lsn> parse_lsn(std::string_view text) noexcept {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::uint32_t high = 0;
  std::uint32_t low = 0;
  const std::string_view high_text = text.substr(0, slash);
  const std::string_view low_text = text.substr(slash + 1);
  const auto [high_end, high_error] = std::from_chars(
      high_text.data(), high_text.data() + high_text.size(), high, 16);
  const auto [low_end, low_error] = std::from_chars(
      low_text.data(), low_text.data() + low_text.size(), low, 16);
  if (high_error != std::errc() ||
      high_end != high_text.data() + high_text.size() ||
      low_error != std::errc() ||
      low_end != low_text.data() + low_text.size() || high_text.empty() ||
      low_text.empty()) {
    return std::nullopt;
  }
  return (Lsn{high} << 32U) | low;
}

std::string format_lsn(Lsn lsn) {
  // Each half takes at most 8 digits, so with the slash 17 characters are the longest result and
  // to_chars cannot run out of room.
  std::array<char, 20> text{};
  char* at = std::to_chars(text.data(), text.data() + 8,
                           static_cast<std::uint32_t>(lsn >> 32U), 16)
                 .ptr;
  *at++ = '/';
  at = std::to_chars(at, text.data() + text.size(),
                     static_cast<std::uint32_t>(lsn), 16)
           .ptr;
  std::string result(text.data(), at);
  // to_chars writes lower-case digits, while the server prints these positions in upper case.
  std::ranges::transform(result, result.begin(), [](char c) {
    return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c;
  });
  return result;
}

Failure result_failure(const PGresult* result, const char* doing) {
  // A result that libpq made itself may lack these fields, so both can be null; the whole error
  // message then stands in for the primary one.
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  return server_failure(
      doing, primary != nullptr ? primary : PQresultErrorMessage(result),
      state == nullptr ? "" : state);
}

Link Link::open(const ConnectTarget& target, bool replication,
                Deadline deadline) {
  deadline = target.connect_deadline(Clock::now(), deadline);
  ConnectionString::Resolved resolved = target.resolved(deadline);
  // In this mode the server takes replication commands as well as SQL for the named database, but
  // only through the simple query protocol. On such a link exec must be called without params.
  if (replication) resolved.set("replication", "database");
  PGconn* handle =
      PQconnectStartParams(resolved.keywords.data(), resolved.values.data(), 0);
  if (handle == nullptr) {
    throw Failure(Failure::Kind::kUnavailable,
                  "PostgreSQL: connecting failed: out of memory");
  }
  Link link(handle);
  try {
    // wait finds the socket through the Link, so the Link has to hold the handle before connecting
    // starts.
    drive_connect(handle,
                  [&](bool write) { return link.wait(write, deadline); });
  } catch (const Failure& failure) {
    // The text of a connection error can repeat parts of the target, so it is redacted before it
    // leaves; the kind is kept.
    throw Failure(failure.kind(), target.redact(failure.what()));
  }
  PQsetErrorVerbosity(handle, PQERRORS_DEFAULT);
  // Without this, libpq would block inside a send when the socket is full, and the deadlines in
  // exec and send would not hold.
  if (PQsetnonblocking(handle, 1) != 0) link.lost("connecting");
  return link;
}

// Returns true when the socket has something to report and false once the deadline has passed,
// even if data is ready by then. The socket is fetched anew on each call because libpq may change
// it while connecting.
bool Link::wait(bool write, Deadline deadline) {
  std::array<pollfd, 2> fds{};
  fds[0].fd = PQsocket(handle_.get());
  // Input is watched while writing too: the server may itself be stuck sending to us, and would
  // not read until we do.
  fds[0].events = static_cast<short>(POLLIN | (write ? POLLOUT : 0));
  fds[1].fd = wake_fd_;
  fds[1].events = POLLIN;
  const nfds_t count = wake_fd_ >= 0 ? 2 : 1;
  if (fds[0].fd < 0) lost("waiting for the server");
  for (;;) {
    // Rounds up, so that 0.3 ms left becomes a wait of 1 ms and is not taken for a deadline
    // already passed.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // The cap keeps a distant deadline within poll's int; when a minute passes without an event,
    // the loop computes the rest and polls again.
    const int ready =
        ::poll(fds.data(), count,
               static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) lost("waiting for the server");
    // Tested before the server's socket, so a wake-up wins when both are ready. Nothing is read
    // from wake_fd_ here, so it stays readable for later waits.
    if (count == 2 && (fds[1].revents & POLLIN) != 0) throw Woken{};
    // An error or hang-up on the socket also counts as ready; the caller's next libpq call then
    // reports it.
    if (ready > 0) return true;
  }
}

void Link::lost(const char* doing) {
  throw Failure(Failure::Kind::kUnavailable,
                std::string("PostgreSQL: ") + doing +
                    ": the connection was lost: " +
                    one_line(PQerrorMessage(handle_.get())));
}

// Waits until PQgetResult can answer without blocking. A null result means that the command has no
// more results, which the draining loops below rely on.
PgResult Link::next_result(Deadline deadline, const char* doing) {
  while (PQisBusy(handle_.get()) != 0) {
    if (!wait(false, deadline)) {
      throw Failure(Failure::Kind::kUnavailable,
                    std::string("PostgreSQL: ") + doing + ": timed out");
    }
    if (PQconsumeInput(handle_.get()) == 0) lost(doing);
  }
  return PgResult(PQgetResult(handle_.get()));
}

PgResult Link::exec(const std::string& sql,
                    const std::vector<std::string>& params, Deadline deadline,
                    const char* doing) {
  int sent = 0;
  if (params.empty()) {
    sent = PQsendQuery(handle_.get(), sql.c_str());
  } else {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const std::string& param : params) values.push_back(param.c_str());
    // The parameters go as text, with their types left for the server to infer.
    sent = PQsendQueryParams(handle_.get(), sql.c_str(),
                             static_cast<int>(params.size()), nullptr,
                             values.data(), nullptr, nullptr, 0);
  }
  if (sent == 0) lost(doing);
  for (;;) {
    const int flushed = PQflush(handle_.get());
    if (flushed == 0) break;
    if (flushed < 0) lost(doing);
    if (!wait(true, deadline)) {
      throw Failure(Failure::Kind::kUnavailable,
                    std::string("PostgreSQL: ") + doing + ": timed out");
    }
    // wait may have returned because input arrived. Taking it in lets a server blocked on its own
    // output go on to read the rest of the query.
    if (PQconsumeInput(handle_.get()) == 0) lost(doing);
  }
  PgResult first = next_result(deadline, doing);
  if (first == nullptr) lost(doing);
  const ExecStatusType status = PQresultStatus(first.get());
  // A copy must return before the draining loop: libpq would keep handing out the same copy
  // result, and the rows are for receive to fetch.
  if (status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) return first;
  // The rest of a multi-result answer (none for one statement) is read,
  // so that the link is idle again.
  while (PgResult more = next_result(deadline, doing)) {
  }
  // Judged only after draining, so that a statement the server rejected still leaves the link
  // ready for another command.
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    if (PQstatus(handle_.get()) == CONNECTION_BAD) lost(doing);
    throw result_failure(first.get(), doing);
  }
  return first;
}

void Link::start_copy(const std::string& sql, Deadline deadline,
                      const char* doing) {
  // Cleared before the command is sent, so that the end of an earlier copy is not mistaken for the
  // end of this one.
  copy_done_ = false;
  const PgResult result = exec(sql, deadline, doing);
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COPY_OUT && status != PGRES_COPY_BOTH) {
    throw Failure(Failure::Kind::kUnavailable,
                  std::string("PostgreSQL: ") + doing +
                      ": the server did not start copying");
  }
}

// The view returned lasts until the next call, which frees the buffer under it. nullopt with
// copy_done_ still false means the deadline passed; the copy is still open and may be read
// further.
std::optional<std::string_view> Link::receive(Deadline deadline,
                                              const char* doing) {
  buffer_.reset();
  for (;;) {
    char* data = nullptr;
    // The last argument asks for no blocking: a positive size is a whole message, 0 means none has
    // arrived in full yet, -1 the end of the copy and -2 an error.
    const int size = PQgetCopyData(handle_.get(), &data, 1);
    if (size > 0) {
      buffer_.reset(data);
      return std::string_view(data, static_cast<std::size_t>(size));
    }
    if (size == -1) {
      // The end of the data does not mean success: a copy that failed midway also ends here, and
      // the result that follows tells which it was.
      const PgResult result = next_result(deadline, doing);
      while (PgResult more = next_result(deadline, doing)) {
      }
      if (result == nullptr ||
          PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
        if (result == nullptr || PQstatus(handle_.get()) == CONNECTION_BAD) {
          lost(doing);
        }
        throw result_failure(result.get(), doing);
      }
      copy_done_ = true;
      return std::nullopt;
    }
    if (size < -1) lost(doing);
    if (!wait(false, deadline)) return std::nullopt;
    if (PQconsumeInput(handle_.get()) == 0) lost(doing);
  }
}

void Link::send(std::string_view message, Deadline deadline,
                const char* doing) {
  for (;;) {
    const int put = PQputCopyData(handle_.get(), message.data(),
                                  static_cast<int>(message.size()));
    if (put < 0) lost(doing);
    // 1 means the message was queued. 0 means that libpq has no room for it yet, so the same
    // message is offered again after waiting.
    if (put == 1) break;
    if (!wait(true, deadline)) {
      throw Failure(Failure::Kind::kUnavailable,
                    std::string("PostgreSQL: ") + doing + ": timed out");
    }
  }
  // Queued bytes may still sit in libpq's buffer; this loop returns once they have been handed to
  // the socket.
  for (;;) {
    const int flushed = PQflush(handle_.get());
    if (flushed == 0) return;
    if (flushed < 0) lost(doing);
    if (!wait(true, deadline)) {
      throw Failure(Failure::Kind::kUnavailable,
                    std::string("PostgreSQL: ") + doing + ": timed out");
    }
    if (PQconsumeInput(handle_.get()) == 0) lost(doing);
  }
}

// The header is 25 bytes: the type, the start position at 1, the server's end position at 9 and
// its clock at 17, which is not kept. A message of exactly 25 bytes gives empty data.
std::optional<XLogData> parse_xlogdata(std::string_view message) noexcept {
  constexpr std::size_t kHeader = 1 + 8 + 8 + 8;
  if (message.size() < kHeader || message[0] != 'w') return std::nullopt;
  return XLogData{get_be64(message.substr(1)), get_be64(message.substr(9)),
                  message.substr(kHeader)};
}

std::optional<Keepalive> parse_keepalive(std::string_view message) noexcept {
  // The server's clock at bytes 9 to 16 is skipped; byte 17 says whether the server wants a reply
  // at once.
  if (message.size() < 1 + 8 + 8 + 1 || message[0] != 'k') return std::nullopt;
  return Keepalive{get_be64(message.substr(1)), message[17] != 0};
}

std::string standby_status(Lsn applied, bool reply,
                           std::chrono::system_clock::time_point now) {
  std::string message(1, 'r');
  // The three positions are, in order, written, flushed and applied. Reporting applied for each
  // keeps the server from discarding log that has not been applied yet.
  put_be64(message, applied);
  put_be64(message, applied);
  put_be64(message, applied);
  // Counts from PostgreSQL's epoch, not from Unix's: one second past midnight on 2000-01-01 UTC is
  // sent as 1000000.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
      now.time_since_epoch() - kPgEpoch);
  put_be64(message, static_cast<std::uint64_t>(micros.count()));
  message += static_cast<char>(reply ? 1 : 0);
  return message;
}

// The inverse of the conversion in standby_status: 0 gives 2000-01-01 00:00 UTC, and a negative
// count gives an earlier time. The cast fits the sum to the system clock's own tick.
std::chrono::system_clock::time_point from_pg_time(
    std::int64_t micros) noexcept {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          kPgEpoch + std::chrono::microseconds(micros)));
}

}  // namespace service::internal::pg
