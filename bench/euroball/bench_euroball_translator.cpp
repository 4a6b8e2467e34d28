// The Euroball translator's speed in MB of input per second, beside memcpy
// of the same bytes into the same event buffers in the same run.  The input
// is 32 KiB "EBEVENTD" block data of generated events: 4 to 12 fragments
// each, of all four formats (clusters with hit patterns, tapered detectors
// with a second part, ancillary detectors in long groups).
//
//   bench_euroball_translator [MB]      (default 64 MB of input)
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

#include "euroball/euroball_gen.h"
#include "euroball_translator.h"
#include "input_host.h"
#include "sort_input_plugin.h"
#include "translator_runs.h"

namespace {

using eb_gen::Words;

Words make_event(std::mt19937& rng) {
  std::vector<Words> frags;
  const int n = 4 + static_cast<int>(rng() % 9);
  for (int k = 0; k < n; ++k) {
    const uint16_t v = static_cast<uint16_t>(rng() & 0x3FFF);
    switch (rng() % 4) {
      case 0: frags.push_back(eb_gen::frag0(5, static_cast<int>(rng() % 20), {v, static_cast<uint16_t>(v + 1)})); break;
      case 1: frags.push_back(eb_gen::frag1(6, static_cast<int>(rng() % 30), {v, v, v})); break;
      case 2: {
        // A cluster of 7 crystals with 2 words each, and a second part.
        const uint16_t pat = static_cast<uint16_t>((rng() & 0x7F) | 0x80);
        Words data(2 * static_cast<std::size_t>(__builtin_popcount(pat & 0x7F)) + 1, v);
        frags.push_back(eb_gen::frag2(1, static_cast<int>(rng() % 15), pat, data));
        break;
      }
      default: frags.push_back(eb_gen::frag2(3, static_cast<int>(rng() % 30), 0x0003, {v, v, v})); break;
    }
  }
  return eb_gen::event(1, frags);
}

}  // namespace

int main(int argc, char** argv) {
  const double mb = argc > 1 ? std::atof(argv[1]) : 64;
  static sort_cntl_struct cntl{};
  sort_cntl = &cntl;
  std::mt19937 rng(5);
  std::vector<std::vector<uint64_t>> blocks;
  std::size_t bytes = 0;
  while (bytes < static_cast<std::size_t>(mb * 1e6)) {
    Words w;
    for (;;) {
      const Words e = make_event(rng);
      if (2 * (w.size() + e.size()) > 32768 - 32) break;
      eb_gen::append(w, e);
    }
    while (w.size() % 4 != 0) w.push_back(0);
    std::vector<uint64_t> b(w.size() / 4);
    std::memcpy(b.data(), w.data(), 2 * w.size());
    bytes += 8 * b.size();
    blocks.push_back(std::move(b));
  }
  char cf[] = "/tmp/euroball-bench-cf-XXXXXX";
  const int fd = mkstemp(cf);
  if (fd < 0) return 1;
  close(fd);
  std::ofstream(cf) << eb_gen::sample_config() << "1 cluster 15 200 2 230 1\n";
  std::snprintf(euroball_translator::cf_file, sizeof euroball_translator::cf_file, "%s", cf);
  const bool ok = translator_runs::print_speed("Euroball", blocks);
  std::remove(cf);
  return ok ? 0 : 1;
}
