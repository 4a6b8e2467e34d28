// Fuzz entry point of the data-link listener: the input, after two bytes
// that choose the caller's buffer size, is what a sender writes on a new
// connection (Restart block, blocks, anything).  Every call's result must
// fit the buffer, which ends right before an inaccessible page, and the
// listener must never wait for the sender once it has closed.
//
// The sender's end of the input is its FIN, so the sender closes first and
// each connection leaves its local port in TIME_WAIT for a minute: from one
// address the entry point ran out of local ports after some ten thousand
// inputs a minute.  Each connection therefore comes from the next of 65,534
// loopback addresses (127.1.0.1 on), which the listener is told to allow.
// libFuzzer's watchdog signal (SIGALRM, without SA_RESTART) may interrupt
// the connect or a send: the connect then completes on its own, and a send
// is made again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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
    setenv("ZQSORT_DATALINK_ALLOWED_HOSTS", "127.0.0.0/8", 1);
    return glintOpen(1) == 0;
  }();
  if (!open) abort();
  static uint32_t source = 0;
  source = source % 65534 + 1;
  const int maxsize = 1024 + ((data[0] | (data[1] << 8)) & 0xFFFF) % 64513;  // room for a Restart
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7F010000u | source);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) abort();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(20305);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINTR) abort();
    pollfd p{fd, POLLOUT, 0};
    while (poll(&p, 1, -1) < 0)
      if (errno != EINTR) abort();
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) abort();
  }
  size_t at = 2;
  while (at < size) {
    const ssize_t s = send(fd, data + at, size - at, MSG_NOSIGNAL);
    if (s < 0 && errno == EINTR) continue;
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
