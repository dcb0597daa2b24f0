#include "connection.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace service::internal::pg {
namespace {

// libpq's messages end with a newline and may span lines; a message of
// this library is one line.
std::string one_line(const char* text) {
  std::string line = text == nullptr ? "" : text;
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) {
    line.pop_back();
  }
  std::ranges::replace(line, '\n', ' ');
  std::ranges::replace(line, '\t', ' ');
  return line;
}

std::string describe(const char* doing, const char* what) {
  std::string message = "PostgreSQL: ";
  message += doing;
  message += ": ";
  message += one_line(what);
  return message;
}

struct OptionsDeleter {
  void operator()(PQconninfoOption* options) const noexcept {
    PQconninfoFree(options);
  }
};

}  // namespace

ConnectionString::ConnectionString(std::string_view conninfo) {
  char* error = nullptr;
  const std::string text(conninfo);
  const std::unique_ptr<PQconninfoOption, OptionsDeleter> options(
      PQconninfoParse(text.c_str(), &error));
  PQfreemem(error);
  if (options == nullptr) {
    throw Failure(Failure::Kind::kUnavailable,
                  "PostgreSQL: the connection string could not be parsed");
  }
  for (const PQconninfoOption* option = options.get();
       option->keyword != nullptr; ++option) {
    if (option->val == nullptr) continue;
    const std::string_view keyword = option->keyword;
    if (keyword == "password") password_ = option->val;
    // The library's own settings follow and win.
    if (keyword == "client_encoding") continue;
    keywords_.emplace_back(option->keyword);
    values_.emplace_back(option->val);
  }
  keywords_.emplace_back("client_encoding");
  values_.emplace_back("UTF8");
  if (std::ranges::find(keywords_, "application_name") == keywords_.end()) {
    keywords_.emplace_back("application_name");
    values_.emplace_back("service");
  }
}

namespace {

std::vector<const char*> pointers(const std::vector<std::string>& texts) {
  std::vector<const char*> result;
  result.reserve(texts.size() + 1);
  for (const std::string& text : texts) result.push_back(text.c_str());
  result.push_back(nullptr);
  return result;
}

}  // namespace

std::vector<const char*> ConnectionString::keywords() const {
  return pointers(keywords_);
}

std::vector<const char*> ConnectionString::values() const {
  return pointers(values_);
}

std::string ConnectionString::redact(std::string text) const {
  if (password_.empty()) return text;
  for (std::size_t at = text.find(password_); at != std::string::npos;
       at = text.find(password_, at + 3)) {
    text.replace(at, password_.size(), "***");
  }
  return text;
}

Connection Connection::open(const ConnectionString& target, Deadline deadline) {
  const std::vector<const char*> keywords = target.keywords();
  const std::vector<const char*> values = target.values();
  PGconn* raw = PQconnectStartParams(keywords.data(), values.data(), 0);
  if (raw == nullptr) {
    throw Failure(Failure::Kind::kUnavailable,
                  "PostgreSQL: connecting failed: out of memory");
  }
  Connection connection(raw);
  // libpq writes the server's notices and warnings to stderr by default; a
  // library keeps quiet.
  PQsetNoticeProcessor(raw, [](void*, const char*) {}, nullptr);
  if (PQstatus(raw) == CONNECTION_BAD) {
    throw Failure(Failure::Kind::kUnavailable,
                  describe("connecting failed", PQerrorMessage(raw)));
  }
  // PQconnectPoll says which way to wait; each wait is bounded by the
  // deadline, which libpq's own connect_timeout (2 s at least) is not.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) {
      throw Failure(Failure::Kind::kUnavailable,
                    describe("connecting failed", PQerrorMessage(raw)));
    }
    const int fd = PQsocket(raw);
    if (fd < 0) {
      throw Failure(Failure::Kind::kUnavailable,
                    describe("connecting failed", PQerrorMessage(raw)));
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      throw Failure(Failure::Kind::kUnavailable,
                    "PostgreSQL: connecting timed out");
    }
    pollfd entry{
        fd,
        static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT),
        0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) {
      throw Failure(Failure::Kind::kUnavailable,
                    describe("connecting failed", std::strerror(errno)));
    }
    if (ready == 0) {
      throw Failure(Failure::Kind::kUnavailable,
                    "PostgreSQL: connecting timed out");
    }
    state = PQconnectPoll(raw);
  }
  const char* encoding = PQparameterStatus(raw, "server_encoding");
  if (encoding == nullptr || std::string_view(encoding) != "UTF8") {
    throw Failure(Failure::Kind::kUnavailable,
                  "PostgreSQL: the database's encoding is " +
                      std::string(encoding == nullptr ? "unknown" : encoding) +
                      ", not UTF8");
  }
  if (PQsetnonblocking(raw, 1) != 0 || PQenterPipelineMode(raw) != 1) {
    throw Failure(
        Failure::Kind::kUnavailable,
        describe("setting up the connection failed", PQerrorMessage(raw)));
  }
  return connection;
}

bool Connection::idle_and_open() noexcept {
  PGconn* raw = handle_.get();
  if (raw == nullptr || PQstatus(raw) != CONNECTION_OK ||
      PQtransactionStatus(raw) != PQTRANS_IDLE) {
    return false;
  }
  // A server that went away has closed the socket: it reads as ready, and
  // consuming finds the end.
  pollfd entry{PQsocket(raw), POLLIN, 0};
  if (entry.fd < 0) return false;
  if (::poll(&entry, 1, 0) > 0) {
    if ((entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
    if (PQconsumeInput(raw) == 0) return false;
    // A notice or parameter report is harmless; anything else is not.
    if (PQstatus(raw) != CONNECTION_OK) return false;
  }
  return true;
}

void Connection::lost(const char* doing) {
  throw Failure(Failure::Kind::kUnavailable,
                describe(doing, PQerrorMessage(handle_.get())));
}

void Connection::wait(bool write, Deadline deadline, const char* doing) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) {
    throw Failure(Failure::Kind::kUnavailable,
                  std::string("PostgreSQL: timed out ") + doing);
  }
  pollfd entry{PQsocket(handle_.get()),
               static_cast<short>(POLLIN | (write ? POLLOUT : 0)), 0};
  if (entry.fd < 0) lost(doing);
  const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
  if (ready < 0 && errno != EINTR) {
    throw Failure(Failure::Kind::kUnavailable,
                  describe(doing, std::strerror(errno)));
  }
  if (ready == 0) {
    throw Failure(Failure::Kind::kUnavailable,
                  std::string("PostgreSQL: timed out ") + doing);
  }
}

void Connection::send_query(const char* sql, const std::vector<Param>& params) {
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats(params.size(), 1);
  std::vector<Oid> types;
  for (const Param& param : params) {
    values.push_back(param.data);
    lengths.push_back(param.length);
    types.push_back(param.type);
  }
  if (PQsendQueryParams(handle_.get(), sql, static_cast<int>(params.size()),
                        types.data(), values.data(), lengths.data(),
                        formats.data(), 1) != 1) {
    lost("sending a statement failed");
  }
}

void Connection::send_prepared(const char* name,
                               const std::vector<Param>& params) {
  // Small arrays on the stack for the usual statement; a vector past that.
  constexpr std::size_t kInline = 32;
  std::array<const char*, kInline> inline_values{};
  std::array<int, kInline> inline_lengths{};
  std::array<int, kInline> inline_formats{};
  std::vector<const char*> more_values;
  std::vector<int> more_lengths;
  std::vector<int> more_formats;
  const char** values = inline_values.data();
  int* lengths = inline_lengths.data();
  int* formats = inline_formats.data();
  if (params.size() > kInline) {
    more_values.resize(params.size());
    more_lengths.resize(params.size());
    more_formats.resize(params.size());
    values = more_values.data();
    lengths = more_lengths.data();
    formats = more_formats.data();
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    values[i] = params[i].data;
    lengths[i] = params[i].length;
    formats[i] = 1;
  }
  if (PQsendQueryPrepared(handle_.get(), name, static_cast<int>(params.size()),
                          values, lengths, formats, 1) != 1) {
    lost("sending a statement failed");
  }
}

void Connection::send_prepare(const char* name, const std::string& sql,
                              const std::vector<unsigned>& types) {
  const std::vector<Oid> oids(types.begin(), types.end());
  if (PQsendPrepare(handle_.get(), name, sql.c_str(),
                    static_cast<int>(oids.size()), oids.data()) != 1) {
    lost("preparing a statement failed");
  }
}

void Connection::sync(Deadline deadline) {
  PGconn* raw = handle_.get();
  if (PQpipelineSync(raw) != 1) lost("sending failed");
  // Reading while sending: a server whose answers fill the socket stops
  // reading until they are read.
  for (;;) {
    const int flushed = PQflush(raw);
    if (flushed == 0) return;
    if (flushed < 0) lost("sending failed");
    wait(true, deadline, "sending");
    if (PQconsumeInput(raw) == 0) lost("sending failed");
  }
}

Result Connection::receive(Deadline deadline) {
  PGconn* raw = handle_.get();
  for (;;) {
    while (PQisBusy(raw) == 1) {
      wait(false, deadline, "waiting for the server");
      if (PQconsumeInput(raw) == 0) lost("receiving failed");
    }
    Result result(PQgetResult(raw));
    if (result == nullptr) {
      // Between two statements' results; a broken connection also ends
      // here.
      if (PQstatus(raw) != CONNECTION_OK) lost("receiving failed");
      continue;
    }
    // Every statement's results end with a null, which the next call skips.
    const ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_PIPELINE_SYNC) {
      throw Failure(Failure::Kind::kUnavailable,
                    "PostgreSQL: the server answered fewer statements than "
                    "were sent");
    }
    if (status == PGRES_FATAL_ERROR && PQstatus(raw) != CONNECTION_OK) {
      lost("the connection broke");
    }
    // Drain the null that ends this statement, so that the next receive
    // starts at the next statement.
    for (;;) {
      while (PQisBusy(raw) == 1) {
        wait(false, deadline, "waiting for the server");
        if (PQconsumeInput(raw) == 0) lost("receiving failed");
      }
      const Result extra(PQgetResult(raw));
      if (extra == nullptr) break;
    }
    return result;
  }
}

void Connection::finish(Deadline deadline) {
  PGconn* raw = handle_.get();
  while (PQisBusy(raw) == 1) {
    wait(false, deadline, "waiting for the server");
    if (PQconsumeInput(raw) == 0) lost("receiving failed");
  }
  const Result result(PQgetResult(raw));
  if (result == nullptr ||
      PQresultStatus(result.get()) != PGRES_PIPELINE_SYNC) {
    if (PQstatus(raw) != CONNECTION_OK) lost("receiving failed");
    throw Failure(Failure::Kind::kUnavailable,
                  "PostgreSQL: the server answered more statements than "
                  "were sent");
  }
}

bool has_state(const PGresult* result, std::string_view state) noexcept {
  const char* found = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  return found != nullptr && state == found;
}

void fail_with(const PGresult* result, const char* doing) {
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  const std::string_view code = state == nullptr ? "" : state;
  if (code == "40001" || code == "40P01") {
    throw Failure(Failure::Kind::kRetry, "serialization failure");
  }
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  std::string message = describe(
      doing, primary != nullptr ? primary : PQresultErrorMessage(result));
  if (!code.empty()) {
    message += " (SQLSTATE ";
    message += code;
    message += ')';
  }
  throw Failure(Failure::Kind::kUnavailable, message);
}

}  // namespace service::internal::pg
