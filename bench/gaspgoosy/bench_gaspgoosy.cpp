// The GASP or GOOSY translator's speed in MB of input per second, beside
// memcpy of the same bytes into the same event buffers in the same run.
// GASP: records of events of every header layout with 1-8 germanium and
// 0-4 BGO hits; GOOSY (BENCH_GOOSY): buffers of type-10 events with VME,
// CAMAC and type-98 subevents and type-4 events.
//
//   bench_<translator> [MB]      (default 64 MB of input)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "input_host.h"
#include "sort_input_plugin.h"
#include "translator_runs.h"
#if defined(BENCH_GOOSY)
#include "goosy/goosy_gen.h"
constexpr const char* kName = "GOOSY";
#else
#include "gasp/gasp_gen.h"
constexpr const char* kName = "GASP";
#endif

namespace {

// The data of one record or buffer, about 32 KiB, in 8-byte units.
std::vector<uint64_t> make_block(std::mt19937& rng) {
  std::vector<uint16_t> w;
#if defined(BENCH_GOOSY)
  w = goosy_test::bench_buffer(rng, 16000);
#else
  while (w.size() < 16000) {
    std::vector<gasp_test::Hit> ge, bgo;
    for (unsigned k = 0; k < 1 + rng() % 8; ++k)
      ge.push_back({static_cast<uint16_t>(rng() % 40), static_cast<uint16_t>(rng() & 0x0FFF), 100});
    for (unsigned k = 0; k < rng() % 5; ++k)
      bgo.push_back({static_cast<uint16_t>(rng() % 40), static_cast<uint16_t>(rng() & 0x0FFF), 200});
    const auto e =
        gasp_test::make_event(1 + static_cast<int>(rng() % 4), ge, bgo, static_cast<uint16_t>(rng() & 0xFFF));
    const auto ew = gasp_test::words(e);
    w.insert(w.end(), ew.begin(), ew.end());
  }
#endif
  while (w.size() % 4 != 0) w.push_back(0);
  std::vector<uint64_t> b(w.size() / 4);
  std::memcpy(b.data(), w.data(), 2 * w.size());
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  static sort_cntl_struct cntl{};
  sort_cntl = &cntl;
  std::mt19937 rng(5);
  const auto blocks = translator_runs::generated_blocks(argc, argv, [&] { return make_block(rng); });
  return translator_runs::print_speed(kName, blocks) ? 0 : 1;
}
