// System V semaphores by key.  Every operation finds the set of its key,
// then acts on one semaphore of it.  The identifier of each key is kept
// once found, so that an operation is one system call; an identifier that
// no longer names a set (EINVAL: the set was removed, perhaps made again
// under the same key) is looked up again and the operation tried once more.
// A blocking wait is repeated while a signal interrupts it and fails on any
// other error (a set removed while it waits).
#include <sched.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "ipc_objects.h"
#include "rings.h"
#include "zqcommon.h"

namespace {

union semun {
  int val;
  semid_ds* buf;
  unsigned short* array;
};

// Keys and their identifiers, (key << 32 | id), filled as keys are used; a
// process uses a handful of sets.
constexpr int kKnownSets = 16;
uint64_t known_sets[kKnownSets];

uint64_t entry(int key, int id) { return (uint64_t{static_cast<uint32_t>(key)} << 32) | static_cast<uint32_t>(id); }
int key_of(uint64_t e) { return static_cast<int>(static_cast<uint32_t>(e >> 32)); }
int id_of(uint64_t e) { return static_cast<int>(static_cast<uint32_t>(e)); }

// The kept identifier of `key`, or -1.
int known_id(int key) {
  for (uint64_t& slot : known_sets) {
    const uint64_t e = __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
    if (e == 0) break;
    if (key_of(e) == key) return id_of(e);
  }
  return -1;
}

void keep_id(int key, int id) {
  for (uint64_t& slot : known_sets) {
    uint64_t e = __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
    while (e == 0 || key_of(e) == key) {
      if (__atomic_compare_exchange_n(&slot, &e, entry(key, id), false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return;
    }
  }
  // The table is full: this key is looked up each time.
}

// The set of `key` looked up afresh (and kept), or -1: only a set of this
// process's user (its owner and its creator), which nobody else may alter.
int look_up(int key) {
  const int id = semget(static_cast<key_t>(key), 0, 0);
  if (id < 0) return -1;
  if (!plosk::ipc::distrust_set(plosk::ipc::Kind::kSemaphores, id).empty()) {
    errno = EPERM;
    return -1;
  }
  keep_id(key, id);
  return id;
}

int find_set(int key) {
  const int id = known_id(key);
  return id >= 0 ? id : look_up(key);
}

// After an operation on `*id` failed: true, with *id the set's identifier
// looked up afresh, when the kept one was stale (EINVAL) and the key now
// names another set; errno is kept otherwise.
bool renewed(int key, int* id) {
  if (errno != EINVAL) return false;
  const int saved = errno;
  const int fresh = look_up(key);
  errno = saved;
  if (fresh < 0 || fresh == *id) return false;
  *id = fresh;
  return true;
}

// ThreadSanitizer does not know System V semaphores: a build with it is told
// that a V operation releases and a P operation acquires, so the hand-overs
// between threads of one process are seen as such.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
char sync_tokens[1024];
void* token(int key, int n) { return &sync_tokens[(static_cast<unsigned>(key) * 31u + static_cast<unsigned>(n)) % 1024u]; }
void acquired(int key, int n) { __tsan_acquire(token(key, n)); }
void releasing(int key, int n) { __tsan_release(token(key, n)); }
#else
void acquired(int, int) {}
void releasing(int, int) {}
#endif

// The trace level may be changed by a command on another thread.
int trace_level() { return __atomic_load_n(&trace, __ATOMIC_RELAXED); }
bool noisy() { return trace_level() >= 6; }
bool chatty() { return trace_level() >= 7; }

// One semop on semaphore n; `flags` IPC_NOWAIT and/or SEM_UNDO.
int semop_one(int id, int n, int delta, int flags) {
  sembuf op{};
  op.sem_num = static_cast<unsigned short>(n);
  op.sem_op = static_cast<short>(delta);
  op.sem_flg = static_cast<short>(flags);
  return semop(id, &op, 1);
}

// A blocking operation, repeated while interrupted.
int semop_blocking(int id, int n, int delta, int flags) {
  int rc;
  do {
    rc = semop_one(id, n, delta, flags);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// The operations `ops` (n of them) on the set of `key`, done together or
// not at all, waiting up to `msecs` until they can be: 0 done, 1 timed out,
// -1 error.
int timed_ops(int key, sembuf* ops, int n_ops, int msecs) {
  int id = find_set(key);
  if (id < 0) return -1;
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += msecs / 1000;
  deadline.tv_nsec += static_cast<long>(msecs % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long left_ns = (deadline.tv_sec - now.tv_sec) * 1000000000L + (deadline.tv_nsec - now.tv_nsec);
    if (left_ns <= 0) return 1;
    timespec left{left_ns / 1000000000L, left_ns % 1000000000L};
    if (semtimedop(id, ops, static_cast<size_t>(n_ops), &left) == 0) {
      for (int i = 0; i < n_ops; ++i)
        if (ops[i].sem_op < 0) acquired(key, ops[i].sem_num);
      return 0;
    }
    if (renewed(key, &id)) continue;
    if (errno == EAGAIN) return 1;
    if (errno != EINTR) return -1;
  }
}

// A semop of `delta` (-1 a P operation, 0 a wait for zero) that gives up at
// `msecs`: 0 done, 1 timed out, -1 error.
int timed_op(int key, int n, int msecs, int delta) {
  sembuf op{};
  op.sem_num = static_cast<unsigned short>(n);
  op.sem_op = static_cast<short>(delta);
  return timed_ops(key, &op, 1, msecs);
}

sembuf op_of(int n, int delta, int flags) {
  sembuf op{};
  op.sem_num = static_cast<unsigned short>(n);
  op.sem_op = static_cast<short>(delta);
  op.sem_flg = static_cast<short>(flags);
  return op;
}

}  // namespace

extern "C" {

int sema_init(int key, int count) {
  if (chatty()) std::printf(">sema_init: key=%d\n", key);
  if (count < 1) count = 1;
  // Made exclusively: a stale set of this user is removed first, and a set
  // of another user under the key (which they could post) is refused.
  std::string why;
  int id = plosk::ipc::create_set(plosk::ipc::Kind::kSemaphores, static_cast<key_t>(key), static_cast<size_t>(count),
                                  SORT_IPC_MODE, why);
  if (id < 0) {
    std::printf("SemaInit: %s\n", why.c_str());
    if (noisy()) std::printf("Unable to obtain semaphore. Exiting.\n");
    return -1;
  }
  keep_id(key, id);
  for (int i = 0; i < count; ++i) {
    semun arg{};
    arg.val = 0;
    if (semctl(id, i, SETVAL, arg) != 0) {
      std::printf("sema_init: Cannot set semaphore %d (%d) value\n", i, id);
      continue;
    }
    if (chatty()) std::printf("Semaphore %d number %d initialized.\n", id, i);
  }
  return 0;
}

int sema_wait(int key, int n) {
  if (chatty()) std::printf(">sema_wait: key=%d\n", key);
  int id = find_set(key);
  if (id < 0) {
    if (noisy()) std::printf("sema_wait() cannot find semaphore, exiting.\n");
    return -1;
  }
  if (semop_blocking(id, n, -1, 0) != 0 && (!renewed(key, &id) || semop_blocking(id, n, -1, 0) != 0)) {
    if (chatty()) std::printf("sema_wait(): P-operation did not succeed.\n");
    return -1;
  }
  acquired(key, n);
  if (chatty()) std::printf("Successful P-operation by program sema_wait().\n");
  return 0;
}

int sema_trywait(int key, int tries, int n) {
  if (chatty()) std::printf(">sema_trywait: key=%d, nseconds=%d\n", key, tries);
  int id = find_set(key);
  if (id < 0) {
    if (noisy()) std::printf("sema_trywait() cannot find semaphore, exiting... errno=%d\n", errno);
    return -1;
  }
  const long attempts = static_cast<long>(tries < 0 ? 0 : tries) * 10 + 1;
  for (long i = 0; i < attempts; ++i) {
    if (i > 0) sched_yield();
    if (semop_one(id, n, -1, IPC_NOWAIT) == 0) {
      acquired(key, n);
      return 0;
    }
    if (renewed(key, &id)) {
      --i;
      continue;
    }
    if (errno != EAGAIN && errno != EINTR) return -1;
  }
  if (chatty()) std::printf("sema_trywait(): did not succeed, timeout occurred.\n");
  return -1;
}

int sema_post(int key, int n) {
  if (chatty()) std::printf(">sema_post: key=%d isem %d\n", key, n);
  int id = find_set(key);
  if (id < 0) {
    if (noisy()) std::printf("sema_post() cannot find semaphore, exiting.\n");
    return -1;
  }
  releasing(key, n);
  if (semop_one(id, n, 1, 0) != 0 && (!renewed(key, &id) || semop_one(id, n, 1, 0) != 0)) {
    if (chatty()) {
      std::printf("sema_post(): V-operation did not succeed.\n");
      std::perror("REASON");
    }
    return -1;
  }
  if (chatty()) std::printf("Successful V-operation by program sema_post().\n");
  return 0;
}

int sema_val(int key, int n) {
  if (chatty()) std::printf(">sema_val: key=%d\n", key);
  int id = find_set(key);
  if (id < 0) {
    if (noisy()) std::printf("sema_val() cannot find semaphore, exiting.\n");
    return -1;
  }
  int v = semctl(id, n, GETVAL);
  if (v < 0 && renewed(key, &id)) v = semctl(id, n, GETVAL);
  if (v < 0) {
    if (chatty()) std::printf(">Cannot get semaphore value.\n");
    return -1;
  }
  if (chatty()) std::printf("sema_val: Semaphore %d value=%d.\n", n, v);
  return v;
}

int sema_getvalue(int key, int n) { return sema_val(key, n); }

int sema_posted(int key, int tries, int n) {
  if (chatty()) std::printf(">sema_posted: key=%d, nseconds=%d\n", key, tries);
  int id = find_set(key);
  if (id < 0) {
    if (noisy()) std::printf("sema_posted() cannot find semaphore, exiting.\n");
    return -1;
  }
  const long attempts = static_cast<long>(tries < 0 ? 0 : tries) * 10 + 1;
  for (long i = 0; i < attempts; ++i) {
    if (i > 0) sched_yield();
    int v = semctl(id, n, GETVAL);
    if (v < 0 && renewed(key, &id)) v = semctl(id, n, GETVAL);
    if (v < 0) return -1;
    if (v > 0) return v;
  }
  return -1;
}

int sema_delete(int key) {
  if (chatty()) std::printf(">sema_delete: key=%d\n", key);
  // Only a set of this user's (find_set checks a set it looks up; a kept
  // identifier is of one it checked).
  int id = find_set(key);
  if (id < 0) {
    if (noisy()) std::printf("sema_delete() cannot find semaphore, exiting.\n");
    return -1;
  }
  if (semctl(id, 0, IPC_RMID) != 0 && (!renewed(key, &id) || semctl(id, 0, IPC_RMID) != 0)) return -1;
  if (chatty()) std::printf(">Semaphore %d removed.\n", id);
  return 0;
}

int sema_lock(int key, int n) {
  int id = find_set(key);
  if (id < 0) return -1;
  if (semop_blocking(id, n, -1, SEM_UNDO) != 0 && (!renewed(key, &id) || semop_blocking(id, n, -1, SEM_UNDO) != 0))
    return -1;
  acquired(key, n);
  return 0;
}

int sema_unlock(int key, int n) {
  int id = find_set(key);
  if (id < 0) return -1;
  releasing(key, n);
  if (semop_one(id, n, 1, SEM_UNDO) == 0) return 0;
  return renewed(key, &id) && semop_one(id, n, 1, SEM_UNDO) == 0 ? 0 : -1;
}

int sema_setval(int key, int n, int value) {
  int id = find_set(key);
  if (id < 0) return -1;
  semun arg{};
  arg.val = value;
  releasing(key, n);
  if (semctl(id, n, SETVAL, arg) == 0) return 0;
  return renewed(key, &id) && semctl(id, n, SETVAL, arg) == 0 ? 0 : -1;
}

int sema_timedwait(int key, int n, int msecs) { return timed_op(key, n, msecs, -1); }

int sema_timedwait_lock(int key, int n, int at_least, int lock, int msecs) {
  if (at_least < 1) at_least = 1;
  sembuf ops[3];
  int k = 0;
  ops[k++] = op_of(n, -at_least, 0);
  if (at_least > 1) ops[k++] = op_of(n, at_least - 1, 0);
  ops[k++] = op_of(lock, -1, SEM_UNDO);
  return timed_ops(key, ops, k, msecs);
}

int sema_unlock_post(int key, int lock, int n) {
  int id = find_set(key);
  if (id < 0) return -1;
  sembuf ops[2] = {op_of(lock, 1, SEM_UNDO), op_of(n, 1, 0)};
  releasing(key, lock);
  releasing(key, n);
  if (semop(id, ops, 2) == 0) return 0;
  return renewed(key, &id) && semop(id, ops, 2) == 0 ? 0 : -1;
}

int sema_timedwaitzero(int key, int n, int msecs) { return timed_op(key, n, msecs, 0); }

}  // extern "C"

// ---- the rings' spin before a sleep ------------------------------------------------

namespace zqring {

long spin_nanoseconds() {
  static const long budget = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) < 2) return 0L;
    return kSpinNanoseconds;
  }();
  return budget;
}

}  // namespace zqring
