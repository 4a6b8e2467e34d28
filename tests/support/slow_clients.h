// Clients that try to hold a TCP service's places, as a slow-request attack
// does: `count` connections to a local port, each sending one byte of an
// HTTP request a second and connecting again when the server drops it,
// until the object goes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace plosk::test {

class SlowClients {
 public:
  SlowClients(int port, int count) : port_(port), sockets_(static_cast<size_t>(count), -1), sent_(sockets_.size()) {
    for (size_t i = 0; i < sockets_.size(); ++i) sockets_[i] = open();
    thread_ = std::thread([this] {
      while (!stop_) {
        for (size_t i = 0; i < sockets_.size(); ++i) {
          if (sockets_[i] < 0 || send(sockets_[i], kHead + sent_[i] % (sizeof kHead - 1), 1, MSG_NOSIGNAL) != 1) {
            if (sockets_[i] >= 0) close(sockets_[i]);
            sockets_[i] = open();
            sent_[i] = 0;
            ++reconnects_;
          } else {
            ++sent_[i];
          }
        }
        for (int t = 0; t < 10 && !stop_; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  SlowClients(const SlowClients&) = delete;
  SlowClients& operator=(const SlowClients&) = delete;
  ~SlowClients() {
    stop_ = true;
    thread_.join();
    for (int fd : sockets_)
      if (fd >= 0) close(fd);
  }
  // Connections made again after the server dropped one.
  int reconnects() const { return reconnects_; }

 private:
  static constexpr char kHead[] = "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/xml\r\nContent-Length: 400\r\n\r\n";
  int open() const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  int port_;
  std::vector<int> sockets_;
  std::vector<size_t> sent_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reconnects_{0};
  std::thread thread_;
};

}  // namespace plosk::test
