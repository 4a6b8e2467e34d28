// The buffer rings of the sort's control segment, as the input and event
// processes use them: a ring is an array of absolute buffer addresses with a
// start index (the next to take) and an end index (the next free slot);
// both wrap past the last slot to 0.  Input and event rings have 17 slots
// for 16 buffers, output rings 5 for 4.  The caller holds the ring lock
// (buffer semaphore 0) for input and event rings; an output ring has one
// writer per index.
//
// Addresses and indices come from shared memory that another process
// writes, so every one is checked before use: an index outside the ring, or
// an address that is not the start of one of the buffers the ring may hold,
// reads as no buffer.
//
// A hand-off is one system call on each side where it can be: the wait for
// a count is made together with taking the lock, and giving the lock back
// together with the post (sema_timedwait_lock, sema_unlock_post).  A stage
// that finds its ring empty looks at the ring's indices in memory for a
// short while before it sleeps (the other side usually hands a block on
// within microseconds); one that waits for free buffers sleeps until
// several are free, so that it is woken once for a batch.
#pragma once

#include <sched.h>
#include <stdint.h>
#include <time.h>

#include "zqcommon.h"

namespace zqring {

inline char* address(sort_addr a) { return reinterpret_cast<char*>(static_cast<uintptr_t>(a)); }
inline sort_addr word(const void* p) { return static_cast<sort_addr>(reinterpret_cast<uintptr_t>(p)); }

inline int32_t load(const int32_t* w) { return __atomic_load_n(w, __ATOMIC_ACQUIRE); }
inline void store(int32_t* w, int32_t v) { __atomic_store_n(w, v, __ATOMIC_RELEASE); }
inline void store_addr(sort_addr* w, sort_addr v) { __atomic_store_n(w, v, __ATOMIC_RELEASE); }

// Is `p` one of the 16 buffers of `table` (input_buffer_address, ...)?
inline bool is_buffer(const char* p, char* const* table) {
  if (p == nullptr) return false;
  for (int i = 0; i < 16; ++i)
    if (table[i] == p) return true;
  return false;
}

// A ring index read from shared memory, or -1 when it lies outside.
inline int index_of(const int32_t* w, int slots) {
  const int32_t v = load(w);
  return v >= 0 && v < slots ? v : -1;
}

// Takes the buffer at the ring's start (start + 1, wrapping): the slot it
// was in, or -1 with nothing changed when the start or its entry is bad.
inline int take(sort_addr* ring, int32_t* start, int slots, char* const* table, char** out) {
  const int at = index_of(start, slots);
  *out = nullptr;
  if (at < 0) return -1;
  char* b = address(__atomic_load_n(&ring[at], __ATOMIC_ACQUIRE));
  if (!is_buffer(b, table)) return -1;
  *out = b;
  store(start, (at + 1) % slots);
  return at;
}

// Puts `buffer` at the ring's end (end + 1, wrapping): the slot used, or -1
// when the end index is bad.
inline int put(sort_addr* ring, int32_t* end, int slots, const char* buffer) {
  const int at = index_of(end, slots);
  if (at < 0) return -1;
  __atomic_store_n(&ring[at], word(buffer), __ATOMIC_RELEASE);
  store(end, (at + 1) % slots);
  return at;
}

// The entries a ring's indices say it holds.  Put before its count is
// posted and taken after its count is taken, so this may run ahead of the
// count, never behind it for long: a hint for whether a wait would sleep.
inline int entries(const int32_t* start, const int32_t* end, int slots) {
  const int s = index_of(start, slots), e = index_of(end, slots);
  if (s < 0 || e < 0) return 0;
  return (e - s + slots) % slots;
}

// Holds the ring lock (buffer semaphore 0) for its scope.  `adopt`: the
// lock is already held (taken with a count by sema_timedwait_lock).  The
// lock may be given back with a post (unlock_post) before the scope ends.
class Lock {
 public:
  explicit Lock(int iokey) : key_(iokey), held_(sema_lock(iokey, BUFSEM_RING_LOCK) == 0) {}
  struct Adopt {};
  Lock(int iokey, Adopt) : key_(iokey), held_(true) {}
  ~Lock() {
    if (held_) sema_unlock(key_, BUFSEM_RING_LOCK);
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  bool held() const { return held_; }
  // Gives the lock back and posts count semaphore `n` in one call.
  void unlock_post(int n) {
    if (held_) {
      held_ = false;
      sema_unlock_post(key_, BUFSEM_RING_LOCK, n);
    } else {
      sema_post(key_, n);
    }
  }

 private:
  int key_;
  bool held_;
};

// ---- waiting for the other side ------------------------------------------------------

// How long a stage looks at a ring before it sleeps: about the time a
// stage takes for a few thousand words, so that a block the other side has
// nearly done is taken without a sleep and a wake-up; 0 when this process
// may run on one CPU only (nothing could hand a block on meanwhile).
inline constexpr long kSpinNanoseconds = 50000;
long spin_nanoseconds();

inline long long now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Looks at `ready()` for up to spin_nanoseconds(), giving the CPU to
// another thread now and then: true once it holds.
template <class Ready>
bool spin_until(Ready ready) {
  if (ready()) return true;
  const long budget = spin_nanoseconds();
  if (budget <= 0) return false;
  const long long deadline = now_ns() + budget;
  for (unsigned i = 1;; ++i) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (ready()) return true;
    if ((i & 255) == 0) {
      if (now_ns() > deadline) return false;
      if ((i & 4095) == 0) sched_yield();
    }
  }
}

// Free buffers a producer that must sleep waits for: woken once for this
// many hand-offs.  A ring of 16 keeps 12 for the consumer meanwhile.
inline constexpr int kFreeBatch = 4;

// Takes one count of semaphore `n` and the ring lock together, waiting in
// steps of at most 10 ms and asking `give_up` between steps: 0 taken (the
// lock held), 1 given up, -1 the set is gone.  `batch` above 1: the first
// step sleeps until that many counts are there (a producer waiting for
// room, woken once for several); the steps after it take the first count.
template <class GiveUp>
int wait_count_locked(int iokey, int n, int batch, GiveUp give_up) {
  for (int at_least = batch;; at_least = 1) {
    const int r = sema_timedwait_lock(iokey, n, at_least, BUFSEM_RING_LOCK, 10);
    if (r == 0) return 0;
    if (r < 0) return -1;
    if (give_up()) return 1;
  }
}

// Takes one count of semaphore `n`, waiting in steps of at most 10 ms and
// asking `give_up` between steps: 0 taken, 1 given up, -1 the set is gone.
template <class GiveUp>
int wait_count(int iokey, int n, GiveUp give_up) {
  for (;;) {
    const int r = sema_timedwait(iokey, n, 10);
    if (r == 0) return 0;
    if (r < 0) return -1;
    if (give_up()) return 1;
  }
}

}  // namespace zqring
