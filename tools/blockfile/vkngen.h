// Seeded generator of realistic VKN data: sync pulses (code 4 words at every
// change of the high time part, and at a steady rate), ADC words of a few
// hundred channels with peaked energy spectra over a falling background,
// grouped in coincident events, pile-up words, range-error words and trace
// blocks.  Times never go backwards; every sync word is placed so that the
// time assembly of the readers gives each word its true time.
#pragma once

#include <cstdint>
#include <random>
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
};

class Generator {
 public:
  explicit Generator(const Options& o);
  // Appends the next item (one word, or a trace block of 1 + N words, or a
  // sync word) to `out`; returns the number of words appended.
  std::size_t next_item(std::vector<uint64_t>& out);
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
  bool keep_times_ = false;
};

// One block's data of generated VKN words (little-endian bytes), filling a
// block of `block_size` bytes with whole items.
std::vector<unsigned char> block_data(int block_size, uint64_t seed);
// n bytes from a 64-bit Mersenne twister with the seed (the same on every
// platform): incompressible block content.
std::vector<unsigned char> random_bytes(std::size_t n, uint64_t seed);

}  // namespace vkngen
