// Golden fixtures of the prefilter's filters: a configuration (the scalar
// settings and the label tables) and input blocks of VKN words in, the
// blocks the last filter stage hands on and its counters and spectra out.
// The event builder's prefilter stage and the stand-alone filter are both
// checked against them.
//
// A fixture is a text file, one statement a line, '#' starts a comment:
//   describe <text>                 what the fixture shows
//   set <name> <value>              a scalar setting (names of Settings below)
//   label <L> <field> <value> ...   label table entries of label L: cluster,
//                                   type, fastslow, bgo, adjust, and ge<k>
//                                   (k 0..15); unnamed entries keep the set-up
//                                   reader's defaults (cluster -1, type 0,
//                                   fastslow 0, bgo -1, adjust 0, ge -1)
//   input                           the input blocks follow
//   output                          the expected output blocks follow
//   <word>                          a word of the present block, in the syntax
//                                   of a word list (adc, info, 0x<hex>)
//   block                           ends the present block (an empty block is
//                                   a "block" line right after another)
//   count <counter> <value>         a counter of the statistics record (by its
//                                   field name) after the run; unnamed: 0
//   spectrum <name> <channel> <n>   a count of a statistics spectrum; unnamed: 0
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace prefiltermodel {

using Blocks = std::vector<std::vector<uint64_t>>;

// The scalar settings by name: prefilter_enable, bgo_filter_width,
// bgo_filter_mode, bgo_filter_pileup_mode, bgo_filter_fold1width,
// bgo_filter_fold1mode, bgo_filter_fold2width, bgo_filter_fold2mode,
// fast_slow_delay, and fill (bytes of an output buffer the stages fill,
// counted from its start, whose data begin at offset 0).
struct Config {
  std::map<std::string, int> settings;
  std::vector<int> cluster, type, fastslow, bgo, adjust;
  std::vector<std::array<int, 16>> ge;
  Config();
  int get(const std::string& name) const;
};

struct Outcome {
  Blocks output;
  std::map<std::string, uint64_t> counts;
  std::map<std::string, std::map<int, int64_t>> spectra;
};

struct Fixture {
  std::string description;
  Config config;
  Blocks input;
  Outcome expected;
};

// The names of the counters the filters count, and of their spectra.
const std::vector<std::string>& counter_names();
const std::vector<std::string>& spectrum_names();

bool read_fixture(const std::string& path, Fixture& f, std::string& error);
std::string write_fixture(const Fixture& f, const std::string& comment);
// One word in the syntax of a word list.
std::string word_text(uint64_t w);

// What differs between two outcomes, one line each (empty when none).
std::string differences(const Outcome& expected, const Outcome& got);

}  // namespace prefiltermodel
