// Helpers for fuzz entry points that the corpus runner (fuzz_driver.cpp)
// or a libFuzzer build calls many times in one process.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace plosk::fuzz {

// A private directory for the files an entry point writes (below $TMPDIR, else
// /tmp), made at the first call and removed with its contents when the process
// ends normally.
const std::string& scratch_dir();

// A stream that discards what is written to it.
FILE* sink();

// While it lives, standard output (the descriptor, so printf and the C++
// streams alike) goes to /dev/null: for code under test that prints.
class QuietStdout {
 public:
  QuietStdout();
  ~QuietStdout();
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;
};

// A buffer whose last byte lies right before an inaccessible page, so that a
// decoder that reads or writes one byte past it faults at once (the
// sanitize preset has no address sanitizer).  Reused across calls.
class GuardedBuffer {
 public:
  GuardedBuffer() = default;
  ~GuardedBuffer();
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;
  // `size` bytes ending at the guard page; their contents are unspecified.
  unsigned char* get(size_t size);

 private:
  void* map_ = nullptr;
  size_t map_size_ = 0;
  size_t usable_ = 0;
};

}  // namespace plosk::fuzz
