// A TSspy ring made and written in the test process, as the acquisition's
// writer (outside the system) does it: contents, then the buffer's age
// (release), then the next index and the current age.  Tests run in a
// private IPC namespace, so the fixed key is theirs.
#pragma once

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "tsspy_ring.h"

namespace tsspy_test {

class Ring {
 public:
  Ring(int buffers, int length, int stored_length = -1) : n_(buffers), length_(length) {
    remove();
    offset_ = static_cast<int>((TSSPY_AGE_OFFSET(buffers) + 63) / 64 * 64);
    size_ = static_cast<size_t>(offset_) + static_cast<size_t>(buffers) * static_cast<size_t>(length);
    id_ = shmget(TSSPY_KEY, size_, IPC_CREAT | IPC_EXCL | 0644);
    seg_ = static_cast<unsigned char*>(shmat(id_, nullptr, 0));
    std::memset(seg_, 0, size_);
    auto* h = header();
    h->buffers_offset = offset_;
    h->number_of_buffers = buffers;
    h->buffer_length = stored_length >= 0 ? stored_length : length;
  }
  ~Ring() {
    shmdt(seg_);
    remove();
  }
  static void remove() {
    const int id = shmget(TSSPY_KEY, 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
  }
  tsspy_area_header* header() { return reinterpret_cast<tsspy_area_header*>(seg_); }
  unsigned char* buffer(int i) { return seg_ + offset_ + static_cast<size_t>(i) * static_cast<size_t>(length_); }
  uint64_t* age(int i) { return reinterpret_cast<uint64_t*>(seg_ + TSSPY_AGE_OFFSET(i)); }
  // Writes the next buffer with `bytes` (up to the buffer length) as the
  // writer does; its age is returned.
  uint64_t write(const void* bytes, size_t n) {
    auto* h = header();
    const int i = __atomic_load_n(&h->next_index, __ATOMIC_RELAXED);
    const uint64_t stamp = __atomic_load_n(&h->current_age, __ATOMIC_RELAXED) + 1;
    fill(i, bytes, n);
    __atomic_store_n(age(i), stamp, __ATOMIC_RELEASE);
    __atomic_store_n(&h->next_index, (i + 1) & (n_ - 1), __ATOMIC_RELEASE);
    __atomic_store_n(&h->current_age, stamp, __ATOMIC_RELEASE);
    return stamp;
  }
  // Word by word, so that a reader in another thread sees a well-defined race.
  void fill(int i, const void* bytes, size_t n) {
    auto* to = reinterpret_cast<uint32_t*>(buffer(i));
    const auto* from = static_cast<const unsigned char*>(bytes);
    for (size_t w = 0; w * 4 + 4 <= n && w * 4 + 4 <= static_cast<size_t>(length_); ++w) {
      uint32_t v;
      std::memcpy(&v, from + 4 * w, 4);
      __atomic_store_n(to + w, v, __ATOMIC_RELAXED);
    }
  }
  int length() const { return length_; }
  int buffers() const { return n_; }

 private:
  int n_, length_, offset_ = 0, id_ = -1;
  size_t size_ = 0;
  unsigned char* seg_ = nullptr;
};

}  // namespace tsspy_test
