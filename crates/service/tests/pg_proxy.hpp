// A TCP proxy on the loopback in front of a PostgreSQL server, for tests
// that lose a server's answer on the way: it forwards both ways, reading the
// server's messages, and when armed it cuts the next connection that is past
// its start-up at the next answer it ends (ReadyForQuery), either just
// before that message or as soon as the client has sent anything, so the
// server has done its work and the client never hears the end of it. Runs a
// thread per connection; arm() and counters may be used from any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pg_testing {

class Proxy {
 public:
  enum class Cut {
    kBeforeReady,  // forward the answer up to the ReadyForQuery, then cut
    kWholeAnswer,  // forward nothing the server answers, then cut
  };

  explicit Proxy(int server_port) : server_port_(server_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address),
               sizeof(address)) != 0 ||
        ::listen(listener_, 64) != 0) {
      throw std::runtime_error("proxy: cannot listen");
    }
    socklen_t length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;
  ~Proxy() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    const std::lock_guard lock(mutex_);
    for (std::thread& pump : pumps_) pump.join();
  }

  [[nodiscard]] int port() const { return port_; }

  // The next answer ended on a connection past its start-up is cut as
  // `how` says; later ones pass.
  void arm(Cut how) {
    cut_whole_ = how == Cut::kWholeAnswer;
    armed_ = true;
  }
  [[nodiscard]] int cuts() const { return cuts_; }

 private:
  void accept_loop() {
    for (;;) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      if (stop_) {
        ::close(client);
        return;
      }
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<std::uint16_t>(server_port_));
      if (::connect(server, reinterpret_cast<sockaddr*>(&address),
                    sizeof(address)) != 0) {
        ::close(server);
        ::close(client);
        continue;
      }
      const std::lock_guard lock(mutex_);
      pumps_.emplace_back([this, client, server] { pump(client, server); });
    }
  }

  // Forwards until either side closes or the connection is cut. The
  // server's stream is read message by message (a type byte and a length);
  // its start-up ends at its first ReadyForQuery.
  void pump(int client, int server) {
    std::string from_server;  // bytes not yet forwarded, whole messages first
    bool started = false;
    bool holding = false;  // this connection's answer is being cut
    bool client_spoke = false;
    char buffer[65536];
    for (;;) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(fds, 2, 100) < 0 || stop_) break;
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        client_spoke = true;
        if (!send_all(server, buffer, static_cast<std::size_t>(n))) break;
      }
      if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = ::recv(server, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        from_server.append(buffer, static_cast<std::size_t>(n));
        if (started && !holding && client_spoke && armed_.exchange(false)) {
          holding = true;
        }
        // Forward whole messages; stop at a cut.
        std::size_t at = 0;
        bool cut = false;
        while (from_server.size() - at >= 5) {
          std::uint32_t length = 0;
          std::memcpy(&length, from_server.data() + at + 1, 4);
          length = ntohl(length);
          if (from_server.size() - at < 1 + length) break;
          const char type = from_server[at];
          if (holding && (cut_whole_ || type == 'Z')) {
            cut = true;
            break;
          }
          if (!send_all(client, from_server.data() + at, 1 + length)) {
            cut = true;
            break;
          }
          if (type == 'Z') started = true;
          at += 1 + length;
        }
        from_server.erase(0, at);
        if (cut) {
          ++cuts_;
          break;
        }
      }
    }
    ::close(client);
    ::close(server);
  }

  static bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  const int server_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> armed_{false};
  std::atomic<bool> cut_whole_{false};
  std::atomic<int> cuts_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> pumps_;
};

}  // namespace pg_testing
