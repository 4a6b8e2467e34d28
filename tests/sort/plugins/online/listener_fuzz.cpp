// Fuzz entry point of the data-link listener: the input, after two bytes
// that choose the caller's buffer size, is what a sender writes on a new
// connection (Restart block, blocks, anything).  Every call's result must
// fit the buffer, which ends right before an inaccessible page, and the
// listener must never wait for the sender once it has closed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "fuzz_support.h"
#include "glint_transport.h"

namespace {
plosk::fuzz::GuardedBuffer out_buffer;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static plosk::fuzz::QuietStdout quiet;
  static const bool open = [] {
    Tcp_Port = 20305;
    return glintOpen(1) == 0;
  }();
  if (!open) abort();
  const int maxsize = 1024 + ((data[0] | (data[1] << 8)) & 0xFFFF) % 64513;  // room for a Restart
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(20305);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) abort();
  size_t at = 2;
  while (at < size) {
    const ssize_t s = send(fd, data + at, size - at, MSG_NOSIGNAL);
    if (s <= 0) break;
    at += static_cast<size_t>(s);
  }
  shutdown(fd, SHUT_WR);
  unsigned char* out = out_buffer.get(static_cast<size_t>(maxsize));
  for (int k = 0; k < 40; ++k) {
    const int r = glintRead(1, out, maxsize);
    if (r > maxsize) abort();
    if (r == 0) break;
  }
  close(fd);
  return 0;
}
