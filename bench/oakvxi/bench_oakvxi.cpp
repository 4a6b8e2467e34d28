// A translator's speed in MB of input per second, beside memcpy of the
// same bytes into the same event buffers in the same run.  Built once per
// translator: Oak Ridge (32 KiB blocks, events of 1-8 configured addresses
// of four groups), Stony Brook (16 KiB blocks, events of a header word,
// two header-part words and 1-4 FERA modules of 1-4 words) and raw VXI
// (16 KiB blocks, events of a trigger word and 2-16 data words).
//
//   bench_<translator> [MB]      (default 64 MB of input)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "input_host.h"
#include "translator_runs.h"
#include "oakvxi/oakvxi_gen.h"
#include "sort_input_plugin.h"
#if defined(BENCH_OAKRIDGE)
#include "oakridge_translator.h"
constexpr const char* kName = "Oak Ridge";
#elif defined(BENCH_STONYBROOK)
#include "stonybrook_translator.h"
constexpr const char* kName = "Stony Brook";
#else
#include "rawvxi_translator.h"
constexpr const char* kName = "raw VXI";
#endif

namespace {

using namespace oakvxi_test;

#if defined(BENCH_OAKRIDGE)
const OakConfig kConfig = {{1, {0, 1, 2, 3}}, {2, {10, 11, 12}}, {3, {20, 21, 22, 23, 24, 25}}, {9, {40, 41}}};
#endif

std::vector<uint64_t> make_block(std::mt19937& rng) {
  Words w;
#if defined(BENCH_OAKRIDGE)
  std::vector<int> addresses;
  for (const auto& [g, a] : kConfig) addresses.insert(addresses.end(), a.begin(), a.end());
  while (w.size() < 16384 - 20) {
    std::shuffle(addresses.begin(), addresses.end(), rng);
    Pairs p;
    for (std::size_t k = 0; k < 1 + rng() % 8; ++k)
      p.push_back({static_cast<uint16_t>(addresses[k]), static_cast<uint16_t>(1 + rng() % 4000)});
    append(w, oak_event(p));
  }
  return host_block(filled(w, 16384, kOakPad), {});
#elif defined(BENCH_STONYBROOK)
  while (w.size() < 8192 - 40) {
    std::vector<FeraModule> modules;
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int m = 0; m < n; ++m) {
      FeraModule mod{10 + 3 * m, {}};  // groups 37-40, 49-52, ...: none of the header's
      for (int sa = 0; sa < 1 + static_cast<int>(rng() % 4); ++sa)
        mod.data.push_back({sa, static_cast<uint16_t>(rng() & 0x1FFF)});
      modules.push_back(mod);
    }
    append(w, sb_event(16, rng() & 7, {{20, static_cast<uint16_t>(rng())}, {21, static_cast<uint16_t>(rng())}}, modules));
  }
  append(w, sb_tail(8192 - w.size()));
  return host_block(w, {});
#else
  while (w.size() < 8192 - 40) {
    Pairs data;
    const int n = 2 + static_cast<int>(rng() % 15);
    for (int k = 0; k < n; ++k)
      data.push_back({vxi_address(static_cast<unsigned>(k % 6), static_cast<unsigned>(k / 6)),
                      static_cast<uint16_t>(1 + rng() % 4000)});
    append(w, vxi_event({{0x00FF, static_cast<uint16_t>(rng())}}, data));
  }
  return host_block(filled(w, 8192, kVxiPad), {});
#endif
}

}  // namespace

int main(int argc, char** argv) {
  static sort_cntl_struct cntl{};
  sort_cntl = &cntl;
  std::mt19937 rng(5);
  const auto blocks = translator_runs::generated_blocks(argc, argv, [&] { return make_block(rng); });
#if defined(BENCH_OAKRIDGE)
  char cf[] = "/tmp/oakridge-bench-cf-XXXXXX";
  const int fd = mkstemp(cf);
  if (fd < 0) return 1;
  close(fd);
  std::ofstream(cf) << oak_config_text(kConfig);
  std::snprintf(oakridge_translator::cf_file, sizeof oakridge_translator::cf_file, "%s", cf);
#endif
  const bool ok = translator_runs::print_speed(kName, blocks);
#if defined(BENCH_OAKRIDGE)
  std::remove(cf);
#endif
  return ok ? 0 : 1;
}
