// Runs of a translator (the contract's tarquen_translator, stream 1) over
// the blocks queued in the stand-in host, shared by the translators' fuzz
// entry points and benchmarks.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "input_host.h"
#include "sort_input_plugin.h"
#include "tarquen/tarquen_events.h"
#include "translator_digest.h"

namespace translator_runs {

// Calls the translator with event buffers of `bytes` that end right before
// an inaccessible page (a write at or past the end faults) until the input
// ends; aborts when a call claims more than its buffer or returns a buffer
// that does not read back as well-formed Tarquen events.  `adjust` first
// puts the words into the stream's form (null: they are).
inline void fuzz_buffers(plosk::fuzz::GuardedBuffer& out_buffer, int bytes,
                         void (*adjust)(std::vector<uint16_t>&) = nullptr) {
  translator_digest::set_trace();
  for (int calls = 0; calls < 20000; ++calls) {
    short* out = reinterpret_cast<short*>(out_buffer.get(static_cast<size_t>(bytes)));
    const int r = tarquen_translator(1, out, out + bytes / 2);
    translator_digest::fold(out, r);
    if (r <= 0) break;
    if (r > bytes) {
      std::fprintf(stderr, "buffer of %d bytes returned as %d\n", bytes, r);
      abort();
    }
    std::vector<uint16_t> w(static_cast<size_t>(r) / 2);
    std::memcpy(w.data(), out, static_cast<size_t>(r));
    if (adjust != nullptr) adjust(w);
    const auto b = tarquen_test::read_buffer(w.data(), static_cast<size_t>(r));
    if (!b.error.empty() || b.bytes != static_cast<size_t>(r)) {
      std::fprintf(stderr, "bad buffer (%d bytes of %d): %s\n", r, bytes, b.error.c_str());
      for (uint16_t x : w) std::fprintf(stderr, " %04x", x);
      std::fprintf(stderr, "\n");
      abort();
    }
  }
}

// Times the translator over `blocks` into 64 KiB event buffers (standard
// output silenced, the stand-in host not checking), then memcpy of the same
// bytes into the same buffer, five rounds taking turns, each translator
// round after a fresh init; prints the medians in MB of input per second,
// their ratio and the events of a round.  False when the init fails.
inline bool print_speed(const char* name, const std::vector<std::vector<uint64_t>>& blocks) {
  using Clock = std::chrono::steady_clock;
  auto seconds_of = [](Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); };
  std::size_t bytes = 0;
  for (const auto& b : blocks) bytes += b.size() * 8;
  std::vector<short> out(65536 / 2);
  std::vector<double> translate_s, copy_s;
  input_host::checking = false;
  for (int round = 0; round < 5; ++round) {
    std::fflush(stdout);
    const int saved = dup(1);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, 1);
    close(null);
    goodevents = badevents = 0;
    const int init = tarquen_translator_init();
    input_host::queued.assign(blocks.begin(), blocks.end());
    auto t0 = Clock::now();
    if (round == 0 && translator_digest::on()) {
      for (int r = init == 0 ? 1 : 0; r > 0;) {
        r = tarquen_translator(1, out.data(), out.data() + out.size());
        translator_digest::fold(out.data(), r);
      }
    }
    while (init == 0 && tarquen_translator(1, out.data(), out.data() + out.size()) > 0) {
    }
    translate_s.push_back(seconds_of(t0));
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    if (init != 0) return false;
    t0 = Clock::now();
    std::size_t at = 0;
    for (const auto& b : blocks) {
      const std::size_t n = b.size() * 8;
      if (at + n > out.size() * 2) at = 0;
      std::memcpy(reinterpret_cast<char*>(out.data()) + at, b.data(), n);
      at += n;
    }
    asm volatile("" : : "r"(out.data()) : "memory");
    copy_s.push_back(seconds_of(t0));
  }
  input_host::checking = true;
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double t = median(translate_s), c = median(copy_s);
  const double in_mb = static_cast<double>(bytes) / 1e6;
  std::printf("%s translator, %.0f MB of generated input, 64 KiB event buffers (medians of 5 rounds)\n", name, in_mb);
  std::printf("%10s %12s %8s %10s %10s\n", "MB/s", "memcpy MB/s", "ratio", "events", "bad");
  std::printf("%10.1f %12.1f %8.4f %10d %10d\n", in_mb / t, in_mb / c, c / t, goodevents, badevents);
  return true;
}

// The input of a translator benchmark: blocks from `make` until they hold
// the MB of the command line's first argument (64 without one).
template <class Make>
std::vector<std::vector<uint64_t>> generated_blocks(int argc, char** argv, Make make) {
  const double mb = argc > 1 ? std::atof(argv[1]) : 64;
  std::vector<std::vector<uint64_t>> blocks;
  std::size_t bytes = 0;
  while (bytes < static_cast<std::size_t>(mb * 1e6)) {
    blocks.push_back(make());
    bytes += blocks.back().size() * 8;
  }
  return blocks;
}

}  // namespace translator_runs
