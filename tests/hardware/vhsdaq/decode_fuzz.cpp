// Fuzz entry point of vhsdaq's RTDEx block decoder and its two
// histogrammers.  Input: byte 0 the options (bit 0 compact, 1 format 3,
// 2 T first, 3 14-bit mode, 4-7 suppressions), byte 1 the event length,
// then the block's 16-bit words.  The block is decoded event by event and
// each event's items are histogrammed; the raw words are also histogrammed
// as one event of their own, so that every kind of record reaches the
// histogrammers.  Spectra sit between guard words that must stay intact;
// the decoder must move on through the block and give at most its
// largest event.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "vhsdaq_decode.h"
#include "vhsdaq_spectra.h"

using namespace plosk::vhsdaq;

namespace {

constexpr uint32_t kGuard = 0xA5A5A5A5;
constexpr int kGuardWords = 64;

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "vhsdaq_decode_fuzz: %s\n", what);
    std::abort();
  }
}

// A spectrum of `length` channels inside guard words.
struct Guarded {
  explicit Guarded(uint32_t length) : words(length + 2 * kGuardWords, kGuard), length(length) {
    std::fill(words.begin() + kGuardWords, words.end() - kGuardWords, 0);
  }
  uint32_t* counts() { return words.data() + kGuardWords; }
  bool intact() const {
    for (int i = 0; i < kGuardWords; ++i)
      if (words[i] != kGuard || words[words.size() - 1 - i] != kGuard) return false;
    return true;
  }
  std::vector<uint32_t> words;
  uint32_t length;
};

struct Fixture {
  std::unique_ptr<SpectrumTable> table = std::make_unique<SpectrumTable>();
  std::vector<std::unique_ptr<Guarded>> spectra;
  Statistics stats;

  Fixture() {
    // Entries each path can reach: the hit map, board 1 channel 0 and its
    // trace group, group records' groups, with short and odd lengths.
    const struct {
      int group, item;
      uint32_t length, offset, shift;
    } defs[] = {{0, 0, 37, 0, 0}, {1, 0, 16, 0, 0},  {1, 1, 1, 3, 1},   {1, 2, 5, 0, 40},
                {257, 0, 3, 0, 0}, {0xAD, 0, 7, 0, 0}, {0xAD, 0xE, 2, 9, 0}, {5, 0, 4, 100, 0}};
    for (const auto& d : defs) {
      spectra.push_back(std::make_unique<Guarded>(d.length));
      table->publish(d.group, d.item, spectra.back()->counts(), d.length, d.offset, d.shift, "f");
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* const f = new Fixture;
  plosk::fuzz::QuietStdout quiet;
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  DecodeOptions o;
  o.format_option = (flags & 2) ? 3 : 4;
  o.plosk_word_order = flags & 4;
  o.fourteen_bit = flags & 8;
  o.suppress_ts_info = flags & 16;
  o.suppress_seq_info = flags & 32;
  o.suppress_baseline = flags & 64;
  o.suppress_fail_info = flags & 128;

  BlockReader r;
  r.compact = flags & 1;
  r.event_length = data[1] % 40;
  const size_t words = std::min<size_t>((size - 2) / 2, kBlockWords);
  std::memcpy(r.words, data + 2, words * 2);
  r.available = kBlockWords;

  int hist_enable = 1;
  HistogramRun run{*f->table, f->stats, &hist_enable, 1, o.plosk_word_order};
  uint32_t event[kMaxEventItemWords + 2];
  uint64_t extended = 0;
  int events = 0;
  while (r.available > 0) {
    const int before = r.available;
    event[kMaxEventItemWords] = event[kMaxEventItemWords + 1] = kGuard;
    int n = -1;
    const EventResult result = decode_event(r, 1, o, f->stats, event, &n);
    require(n >= 0 && n <= kMaxEventItemWords && n % 2 == 0, "item words of an event");
    require(event[kMaxEventItemWords] == kGuard && event[kMaxEventItemWords + 1] == kGuard, "items beyond the event");
    require(r.available < before && r.offset >= 0 && r.offset + r.available <= kBlockWords, "read position");
    if (result != EventResult::kEvent) break;
    require(++events <= kBlockWords / 4, "more events than the block holds");
    TableSection s(*f->table, 1);
    if (o.format_option == 4) dacq_histogram_items(run, 1, event, n, extended);
    else dacq_histogram_groups(run, event, n);
  }

  // The raw words as one event, for both histogrammers.
  std::vector<uint32_t> raw((size - 2) / 4);
  if (!raw.empty()) std::memcpy(raw.data(), data + 2, raw.size() * 4);
  {
    TableSection s(*f->table, 1);
    hist_enable = 1;
    dacq_histogram_items(run, 1, raw.data(), static_cast<int>(raw.size()), extended);
    dacq_histogram_groups(run, raw.data(), static_cast<int>(raw.size()));
  }
  for (const auto& g : f->spectra) require(g->intact(), "a spectrum's guard words changed");
  return 0;
}
