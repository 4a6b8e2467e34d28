/*
 * Builds a reproducible stream of data words from one seeded random engine, and also reads text
 * word lists into blocks. make_event() queues a burst of items through push_timed(), which puts
 * sync words in front where they are due; next_item() and block() hand the queue out and call
 * make_event() again once it is used up. pending_, item_times_ and, with a sync grid, grid_times_
 * run in parallel under the index pending_pos_, so they are filled and cleared together. A
 * Generator's draws all come from rng_, so adding or reordering one changes the output that
 * follows for the same seed.
 */
#include "vkngen.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "vkndata.h"

namespace vkngen {

namespace {
// Peak energies (channel units at gain 1) of the sources in the spectra.
constexpr double kPeaks[] = {122.0, 344.3, 661.7, 1173.2, 1332.5, 2614.5};
// The shares add up to 0.85; energy() draws the remaining 15 % from the falling background.
constexpr double kPeakShare[] = {0.10, 0.08, 0.22, 0.20, 0.20, 0.05};
}  // namespace

const std::vector<Line>& planted_lines() {
  static const std::vector<Line> lines = [] {
    std::vector<Line> v;
    // The width must match sigma in energy(), or the planted lines no longer describe the data:
    // 661.7 gives 0.8 + 0.794 = 1.594.
    for (int i = 0; i < 6; ++i) v.push_back({kPeaks[i], kPeakShare[i], 0.8 + 0.0012 * kPeaks[i]});
    return v;
  }();
  return lines;
}

Generator::Generator(const Options& o) : o_(o), rng_(o.seed), now_(o.start_time) {
  // Rounds the start up to a grid point: start 1000 with grid 300 gives 1200, while a start
  // already on the grid stays put.
  if (o_.sync_grid) next_grid_ = (o_.start_time + o_.sync_grid - 1) / o_.sync_grid * o_.sync_grid;
  // At least one channel is needed, as make_event() takes a random number modulo the channel count
  // and energy() indexes gain_ with the result.
  if (o_.channels < 1) o_.channels = 1;
  if (o_.channels > 4096) o_.channels = 4096;
  std::uniform_real_distribution<double> g(2.2, 3.4);
  for (int i = 0; i < o_.channels; ++i) gain_.push_back(g(rng_));
}

// A single uniform draw picks the peak by walking the running sum of shares: 0.15 is not below
// 0.10 but is below 0.18, so it picks 344.3. A draw of 0.85 or more leaves peak at -1 and falls
// through to the background.
uint16_t Generator::energy(int label) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  double e;
  double pick = u(rng_);
  double acc = 0;
  int peak = -1;
  for (int i = 0; i < 6; ++i) {
    acc += kPeakShare[i];
    if (pick < acc) {
      peak = i;
      break;
    }
  }
  if (peak >= 0) {
    double sigma = 0.8 + 0.0012 * kPeaks[peak];
    e = std::normal_distribution<double>(kPeaks[peak], sigma)(rng_);
  } else {
    e = std::exponential_distribution<double>(1.0 / 400.0)(rng_);  // Compton and noise
  }
  // At gain 3.0 an energy of 661.7 becomes 661.7 * 3.0 + 20 = 2005.1, which the cast below cuts to
  // 2005.
  double ch = e * gain_[static_cast<std::size_t>(label)] + kChannelOffset;
  if (ch < 1) ch = 1;
  if (ch > 16383) ch = 16383;  // 14-bit values: the two top bits are the filter's marks
  return static_cast<uint16_t>(ch);
}

void Generator::push_sync(uint64_t time) {
  uint64_t hi = time & ~(vkn::kLowPeriod - 1);
  uint32_t low = static_cast<uint32_t>(time & (vkn::kLowPeriod - 1));
  int module = static_cast<int>(rng_() % 64);
  pending_.push_back({vkn::make_info(vkn::kSyncPulse, static_cast<unsigned>(module), static_cast<uint32_t>(hi >> 28), low)});
  // UINT64_MAX keeps the sync pulse out of true_times(), while grid_times_ still holds its real
  // time for next_item().
  item_times_.push_back(UINT64_MAX);
  grid_times_.push_back(time);
}

// Sync pulses of every grid point before `before`.
void Generator::push_grid_syncs(uint64_t before) {
  // Strictly below: an item at exactly a grid point is queued first, and the pulse of that point
  // waits until a later item arrives. With grid 1000 and items at 1000 and 1001, the pulse goes
  // between them.
  while (next_grid_ < before) {
    push_sync(next_grid_);
    next_grid_ += o_.sync_grid;
  }
}

// Expects w with its time bits zero, since the low part of the time is OR-ed in. The word itself
// is pushed last, after its syncs, so callers may reach it through back().
void Generator::push_timed(uint64_t time, uint64_t w) {
  if (o_.sync_grid) {
    push_grid_syncs(time);
    uint32_t low = static_cast<uint32_t>(time & (vkn::kLowPeriod - 1));
    pending_.push_back({w | low});
    item_times_.push_back(time);
    grid_times_.push_back(time);
    return;
  }
  uint64_t hi = time & ~(vkn::kLowPeriod - 1);
  uint32_t low = static_cast<uint32_t>(time & (vkn::kLowPeriod - 1));
  // A new high part is announced once the low counter is past the wrap
  // window; words in the window before it are taken as the next period.
  bool need = !have_high_ || (hi != high_ && low > vkn::kWrapWindow) ||
              (time - last_sync_ >= o_.sync_every && low > vkn::kWrapWindow);
  // The first word gets a sync pulse whatever its time. The pulse carries that word's own time and
  // goes directly in front of it.
  if (need) {
    int module = static_cast<int>(rng_() % 64);
    pending_.push_back({vkn::make_info(vkn::kSyncPulse, static_cast<unsigned>(module),
                                       static_cast<uint32_t>(hi >> 28), low)});
    item_times_.push_back(UINT64_MAX);
    high_ = hi;
    have_high_ = true;
    last_sync_ = time;
  }
  pending_.push_back({w | low});
  item_times_.push_back(time);
}

void Generator::make_event() {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  now_ += 1 + static_cast<uint64_t>(std::exponential_distribution<double>(1.0 / o_.mean_gap)(rng_));
  // Gives 1 to 8 hits: a draw of 2.9 makes 3, and the cap of 7 bounds the long tail.
  int mult = 1 + static_cast<int>(std::min(7.0, std::exponential_distribution<double>(0.6)(rng_)));
  std::vector<std::pair<uint64_t, int>> hits;
  for (int i = 0; i < mult; ++i) {
    uint64_t t = now_ + rng_() % 40;
    hits.push_back({t, static_cast<int>(rng_() % static_cast<uint64_t>(o_.channels))});
  }
  // Pairs compare by time first, then by label, so the hits are queued in time order although
  // their offsets were drawn at random.
  std::sort(hits.begin(), hits.end());
  for (auto [t, label] : hits) {
    unsigned ulabel = static_cast<unsigned>(label);
    if (u(rng_) < o_.range_error) {
      unsigned code = vkn::kAdcOverRange + static_cast<unsigned>(rng_() % 4);
      // The label is split into groups of 32: label 70 gives 70 / 32 = 2 and 70 % 32 = 6.
      push_timed(t, vkn::make_info(code, ulabel / 32, ulabel % 32, 0));
      // Drops the word from true_times(); without a grid, next_item() then reports it as having no
      // time.
      item_times_.back() = UINT64_MAX;
      continue;
    }
    bool fail = u(rng_) < 0.002;
    push_timed(t, vkn::make_adc(ulabel, energy(label), 0, fail, false));
    if (u(rng_) < o_.pileup) {
      push_timed(o_.sync_grid ? t : t + 1 + rng_() % 300, vkn::make_info(vkn::kPileup, ulabel / 32, ulabel % 32, 0));
      item_times_.back() = UINT64_MAX;
    }
    if (u(rng_) < o_.trace) {
      // 8 to 32 sample words, which is 32 to 128 samples at four to a word.
      unsigned n = 8 + static_cast<unsigned>(rng_() % 25);
      push_timed(t, vkn::make_trace_header(ulabel, n, 0));
      // Samples: a pulse of 4 n 16-bit values rising and decaying over a baseline.
      double amp = 200.0 + static_cast<double>(rng_() % 3000);
      for (unsigned k = 0; k < n; ++k) {
        uint64_t word = 0;
        for (unsigned s = 0; s < 4; ++s) {
          // Samples 0 to 6 have x <= 0 and show only the baseline of 500 plus noise; the pulse
          // starts at sample 7. With amp 1000, x = 10 gives about 500 + 774 before noise.
          double x = static_cast<double>(4 * k + s) - 6.0;
          double v = 500.0 + (x > 0 ? amp * (1 - std::exp(-x / 2.0)) * std::exp(-x / 40.0) : 0.0);
          v += std::normal_distribution<double>(0.0, 3.0)(rng_);
          // The earliest sample goes into the lowest 16 bits. Clamping comes first because casting
          // an out-of-range double to an integer is undefined.
          word |= uint64_t{static_cast<uint16_t>(std::clamp(v, 0.0, 65535.0))} << (16 * s);
        }
        // back() is the trace header just queued, so header and samples form one item and block()
        // cannot split them.
        pending_.back().push_back(word);
      }
    }
    now_ = std::max(now_, t);
  }
}

std::size_t Generator::next_item(std::vector<uint64_t>& out) {
  uint64_t t;
  return next_item(out, &t);
}

std::size_t Generator::next_item(std::vector<uint64_t>& out, uint64_t* time) {
  while (pending_pos_ >= pending_.size()) {
    pending_.clear();
    item_times_.clear();
    grid_times_.clear();
    pending_pos_ = 0;
    make_event();
  }
  const auto& item = pending_[pending_pos_];
  if (keep_times_ && item_times_[pending_pos_] != UINT64_MAX) times_.push_back(item_times_[pending_pos_]);
  *time = o_.sync_grid ? grid_times_[pending_pos_] : item_times_[pending_pos_];
  if (o_.sync_grid) {
    last_out_ = *time;
    // Tells finish_grid() whether the pulse at last_out_ has already gone out or is still due.
    last_out_sync_ = vkn::is_info(item[0]) && vkn::info_code(item[0]) == vkn::kSyncPulse;
  }
  out.insert(out.end(), item.begin(), item.end());
  ++pending_pos_;
  return item.size();
}

void Generator::finish_grid(uint64_t time, std::vector<uint64_t>& out, std::vector<uint64_t>& times) {
  if (!o_.sync_grid) return;
  // The rest of the current event up to `time`; what lies later is dropped.
  while (pending_pos_ < pending_.size() && grid_times_[pending_pos_] <= time) {
    uint64_t t;
    next_item(out, &t);
    times.push_back(t);
  }
  // Dropped items may have moved next_grid_ past pulses that were never handed out, so it is
  // worked out again below from last_out_.
  pending_.clear();
  item_times_.clear();
  grid_times_.clear();
  pending_pos_ = 0;
  // Grid points not yet handed out, up to the first one at or after `time`.
  uint64_t g = o_.sync_grid;
  next_grid_ = (last_out_ + g - 1) / g * g;
  // With grid 1000, an ADC word last out at 2000 leaves the pulse of 2000 due, but a pulse last
  // out at 2000 makes 3000 the next.
  if (last_out_sync_ && next_grid_ == last_out_) next_grid_ += g;
  uint64_t end = std::max(time, last_out_);
  // The + 1 includes the end point, as push_grid_syncs() stops short of its limit: grid 1000 and
  // end 3400 give 4001, so the pulse at 4000 is sent.
  push_grid_syncs((end + g - 1) / g * g + 1);
  while (pending_pos_ < pending_.size()) {
    uint64_t t;
    next_item(out, &t);
    times.push_back(t);
  }
}

std::vector<uint64_t> Generator::block(std::size_t max_words) {
  std::vector<uint64_t> words;
  for (;;) {
    while (pending_pos_ >= pending_.size()) {
      pending_.clear();
      item_times_.clear();
      grid_times_.clear();
      pending_pos_ = 0;
      make_event();
    }
    // An item that does not fit stays queued and opens the next block. The longest is a trace of
    // 33 words, so max_words should be at least that.
    if (words.size() + pending_[pending_pos_].size() > max_words) break;
    next_item(words);
  }
  return words;
}

bool parse_u64(const std::string& s, uint64_t& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  // strtoull reports overflow only through errno and never resets it, so an old error would
  // otherwise count against this number.
  errno = 0;
  v = std::strtoull(s.c_str(), &end, 0);
  return errno == 0 && *end == 0;
}

bool parse_item(const std::string& text, std::vector<uint64_t>& item, std::string& error) {
  item.clear();
  std::string line = text;
  if (auto h = line.find('#'); h != std::string::npos) line.erase(h);
  std::istringstream ls(line);
  std::vector<std::string> t;
  for (std::string s; ls >> s;) t.push_back(s);
  if (t.empty()) return true;
  std::vector<uint64_t> n(t.size(), 0);
  bool ok = true;
  // The flag words keep the value 0 in n, which runs parallel to t; t[0] is parsed only in the
  // raw-word case below.
  for (std::size_t k = 1; k < t.size(); ++k)
    if (t[k] != "fail" && t[k] != "veto") ok = ok && parse_u64(t[k], n[k]);
  auto has = [&](const char* f) { return std::find(t.begin(), t.end(), f) != t.end(); };
  if (!ok) {
    error = "bad number";
    return false;
  }
  if (t[0] == "adc" && t.size() >= 4) {
    item.push_back(vkn::make_adc(static_cast<unsigned>(n[1]), static_cast<uint16_t>(n[2]),
                                 static_cast<uint32_t>(n[3]), has("fail"), has("veto")));
  } else if (t[0] == "info" && t.size() == 5) {
    item.push_back(vkn::make_info(static_cast<unsigned>(n[1]), static_cast<unsigned>(n[2]),
                                  static_cast<uint32_t>(n[3]), static_cast<uint32_t>(n[4])));
  } else if (t[0] == "trace" && t.size() == 4) {
    item.push_back(vkn::make_trace_header(static_cast<unsigned>(n[1]), static_cast<unsigned>(n[2]),
                                          static_cast<uint32_t>(n[3])));
    for (uint64_t k = 0; k < n[2]; ++k) item.push_back(0x0200'0200'0200'0200ull + k);
  } else if (t.size() == 1 && parse_u64(t[0], n[0])) {
    item.push_back(n[0]);
  } else {
    error = "cannot read \"" + line + "\"";
    return false;
  }
  return true;
}

bool read_word_list(const std::string& path, std::size_t max_words, std::vector<ListBlock>& blocks,
                    std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  std::vector<uint64_t> words;
  auto flush = [&]() {
    // Empty blocks are not stored, so repeated "block" lines add nothing.
    if (!words.empty()) blocks.push_back({std::move(words), false});
    words.clear();
  };
  std::string line;
  int lineno = 0;
  while (std::getline(in, line)) {
    ++lineno;
    const std::string where = path + ":" + std::to_string(lineno) + ": ";
    std::istringstream ls(line.substr(0, line.find('#')));
    std::string keyword;
    ls >> keyword;
    if (keyword == "block") {
      flush();
      continue;
    }
    if (keyword == "pad") {
      flush();
      blocks.push_back({{}, true});
      continue;
    }
    std::vector<uint64_t> item;
    std::string why;
    if (!parse_item(line, item, why)) {
      error = where + why;
      return false;
    }
    if (item.empty()) continue;
    if (item.size() > max_words) {
      error = where + "item longer than a block";
      return false;
    }
    // The length check above ensures the item fits once the block is emptied: with a limit of 10,
    // 8 words held and an item of 4, the item starts a new block.
    if (words.size() + item.size() > max_words) flush();
    words.insert(words.end(), item.begin(), item.end());
  }
  flush();
  return true;
}

std::vector<unsigned char> block_data(int block_size, uint64_t seed) {
  Options o;
  o.seed = seed;
  Generator g(o);
  // block_size must be at least 24, because the difference is cast to unsigned; 16384 gives 16360
  // / 8 = 2045 words.
  auto w = g.block(static_cast<std::size_t>(block_size - 24) / 8);
  std::vector<unsigned char> d(w.size() * 8);
  if (!d.empty()) std::memcpy(d.data(), w.data(), d.size());
  return d;
}

std::vector<unsigned char> random_bytes(std::size_t n, uint64_t seed) {
  std::mt19937_64 r(seed);
  std::vector<unsigned char> b(n);
  // One draw per byte, so a longer buffer starts with the same bytes as a shorter one of the same
  // seed.
  for (auto& c : b) c = static_cast<unsigned char>(r() >> 56);
  return b;
}

}  // namespace vkngen
