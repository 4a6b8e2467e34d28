// The stream-file reader: the on-line transport over the Glint stream files
// (glint_stream.h) that the Glint snooper writes.  Built as libglint (the
// files in /var/tmp with 32768-byte slots, reader_pid checked on every read)
// and, with these options, as the other readers of the family:
//
//   GLINT_READER_PREFIX       the files' name before the stream number
//   GLINT_READER_SLOT         S, the slot size the writer uses
//   GLINT_READER_CHECK_PID    1: glintRead fails once another reader took over
//   GLINT_READER_WAKEUP       1: SIGUSR1 and SIGALRM interrupt a blocking call
//                             of the plug-in instead of ending the process
//
// The file comes from another process, so nothing in it is trusted: its size
// must be exactly what the slot size gives, and every index and length is
// checked against the ring before use.  A file that is not ours (a link, or
// not a regular file) is not opened.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "glint_stream.h"
#include "glint_transport.h"

#ifndef GLINT_READER_PREFIX
#define GLINT_READER_PREFIX GLINT_STREAM_PREFIX
#endif
#ifndef GLINT_READER_SLOT
#define GLINT_READER_SLOT GLINT_SLOT_BYTES
#endif
#ifndef GLINT_READER_CHECK_PID
#define GLINT_READER_CHECK_PID 1
#endif
#ifndef GLINT_READER_WAKEUP
#define GLINT_READER_WAKEUP 0
#endif

namespace {

constexpr int kSlot = GLINT_READER_SLOT;
constexpr size_t kFileBytes = GLINT_FILE_BYTES(kSlot);

char fname[GLINT_STREAMS + 1][64];
int fd[GLINT_STREAMS + 1] = {-1, -1, -1, -1, -1};
glint_stream_header* fstr[GLINT_STREAMS + 1];

bool in_range(int stream) { return stream >= 1 && stream <= GLINT_STREAMS; }

void fail(const char* text) { std::perror(text); }

int32_t load(const int32_t* word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }
void store(int32_t* word, int32_t value) { __atomic_store_n(word, value, __ATOMIC_RELEASE); }

#if GLINT_READER_WAKEUP
void wakeup(int sig) { signal(sig, wakeup); }
#endif

}  // namespace

extern "C" {

int glintOpen(int stream) {
  if (!in_range(stream)) {
    errno = EINVAL;
    fail("glintOpen - stream number out of range");
    return -1;
  }
#if GLINT_READER_WAKEUP
  struct sigaction sa {};
  sa.sa_handler = wakeup;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGUSR1, &sa, nullptr) != 0 || sigaction(SIGALRM, &sa, nullptr) != 0) {
    fail("glintOpen - failed to install wakeup signal handler");
    return -1;
  }
#endif
  std::snprintf(fname[stream], sizeof fname[stream], "%s%d", GLINT_READER_PREFIX, stream);
  if (fstr[stream] != nullptr) {
    munmap(fstr[stream], kFileBytes);
    fstr[stream] = nullptr;
  }
  if (fd[stream] >= 0) close(fd[stream]);
  fd[stream] = open(fname[stream], O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd[stream] < 0) {
    fail("glintOpen - failed to open shared file");
    return -1;
  }
  struct stat st {};
  if (fstat(fd[stream], &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) != kFileBytes) {
    errno = EINVAL;
    std::fprintf(stderr, "glintOpen - %s is not a stream file of %zu bytes\n", fname[stream], kFileBytes);
    fail("glintOpen - failed to open shared file");
    return -1;
  }
  errno = 0;
  void* at = mmap(nullptr, kFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd[stream], 0);
  if (at == MAP_FAILED) {
    fail("glintOpen - failed to mmap shared file");
    return -1;
  }
  fstr[stream] = static_cast<glint_stream_header*>(at);
  store(&fstr[stream]->reader_pid, getpid());
  return 0;
}

int glintRead(int stream, void* buffer, int maxsize) {
  if (!in_range(stream)) {
    errno = EINVAL;
    fail("glintRead - stream number out of range");
    return -1;
  }
  glint_stream_header* h = fstr[stream];
  if (h == nullptr) {
    errno = EBADF;
    fail("glintRead - stream not open");
    return -1;
  }
#if GLINT_READER_CHECK_PID
  if (load(&h->reader_pid) != getpid()) {
    errno = EBUSY;
    fail("glintRead - stream not open");
    return -1;
  }
#endif
  const int32_t r = load(&h->read_index);
  const int32_t w = load(&h->write_index);
  if (r == w) return 0;
  if (maxsize <= 0) return maxsize;
  if (r < 0 || r >= GLINT_SLOTS || w < 0 || w >= GLINT_SLOTS) {
    std::fprintf(stderr, "glintRead - stream %d: ring indices %d and %d out of range\n", stream, r, w);
    return -1;
  }
  int32_t n = load(&h->length[r]);
  if (n < 0 || n > kSlot) {
    // A slot length outside the slot: the block is skipped.
    std::fprintf(stderr, "glintRead - stream %d: slot %d length %d out of range, block skipped\n", stream, r, n);
    store(&h->read_index, r + 1 > GLINT_SLOTS - 1 ? 0 : r + 1);
    return 0;
  }
  if (n > maxsize) n = maxsize;
  std::memcpy(buffer, reinterpret_cast<const char*>(h) + GLINT_SLOT_OFFSET(kSlot, r), static_cast<size_t>(n));
  store(&h->read_index, r + 1 > GLINT_SLOTS - 1 ? 0 : r + 1);
  return n;
}

int glintClose(int stream) {
  if (!in_range(stream)) {
    errno = EINVAL;
    fail("glintClose - stream number out of range");
    return -1;
  }
  glint_stream_header* h = fstr[stream];
  if (h == nullptr || load(&h->reader_pid) != getpid()) {
    errno = EBUSY;
    fail("glintClose - stream not open");
    return -1;
  }
  store(&h->reader_pid, 0);
  struct flock unlock {};
  unlock.l_type = F_UNLCK;
  unlock.l_whence = SEEK_SET;
  if (fcntl(fd[stream], F_SETLK, &unlock) != 0) {
    fail("glintClose - failed to unlock shared file");
    return -1;
  }
  close(fd[stream]);
  fd[stream] = -1;
  return 0;
}

}  // extern "C"
