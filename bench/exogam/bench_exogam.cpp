// The EXOGAM and IN2P3 translators' speed in MB of input per second, beside
// memcpy of the same bytes into the same event buffers in the same run.
// Built once per translator: EXOGAM (16 KiB blocks of events of 1-16
// address/value pairs over 64 groups of 4 items, a quarter of the
// addresses in no group), IN2P3 (16372-byte records of events of 8-40 data
// words, old mode).
//
//   bench_<translator>_translator [MB]      (default 64 MB of input)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "exogam/exogam_gen.h"
#include "input_host.h"
#include "sort_input_plugin.h"
#include "translator_runs.h"
#if defined(BENCH_IN2P3)
#include "in2p3_translator.h"
constexpr const char* kName = "IN2P3";
#else
#include "exogam_translator.h"
constexpr const char* kName = "EXOGAM";
#endif

namespace {

using exogam_gen::Words;

std::vector<uint64_t> as_block(const Words& w) {
  std::vector<uint64_t> b((2 * w.size() + 7) / 8, 0);
  std::memcpy(b.data(), w.data(), 2 * w.size());
  return b;
}

// One block's data words, as the handler gives them to the translator.
std::vector<uint64_t> make_block(std::mt19937& rng) {
  Words w;
#if defined(BENCH_IN2P3)
  for (;;) {
    Words data(8 + rng() % 33);
    for (uint16_t& x : data) x = rng() % 4 == 0 ? 0 : static_cast<uint16_t>(rng() & 0x3FFF);
    const Words e = exogam_gen::in2p3_event(data);
    if (w.size() + e.size() + 1 > 16372 / 2) break;
    w.insert(w.end(), e.begin(), e.end());
  }
  w.resize(16372 / 2, 0);
#else
  for (;;) {
    std::vector<exogam_gen::Pair> pairs;
    const int n = 1 + static_cast<int>(rng() % 16);
    // Distinct addresses: groups 0..84 (64 configured), item k % 4 of group
    // (first + k / 4 * 7) % 85.
    const int first = static_cast<int>(rng() % 85);
    for (int k = 0; k < n; ++k) {
      const int g = (first + k / 4 * 7) % 85, item = k % 4;
      pairs.push_back({static_cast<uint16_t>(16 * g + item), static_cast<uint16_t>(1 + rng() % 0x3FFF)});
    }
    const Words e = exogam_gen::simple_event(pairs);
    if (w.size() + e.size() + 2 > (16384 - 32) / 2) break;
    w.insert(w.end(), e.begin(), e.end());
  }
  w.push_back(0xFF00);
  w.push_back(0x0000);
#endif
  return as_block(w);
}

}  // namespace

int main(int argc, char** argv) {
  static sort_cntl_struct cntl{};
  sort_cntl = &cntl;
  std::mt19937 rng(25);
  const auto blocks = translator_runs::generated_blocks(argc, argv, [&] { return make_block(rng); });
  char cf[] = "/tmp/exogam-bench-cf-XXXXXX";
  const int fd = mkstemp(cf);
  if (fd < 0) return 1;
  close(fd);
#if defined(BENCH_IN2P3)
  std::ofstream(cf) << "mode old\n";
  std::snprintf(in2p3_translator::cf_file, sizeof in2p3_translator::cf_file, "%s", cf);
#else
  {
    std::ofstream f(cf);
    for (int g = 0; g < 64; ++g)
      f << "group " << g << " " << 16 * g << " " << 16 * g + 1 << " " << 16 * g + 2 << " " << 16 * g + 3 << "\n";
  }
  std::snprintf(exogam_translator::cf_file, sizeof exogam_translator::cf_file, "%s", cf);
#endif
  const bool ok = translator_runs::print_speed(kName, blocks);
  std::remove(cf);
  return ok ? 0 : 1;
}
