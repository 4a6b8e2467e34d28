// A digitiser translator's speed in MB of input per second, beside memcpy
// of the same bytes into the same event buffers in the same run.  Built
// once per translator: CAEN (hits of 1-4 channels a coincidence, traces of
// 0-32 samples), AFRODITE (events of four groups and TDC hits) and xsys
// (five FERA modules an event, module mode).
//
//   bench_<translator> [MB]      (default 64 MB of input)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "digitiser/digitiser_gen.h"
#include "input_host.h"
#include "translator_runs.h"
#include "sort_input_plugin.h"
#if defined(BENCH_CAEN)
#include "caen_translator.h"
constexpr const char* kName = "CAEN";
#elif defined(BENCH_XSYS)
#include "xsys_translator.h"
constexpr const char* kName = "xsys";
#else
#include "afrodite_translator.h"
constexpr const char* kName = "AFRODITE";
#endif

namespace {

using Blocks = std::vector<std::vector<uint64_t>>;
using digitiser_test::Words;

// One block of about 64 KiB of input.
std::vector<uint64_t> make_block(std::mt19937& rng, uint32_t& t) {
#if defined(BENCH_XSYS)
  std::vector<uint16_t> w;
  while (w.size() < 32000) {
    for (int vsn = 1; vsn <= 5; ++vsn) {
      const int n = 1 + static_cast<int>(rng() % 8);
      w.push_back(static_cast<uint16_t>(0x8000 | (n << 8) | vsn));
      for (int i = 0; i < n; ++i) w.push_back(static_cast<uint16_t>((i << 12) | (rng() & 0xFFF)));
    }
    w.push_back(0xFFFF);
  }
  (void)t;
  while (w.size() % 4 != 0) w.push_back(0);
  std::vector<uint64_t> b(w.size() / 4);
  std::memcpy(b.data(), w.data(), 2 * w.size());
  return b;
#else
  Words w;
  while (w.words().size() < 32000) {
#if defined(BENCH_CAEN)
    std::vector<digitiser_test::CaenHit> hits;
    const int n = 1 + static_cast<int>(rng() % 4);
    const int first = static_cast<int>(rng() % 20);
    for (int k = 0; k < n; ++k)
      hits.push_back({first + k, t + static_cast<uint32_t>(rng() % 50), static_cast<uint16_t>(rng()),
                      std::vector<uint16_t>(rng() % 33, 0x0123)});
    w.event(hits);
    t += 400;
#else
    std::vector<std::pair<uint16_t, uint16_t>> items;
    for (unsigned g : {1u, 2u, 24u, 7u})
      for (unsigned p = 0; p < 1 + rng() % 8; ++p)
        items.push_back({digitiser_test::address(g, p * 2), static_cast<uint16_t>(1 + rng() % 4000)});
    w.items(items);
#endif
  }
  (void)t;
  return w.block();
#endif
}

}  // namespace

int main(int argc, char** argv) {
  static sort_cntl_struct cntl{};
  sort_cntl = &cntl;
  std::mt19937 rng(5);
  uint32_t t = 1000;
  const Blocks blocks = translator_runs::generated_blocks(argc, argv, [&] { return make_block(rng, t); });
#if defined(BENCH_XSYS)
  char cf[] = "/tmp/xsys-bench-cf-XXXXXX";
  const int fd = mkstemp(cf);
  if (fd < 0) return 1;
  close(fd);
  std::ofstream(cf) << "module a 1 0 16 12 10\nmodule b 2 0 16 12 30\nmodule c 3 0 16 12 50\nmodule d 4 0 16 12 70\n"
                       "module e 5 0 16 12 90\n";
  std::snprintf(xsys_translator::cf_file, sizeof xsys_translator::cf_file, "%s", cf);
#endif
  const bool ok = translator_runs::print_speed(kName, blocks);
#if defined(BENCH_XSYS)
  std::remove(cf);
#endif
  return ok ? 0 : 1;
}
