// The data-link listener: the receiving end of the acquisition's TCP data
// link inside an on-line sort.  It waits for the sender, takes its 1024-byte
// Restart block, then receives fixed-length blocks, acknowledges each one
// unless its header asks not to be, and hands each block on with its
// 32-byte transfer_block_header still in front.  One connection at a time;
// a new sender takes over from the old one.
//
// Bounded at every step: a call waits at most half a second in all, also
// when a sender stalls in the middle of a block (the part received is kept
// for the next call); the lengths a sender announces are checked against
// the caller's buffer and the block before they are used.  The listener
// binds ZQSORT_DATALINK_BIND_ADDRESS (default 127.0.0.1) and accepts only
// senders in ZQSORT_DATALINK_ALLOWED_HOSTS (default 127.0.0.1) and, on this
// host, of the users in ZQSORT_DATALINK_ALLOWED_USERS (default root and the
// sort's own user).  It does not
// reorder the data: the handler, which knows the data's item size, swaps a
// block of the other byte order once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "byteorder.h"
#include "data_link.h"
#include "glint_transport.h"
#include "server_shell.h"

namespace {

namespace dl = plosk::datalink;
namespace srv = plosk::server;

int listen_socket = -1;
int msg_socket = -1;
int SocketConnected = 0;
int nfds = 0;
fd_set readfds;
int DataLength = 1024;
int JustConnected = 0;
int BlockReceived = 0;
int swapit = 0;
unsigned char Ack[32];

srv::PeerList allowed;
srv::UserList users;
bool refused = false;                // the Restart announced a length this caller cannot take
int received = 0;                    // bytes of the current transfer received so far
std::vector<unsigned char> partial;  // those bytes while no call is running

void error_line() {
  const int e = errno;
  std::printf("Error %d - %s\n", e, std::strerror(e));
  std::fflush(stdout);
}

void say(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

void close_connection() {
  if (msg_socket >= 0) close(msg_socket);
  msg_socket = -1;
  SocketConnected = 0;
  received = 0;
  BlockReceived = 0;
}

// Sends the acknowledgement: false when the connection broke.
bool WriteResponse() {
  size_t sent = 0;
  while (sent < sizeof Ack) {
    const ssize_t r = send(msg_socket, Ack + sent, sizeof Ack - sent, MSG_NOSIGNAL);
    if (r > 0) {
      sent += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      fd_set w;
      FD_ZERO(&w);
      FD_SET(msg_socket, &w);
      timeval tv{0, 500000};
      if (select(msg_socket + 1, nullptr, &w, nullptr, &tv) > 0) continue;
      errno = ETIMEDOUT;
    }
    return false;
  }
  return true;
}

enum class Got { kComplete, kMore, kClosed, kFailed };

// Receives what has arrived of the current transfer into `buffer`.
Got ReadAndRespond(unsigned char* buffer) {
  while (received < DataLength) {
    const ssize_t r = recv(msg_socket, buffer + received, static_cast<size_t>(DataLength - received), 0);
    if (r > 0) {
      received += static_cast<int>(r);
      continue;
    }
    if (r == 0) return Got::kClosed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Got::kMore;
    return Got::kFailed;
  }
  return Got::kComplete;
}

}  // namespace

extern "C" {

int glintOpen(int) {
  say("Starting the network interface");
  const srv::NetSettings net = srv::read_net_settings("ZQSORT_DATALINK", "127.0.0.1", "127.0.0.1");
  if (!net.error.empty()) {
    std::printf("%s\n", net.error.c_str());
    std::fflush(stdout);
    return -1;
  }
  allowed = net.allowed;
  users = net.users;
  int port = Tcp_Port;
  if (port < 1 || port > 65535) {
    std::printf("Invalid TCP port %d in the port file: listening on port 10305\n", port);
    port = 10305;
  }
  sockaddr_in addr{};
  std::memcpy(&addr, &net.bind, sizeof addr);
  addr.sin_port = htons(static_cast<uint16_t>(port));

  if (listen_socket >= 0) close(listen_socket);
  close_connection();
  refused = false;
  listen_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_socket < 0) {
    std::printf("socket() failed: ");
    error_line();
    return -1;
  }
  const int one = 1;
  if (setsockopt(listen_socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    std::printf("setsockopt() failed: ");
    error_line();
    return -1;
  }
  FD_ZERO(&readfds);
  if (bind(listen_socket, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    std::printf("bind() failed: ");
    error_line();
    return -1;
  }
  if (listen(listen_socket, 5) != 0) {
    std::printf("listen() failed: ");
    error_line();
    return -1;
  }
  fcntl(listen_socket, F_SETFL, fcntl(listen_socket, F_GETFL) | O_NONBLOCK);
  if (listen_socket > nfds) nfds = listen_socket;
  dl::ack a{};
  a.acq_flags = 1;
  dl::encode(a, Ack);
  std::printf("ZQsort remoteTS Data Link now listening on TCP port %d\n", port);
  std::fflush(stdout);
  return 0;
}

int glintRead(int, void* buffer_arg, int maxsize) {
  auto* buffer = static_cast<unsigned char*>(buffer_arg);
  if (listen_socket < 0 || buffer == nullptr) return -1;
  // A transfer begun in an earlier call goes on in this caller's buffer.
  if (received > 0) {
    if (received > maxsize) {
      close_connection();
      return -1;
    }
    std::memcpy(buffer, partial.data(), static_cast<size_t>(received));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(500000);
  auto keep_partial = [&] {
    if (received > 0 && SocketConnected) partial.assign(buffer, buffer + received);
  };
  for (;;) {
    FD_ZERO(&readfds);
    FD_SET(listen_socket, &readfds);
    if (SocketConnected) FD_SET(msg_socket, &readfds);
    fd_set writefds;
    FD_ZERO(&writefds);
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::microseconds(0);
    timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
    const int top = SocketConnected && msg_socket > nfds ? msg_socket : nfds;
    const int n = select(top + 1, &readfds, &writefds, nullptr, &tv);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::printf("select() failed: ");
      error_line();
      keep_partial();
      return 0;
    }
    if (n == 0) {
      keep_partial();
      return 0;
    }

    if (FD_ISSET(listen_socket, &readfds)) {
      sockaddr_in peer{};
      socklen_t plen = sizeof peer;
      const int s = accept4(listen_socket, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (s < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
        std::printf("accept() failed: ");
        error_line();
        keep_partial();
        return -1;
      }
      char text[INET_ADDRSTRLEN] = "?";
      inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      std::string refusal;
      if (!srv::admits(srv::tcp_peer(s), &allowed, &users, &refusal)) {
        if (refusal == text)
          std::printf("refused connection from %s, port %d: not an allowed sender\n", text, ntohs(peer.sin_port));
        else
          std::printf("refused connection from %s\n", refusal.c_str());
        std::fflush(stdout);
        close(s);
        continue;
      }
      if (SocketConnected) {
        close_connection();
        say("closed existing connection");
      }
      SocketConnected = 0;
      msg_socket = s;
      std::printf("accepted connection from %s, port %d\n", text, ntohs(peer.sin_port));
      std::fflush(stdout);
      if (msg_socket > nfds) nfds = msg_socket;
      DataLength = 1024;
      JustConnected = 1;
      SocketConnected = 1;
      refused = false;
      received = 0;
      continue;
    }
    if (!SocketConnected || !FD_ISSET(msg_socket, &readfds)) continue;
    // The sender announced blocks this caller cannot take: nothing more is
    // read from it until it connects again.
    if (refused) return -1;
    if (DataLength > maxsize) {
      close_connection();
      return -1;
    }

    switch (ReadAndRespond(buffer)) {
      case Got::kMore:
        continue;
      case Got::kClosed:
        say("Client closed connection");
        close_connection();
        return 0;
      case Got::kFailed:
        std::printf("recv() failed: ");
        error_line();
        say("connection terminated");
        close_connection();
        return 0;
      case Got::kComplete:
        break;
    }
    received = 0;
    BlockReceived = 1;
    const uint16_t flags = plosk::load_be16(buffer);
    if ((flags & dl::kFlagNoAck) == 0 && !WriteResponse()) {
      std::printf("send() failed: ");
      error_line();
      say("connection terminated");
      close_connection();
      continue;
    }
    if (JustConnected) {
      // The Restart block: the sender's byte order and its block length.
      uint16_t endian;
      std::memcpy(&endian, buffer + 4, 2);
      swapit = endian == 1 ? 0 : endian;
      const uint32_t length = plosk::load_be32(buffer + 12);
      BlockReceived = 0;
      if (length > static_cast<uint32_t>(maxsize)) {
        say("Input data length required too long ...");
        refused = true;
        return -1;
      }
      if (length <= dl::kHeaderSize) {
        std::printf("Input data length %u too short ...\n", length);
        std::fflush(stdout);
        refused = true;
        return -1;
      }
      DataLength = static_cast<int>(length);
      std::printf("Input data length set to %d ...\n", DataLength);
      std::fflush(stdout);
      JustConnected = 0;
      continue;
    }
    // A data block: its data proper are hdr_datalength - 4 bytes.
    const uint32_t declared = plosk::load_be32(buffer + 16);
    BlockReceived = 0;
    if (declared < 4 || declared - 4 > static_cast<uint32_t>(DataLength) - dl::kHeaderSize) {
      std::printf("Input data block dropped: data length %u does not fit the block of %d bytes\n", declared,
                  DataLength);
      std::fflush(stdout);
      continue;
    }
    return static_cast<int>(declared - 4) + static_cast<int>(dl::kHeaderSize);
  }
}

int glintClose(int) {
  close_connection();
  if (listen_socket >= 0) close(listen_socket);
  listen_socket = -1;
  SocketConnected = 0;
  refused = false;
  partial.clear();
  return 0;
}

}  // extern "C"
