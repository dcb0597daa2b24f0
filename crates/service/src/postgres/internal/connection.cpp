/*
 * Turns a libpq connection string into live, non-blocking pipeline connections and moves
 * statements and results over them under a deadline. A parsed ConnectionString yields the words
 * for one attempt, either with host names replaced by addresses or pinned to the server a peer
 * reached; connect_with then drives the connect, checks the encoding and enters pipeline mode.
 * From there the order is fixed: queue statements, call sync, call receive once per queued
 * statement, then finish to consume the Sync's result. Waits on the socket are cut into polls
 * whose timeout is recomputed from the same deadline, so interruptions and partial progress do not
 * extend it. Trouble with the link is thrown as Failure, while a statement's own error comes back
 * as a Result for the caller to check.
 */
#include "connection.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace service::internal::pg {
namespace {

std::string describe(const char* doing, const char* what) {
  std::string message = "PostgreSQL: ";
  message += doing;
  message += ": ";
  message += one_line(what == nullptr ? "" : what);
  return message;
}

// The part of libpq's parse error that names a keyword, when it is one of
// the forms that quote only the keyword; nothing else of the string is
// repeated, since it may hold a password.
std::string unknown_keyword(std::string_view error) {
  // For an error such as `invalid connection option "hots"` this yields `hots`. A form without its
  // closing quote counts as no match, and the empty string returned at the end makes the
  // constructor fall back to its general message.
  for (const std::string_view form :
       {std::string_view("invalid connection option \""),
        std::string_view("invalid URI query parameter: \"")}) {
    const std::size_t at = error.find(form);
    if (at == std::string_view::npos) continue;
    const std::size_t start = at + form.size();
    const std::size_t end = error.find('"', start);
    if (end == std::string_view::npos) continue;
    return std::string(error.substr(start, end - start));
  }
  return {};
}

// The parts are views into `list`, so the text behind it must stay alive and unchanged while they
// are used. Empty entries are kept because position matters when hosts and ports are paired:
// "a,,b" gives "a", "" and "b", and an empty list gives one empty part, so the result is never
// empty.
std::vector<std::string_view> split_list(std::string_view list) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t comma = list.find(',');
    parts.push_back(list.substr(0, comma));
    if (comma == std::string_view::npos) return parts;
    list.remove_prefix(comma + 1);
  }
}

// Whether a `host` entry is a name to look up: not empty (the default
// socket), not a socket folder, not an address already.
bool is_host_name(std::string_view host) {
  // A leading '@' marks a Unix socket in the abstract namespace, which needs no lookup either.
  if (host.empty() || host.front() == '/' || host.front() == '@') return false;
  // inet_pton needs a null-terminated string, which a view into the middle of a list is not.
  const std::string text(host);
  // Sixteen bytes hold an IPv6 address, the larger of the two forms; the bytes themselves are
  // discarded, since just the verdict matters.
  std::array<unsigned char, 16> address{};
  return inet_pton(AF_INET, text.c_str(), address.data()) != 1 &&
         inet_pton(AF_INET6, text.c_str(), address.data()) != 1;
}

// A lookup that may outlive its caller: the thread doing it owns a share.
struct Lookup {
  // Guards the fields below, which the lookup thread writes and the waiting caller reads.
  std::mutex mutex;
  std::condition_variable done_signal;
  // Tells a finished lookup from a spurious wake-up, and lets a caller that starts waiting late
  // see that the answer is already there.
  bool done = false;
  int error = 0;
  std::vector<std::string> addresses;
};

// The numeric addresses of `name`, looked up on a thread of its own so that
// a resolver that never answers cannot hold the caller past `deadline`.
std::vector<std::string> look_up(const std::string& name, Deadline deadline) {
  auto lookup = std::make_shared<Lookup>();
  std::thread thread;
  try {
    // Both captures are copies: after a timeout the caller's `name` may be gone while the thread
    // is still inside getaddrinfo.
    thread = std::thread([lookup, name] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      // Without a socket type getaddrinfo may list the same address once for each type it
      // supports.
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      const int error = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
      std::vector<std::string> addresses;
      for (const addrinfo* at = found; error == 0 && at != nullptr;
           at = at->ai_next) {
        std::array<char, NI_MAXHOST> text{};
        // An address that cannot be written as a number is skipped, and a repeated one is dropped,
        // so the resolver's order is kept with each address tried once.
        if (::getnameinfo(at->ai_addr, at->ai_addrlen, text.data(), text.size(),
                          nullptr, 0, NI_NUMERICHOST) == 0 &&
            std::ranges::find(addresses, text.data()) == addresses.end()) {
          addresses.emplace_back(text.data());
        }
      }
      if (found != nullptr) ::freeaddrinfo(found);
      // The lock is taken only after the slow calls are over. Held during getaddrinfo, it would
      // keep the caller from returning at its deadline, because wait_until must own the mutex
      // again before it can return.
      const std::lock_guard lock(lookup->mutex);
      lookup->error = error;
      lookup->addresses = std::move(addresses);
      lookup->done = true;
      lookup->done_signal.notify_all();
    });
  } catch (const std::system_error& error) {
    throw Failure(Failure::Kind::kUnavailable,
                  "PostgreSQL: looking up host name \"" + name +
                      "\" failed: " + error.what());
  }
  // Joining would wait for the resolver however long it takes, and destroying a thread that is
  // neither joined nor detached ends the process. The thread's share of `lookup` keeps its data
  // alive from here on.
  thread.detach();
  std::unique_lock lock(lookup->mutex);
  if (!lookup->done_signal.wait_until(lock, deadline,
                                      [&] { return lookup->done; })) {
    throw Failure(
        Failure::Kind::kUnavailable,
        "PostgreSQL: looking up host name \"" + name + "\" timed out");
  }
  // The resolver's definite "no such name" is kRefused; other errors, and an answer without a
  // usable address, become kUnavailable below.
  if (lookup->error == EAI_NONAME || lookup->error == EAI_NODATA) {
    throw Failure(Failure::Kind::kRefused,
                  "PostgreSQL: host name \"" + name + "\" is not known");
  }
  if (lookup->error != 0 || lookup->addresses.empty()) {
    throw Failure(Failure::Kind::kUnavailable,
                  "PostgreSQL: looking up host name \"" + name +
                      "\" failed: " + ::gai_strerror(lookup->error));
  }
  // Still under the lock, and `done` is the last field the thread writes, so nothing else touches
  // the vector while it is moved out.
  return std::move(lookup->addresses);
}

std::string join(const std::vector<std::string>& parts) {
  std::string list;
  for (const std::string& part : parts) {
    if (!list.empty()) list += ',';
    list += part;
  }
  return list;
}

struct OptionsDeleter {
  void operator()(PQconninfoOption* options) const noexcept {
    PQconninfoFree(options);
  }
};

}  // namespace

// Keeps only the words the string gives, in two parallel vectors, and copies their text, since
// libpq's array is freed when the constructor ends.
ConnectionString::ConnectionString(std::string_view conninfo) {
  char* error = nullptr;
  const std::string text(conninfo);
  const std::unique_ptr<PQconninfoOption, OptionsDeleter> options(
      PQconninfoParse(text.c_str(), &error));
  // The keyword is copied out before PQfreemem below releases the text it was found in.
  const std::string unknown =
      unknown_keyword(error == nullptr ? "" : std::string_view(error));
  PQfreemem(error);
  if (options == nullptr) {
    throw Failure(Failure::Kind::kRefused,
                  unknown.empty()
                      ? "PostgreSQL: the connection string could not be "
                        "parsed"
                      : "PostgreSQL: the connection string could not be "
                        "parsed: unknown keyword \"" +
                            unknown + "\"");
  }
  // libpq ends the array with an entry whose keyword is null, and lists words the string did not
  // give with a null value.
  for (const PQconninfoOption* option = options.get();
       option->keyword != nullptr; ++option) {
    if (option->val == nullptr) continue;
    const std::string_view keyword = option->keyword;
    if (keyword == "password") password_ = option->val;
    if (keyword == "connect_timeout") {
      // libpq's reading: an integer of seconds, at least 2 when positive.
      const std::string_view value = option->val;
      int seconds = 0;
      const auto [end, failed] =
          std::from_chars(value.data(), value.data() + value.size(), seconds);
      // The whole value must be consumed, so "10s", an empty value and a number too large for an
      // int are all refused.
      if (failed != std::errc() || end != value.data() + value.size()) {
        throw Failure(Failure::Kind::kRefused,
                      "PostgreSQL: the connection string's connect_timeout "
                      "is not an integer");
      }
      // A value of 1 becomes 2 s; zero or a negative number leaves the field at 0, which
      // connect_deadline takes as no limit.
      if (seconds > 0)
        connect_timeout_ = std::chrono::seconds(std::max(seconds, 2));
    }
    // The library's own settings follow and win; whether a connection
    // replicates is the library's to say.
    if (keyword == "client_encoding" || keyword == "replication") continue;
    keywords_.emplace_back(option->keyword);
    values_.emplace_back(option->val);
  }
  keywords_.emplace_back("client_encoding");
  values_.emplace_back("UTF8");
  // Unlike client_encoding, this is just a default: a name given in the string is kept.
  if (std::ranges::find(keywords_, "application_name") == keywords_.end()) {
    keywords_.emplace_back("application_name");
    values_.emplace_back("service");
  }
}

namespace {

// The pointers lead into the strings' own buffers, so adding to, changing or copying `texts`
// afterwards calls for a new array. The closing null is how libpq finds the end, hence the extra
// slot reserved.
std::vector<const char*> pointers(const std::vector<std::string>& texts) {
  std::vector<const char*> result;
  result.reserve(texts.size() + 1);
  for (const std::string& text : texts) result.push_back(text.c_str());
  result.push_back(nullptr);
  return result;
}

}  // namespace

// Rewrites copies of the host and port lists so that libpq has no name left to look up. For
// example, hosts "a,b" with ports "5432,5433", where a has two addresses and b one, become hosts
// "a,a,b" and ports "5432,5432,5433", with the three addresses in `hostaddr`. When no entry is a
// name, or the string already has a `hostaddr`, the lists are left as they were.
ConnectionString::Resolved ConnectionString::resolved(Deadline deadline) const {
  Resolved resolved{keywords_, values_, {}, {}};
  // The pointer returned leads into value_texts and dies with the next emplace_back there, which
  // is why the word is searched for again after each addition.
  const auto value_of = [&](std::string_view keyword) -> std::string* {
    const auto at = std::ranges::find(resolved.keyword_texts, keyword);
    return at == resolved.keyword_texts.end()
               ? nullptr
               : &resolved.value_texts[static_cast<std::size_t>(
                     at - resolved.keyword_texts.begin())];
  };
  if (value_of("host") == nullptr && value_of("hostaddr") == nullptr) {
    // libpq would take PGHOST (and resolve it on its own, beyond any
    // deadline): take it here instead.
    if (const char* from_environment = std::getenv("PGHOST");
        from_environment != nullptr && *from_environment != '\0') {
      resolved.keyword_texts.emplace_back("host");
      resolved.value_texts.emplace_back(from_environment);
    }
  }
  const std::string* host = value_of("host");
  if (host != nullptr && value_of("hostaddr") == nullptr) {
    const std::vector<std::string_view> hosts = split_list(*host);
    if (std::ranges::any_of(hosts, is_host_name)) {
      // One entry per address, as libpq itself tries every address of a
      // name; a list of ports follows the hosts it belongs to.
      std::string* port = value_of("port");
      const std::vector<std::string_view> ports =
          port != nullptr ? split_list(*port) : std::vector<std::string_view>{};
      // A single port is left alone, since libpq applies it to all the hosts; only a list has to
      // grow along with them.
      const bool port_per_host = ports.size() > 1;
      // Built apart from the originals because `hosts` and `ports` are views into the very strings
      // that are overwritten once the loop is done.
      std::vector<std::string> new_hosts;
      std::vector<std::string> new_addresses;
      std::vector<std::string> new_ports;
      std::optional<Failure> first_failure;
      // The lookups run one after another against the same deadline, so two silent names do not
      // double the wait: once the first has used up the time, the second gets none of its own.
      for (std::size_t i = 0; i < hosts.size(); ++i) {
        std::vector<std::string> addresses{""};
        if (is_host_name(hosts[i])) {
          // A name that cannot be resolved leaves the list, as libpq
          // itself goes on to the next host.
          try {
            addresses = look_up(std::string(hosts[i]), deadline);
          } catch (const Failure& failure) {
            // Only the first failure is kept, and it is thrown only if no host is left. With
            // "a,b", where a timed out and b is unknown, the caller sees a's kUnavailable.
            if (!first_failure) first_failure = failure;
            continue;
          }
        }
        for (std::string& address : addresses) {
          new_hosts.emplace_back(hosts[i]);
          new_addresses.push_back(std::move(address));
          if (port_per_host && i < ports.size())
            new_ports.emplace_back(ports[i]);
        }
      }
      if (new_hosts.empty()) {
        if (first_failure) throw *first_failure;
        throw Failure(Failure::Kind::kRefused,
                      "PostgreSQL: the connection string names no host");
      }
      *value_of("host") = join(new_hosts);
      if (port_per_host) *value_of("port") = join(new_ports);
      // No duplicate can arise, as this branch is entered only when `hostaddr` is absent.
      resolved.keyword_texts.emplace_back("hostaddr");
      resolved.value_texts.push_back(join(new_addresses));
    }
  }
  // The arrays come last, after the texts have stopped changing. Returning `resolved` moves its
  // vectors at most, which leaves the strings where they are and the pointers valid.
  resolved.keywords = pointers(resolved.keyword_texts);
  resolved.values = pointers(resolved.value_texts);
  return resolved;
}

// No name is looked up here. The arrays start empty and are filled by set, so they are ready for
// libpq once the last call returns.
ConnectionString::Resolved ConnectionString::for_server(
    std::string_view host, std::string_view hostaddr,
    std::string_view port) const {
  Resolved resolved{keywords_, values_, {}, {}};
  resolved.set("host", host);
  resolved.set("hostaddr", hostaddr);
  resolved.set("port", port);
  return resolved;
}

void ConnectionString::Resolved::set(std::string_view keyword,
                                     std::string_view value) {
  const auto at = std::ranges::find(keyword_texts, keyword);
  if (at == keyword_texts.end()) {
    keyword_texts.emplace_back(keyword);
    value_texts.emplace_back(value);
  } else {
    value_texts[static_cast<std::size_t>(at - keyword_texts.begin())] = value;
  }
  // Both arrays are rebuilt on each call, since an append may move all the strings and a longer
  // value may move its own buffer.
  keywords = pointers(keyword_texts);
  values = pointers(value_texts);
}

// With a connect_timeout of 5 s and 30 s left on the call, connecting gets 5 s; with 3 s left, the
// call's own deadline stands.
Deadline ConnectionString::connect_deadline(Clock::time_point start,
                                            Deadline deadline) const noexcept {
  if (connect_timeout_.count() <= 0) return deadline;
  return std::min(deadline, start + connect_timeout_);
}

std::string ConnectionString::redact(std::string text) const {
  if (password_.empty()) return text;
  // Messages are made one line before they are redacted, so the password
  // is looked for in both forms.
  for (const std::string& secret : {password_, one_line(password_)}) {
    // An empty search text matches at every position, so the loop below would insert stars without
    // end.
    if (secret.empty()) continue;
    // The search resumes behind the three stars just written; otherwise a password such as "*"
    // would keep finding its own replacement.
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

// The deadline is fixed once, before the names are looked up, so a connect_timeout covers lookup
// and connecting together instead of starting afresh for each.
Connection Connection::open(const ConnectionString& target,
                            Deadline call_deadline) {
  const Deadline deadline =
      target.connect_deadline(Clock::now(), call_deadline);
  return connect_with(target.resolved(deadline), deadline);
}

Connection Connection::open_beside(const ConnectionString& target,
                                   const Connection& peer, Deadline deadline) {
  // The three strings belong to `peer`; for_server copies them, so nothing of the new connection
  // depends on `peer` afterwards.
  PGconn* raw = peer.handle_.get();
  const char* host = PQhost(raw);
  const char* hostaddr = PQhostaddr(raw);
  const char* port = PQport(raw);
  return connect_with(target.for_server(host == nullptr ? "" : host,
                                        hostaddr == nullptr ? "" : hostaddr,
                                        port == nullptr ? "" : port),
                      target.connect_deadline(Clock::now(), deadline));
}

Connection Connection::connect_with(const ConnectionString::Resolved& resolved,
                                    Deadline deadline) {
  // The last argument, 0, makes libpq take `dbname` as a plain name and not expand it as a further
  // connection string.
  PGconn* raw =
      PQconnectStartParams(resolved.keywords.data(), resolved.values.data(), 0);
  // libpq returns null only when it cannot allocate the connection; other failures come back as an
  // object with a bad status, which drive_connect checks first.
  if (raw == nullptr) {
    throw Failure(Failure::Kind::kUnavailable,
                  "PostgreSQL: connecting failed: out of memory");
  }
  // Ownership is taken before anything else can throw, so each failure below closes the connection
  // on its way out. `raw` remains a borrowed pointer to the same object.
  Connection connection(raw);
  // libpq writes the server's notices and warnings to stderr by default; a
  // library keeps quiet.
  PQsetNoticeProcessor(raw, [](void*, const char*) {}, nullptr);
  // False from this function means the time is up and becomes drive_connect's timeout failure. An
  // error or hang-up on the socket counts as ready, so that PQconnectPoll gets to report what
  // happened.
  drive_connect(raw, [&](bool write) {
    // Asked for anew at each wait, because libpq may close one socket and open another when it
    // moves on to the next address.
    const int fd = PQsocket(raw);
    if (fd < 0) throw connect_failure(PQerrorMessage(raw));
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) {
      throw Failure(Failure::Kind::kUnavailable,
                    describe("connecting failed", std::strerror(errno)));
    }
    // Interrupted: PQconnectPoll finds nothing new and says to wait again.
    return ready != 0;
  });
  // The server reports this during start-up, so reading it costs no round trip. It is the encoding
  // the database stores text in, which is separate from the client_encoding the constructor
  // forces.
  const char* encoding = PQparameterStatus(raw, "server_encoding");
  if (encoding == nullptr || std::string_view(encoding) != "UTF8") {
    throw Failure(Failure::Kind::kRefused,
                  "PostgreSQL: the database's encoding is " +
                      std::string(encoding == nullptr ? "unknown" : encoding) +
                      ", not UTF8");
  }
  // Statements' errors are read field by field; the terse form keeps
  // messages short.
  PQsetErrorVerbosity(raw, PQERRORS_DEFAULT);
  // The two calls signal success differently, 0 for the first and 1 for the second. Pipeline mode
  // can only be entered on an idle connection, as it is right after connecting, and non-blocking
  // mode is what lets PQflush in sync return with data still unsent.
  if (PQsetnonblocking(raw, 1) != 0 || PQenterPipelineMode(raw) != 1) {
    throw Failure(
        Failure::Kind::kUnavailable,
        describe("setting up the connection failed", PQerrorMessage(raw)));
  }
  return connection;
}

bool Connection::idle_and_open() noexcept {
  PGconn* raw = handle_.get();
  // The handle is null in an object that has been moved from. The two status calls report what
  // libpq already knows without touching the network, so a close it has not read yet is left for
  // the poll below to find.
  if (raw == nullptr || PQstatus(raw) != CONNECTION_OK ||
      PQtransactionStatus(raw) != PQTRANS_IDLE) {
    return false;
  }
  // Between calls the server has nothing to say: whatever made the socket
  // readable (a FATAL before a close, the close itself) ends the
  // connection's use.
  pollfd entry{PQsocket(raw), POLLIN, 0};
  if (entry.fd < 0) return false;
  // A timeout of 0 makes poll look without waiting. Only "nothing there" passes: readable data, a
  // hang-up and an error of poll itself all give false.
  return ::poll(&entry, 1, 0) == 0;
}

int Connection::backend_pid() const noexcept {
  return PQbackendPID(handle_.get());
}

// This only queues the request; sync's flush loop makes sure it leaves with the statements around
// it.
void Connection::send_flush_request() {
  if (PQsendFlushRequest(handle_.get()) != 1) lost("sending failed");
}

// Takes libpq's latest message, so call it right after the call that failed, before another one
// replaces the text. It leaves handle_ open.
void Connection::lost(const char* doing) {
  throw Failure(Failure::Kind::kUnavailable,
                describe(doing, PQerrorMessage(handle_.get())));
}

// May return without the socket being ready, when a signal interrupts poll, so callers loop and
// check libpq's state again. With `write`, readable or writable alone is enough to end the wait,
// which sync needs.
void Connection::wait(bool write, Deadline deadline, const char* doing) {
  // Rounded up, so that a remaining 0.4 ms still waits 1 ms and is not reported as a timeout
  // before the deadline.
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

// The arrays and the parameters' data need to live only until this returns, since libpq copies
// them into its output buffer. A null `data` is sent as SQL NULL.
void Connection::send_query(const char* sql, const std::vector<Param>& params) {
  std::vector<const char*> values;
  std::vector<int> lengths;
  // Format 1 is binary, for each parameter here and, as the call's last argument, for the result's
  // columns.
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

// No types are passed, because they were fixed when send_prepare declared the statement; `params`
// must follow that order.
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
  // 32 parameters still fit the stack arrays; with 33 all three pointers switch to the vectors,
  // and they are taken after the resize because resizing moves the storage.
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

// Preparing takes its own place in the pipeline, so it needs one receive like any other statement
// and counts towards receive_all's `count`.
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
    // PQflush gives 0 when all is sent, 1 when the socket would take no more for now, and a
    // negative number on failure.
    const int flushed = PQflush(raw);
    if (flushed == 0) return;
    if (flushed < 0) lost("sending failed");
    wait(true, deadline, "sending");
    // Called even if only writing became possible, which is harmless. The answers it reads stay in
    // libpq's buffer until receive asks for them.
    if (PQconsumeInput(raw) == 0) lost("sending failed");
  }
}

Result Connection::receive(Deadline deadline) {
  PGconn* raw = handle_.get();
  for (;;) {
    // While libpq is busy PQgetResult would block with no regard for the deadline, so input is
    // awaited and read first.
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
    // A Sync in place of a result means receive was called more often than statements were queued
    // before it.
    if (status == PGRES_PIPELINE_SYNC) {
      throw Failure(Failure::Kind::kUnavailable,
                    "PostgreSQL: the server answered fewer statements than "
                    "were sent");
    }
    // A fatal error on a connection that is still open is just the statement failing; it is
    // returned, and the caller judges it with expect_status or has_state.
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

// Relies on receive having consumed the null behind the last statement, so the very next result
// must be the Sync's. Anything else means a statement was left unread, unless the connection
// broke, which is checked first so that the message names the real cause.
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

namespace {

// libpq's result includes the surrounding quotes, so callers add none: as an identifier a"b
// becomes "a""b", and as a literal it's becomes 'it''s'. The buffer is libpq's own and is copied
// before PQfreemem releases it.
std::string quote(PGconn* connection, std::string_view text, bool literal) {
  char* escaped =
      literal ? PQescapeLiteral(connection, text.data(), text.size())
              : PQescapeIdentifier(connection, text.data(), text.size());
  if (escaped == nullptr) {
    throw Failure(Failure::Kind::kUnavailable,
                  "PostgreSQL: quoting the schema's name failed");
  }
  std::string result(escaped);
  PQfreemem(escaped);
  return result;
}

}  // namespace

std::string quote_identifier(PGconn* connection, std::string_view text) {
  return quote(connection, text, false);
}

std::string quote_literal(PGconn* connection, std::string_view text) {
  return quote(connection, text, true);
}

// `count` must equal the number of statements queued before the sync: one too many and receive
// throws at the Sync, one too few and finish throws. A failed statement does not stop the reading,
// since those skipped after it still deliver a result each; for three statements that makes three
// receives and one finish.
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

void expect_status(const Result& result, ExecStatusType status,
                   const char* doing) {
  if (PQresultStatus(result.get()) != status) fail_with(result.get(), doing);
}

// False for a result that carries no SQLSTATE, such as a success or an error that libpq made
// itself.
bool has_state(const PGresult* result, std::string_view state) noexcept {
  const char* found = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  return found != nullptr && state == found;
}

// Errors made by libpq and not by the server lack these fields; the whole message then stands in
// for the primary one, and the state is passed on empty.
void fail_with(const PGresult* result, const char* doing) {
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  throw server_failure(
      doing, primary != nullptr ? primary : PQresultErrorMessage(result),
      state == nullptr ? "" : state);
}

}  // namespace service::internal::pg
