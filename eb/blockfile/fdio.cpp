/*
 * Loops over read and write until the whole count has moved, the input ends or a real error stops
 * it, picking up after partial transfers and interrupted calls.
 */
#include "fdio.h"

#include <unistd.h>

#include <cerrno>

namespace blockfile {

ssize_t read_full(int fd, void* p, std::size_t n) {
  auto* c = static_cast<unsigned char*>(p);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, c + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

bool write_full(int fd, const void* p, std::size_t n) {
  auto* c = static_cast<const unsigned char*>(p);
  while (n > 0) {
    ssize_t w = ::write(fd, c, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    // errno is set by hand because a zero return leaves it untouched.
    if (w == 0) {
      errno = ENOSPC;
      return false;
    }
    c += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace blockfile
