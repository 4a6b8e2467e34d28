// The socket steps shared by the data-link senders (link_socket.h).
#include "link_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <sys/types.h>

namespace plosk::datalink {

int stream_socket() {
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock == 0) {
    // Duplicating with a minimum of 1 takes the lowest free descriptor above 0. errno is saved
    // because close() may overwrite it, and a failed duplication returns its -1 with descriptor 0
    // released.
    const int moved = fcntl(sock, F_DUPFD_CLOEXEC, 1);
    const int e = errno;
    close(sock);
    errno = e;
    sock = moved;
  }
  return sock;
}

int grow_buffer(int sock, int option, int kib, int* before, int* after) {
  *before = *after = 0;
  socklen_t len = sizeof *before;
  if (getsockopt(sock, SOL_SOCKET, option, before, &len) != 0) return 1;
  // Stepping up keeps the last size accepted when a larger one is refused. Only multiples of 32
  // are asked for: a kib of 100 stops at 96, and one below 32 changes nothing.
  for (int k = 32; k <= kib; k += 32) {
    const int bytes = k * 1024;
    if (setsockopt(sock, SOL_SOCKET, option, &bytes, sizeof bytes) != 0) break;
  }
  len = sizeof *after;
  if (getsockopt(sock, SOL_SOCKET, option, after, &len) != 0) return 2;
  return 0;
}

int connect_fully(int sock, const sockaddr_in& addr) {
  if (connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 0;
  if (errno != EINTR) return -1;
  // The interrupted connect goes on in the kernel, so it is waited for, not called again.
  // Writability only means it has ended; SO_ERROR tells how.
  for (;;) {
    pollfd p{sock, POLLOUT, 0};
    const int r = poll(&p, 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
    if (err == 0) return 0;
    errno = err;
    return -1;
  }
}

int send_all(int sock, const unsigned char* bytes, int length, int* sent) {
  *sent = 0;
  while (*sent < length) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE. transferTxData
    // relies on *sent after a failure to see whether part of a block went.
    const ssize_t r = send(sock, bytes + *sent, static_cast<size_t>(length - *sent), MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    *sent += static_cast<int>(r);
  }
  return length;
}

int recv_exact(int sock, unsigned char* bytes, int length, bool wait_when_empty, int* got) {
  int have = 0;
  if (got) *got = 0;
  while (have < length) {
    const ssize_t r = recv(sock, bytes + have, static_cast<size_t>(length - have), 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (wait_when_empty && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{sock, POLLIN, 0};
        // An interrupted poll just leads back to recv, which finds out whether data has come.
        if (poll(&p, 1, -1) < 0 && errno != EINTR) return -1;
        continue;
      }
      return -1;
    }
    if (r == 0) return 0;
    have += static_cast<int>(r);
    if (got) *got = have;
  }
  return length;
}

}  // namespace plosk::datalink
