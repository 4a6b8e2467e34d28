// Seeded generator of realistic VKN data: sync pulses (code 4 words at every
// change of the high time part, and at a steady rate), ADC words of a few
// hundred channels with peaked energy spectra over a falling background,
// grouped in coincident events, pile-up words, range-error words and trace
// blocks.  Times never go backwards; every sync word is placed so that the
// time assembly of the readers gives each word its true time.
//
// With `sync_grid` set the sync pulses take the form the merge program
// expects of its links: one at every multiple of the grid, the same times on
// every link that shares the grid and the start time, each placed after the
// items of its own time and before the later ones; pile-up words then carry
// the time of their ADC word, so that a link's times never go backwards.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vkngen {

struct Options {
  uint64_t seed = 1;
  int channels = 300;         // labels 0 .. channels-1
  double mean_gap = 2000;     // mean ticks between events
  double pileup = 0.01;       // chance of a pile-up word after an ADC word
  double trace = 0.005;       // chance of a trace block after an ADC word
  double range_error = 0.001; // chance of an ADC range-error word
  uint64_t sync_every = uint64_t{1} << 22;  // ticks between routine sync pulses
  uint64_t start_time = (uint64_t{5} << 28) + 1000;
  uint64_t sync_grid = 0;     // 0: sync pulses as above; else every multiple of it
};

// A source line planted in every ADC channel's spectrum: its energy in
// channel units at gain 1, its share of the ADC words and its width.
struct Line {
  double energy;
  double share;
  double sigma;  // before the channel's gain
};
// The planted lines; a channel's line lies at energy * gain(label) + 20
// with width sigma * gain(label).
const std::vector<Line>& planted_lines();
inline constexpr double kChannelOffset = 20.0;

class Generator {
 public:
  explicit Generator(const Options& o);
  // The gain of a channel (the factor from energy to its ADC value).
  double gain(int label) const { return gain_.at(static_cast<std::size_t>(label)); }
  // Appends the next item (one word, or a trace block of 1 + N words, or a
  // sync word) to `out`; returns the number of words appended.
  std::size_t next_item(std::vector<uint64_t>& out);
  // The same, giving the item's true time (a trace block: its header's; a
  // word without time: UINT64_MAX; with a sync grid every item has one).
  std::size_t next_item(std::vector<uint64_t>& out, uint64_t* time);
  // Sync grid: the time of the last item handed out, and the end of a
  // stream: the rest of the current event up to `time` (later items are
  // dropped), then the sync pulses up to and including the first grid point
  // at or after `time`.  Each item's true time is appended to `times`.
  uint64_t last_time() const { return last_out_; }
  void finish_grid(uint64_t time, std::vector<uint64_t>& out, std::vector<uint64_t>& times);
  // Fills one block's data: whole items up to `max_words` words.
  std::vector<uint64_t> block(std::size_t max_words);
  // True time of every timed word generated so far, in order (tests).
  const std::vector<uint64_t>& true_times() const { return times_; }
  void keep_true_times(bool on) { keep_times_ = on; }

 private:
  void make_event();
  uint16_t energy(int label);
  void push_timed(uint64_t time, uint64_t word_without_ts);
  Options o_;
  std::mt19937_64 rng_;
  uint64_t now_;
  uint64_t high_ = 0;       // high part the readers have seen
  bool have_high_ = false;
  uint64_t last_sync_ = 0;
  std::vector<std::vector<uint64_t>> pending_;  // items ready to hand out
  std::size_t pending_pos_ = 0;
  std::vector<double> gain_;
  std::vector<uint64_t> times_;
  std::vector<uint64_t> item_times_;
  std::vector<uint64_t> grid_times_;  // sync grid: time of every pending item
  uint64_t next_grid_ = 0;
  uint64_t last_out_ = 0;
  bool last_out_sync_ = false;
  bool keep_times_ = false;
  void push_grid_syncs(uint64_t before);
  void push_sync(uint64_t time);
};

// A whole unsigned number in C notation (decimal, 0x hex, 0 octal).
bool parse_u64(const std::string& s, uint64_t& v);

// One item line of a word list (below) into its words (empty for a blank or
// comment line); false, with `error`, on a line it cannot read.  The
// keywords "block" and "pad" are the caller's.
bool parse_item(const std::string& line, std::vector<uint64_t>& item, std::string& error);

// One entry of a word list: a block of words, or a padding block.
struct ListBlock {
  std::vector<uint64_t> words;
  bool padding = false;
};

// Reads a word list into blocks of at most `max_words` words (a block ends
// where the list says "block" or "pad", or where the next item would not
// fit).  One item a line, '#' starts a comment:
//   0x<16 hex digits>             a raw 64-bit word
//   adc <label> <data> <ts> [fail] [veto]
//   info <code> <module> <info> <ts>
//   trace <label> <n> <ts>        a trace header and n sample words
//   block                         ends the current block
//   pad                           ends the current block, then a padding block
// False, with `error` ("<file>:<line>: ..."), on a line it cannot read or an
// item longer than a block.
bool read_word_list(const std::string& path, std::size_t max_words, std::vector<ListBlock>& blocks,
                    std::string& error);

// One block's data of generated VKN words (little-endian bytes), filling a
// block of `block_size` bytes with whole items.
std::vector<unsigned char> block_data(int block_size, uint64_t seed);
// n bytes from a 64-bit Mersenne twister with the seed (the same on every
// platform): incompressible block content.
std::vector<unsigned char> random_bytes(std::size_t n, uint64_t seed);

}  // namespace vkngen
