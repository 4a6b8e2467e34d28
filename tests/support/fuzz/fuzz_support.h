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

}  // namespace plosk::fuzz
