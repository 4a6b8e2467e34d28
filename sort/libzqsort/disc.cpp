// Disc-resident spectra: counts kept in spectrum files (512-byte header,
// then the counts) and changed on disc.  disc_update appends compact update
// words to a small buffer per 64 KiB block of a file; a full buffer is
// queued to the update thread, which reads the block, applies the words and
// writes the block back, so a buffer costs one read and one write.  The
// flush hook disc_flush ends the thread and applies what is left.
//
// Update words: increment element j: j; decrement: 0x80000000 - j (element
// 0: 0x80000000 - 0x10000, since 0x80000000 itself is a set of element 0);
// set: 0x80000000 + j, then the value; end of the list: -1.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "trusted_files.h"
#include "zqsort_internal.h"

extern "C" {
int disc_block_updates = 0;  // blocks written back
int disc_block_opens = 0;
int disc_block_reads = 0;
int disc_updates_lost = 0;   // update words that did not reach their file
int disc_updating_thread_started = 0;
}

namespace {

constexpr int kBlockBytes = 65536;
constexpr int kHeaderBytes = 512;
constexpr int kSlots = 16;
constexpr uint32_t kEnd = 0xffffffffu;

int nblocks = 0, maxfree = 0, maxblocks = 0, bufsize = 0, discbuf_fillmax = 0;
uint32_t* bufmem = nullptr;
// Process-local tables (pointers are 64-bit here).
std::vector<uint32_t*> discbuf, freebuf, updq;
std::vector<int> discbuf_fill, updq_specno, updq_blocknumber;
int freeq_len = 0, updq_len = 0;
// Each ring has one producer and one consumer; the semaphores count the
// entries, the release/acquire on the end index orders the buffer contents.
int freeq_start = 0, updq_start = 0;
std::atomic<int> freeq_end{0}, updq_end{0};
int specfds[kSlots], fdusage[kSlots];
unsigned char* blockbuf = nullptr;
pthread_t update_thread;
bool running = false;
int last_specno = 0;

int semkey() { return sort_cntl != nullptr ? sort_cntl->zqsort_syssemkey : 0; }

bool valid_spectrum(int s) {
  return s >= 0 && s < nspectra && spectable[s].disc_based == 1 && discspecbase_ptr != nullptr &&
         discspecblocks_ptr != nullptr;
}

void print_error(const char* what) {
  const int err = errno;
  std::printf("%s %s\n", what, std::strerror(err));
}

void free_all() {
  std::free(bufmem);
  bufmem = nullptr;
  std::free(blockbuf);
  blockbuf = nullptr;
  discbuf.clear();
  freebuf.clear();
  updq.clear();
  discbuf_fill.clear();
  updq_specno.clear();
  updq_blocknumber.clear();
  nblocks = 0;
}

void* update_thread_main(void*) {
  std::printf("Entered disc file updating thread ...\n");
  __atomic_store_n(&disc_updating_thread_started, 1, __ATOMIC_RELEASE);
  for (;;) {
    if (sema_wait(semkey(), SYSSEM_DISC_FILLED) != 0) break;
    while (updq_start == updq_end.load(std::memory_order_acquire)) sched_yield();  // posted before the index
    const int i = updq_start;
    updq_start = (updq_start + 1) % updq_len;
    uint32_t* buffer = updq[static_cast<size_t>(i)];
    const int specno = updq_specno[static_cast<size_t>(i)];
    const int n = updq_blocknumber[static_cast<size_t>(i)];
    if (zqsort::traced(5))
      std::printf("Disc_update_thread: sptr %p spec %d blk %d\n", static_cast<void*>(buffer), specno, n);
    if (buffer == nullptr) break;
    last_specno = specno;
    // The whole buffer: a set queued at fillmax - 1 has its value behind
    // fillmax; a list of exactly fillmax words ends with -1.
    block_update(reinterpret_cast<int*>(buffer), specno, n, discbuf_fillmax + 1);
    const int e = freeq_end.load(std::memory_order_relaxed);
    freebuf[static_cast<size_t>(e)] = buffer;
    freeq_end.store((e + 1) % freeq_len, std::memory_order_release);
    sema_post(semkey(), SYSSEM_DISC_FREED);
  }
  sema_post(semkey(), SYSSEM_DISC_ENDED);
  std::printf("Exiting disc updating thread: specno %d offset %x\n", last_specno, 0);
  std::printf("Disc updating completed with %d blocks updated (%d opens %d reads)\n", disc_block_updates,
              disc_block_opens, disc_block_reads);
  return nullptr;
}

// Queues a buffer (null: the end mark) and posts it to the thread.
void queue(uint32_t* buffer, int specno, int n) {
  const int e = updq_end.load(std::memory_order_relaxed);
  updq[static_cast<size_t>(e)] = buffer;
  updq_specno[static_cast<size_t>(e)] = specno;
  updq_blocknumber[static_cast<size_t>(e)] = n;
  updq_end.store((e + 1) % updq_len, std::memory_order_release);
  sema_post(semkey(), SYSSEM_DISC_FILLED);
}

}  // namespace

extern "C" {

void disc_sortinit(int blocks) {
  if (blocks < 1) blocks = 1;
  if (running) disc_flush();
  maxfree = blocks / 20 + 16;
  maxblocks = blocks + maxfree;
  bufsize = std::min(maxmemspace / maxblocks, 256) / 4 * 4;
  discbuf_fillmax = bufsize / 4 - 1;
  std::printf("Disc_sortinit: bufsize %d entries %d\n", bufsize, maxblocks);
  if (zqsort::traced(2))
    std::printf("Disc_sortinit: nblocks %d max %d size %d fillmax %d\n", blocks, maxblocks, bufsize, discbuf_fillmax);
  if (discbuf_fillmax < 2) {  // room for a set (two words) at the least
    std::printf("Disc_sortinit: %d blocks do not fit the memory budget of %d bytes\n", blocks, maxmemspace);
    event_close_down();
    return;
  }
  const size_t bytes = static_cast<size_t>(bufsize) * static_cast<size_t>(maxblocks);
  bufmem = static_cast<uint32_t*>(std::malloc(bytes));
  blockbuf = static_cast<unsigned char*>(std::malloc(kBlockBytes));
  if (bufmem == nullptr || blockbuf == nullptr) {
    std::printf("Disc_sortinit: malloc failure (%d)\n", static_cast<int>(bytes));
    free_all();
    event_close_down();
    return;
  }
  nblocks = blocks;
  const size_t words = static_cast<size_t>(bufsize / 4);
  discbuf.assign(static_cast<size_t>(blocks), nullptr);
  discbuf_fill.assign(static_cast<size_t>(maxblocks), 0);
  for (int i = 0; i < blocks; ++i) discbuf[static_cast<size_t>(i)] = bufmem + words * static_cast<size_t>(i);
  // The ring holds the maxfree - 1 spares and, for a moment, the buffer
  // just queued (freed before the producer takes a spare): maxfree entries,
  // one slot more so that a full ring is not taken for an empty one.
  freeq_len = maxfree + 1;
  freebuf.assign(static_cast<size_t>(freeq_len), nullptr);
  for (int i = 0; i < maxfree - 1; ++i)
    freebuf[static_cast<size_t>(i)] = bufmem + words * static_cast<size_t>(blocks + i);
  freeq_start = 0;
  freeq_end.store(maxfree - 1);
  updq_len = maxblocks;
  updq.assign(static_cast<size_t>(updq_len), nullptr);
  updq_specno.assign(static_cast<size_t>(updq_len), 0);
  updq_blocknumber.assign(static_cast<size_t>(updq_len), 0);
  updq_start = 0;
  updq_end.store(0);
  disc_block_updates = disc_block_opens = disc_block_reads = disc_updates_lost = 0;
  disc_updating_thread_started = 0;
  for (int i = 0; i < kSlots; ++i) specfds[i] = -1, fdusage[i] = 0;
  // The counts the semaphores start from: nothing queued, every spare free.
  sema_setval(semkey(), SYSSEM_DISC_FILLED, 0);
  sema_setval(semkey(), SYSSEM_DISC_FREED, maxfree - 1);
  sema_setval(semkey(), SYSSEM_DISC_ENDED, 0);
  const int rc = pthread_create(&update_thread, nullptr, update_thread_main, nullptr);
  if (rc != 0) {
    std::printf("Creating disc updating thread: %s\n", rc == EAGAIN   ? "not enough memory available"
                                                       : rc == EINVAL ? "invalid stack specification"
                                                                      : "system limit exceeded");
    free_all();
    event_close_down();
    return;
  }
  running = true;
  flush_hook_add(disc_flush);
  std::printf("Disc_sortinit completed\n");
}

int disc_specinit(int s, int space, int width) {
  (void)space;
  if (specnames_ptr == nullptr || s < 0 || specnames_ptr[s] == nullptr || nspectra >= ZQ_MAX_SPECTRA) {
    std::printf("Disc_specinit: no name for disc spectrum %d\n", s);
    return -1;
  }
  const int index = nspectra;
  if (zqsort::traced(2))
    std::printf("...disc_specinit(%s,%d,%d) specno%d/%d;\n", specnames_ptr[s], space, width, s, index);
  struct spectable& e = spectable[index];
  std::memset(&e, 0, sizeof e);
  downstring(specnames_ptr[s], e.name, static_cast<int>(sizeof e.name));
  e.name[sizeof e.name - 1] = '\0';
  e.disc_based = 1;
  e.shmid = -1;
  e.address = reinterpret_cast<char*>(static_cast<uintptr_t>(kHeaderBytes));
  e.prec = width;
  ++nspectra;
  if (zqsort::traced(2)) std::printf("Disc_specinit completed for %s (%d)\n", e.name, index);
  return index;
}

int disc_update(int spectrum, int offset, int mode, int value) {
  if (!valid_spectrum(spectrum) || nblocks == 0 || offset < 0) return -1;
  const int width = spectable[spectrum].prec;
  if (zqsort::traced(5))
    std::printf("Disc_update: specno %d prec %d offset %d mode %d discbuf %p %p\n", spectrum, width, offset, mode,
                static_cast<void*>(discbuf.data()), static_cast<void*>(bufmem));
  int block, element;
  switch (width) {
    case 2: block = offset >> 15, element = offset & 0x7fff; break;
    case 4: block = offset >> 14, element = offset & 0x3fff; break;
    case 1: block = offset >> 16, element = offset & 0xffff; break;
    default: return width - 1;
  }
  if (mode != 0 && mode != 1 && mode != -1) return 0;
  // An element beyond the spectrum's own blocks would change another's.
  if (block >= discspecblocks_ptr[spectrum]) {
    ++disc_updates_lost;
    if (zqsort::traced(1))
      std::printf("Disc_update: spectrum %d offset %d lies beyond its %d blocks\n", spectrum, offset,
                  discspecblocks_ptr[spectrum]);
    return -1;
  }
  const int n = discspecbase_ptr[spectrum] + block;
  if (n < 0 || n >= nblocks) return -1;
  uint32_t* buf = discbuf[static_cast<size_t>(n)];
  int& fill = discbuf_fill[static_cast<size_t>(n)];
  const uint32_t j = static_cast<uint32_t>(element);
  if (mode == 0) {
    buf[fill++] = j;
  } else if (mode == -1) {
    buf[fill++] = 0x80000000u - (j == 0 ? 0x10000u : j);
  } else {
    buf[fill++] = 0x80000000u + j;
    buf[fill++] = static_cast<uint32_t>(value);
  }
  if (zqsort::traced(5)) {
    std::printf("Disc_update: specno %d offset %d mode %d i %d j %d n %d discbuf %p fill %d\n", spectrum, offset, mode,
                block, element, n, static_cast<void*>(buf), fill);
    std::printf("Disc_update: fill %d sptr %p max %p\n", fill, static_cast<void*>(buf + fill),
                static_cast<void*>(buf + discbuf_fillmax));
  }
  if (fill >= discbuf_fillmax) {
    if (zqsort::traced(4)) std::printf("Disc_update: buf fill");
    if (fill == discbuf_fillmax) buf[fill] = kEnd;
    queue(buf, spectrum, n);
    if (zqsort::traced(5))
      std::printf("Disc_update: buf posted %p specno %d n %d updq %d\n", static_cast<void*>(buf), spectrum, n,
                  updq_end.load());
    sema_wait(semkey(), SYSSEM_DISC_FREED);
    while (freeq_start == freeq_end.load(std::memory_order_acquire)) sched_yield();  // posted before the index
    discbuf[static_cast<size_t>(n)] = freebuf[static_cast<size_t>(freeq_start)];
    freeq_start = (freeq_start + 1) % freeq_len;
    fill = 0;
    if (zqsort::traced(5))
      std::printf("Disc_update: buf freed %p\n", static_cast<void*>(discbuf[static_cast<size_t>(n)]));
  }
  return 0;
}

int open_disk_file(int spectrum) {
  for (int i = 0; i < kSlots; ++i)
    if (specfds[i] >= 0) ++fdusage[i];
  int slot = -1;
  for (int i = 0; i < kSlots && slot < 0; ++i)
    if (specfds[i] < 0) slot = i;
  if (slot < 0) {
    slot = 0;
    for (int i = 1; i < kSlots; ++i)
      if (fdusage[i] > fdusage[slot]) slot = i;
    struct spectable& old = spectable[specfds[slot]];
    const int fd = old.shmid;
    if (fd >= 0) close(fd);
    old.shmid = -1;
    if (zqsort::traced(5)) std::printf("Disc updating: Freed slot %d closed fd %d ...\n", slot, fd);
    specfds[slot] = -1;
  }
  struct spectable& e = spectable[spectrum];
  char path[512];
  const char* dir = sort_cntl != nullptr ? sort_cntl->specdir : ".";
  std::snprintf(path, sizeof path, "%.*s/%s", static_cast<int>(strnlen(dir, sizeof sort_cntl->specdir)), dir, e.name);
  // In the spectrum directory, with the rights of whoever named it.
  int fd = -1;
  {
    plosk::files::FileRights rights(sort_specdir_writer());
    if (rights.ok()) fd = open(path, O_RDWR | O_CLOEXEC);
  }
  if (fd < 0) {
    std::fprintf(stderr, "Disc_specinit: open failed for spectrum: %s\n", e.name);
    return -1;
  }
  e.shmid = fd;
  fdusage[slot] = 1;
  specfds[slot] = spectrum;
  ++disc_block_opens;
  if (zqsort::traced(5)) std::printf("Disc updating: Opened %s fd %d slot %d for spec %d ...\n", e.name, fd, slot, spectrum);
  return 0;
}

int block_update(int* words, int spectrum, int n, int count) {
  if (!valid_spectrum(spectrum) || words == nullptr || blockbuf == nullptr) return -1;
  struct spectable& e = spectable[spectrum];
  if (zqsort::traced(5))
    std::printf("Block_update: updbuf %p nupds %d spec %d blk %d fd %d\n", static_cast<void*>(words), count, spectrum,
                n, e.shmid);
  if (e.shmid < 0) open_disk_file(spectrum);
  const int b = n - discspecbase_ptr[spectrum];
  const off_t offset = kHeaderBytes + static_cast<off_t>(b) * kBlockBytes;
  if (zqsort::traced(5))
    std::printf("Disc_update_thread: fd %d blkno %d offset %d blk %x\n", e.shmid, b, static_cast<int>(offset), n);
  int listed = 0;
  for (int i = 0; i < count && static_cast<uint32_t>(words[i]) != kEnd; ++i, ++listed)
    if ((static_cast<uint32_t>(words[i]) >> 30) == 2) ++i;
  if (e.shmid < 0) {
    errno = EBADF;
    print_error("Disc update file lseek:");
    disc_updates_lost += listed;
    return -1;
  }
  ++disc_block_reads;
  const ssize_t got = pread(e.shmid, blockbuf, kBlockBytes, offset);
  if (got < 0) {
    print_error("Disc update file read:");
    disc_updates_lost += listed;
    return -1;
  }
  const int width = e.prec;
  const int elements = static_cast<int>(got) / width;
  if (got < kBlockBytes && zqsort::traced(1))
    std::printf("Disc update file read: %s block %d holds %d of %d bytes\n", e.name, b, static_cast<int>(got),
                kBlockBytes);
  const uint32_t mask = static_cast<uint32_t>(kBlockBytes / width - 1);
  int written_elements = elements;  // the part of the block written back
  for (int i = 0; i < count; ++i) {
    const uint32_t w = static_cast<uint32_t>(words[i]);
    if (w == kEnd) break;
    const uint32_t top = w >> 30;
    uint32_t j;
    int delta = 0;
    uint32_t setvalue = 0;
    if (top == 0) {
      j = w & mask, delta = 1;
    } else if (top == 1) {
      j = (0x80000000u - w) & mask, delta = -1;
    } else if (top == 2) {
      j = (w - 0x80000000u) & mask;
      if (++i >= count) break;
      setvalue = static_cast<uint32_t>(words[i]);
    } else {
      continue;
    }
    // An increment or set reaches at most the element just behind the data
    // read; a decrement outside it changes nothing that is written.
    if (static_cast<int>(j) > elements) {
      ++disc_updates_lost;
      continue;
    }
    if (static_cast<int>(j) == elements) {
      if (delta < 0) {
        ++disc_updates_lost;
        continue;
      }
      std::memset(blockbuf + static_cast<size_t>(j) * width, 0, static_cast<size_t>(width));
      written_elements = elements + 1;
    }
    unsigned char* p = blockbuf + static_cast<size_t>(j) * width;
    switch (width) {
      case 1: *p = static_cast<unsigned char>(top == 2 ? setvalue : *p + delta); break;
      case 2: {
        uint16_t v;
        std::memcpy(&v, p, 2);
        v = static_cast<uint16_t>(top == 2 ? setvalue : v + delta);
        std::memcpy(p, &v, 2);
        break;
      }
      default: {
        uint32_t v;
        std::memcpy(&v, p, 4);
        v = top == 2 ? setvalue : v + static_cast<uint32_t>(delta);
        std::memcpy(p, &v, 4);
        break;
      }
    }
  }
  // Only the bytes read (and an element appended behind them) go back: a
  // short last block does not grow the file by a block of zeros.
  const size_t length = std::min(static_cast<size_t>(kBlockBytes), static_cast<size_t>(written_elements) * width);
  if (length == 0) return 0;
  const ssize_t put = pwrite(e.shmid, blockbuf, length, offset);
  if (put != static_cast<ssize_t>(length)) {
    if (put < 0) print_error("Disc update file write:");
    else std::printf("Disc update file write: %s block %d: %d of %d bytes written\n", e.name, b, static_cast<int>(put),
                     static_cast<int>(length));
    disc_updates_lost += listed;
    return -1;
  }
  ++disc_block_updates;
  return 0;
}

void disc_flush(void) {
  if (zqsort::traced(2)) std::printf("...disc_flush();");
  if (!running) return;
  queue(nullptr, 0, 0);
  if (zqsort::traced(5)) std::printf("Disc_flush: terminator token posted to update thread");
  sema_wait(semkey(), SYSSEM_DISC_ENDED);
  pthread_join(update_thread, nullptr);
  running = false;
  for (int s = 0; s < nspectra; ++s) {
    if (spectable[s].disc_based != 1 || !valid_spectrum(s)) continue;
    for (int b = 0; b < discspecblocks_ptr[s]; ++b) {
      const int n = discspecbase_ptr[s] + b;
      if (n < 0 || n >= nblocks) continue;
      const int fill = discbuf_fill[static_cast<size_t>(n)];
      if (fill > 0) block_update(reinterpret_cast<int*>(discbuf[static_cast<size_t>(n)]), s, n, fill);
      discbuf_fill[static_cast<size_t>(n)] = 0;
    }
    if (spectable[s].shmid >= 0) close(spectable[s].shmid);
    spectable[s].shmid = -1;
  }
  for (int i = 0; i < kSlots; ++i) specfds[i] = -1, fdusage[i] = 0;
  std::printf("Disc_flush completed with %d blocks updated (%d opens %d reads)\n", disc_block_updates,
              disc_block_opens, disc_block_reads);
  if (disc_updates_lost > 0) std::printf("Disc_flush: %d updates did not reach their files\n", disc_updates_lost);
  free_all();
}

void error_update(void) {}

}  // extern "C"
