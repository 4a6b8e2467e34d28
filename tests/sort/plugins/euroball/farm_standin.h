// A stand-in Euroball farm host for tests: two UDP sockets bound to one
// loopback address on the farm ports 16100 and 16101, a thread that
// records every request (its bytes and its source) and answers it with the
// next reply queued for that port, or stays silent.  Loopback only; the
// farm ports are fixed, so its tests run isolated.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace farmtest {

using Bytes = std::vector<uint8_t>;

struct Request {
  Bytes bytes;
  sockaddr_in from{};
};

class FarmHost {
 public:
  // `address`: a loopback address other than 127.0.0.1 (the client's
  // requests come from that one).
  explicit FarmHost(const std::string& address) : address_(address) {
    for (int k = 0; k < 2; ++k) {
      fd_[k] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      setsockopt(fd_[k], SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      const int size = 1 << 20;
      setsockopt(fd_[k], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(16100 + k));
      inet_pton(AF_INET, address.c_str(), &a.sin_addr);
      if (bind(fd_[k], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("farm stand-in bind");
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~FarmHost() {
    stop_ = true;
    thread_.join();
    for (int fd : fd_) close(fd);
  }
  FarmHost(const FarmHost&) = delete;
  FarmHost& operator=(const FarmHost&) = delete;

  // Queues a reply on port 16100 + k: sent for the next request, or at
  // once to the last requester when one is waiting unanswered.
  void reply(int k, Bytes b) {
    std::lock_guard<std::mutex> hold(lock_);
    replies_[k].push_back(std::move(b));
    answer_locked(k);
  }
  // Requests received on port 16100 + k so far.
  std::vector<Request> requests(int k) {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_[k];
  }
  // Forgets the requests received so far (a long-lived host, as in the fuzz
  // entry point, would otherwise keep every one).
  void forget_requests() {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& r : requests_) r.clear();
  }
  // Waits (at most 5 s) until port 16100 + k has had `n` requests.
  bool wait_requests(int k, std::size_t n) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(5), [&] { return requests_[k].size() >= n; });
  }
  // Waits until every queued reply has gone out.
  bool wait_sent() {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(5), [&] { return replies_[0].empty() && replies_[1].empty(); });
  }
  const std::string& address() const { return address_; }

 private:
  void answer_locked(int k) {
    if (owed_[k] == 0 || replies_[k].empty()) return;
    const Bytes b = std::move(replies_[k].front());
    replies_[k].pop_front();
    --owed_[k];
    sendto(fd_[k], b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&last_[k]), sizeof last_[k]);
    changed_.notify_all();
  }
  void serve() {
    std::vector<uint8_t> buf(70000);
    while (!stop_) {
      pollfd p[2] = {{fd_[0], POLLIN, 0}, {fd_[1], POLLIN, 0}};
      if (poll(p, 2, 20) <= 0) continue;
      for (int k = 0; k < 2; ++k) {
        if ((p[k].revents & POLLIN) == 0) continue;
        Request r;
        socklen_t len = sizeof r.from;
        const ssize_t n = recvfrom(fd_[k], buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&r.from), &len);
        if (n < 0) continue;
        r.bytes.assign(buf.begin(), buf.begin() + n);
        std::lock_guard<std::mutex> hold(lock_);
        last_[k] = r.from;
        requests_[k].push_back(std::move(r));
        ++owed_[k];
        answer_locked(k);
        changed_.notify_all();
      }
    }
  }

  std::string address_;
  int fd_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Bytes> replies_[2];
  std::vector<Request> requests_[2];
  int owed_[2] = {0, 0};
  sockaddr_in last_[2]{};
};

// A datagram sent from `address`:`port` to the client's farm port, as a
// host that is not a farm host might send one.
inline void send_from(const std::string& address, int port, const Bytes& b, int to_port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(to_port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(fd);
}

}  // namespace farmtest
