// Fuzz entry point of the prefilter's two filters over word streams of any
// content.  The first 8 bytes choose the run (bits of byte 0: stages, BGO
// mode, fold modes, labels folded onto the configured channels 0..31;
// byte 1 the window delay, byte 2 the widths, byte 3 the words per block,
// byte 4 the input buffers stage 2 may hold, byte 5 the output buffer
// size); the rest are the 64-bit words, little-endian.  Every input buffer
// must come back once and in order, no stage may hand on more words than
// it took, and without a hold limit the outcome must be the model's.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "filterio.h"
#include "fuzz_support.h"
#include "model.h"

namespace {

prefiltermodel::Config config_of(const uint8_t* h) {
  prefiltermodel::Config c;
  const int enable[] = {1, 2, 3, 3};
  c.settings["prefilter_enable"] = enable[h[0] & 3];
  c.settings["bgo_filter_mode"] = (h[0] >> 2) & 1;
  c.settings["bgo_filter_pileup_mode"] = 1;
  c.settings["bgo_filter_fold1mode"] = (h[0] >> 3) & 1 ? 2 : 0;
  c.settings["bgo_filter_fold2mode"] = (h[0] >> 4) & 3;
  c.settings["fast_slow_delay"] = h[1] < 128 ? -4 * h[1] : 4 * (h[1] - 128);
  c.settings["bgo_filter_width"] = h[2];
  c.settings["bgo_filter_fold1width"] = 4 * h[2];
  c.settings["bgo_filter_fold2width"] = 4 * h[2];
  c.settings["fill"] = 8 * (8 + h[5] % 64) + 8;
  auto set = [](std::vector<int>& v, int l, int x) { v[static_cast<size_t>(l)] = x; };
  // Label 0: a Ge channel vetoed by its own veto bit; 2..7 Ge channels
  // guarded by the single shields 10..15; 16 a pattern channel whose
  // elements 0..3 guard the Ge channels 18..21; 22..25 slow, 26..29 neither,
  // 1, 30 and 31 in no cluster.
  set(c.cluster, 0, 0), set(c.bgo, 0, 0), c.ge[0][0] = 1, set(c.fastslow, 0, 2);
  for (int k = 0; k < 6; ++k) {
    set(c.cluster, 2 + k, 0), set(c.bgo, 2 + k, (10 + k) * 16), set(c.fastslow, 2 + k, 2);
    set(c.cluster, 10 + k, 1), c.ge[static_cast<size_t>(10 + k)][0] = 2 + k;
  }
  set(c.cluster, 16, 1), set(c.type, 16, 1);
  for (int k = 0; k < 4; ++k) {
    c.ge[16][static_cast<size_t>(k)] = 18 + k;
    set(c.cluster, 18 + k, 0), set(c.bgo, 18 + k, 16 * 16 + k), set(c.fastslow, 18 + k, 2);
  }
  for (int l = 22; l < 30; ++l) set(c.cluster, l, 2), set(c.fastslow, l, l < 26 ? 1 : 0);
  set(c.adjust, 3, 5), set(c.adjust, 4, -5);
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const prefiltermodel::Config config = config_of(data);
  const size_t per_block = 1 + data[3] % 64;
  const size_t limit = data[4] == 0 ? SIZE_MAX : 4 + data[4] % 8;
  const bool fold_labels = (data[0] & 0x80) != 0;
  prefiltermodel::Blocks in;
  size_t words = 0;
  for (size_t at = 8; at + 8 <= size && words < 8192; at += 8, ++words) {
    uint64_t w;
    std::memcpy(&w, data + at, 8);
    if (fold_labels && (w >> 62) != 2) w &= ~(uint64_t{0xFE0} << 48);  // label 0..31
    if (in.empty() || in.back().size() >= per_block) in.emplace_back();
    in.back().push_back(w);
  }
  filtertest::LibraryRun r;
  {
    plosk::fuzz::QuietStdout quiet;  // the stages' lines
    r = filtertest::run_library(config, in, limit);
  }
  size_t out = 0;
  for (const auto& b : r.outcome.output) out += b.size();
  if (!r.faults.empty() || out > words) {
    std::fprintf(stderr, "prefilter_filters_fuzz: %s%zu words in, %zu out\n", r.faults.c_str(), words, out);
    std::abort();
  }
  if (limit == SIZE_MAX) {
    const std::string d = prefiltermodel::differences(prefiltermodel::run_model(config, in), r.outcome);
    if (!d.empty()) {
      std::fprintf(stderr, "prefilter_filters_fuzz: filters and model differ:\n%s", d.c_str());
      std::abort();
    }
  }
  return 0;
}
