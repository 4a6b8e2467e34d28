// Helpers for fuzz entry points that the corpus runner (fuzz_driver.cpp)
// or a libFuzzer build calls many times in one process.
#pragma once

#include <cstdio>
#include <string>

namespace plosk::fuzz {

// A private directory for the files an entry point writes, made at the first
// call and removed with its contents when the process ends.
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

}  // namespace plosk::fuzz
