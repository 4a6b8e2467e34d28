// A digest of everything a translator hands back, for comparing two builds
// of it over the same inputs (a faster translator must write the same
// buffers): with PLOSK_TRANSLATOR_DIGEST naming a file, every buffer a
// fuzz run or a benchmark's first round returns is folded in (its length,
// its bytes and the good and bad event counts after it), and the digest
// and the number of buffers are written to the file at exit.  With
// PLOSK_TRANSLATOR_TRACE set, the fuzz runs read that input trace level,
// and with PLOSK_TRANSLATOR_LINES naming a file their standard output goes
// there.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "sort_input_plugin.h"

namespace translator_digest {

struct State {
  const char* file = std::getenv("PLOSK_TRANSLATOR_DIGEST");
  uint64_t hash = 0xcbf29ce484222325ull;
  uint64_t buffers = 0;
  State() {
    if (file != nullptr)
      std::atexit([] {
        const State& s = state();
        if (FILE* f = std::fopen(s.file, "w")) {
          std::fprintf(f, "digest %016llx buffers %llu\n", static_cast<unsigned long long>(s.hash),
                       static_cast<unsigned long long>(s.buffers));
          std::fclose(f);
        }
      });
  }
  static State& state() {
    static State s;
    return s;
  }
  void fold(const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t k = 0; k < n; ++k) hash = (hash ^ p[k]) * 0x100000001b3ull;
  }
};

inline bool on() { return State::state().file != nullptr; }

// The trace level of PLOSK_TRANSLATOR_TRACE into the control table in use.
inline void set_trace() {
  static const char* level = std::getenv("PLOSK_TRANSLATOR_TRACE");
  if (level != nullptr && sort_cntl != nullptr) sort_cntl->input_trace = std::atoi(level);
  static const bool lines = [] {
    const char* f = std::getenv("PLOSK_TRANSLATOR_LINES");
    return f != nullptr && std::freopen(f, "a", stdout) != nullptr;
  }();
  (void)lines;
}

// One call's result: r, and the r bytes at out when r > 0.
inline void fold(const short* out, int r) {
  State& s = State::state();
  if (s.file == nullptr) return;
  const int counts[3] = {r, goodevents, badevents};
  s.fold(counts, sizeof counts);
  if (r > 0 && out != nullptr) s.fold(out, static_cast<std::size_t>(r));
  ++s.buffers;
}

}  // namespace translator_digest
