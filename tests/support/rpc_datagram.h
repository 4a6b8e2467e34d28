// Raw ONC RPC datagrams for the server tests: calls built by hand (so that
// they can be short, malformed or sent from another local address) and the
// words of a reply.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "byteorder.h"

namespace plosk::test {

inline void put32(std::string& s, uint32_t v) {
  char b[4];
  plosk::store_be32(b, v);
  s.append(b, 4);
}

// A call with empty credentials and verifier.
inline std::string call_header(uint32_t xid, uint32_t prog, uint32_t proc, uint32_t vers = 2) {
  std::string s;
  for (uint32_t v : {xid, 0u, 2u, prog, vers, proc, 0u, 0u, 0u, 0u}) put32(s, v);
  return s;
}

// Sends one datagram from `from` to `to`:port; the reply, or "" after a
// short wait.
inline std::string exchange(const std::string& datagram, const char* to, const char* from, int wait_ms, int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from, &src.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
    close(fd);
    return "bind failed";
  }
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, to, &dst.sin_addr);
  sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
  pollfd p{fd, POLLIN, 0};
  std::string reply;
  if (poll(&p, 1, wait_ms) == 1) {
    char buf[9000];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) reply.assign(buf, static_cast<size_t>(n));
  }
  close(fd);
  return reply;
}

// Word i of a reply (0xFFFFFFFF past its end).
inline uint32_t word(const std::string& reply, size_t i) {
  return reply.size() >= 4 * (i + 1) ? plosk::load_be32(reply.data() + 4 * i) : 0xFFFFFFFF;
}

// Accept status of an accepted reply (0 success, 1 PROG_UNAVAIL,
// 3 PROC_UNAVAIL, 4 GARBAGE_ARGS); 100 + reject status for a denied one;
// -1 for none.
inline int accept_status(const std::string& reply) {
  if (reply.size() < 12 || word(reply, 1) != 1) return -1;
  if (word(reply, 2) == 1) return 100 + static_cast<int>(word(reply, 3));
  return static_cast<int>(word(reply, 5));
}

}  // namespace plosk::test
