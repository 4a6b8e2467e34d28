#include "win.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "win_sync_object.h"

namespace plosk::win {

// Every kind of named object is held through one handle type; CloseHandle
// releases it by its kind.
enum class Kind { Mapping, Event, Semaphore };

struct Object {
  Kind kind;
  std::string shm_name;
  int fd = -1;
  size_t size = 0;
  std::vector<void*> views;     // mappings: the views handed out
  SyncObject* sync = nullptr;   // events and semaphores: the shared header
};

namespace {

thread_local uint32_t t_last_error = ERROR_SUCCESS;

constexpr uint32_t kErrnoMark = 0x20000000u;

uint32_t from_errno(int e) {
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EINVAL:
    case ENAMETOOLONG: return ERROR_INVALID_PARAMETER;
    default: return kErrnoMark | static_cast<uint32_t>(e);
  }
}

HANDLE fail(int e) {
  t_last_error = from_errno(e);
  return nullptr;
}

HANDLE fail_code(uint32_t code) {
  t_last_error = code;
  return nullptr;
}

const char* prefix_of(Kind kind) {
  switch (kind) {
    case Kind::Mapping: return "/";
    case Kind::Event: return "/event.";
    case Kind::Semaphore: return "/semaphore.";
  }
  return "/";
}

// The object's name, with the path separators of either system replaced.
std::string shm_name_of(Kind kind, const char* name) {
  std::string s = prefix_of(kind);
  for (const char* p = name; *p; ++p) s += (*p == '/' || *p == '\\') ? '_' : *p;
  return s;
}

// Open-file-description locks on byte 0: released by the kernel when the
// last descriptor of the opening goes, so a killed holder leaves none.
bool lock(int fd, short type, bool wait) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  int r;
  do r = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
  while (r != 0 && errno == EINTR);
  return r == 0;
}

// True while `fd` is still the object that the name refers to (the last
// holder of an older one may have removed it meanwhile).
bool still_named(int fd, const std::string& shm_name) {
  struct stat a, b;
  if (fstat(fd, &a) != 0) return false;
  int fd2 = shm_open(shm_name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd2 < 0) return false;
  bool same = fstat(fd2, &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
  close(fd2);
  return same;
}

// What a new event or semaphore starts with.
struct SyncInit {
  SyncKind kind;
  uint32_t value;
  uint32_t maximum;
  uint32_t manual_reset;
};

std::atomic_ref<uint32_t> word(SyncObject* s) { return std::atomic_ref<uint32_t>(s->value); }

Kind kind_of(SyncKind k) { return k == SyncKind::Event ? Kind::Event : Kind::Semaphore; }

// Opens (and with `create`, creates) the named object.  A new object, or
// one left behind by a process that died, is set up while its creator holds
// the write lock; everyone else waits for the shared lock, so nobody sees
// an object half set up.
HANDLE open_object(Kind kind, const char* name, size_t size, bool create, const SyncInit* init) {
  if (!name || !*name || (create && size == 0)) return fail(EINVAL);
  std::string shm = shm_name_of(kind, name);
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = shm_open(shm.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
    if (fd < 0) return fail(errno);
    // A named object is this user's alone: one another user made under the
    // name is neither used nor set up again.
    struct stat own {};
    if (fstat(fd, &own) != 0 || own.st_uid != geteuid()) {
      close(fd);
      return fail(EACCES);
    }
    bool existed = true;
    if (lock(fd, F_WRLCK, false)) {
      // Nobody holds it: new, or left behind by a process that died.
      if (!still_named(fd, shm)) { close(fd); continue; }
      if (!create) {
        shm_unlink(shm.c_str());
        close(fd);
        return fail(ENOENT);
      }
      if (fchmod(fd, 0600) != 0 || ftruncate(fd, 0) != 0 ||
          ftruncate(fd, static_cast<off_t>(size)) != 0) {
        int e = errno;
        shm_unlink(shm.c_str());
        close(fd);
        return fail(e);
      }
      if (init) {
        SyncObject fresh{};
        fresh.magic = kSyncMagic;
        fresh.kind = init->kind;
        fresh.value = init->value;
        fresh.maximum = init->maximum;
        fresh.manual_reset = init->manual_reset;
        if (pwrite(fd, &fresh, sizeof fresh, 0) != static_cast<ssize_t>(sizeof fresh)) {
          int e = errno ? errno : EIO;
          shm_unlink(shm.c_str());
          close(fd);
          return fail(e);
        }
      }
      existed = false;
      lock(fd, F_RDLCK, false);  // converting our own lock cannot conflict
    } else {
      // Held by a live process; wait for a creator still setting it up.
      if (!lock(fd, F_RDLCK, true) || !still_named(fd, shm)) { close(fd); continue; }
    }
    struct stat st;
    if (fstat(fd, &st) != 0) { int e = errno; close(fd); return fail(e); }
    auto* h = new Object{kind, shm, fd, static_cast<size_t>(st.st_size), {}, nullptr};
    if (kind != Kind::Mapping) {
      void* p = MAP_FAILED;
      if (h->size >= sizeof(SyncObject))
        p = mmap(nullptr, sizeof(SyncObject), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      auto* s = static_cast<SyncObject*>(p == MAP_FAILED ? nullptr : p);
      if (!s || s->magic != kSyncMagic || kind_of(s->kind) != kind) {
        // Something else under that name.
        if (s) munmap(s, sizeof(SyncObject));
        close(fd);
        delete h;
        return fail_code(ERROR_INVALID_HANDLE);
      }
      h->sync = s;
    }
    t_last_error = existed && create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
    return h;
  }
  return fail(EAGAIN);
}

bool is_sync(HANDLE h) { return h && (h->kind == Kind::Event || h->kind == Kind::Semaphore) && h->sync; }

long futex(uint32_t* addr, int op, uint32_t val, const timespec* timeout) {
  return syscall(SYS_futex, addr, op, val, timeout, nullptr, 0);
}

void wake_all(SyncObject* s) { futex(&s->value, FUTEX_WAKE, INT_MAX, nullptr); }

// Takes the object if it is ready: resets an auto-reset event, lowers a
// semaphore's count.
bool try_take(SyncObject* s) {
  auto w = word(s);
  if (s->kind == SyncKind::Event) {
    if (s->manual_reset) return w.load(std::memory_order_acquire) != 0;
    uint32_t one = 1;
    return w.compare_exchange_strong(one, 0, std::memory_order_acq_rel);
  }
  uint32_t n = w.load(std::memory_order_acquire);
  while (n > 0) {
    if (w.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

timespec now_monotonic() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

long long ns_between(const timespec& a, const timespec& b) {
  return (b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec);
}

}  // namespace

uint32_t GetLastError() { return t_last_error; }

std::string ErrorText(uint32_t code) {
  if (code & kErrnoMark) return std::strerror(static_cast<int>(code & ~kErrnoMark));
  switch (code) {
    case ERROR_SUCCESS: return "no error";
    case ERROR_FILE_NOT_FOUND: return "no object of that name";
    case ERROR_INVALID_HANDLE: return "the handle or object is not of the kind needed";
    case ERROR_INVALID_PARAMETER: return "invalid parameter";
    case ERROR_ALREADY_EXISTS: return "an object of that name already exists";
    case WAIT_TIMEOUT: return "the wait timed out";
    case ERROR_TOO_MANY_POSTS: return "the semaphore is at its largest count";
    default: return "unknown error";
  }
}

// ---- file mappings ---------------------------------------------------------

HANDLE CreateFileMapping(const char* name, size_t size) {
  return open_object(Kind::Mapping, name, size, true, nullptr);
}
HANDLE OpenFileMapping(const char* name) { return open_object(Kind::Mapping, name, 0, false, nullptr); }

void* MapViewOfFile(HANDLE h) {
  if (!h || h->kind != Kind::Mapping || h->size == 0) { fail(EINVAL); return nullptr; }
  void* p = mmap(nullptr, h->size, PROT_READ | PROT_WRITE, MAP_SHARED, h->fd, 0);
  if (p == MAP_FAILED) { fail(errno); return nullptr; }
  h->views.push_back(p);
  t_last_error = ERROR_SUCCESS;
  return p;
}

bool UnmapViewOfFile(HANDLE h, void* view) {
  if (!h || h->kind != Kind::Mapping) return false;
  for (auto it = h->views.begin(); it != h->views.end(); ++it) {
    if (*it == view) {
      munmap(view, h->size);
      h->views.erase(it);
      return true;
    }
  }
  t_last_error = ERROR_INVALID_PARAMETER;
  return false;
}

// ---- events ----------------------------------------------------------------

HANDLE CreateEvent(bool manual_reset, bool initially_set, const char* name) {
  SyncInit init{SyncKind::Event, initially_set ? 1u : 0u, 1, manual_reset ? 1u : 0u};
  return open_object(Kind::Event, name, sizeof(SyncObject), true, &init);
}

HANDLE OpenEvent(const char* name) { return open_object(Kind::Event, name, 0, false, nullptr); }

bool SetEvent(HANDLE h) {
  if (!is_sync(h) || h->kind != Kind::Event) { fail_code(ERROR_INVALID_HANDLE); return false; }
  word(h->sync).store(1, std::memory_order_release);
  wake_all(h->sync);
  t_last_error = ERROR_SUCCESS;
  return true;
}

bool ResetEvent(HANDLE h) {
  if (!is_sync(h) || h->kind != Kind::Event) { fail_code(ERROR_INVALID_HANDLE); return false; }
  word(h->sync).store(0, std::memory_order_release);
  t_last_error = ERROR_SUCCESS;
  return true;
}

// ---- semaphores -------------------------------------------------------------

HANDLE CreateSemaphore(long initial, long maximum, const char* name) {
  if (maximum < 1 || maximum > 0x7FFFFFFF || initial < 0 || initial > maximum) return fail(EINVAL);
  SyncInit init{SyncKind::Semaphore, static_cast<uint32_t>(initial), static_cast<uint32_t>(maximum), 0};
  return open_object(Kind::Semaphore, name, sizeof(SyncObject), true, &init);
}

HANDLE OpenSemaphore(const char* name) { return open_object(Kind::Semaphore, name, 0, false, nullptr); }

bool ReleaseSemaphore(HANDLE h, long count, long* previous) {
  if (!is_sync(h) || h->kind != Kind::Semaphore) { fail_code(ERROR_INVALID_HANDLE); return false; }
  if (count < 1) { fail(EINVAL); return false; }
  auto w = word(h->sync);
  const uint32_t maximum = h->sync->maximum;
  uint32_t n = w.load(std::memory_order_acquire);
  for (;;) {
    if (static_cast<uint64_t>(n) + static_cast<uint64_t>(count) > maximum) {
      fail_code(ERROR_TOO_MANY_POSTS);
      return false;
    }
    if (w.compare_exchange_weak(n, n + static_cast<uint32_t>(count), std::memory_order_acq_rel)) break;
  }
  if (previous) *previous = static_cast<long>(n);
  wake_all(h->sync);
  t_last_error = ERROR_SUCCESS;
  return true;
}

// ---- waits ------------------------------------------------------------------

namespace {

std::atomic<bool> g_no_waitv{false};

// Sleeps until one of the words may have changed from 0, or until
// `deadline` (null: none).  Returns false (errno set) on an unexpected
// failure.
bool sleep_on(uint32_t count, const HANDLE* handles, const timespec* deadline) {
#ifdef SYS_futex_waitv
  if (count > 1 && count <= FUTEX_WAITV_MAX && !g_no_waitv.load(std::memory_order_relaxed)) {
    futex_waitv w[FUTEX_WAITV_MAX]{};
    for (uint32_t i = 0; i < count; ++i) {
      w[i].val = 0;
      w[i].uaddr = reinterpret_cast<uintptr_t>(&handles[i]->sync->value);
      w[i].flags = FUTEX_32;
    }
    long r = syscall(SYS_futex_waitv, w, count, 0, deadline, CLOCK_MONOTONIC);
    if (r >= 0 || errno == EAGAIN || errno == EINTR || errno == ETIMEDOUT) return true;
    if (errno != ENOSYS) return false;
    g_no_waitv.store(true, std::memory_order_relaxed);
  }
#endif
  // One word, or no vectored wait: sleep on the first, in short steps when
  // there are others to look at again.
  long long left = -1;
  if (deadline) left = std::max(0LL, ns_between(now_monotonic(), *deadline));
  if (count > 1 && (left < 0 || left > 1000000LL)) left = 1000000LL;
  timespec ts{static_cast<time_t>(left / 1000000000LL), static_cast<long>(left % 1000000000LL)};
  long r = futex(&handles[0]->sync->value, FUTEX_WAIT, 0, left < 0 ? nullptr : &ts);
  return r == 0 || errno == EAGAIN || errno == EINTR || errno == ETIMEDOUT;
}

}  // namespace

uint32_t WaitForMultipleObjects(uint32_t count, const HANDLE* handles, bool wait_all, uint32_t ms) {
  if (count == 0 || !handles || wait_all) { fail(EINVAL); return WAIT_FAILED; }
  for (uint32_t i = 0; i < count; ++i)
    if (!is_sync(handles[i])) { fail_code(ERROR_INVALID_HANDLE); return WAIT_FAILED; }
  timespec deadline = now_monotonic();
  if (ms != INFINITE) {
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
  }
  for (;;) {
    for (uint32_t i = 0; i < count; ++i) {
      if (try_take(handles[i]->sync)) {
        t_last_error = ERROR_SUCCESS;
        return WAIT_OBJECT_0 + i;
      }
    }
    if (ms != INFINITE && ns_between(now_monotonic(), deadline) <= 0) {
      t_last_error = WAIT_TIMEOUT;
      return WAIT_TIMEOUT;
    }
    // Sleeps only while the words are 0 (events not set, semaphores empty).
    if (!sleep_on(count, handles, ms == INFINITE ? nullptr : &deadline)) {
      fail(errno);
      return WAIT_FAILED;
    }
  }
}

uint32_t WaitForSingleObject(HANDLE h, uint32_t ms) { return WaitForMultipleObjects(1, &h, false, ms); }

// ---- closing ----------------------------------------------------------------

bool CloseHandle(HANDLE h) {
  if (!h) { t_last_error = ERROR_INVALID_PARAMETER; return false; }
  for (void* v : h->views) munmap(v, h->size);
  if (h->sync) munmap(h->sync, sizeof(SyncObject));
  // The last holder (no other lock on it) removes the object.
  if (lock(h->fd, F_WRLCK, false) && still_named(h->fd, h->shm_name)) shm_unlink(h->shm_name.c_str());
  close(h->fd);
  delete h;
  t_last_error = ERROR_SUCCESS;
  return true;
}

}  // namespace plosk::win
