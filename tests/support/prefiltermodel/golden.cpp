// prefilter-golden: makes the golden fixtures of the prefilter's filters,
// one file for each filter mode, from seeded generated data and the model.
//
//   prefilter-golden <directory>
//
// The fixtures are kept in tests/eb/prefilter/golden; made again with this
// program, they come out the same (the generator is seeded).
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fixture.h"
#include "model.h"
#include "vkndata.h"
#include "vkngen.h"

using namespace prefiltermodel;

namespace {

// Channels of the fixtures:
//   0-7    Ge, each guarded by the single shield 8-15 (element 0)
//   8-15   the shields
//   16-19  Ge vetoed by their own veto bit
//   20     a pattern channel whose bits 0-3 guard the Ge channels 21-24
//   25-29  plain channels of a cluster
//   30-34  channels in no cluster
//   35-39  plain channels of a cluster, some with time offsets
// Slow channels 16, 17, 25-27; fast 0-7, 18, 19, 21-24, 28, 29, 35-39.
Config tables() {
  Config c;
  auto at = [](int l) { return static_cast<size_t>(l); };
  for (int g = 0; g < 8; ++g) {
    c.cluster[at(g)] = 0;
    c.bgo[at(g)] = (8 + g) * 16;
    c.cluster[at(8 + g)] = 1;
    c.ge[at(8 + g)][0] = g;
  }
  for (int l = 16; l < 20; ++l) {
    c.cluster[at(l)] = 2;
    c.bgo[at(l)] = 16 * l;
    c.ge[at(l)][0] = 1;
  }
  c.cluster[20] = 3;
  c.type[20] = 1;
  for (int k = 0; k < 4; ++k) {
    c.ge[20][at(k)] = 21 + k;
    c.cluster[at(21 + k)] = 3;
    c.bgo[at(21 + k)] = 20 * 16 + k;
  }
  for (int l = 25; l < 30; ++l) c.cluster[at(l)] = 4;
  for (int l = 35; l < 40; ++l) c.cluster[at(l)] = 5;
  c.adjust[0] = 5;
  c.adjust[1] = -5;
  c.adjust[2] = 12;
  c.adjust[8] = 3;
  c.adjust[35] = 7;
  for (int l : {16, 17, 25, 26, 27}) c.fastslow[at(l)] = 1;
  for (int l = 0; l < 40; ++l)
    if (c.cluster[at(l)] >= 0 && c.fastslow[at(l)] == 0 && !(l >= 8 && l <= 15) && l != 20) c.fastslow[at(l)] = 2;
  return c;
}

// The high time part in force before word i of the stream.
uint64_t high_before(const std::vector<uint64_t>& s, size_t i) {
  for (size_t k = i; k-- > 0;)
    if (vkn::is_info(s[k]) && (vkn::info_code(s[k]) == 3 || vkn::info_code(s[k]) == 4)) return vkn::high_part_of(s[k]);
  return 0;
}

Blocks generate(uint64_t seed, bool odd) {
  vkngen::Options o;
  o.seed = seed;
  o.channels = 40;
  o.mean_gap = 60;
  o.pileup = 0.1;
  o.trace = 0.05;
  o.range_error = 0.01;
  o.start_time = (uint64_t{6} << 28) - 3000;  // the low counter wraps within the run
  vkngen::Generator gen(o);
  std::mt19937_64 r(seed * 7 + 1);
  Blocks blocks;
  for (int k = 0; k < 9; ++k) blocks.push_back(gen.block(30 + static_cast<size_t>((k * 17) % 40)));
  // Veto and fail bits from the front end.
  for (auto& b : blocks)
    for (uint64_t& w : b) {
      if (vkn::word_type(w) != vkn::kAdc) continue;
      const unsigned l = vkn::word_label(w);
      if (l >= 16 && l < 20 && r() % 10 < 3) w |= uint64_t{1} << 60;
      if (r() % 40 == 0) w |= uint64_t{1} << 61;
    }
  // Words before the run's first time word.
  blocks[0].insert(blocks[0].begin(),
                   {vkn::make_adc(3, 100, 50), vkn::make_info(2, 1, 0, 60), vkn::make_adc(25, 7, 70)});
  if (odd) {
    // A data break: words up to the next time word are lost.
    auto& b3 = blocks[3];
    const uint64_t h = high_before(b3, b3.size() / 2);
    const uint32_t low = vkn::word_ts(b3[b3.size() / 2]);
    b3.insert(b3.begin() + static_cast<long>(b3.size() / 2),
              {vkn::make_info(13, 0, 0, low), vkn::make_adc(26, 500, low + 3), vkn::make_adc(0, 600, low + 4),
               vkn::make_info(3, 2, static_cast<uint32_t>(h >> 28), low + 40)});
    // Invalid codes, a pileup word of no channel, a time jump backwards.
    auto& b5 = blocks[5];
    b5.insert(b5.begin() + 3, {vkn::make_info(14, 1, 5, 100), vkn::make_info(15, 2, 6, 100),
                               vkn::make_info(1, 63, 3000, vkn::word_ts(b5[3]))});
    auto& b4 = blocks[4];
    b4.insert(b4.begin() + 5, vkn::make_adc(25, 40, vkn::word_ts(b4[4]) > 500 ? vkn::word_ts(b4[4]) - 400 : 30));
    // Label 0 data 1 is a word; an all-zero word ends a buffer's data.
    blocks[2].insert(blocks[2].begin() + 2, vkn::make_adc(0, 1, vkn::word_ts(blocks[2][2])));
    blocks[6].push_back(0);
    blocks[6].push_back(vkn::make_adc(28, 77, vkn::word_ts(blocks[6][0])));
    // An empty buffer.
    blocks.insert(blocks.begin() + 7, std::vector<uint64_t>{});
  }
  return blocks;
}

struct Mode {
  const char* file;
  const char* description;
  std::vector<std::pair<const char*, int>> settings;
  uint64_t seed;
  bool odd;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: prefilter-golden <directory>\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::vector<Mode> modes = {
      {"bgo-mark",
       "BGO veto in mark mode, width 20, with the pileup rule",
       {{"prefilter_enable", 1}, {"bgo_filter_width", 20}, {"bgo_filter_mode", 0}, {"bgo_filter_pileup_mode", 1}},
       11,
       false},
      {"bgo-remove",
       "BGO veto in remove mode, width 20, with the pileup rule",
       {{"prefilter_enable", 1}, {"bgo_filter_width", 20}, {"bgo_filter_mode", 1}, {"bgo_filter_pileup_mode", 1}},
       12,
       false},
      {"bgo-fold",
       "BGO veto in remove mode and the Ge fold (2 within 100)",
       {{"prefilter_enable", 1},
        {"bgo_filter_width", 20},
        {"bgo_filter_mode", 1},
        {"bgo_filter_fold1mode", 2},
        {"bgo_filter_fold1width", 100}},
       13,
       false},
      {"window",
       "time window of delay -100 before each slow word",
       {{"prefilter_enable", 2}, {"fast_slow_delay", -100}},
       14,
       false},
      {"window-fold",
       "time window of delay -100 with Ge folds before (2 within 60) and inside it (2 within 40)",
       {{"prefilter_enable", 2},
        {"fast_slow_delay", -100},
        {"bgo_filter_fold1mode", 2},
        {"bgo_filter_fold1width", 60},
        {"bgo_filter_fold2mode", 2},
        {"bgo_filter_fold2width", 40}},
       15,
       false},
      {"both",
       "BGO veto in mark mode, then the time window (delay -100, fold inside it 2 within 50)",
       {{"prefilter_enable", 3},
        {"bgo_filter_width", 20},
        {"bgo_filter_mode", 0},
        {"bgo_filter_pileup_mode", 1},
        {"fast_slow_delay", -100},
        {"bgo_filter_fold2mode", 2},
        {"bgo_filter_fold2width", 50}},
       16,
       false},
      {"both-odd",
       "both filters over a stream with a data break, invalid codes, a backward time jump, an end-of-data word "
       "and an empty buffer",
       {{"prefilter_enable", 3},
        {"bgo_filter_width", 25},
        {"bgo_filter_mode", 1},
        {"bgo_filter_pileup_mode", 1},
        {"fast_slow_delay", -150},
        {"bgo_filter_fold1mode", 3},
        {"bgo_filter_fold1width", 80}},
       17,
       true},
  };
  for (const Mode& m : modes) {
    Fixture f;
    f.description = m.description;
    f.config = tables();
    f.config.settings["fill"] = 8 * 48 + 8;
    for (auto [name, v] : m.settings) f.config.settings[name] = v;
    f.input = generate(m.seed, m.odd);
    f.expected = run_model(f.config, f.input);
    const std::string path = dir + "/" + m.file + ".fix";
    std::ofstream out(path);
    out << write_fixture(
        f,
        "Golden fixture of the prefilter's filters, made by prefilter-golden\n(tests/support/prefiltermodel) from "
        "generated data and the filters' model.");
    if (!out) {
      std::fprintf(stderr, "prefilter-golden: cannot write %s\n", path.c_str());
      return 1;
    }
    std::printf("%s: %zu input blocks, %zu output blocks\n", path.c_str(), f.input.size(), f.expected.output.size());
  }
  return 0;
}
