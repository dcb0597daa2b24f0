// What the PostgreSQL tests share: the test server's connection string (the
// CTest fixture's throwaway server, or SERVICE_TEST_POSTGRES), a schema of
// its own for each test, dropped afterwards, plain SQL for what the
// repository's interface cannot do, and private servers for tests that stop
// theirs. Each object belongs to one thread.
#pragma once

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "postgres/repository.hpp"

namespace pg_testing {

// A setting from the environment, else the build's default (empty when the
// build gives none).
inline std::string setting(const char* name, const char* built_in) {
  const char* given = std::getenv(name);
  return given != nullptr ? given : built_in;
}

#ifndef SERVICE_TEST_POSTGRES_FILE
#define SERVICE_TEST_POSTGRES_FILE ""
#endif
#ifndef SERVICE_TEST_SERVER_SCRIPT
#define SERVICE_TEST_SERVER_SCRIPT ""
#endif
#ifndef SERVICE_TEST_STATE_DIR
#define SERVICE_TEST_STATE_DIR "/tmp"
#endif

// The connection string of the tests' server: SERVICE_TEST_POSTGRES, else
// the one the fixture wrote to the file SERVICE_TEST_POSTGRES_FILE (the
// environment's, else the build's) names; "" when there is none.
inline std::string server_conninfo() {
  if (const char* given = std::getenv("SERVICE_TEST_POSTGRES");
      given != nullptr && *given != '\0') {
    return given;
  }
  const std::string file =
      setting("SERVICE_TEST_POSTGRES_FILE", SERVICE_TEST_POSTGRES_FILE);
  if (file.empty()) return "";
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// The first line of the file `name` in the fixture's state folder (the
// folder of SERVICE_TEST_POSTGRES_FILE's file); "" when there is none.
inline std::string fixture_state_line(std::string_view name) {
  const std::string file =
      setting("SERVICE_TEST_POSTGRES_FILE", SERVICE_TEST_POSTGRES_FILE);
  const std::size_t slash = file.rfind('/');
  if (slash == std::string::npos) return "";
  std::ifstream in(file.substr(0, slash + 1) + std::string(name));
  std::string line;
  std::getline(in, line);
  return line;
}

// The tests' server through TCP on the loopback: SERVICE_TEST_POSTGRES_TCP,
// else SERVICE_TEST_POSTGRES, else the fixture's; "" when there is none.
inline std::string server_conninfo_tcp() {
  for (const char* name :
       {"SERVICE_TEST_POSTGRES_TCP", "SERVICE_TEST_POSTGRES"}) {
    if (const char* given = std::getenv(name);
        given != nullptr && *given != '\0') {
      return given;
    }
  }
  return fixture_state_line("conninfo_tcp");
}

// The path of the fixture's server's log, where it logs each error; "" for
// a server named by SERVICE_TEST_POSTGRES, whose log is not known.
inline std::string server_log_path() {
  if (const char* given = std::getenv("SERVICE_TEST_POSTGRES");
      given != nullptr && *given != '\0') {
    return "";
  }
  return fixture_state_line("logfile");
}

// A listener on a free loopback port that accepts connections (the kernel
// completes them) and never answers: a server that hangs. Closed when
// destroyed. Throws std::runtime_error when it cannot listen.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ < 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) !=
            0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) !=
            0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("the test cannot listen on the loopback");
    }
    port_ = ntohs(address.sin_port);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  ~SilentListener() { ::close(fd_); }

  [[nodiscard]] std::string port() const { return std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

struct ConnDeleter {
  void operator()(PGconn* connection) const noexcept { PQfinish(connection); }
};

// A plain libpq connection for SQL that the tests run themselves.
class Sql {
 public:
  explicit Sql(const std::string& conninfo)
      : connection_(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(connection_.get()) != CONNECTION_OK) {
      throw std::runtime_error(std::string("test connection failed: ") +
                               PQerrorMessage(connection_.get()));
    }
  }

  // Runs `sql` (one or more statements, no parameters); returns the first
  // column of the first row of the last result, "" when there is none.
  // Throws on an error.
  std::string run(const std::string& sql) {
    PGresult* result = PQexec(connection_.get(), sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    std::string value;
    if (status == PGRES_TUPLES_OK && PQntuples(result) > 0 &&
        PQgetisnull(result, 0, 0) == 0) {
      value = PQgetvalue(result, 0, 0);
    }
    const std::string error = PQresultErrorMessage(result);
    PQclear(result);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      throw std::runtime_error("test SQL failed: " + error + sql);
    }
    return value;
  }

  // `name` as a quoted identifier.
  std::string identifier(std::string_view name) {
    char* escaped =
        PQescapeIdentifier(connection_.get(), name.data(), name.size());
    std::string result(escaped);
    PQfreemem(escaped);
    return result;
  }

 private:
  std::unique_ptr<PGconn, ConnDeleter> connection_;
};

// A schema name no other test uses.
inline std::string fresh_schema_name(std::string_view prefix = "t") {
  std::random_device device;
  std::string name(prefix);
  name += '_';
  name += std::to_string(::getpid());
  name += '_';
  name += std::to_string(device());
  return name;
}

// A schema of its own on the tests' server for one test, dropped at the
// end. Skips the test when there is no server.
class TestSchema {
 public:
  explicit TestSchema(std::string conninfo = server_conninfo(),
                      std::string name = fresh_schema_name())
      : conninfo_(std::move(conninfo)), name_(std::move(name)) {}
  TestSchema(const TestSchema&) = delete;
  TestSchema& operator=(const TestSchema&) = delete;
  ~TestSchema() {
    if (conninfo_.empty()) return;
    try {
      Sql sql(conninfo_);
      sql.run("SET client_min_messages = warning; DROP SCHEMA IF EXISTS " +
              sql.identifier(name_) + " CASCADE");
    } catch (const std::exception& error) {  // a test that stopped its server
      std::fprintf(stderr, "dropping schema %s failed: %s\n", name_.c_str(),
                   error.what());
    }
  }

  [[nodiscard]] const std::string& conninfo() const { return conninfo_; }
  [[nodiscard]] const std::string& name() const { return name_; }

  // Connects a repository to this schema; fails the test on an error.
  [[nodiscard]] service::PostgresRepository connect(
      service::PostgresOptions options = {}) const {
    options.schema = name_;
    auto repository = service::PostgresRepository::connect(conninfo_, options);
    if (!repository) {
      throw std::runtime_error("connect failed: " + repository.error().message);
    }
    return std::move(*repository);
  }

  // The qualified name of a table of this schema.
  [[nodiscard]] std::string table(std::string_view table) const {
    Sql sql(conninfo_);
    return sql.identifier(name_) + "." + std::string(table);
  }

 private:
  std::string conninfo_;
  std::string name_;
};

// The folder the test binaries' build tree gives for private servers' state.
inline std::string state_folder(std::string_view name) {
  std::string folder =
      setting("SERVICE_TEST_STATE_DIR", SERVICE_TEST_STATE_DIR);
  folder += "/";
  folder += name;
  folder += "-";
  folder += std::to_string(::getpid());
  return folder;
}

// A server of its own that a test may stop and start (scripts/pg-test-server,
// whose path SERVICE_TEST_SERVER_SCRIPT holds); removed when destroyed.
class PrivateServer {
 public:
  explicit PrivateServer(std::string_view name)
      : script_(script()), state_(state_folder(name)) {
    // A private server is always a throwaway one of its own.
    command("env -u SERVICE_TEST_POSTGRES " + script_ + " start '" + state_ +
            "'");
    std::ifstream in(state_ + "/conninfo");
    std::getline(in, conninfo_);
    std::ifstream tcp(state_ + "/conninfo_tcp");
    std::getline(tcp, conninfo_tcp_);
    std::ifstream log(state_ + "/logfile");
    std::getline(log, log_path_);
  }
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;
  ~PrivateServer() {
    (void)std::system((script_ + " stop '" + state_ +
                       "' >/dev/null 2>&1; rm -rf '" + state_ + "'")
                          .c_str());
  }

  // Stops the server at once, as a crash would (pg_ctl stop -m immediate).
  void halt() { command(script_ + " halt '" + state_ + "'"); }
  void resume() { command(script_ + " resume '" + state_ + "'"); }

  [[nodiscard]] const std::string& conninfo() const { return conninfo_; }
  // The same server through its loopback TCP port.
  [[nodiscard]] const std::string& conninfo_tcp() const {
    return conninfo_tcp_;
  }
  // The server's log, where it writes each error.
  [[nodiscard]] const std::string& log_path() const { return log_path_; }

 private:
  static std::string script() {
    std::string path =
        setting("SERVICE_TEST_SERVER_SCRIPT", SERVICE_TEST_SERVER_SCRIPT);
    if (path.empty()) {
      throw std::runtime_error("SERVICE_TEST_SERVER_SCRIPT is not set");
    }
    return path;
  }
  static void command(const std::string& line) {
    if (std::system(line.c_str()) != 0) {
      throw std::runtime_error("failed: " + line);
    }
  }

  std::string script_;
  std::string state_;
  std::string conninfo_;
  std::string conninfo_tcp_;
  std::string log_path_;
};

// Unwraps a call's result, failing the test with the error.
template <typename T>
T ok(std::expected<T, service::ApiError> result) {
  if (!result) {
    throw std::runtime_error("unexpected error: " + result.error().message);
  }
  return std::move(*result);
}

}  // namespace pg_testing
