// The throwaway PostgreSQL server that a benchmark runs against, and owning
// handles of libpq's connections and results. One server a process: made at
// the first call of server() and stopped when the process exits; once made,
// any thread may read its connection string.
#pragma once

#include <libpq-fe.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace bench_pg {

struct ConnDeleter {
  void operator()(PGconn* conn) const noexcept { PQfinish(conn); }
};
struct ResultDeleter {
  void operator()(PGresult* result) const noexcept { PQclear(result); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;
using Res = std::unique_ptr<PGresult, ResultDeleter>;

// SERVICE_TEST_POSTGRES names a server of the caller's, used as it is;
// otherwise scripts/pg-test-server starts one (its script and state folder
// are the target's compile definitions SERVICE_BENCH_SERVER_SCRIPT and
// SERVICE_BENCH_STATE_DIR) whose commits do not wait for the disk, since the
// figures count round trips, and stops it when destroyed. Neither copyable
// nor movable.
class Server {
 public:
  Server() {
    if (const char* given = std::getenv("SERVICE_TEST_POSTGRES")) {
      conninfo_ = given;
      return;
    }
    script_ = SERVICE_BENCH_SERVER_SCRIPT;
    state_ = SERVICE_BENCH_STATE_DIR;
    if (std::system(
            ("SERVICE_PG_DURABLE=off " + script_ + " start '" + state_ + "'")
                .c_str()) != 0) {
      throw std::runtime_error("starting the server failed");
    }
    std::ifstream in(state_ + "/conninfo");
    std::getline(in, conninfo_);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() {
    if (!script_.empty()) {
      (void)std::system((script_ + " stop '" + state_ + "'").c_str());
    }
  }
  [[nodiscard]] const std::string& conninfo() const { return conninfo_; }

 private:
  std::string script_;  // empty when the server is the caller's
  std::string state_;
  std::string conninfo_;
};

// The process's server, started at the first call.
inline Server& server() {
  static Server instance;
  return instance;
}

}  // namespace bench_pg
