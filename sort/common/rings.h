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
#pragma once

#include <stdint.h>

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

// Holds the ring lock (buffer semaphore 0) for its scope.
class Lock {
 public:
  explicit Lock(int iokey) : key_(iokey), held_(sema_lock(iokey, BUFSEM_RING_LOCK) == 0) {}
  ~Lock() {
    if (held_) sema_unlock(key_, BUFSEM_RING_LOCK);
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  bool held() const { return held_; }

 private:
  int key_;
  bool held_;
};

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
