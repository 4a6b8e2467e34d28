// The spectrum table and the histogrammers (vhsdaq_spectra.h).
#include "vhsdaq_spectra.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

namespace plosk::vhsdaq {

namespace {

// The subtraction is unsigned, so with shift 0 a value below the offset wraps to a huge channel
// and counts as outside. Offset 100 and shift 2 put value 120 in channel 5. Shifting by 32 or more
// is undefined in C++, hence the test.
uint32_t channel_of(const SpectrumEntry& e, uint32_t value) {
  const uint32_t d = value - e.offset;
  return e.shift >= 32 ? 0 : d >> e.shift;
}

// Threads may add to the same channel at once; the atomic add loses no count, and relaxed order
// suffices because no other data depends on it.
void add_at(uint32_t* counts, uint32_t channel) {
  std::atomic_ref<uint32_t>(counts[channel]).fetch_add(1, std::memory_order_relaxed);
}

void store_at(uint32_t* counts, uint32_t channel, uint32_t value) {
  std::atomic_ref<uint32_t>(counts[channel]).store(value, std::memory_order_relaxed);
}

// One value into the entry (group, item) and the hit map; counts go to
// the board (and the total), or with board 0 to the total alone.
void fill(const HistogramRun& run, int board, const MappedSpectrum& hit_map, int group, int item, uint32_t value,
          bool to_zero) {
  // The hit is recorded before the lookup, so the map also shows values for which no spectrum is
  // mapped. Negative groups are kept out because add_hit converts the group to unsigned.
  if (hit_map && group >= 0) add_hit(hit_map, group, item);
  if (group < 0 || group >= kGroups) return;
  const MappedSpectrum m = run.table.mapped(group, item);
  if (!m) return;
  const bool outside = add_value(m, value, to_zero);
  if (board > 0) {
    run.stats.count(board, kSpectrumIncrements);
    if (outside) run.stats.count(board, kOutsideSpectrum);
  } else {
    run.stats.count_total(kSpectrumIncrements);
    if (outside) run.stats.count_total(kOutsideSpectrum);
  }
}

bool enabled(const HistogramRun& run) {
  return std::atomic_ref<int>(*run.hist_enable).load(std::memory_order_relaxed) != 0;
}

}  // namespace

// The pointer is stored last, so a reader that sees it also sees the fields written before it. An
// entry still in use must go through withdraw first: this overwrites the old pointer without
// returning it or waiting for readers.
void SpectrumTable::publish(int group, int item, uint32_t* counts, uint32_t length, uint32_t offset, uint32_t shift,
                            const char* name) {
  SpectrumEntry& e = entries_[group][item];
  e.length = length;
  e.offset = offset;
  e.shift = shift;
  std::snprintf(e.name, sizeof e.name, "%s", name);
  e.counts.store(counts, std::memory_order_seq_cst);
}

// Unmaps the entry and hands its counts back once no reader section can still be using them; null
// when nothing was mapped. A thread inside its own reader section must not call this, as it would
// wait for itself. The name stays until forget.
uint32_t* SpectrumTable::withdraw(int group, int item) {
  uint32_t* old = entries_[group][item].counts.exchange(nullptr, std::memory_order_seq_cst);
  if (old == nullptr) return nullptr;
  // A reader inside its section may still hold the entry: wait until it
  // has left that section.
  for (Reader& r : readers_) {
    const uint64_t at = r.sequence.load(std::memory_order_seq_cst);
    // An odd sequence means the reader is inside a section. Any change ends the wait: going from 7
    // to 9 means a new section, which already finds the null pointer.
    if (at & 1)
      while (r.sequence.load(std::memory_order_acquire) == at) std::this_thread::yield();
  }
  return old;
}

void SpectrumTable::forget(int group, int item) { entries_[group][item].name[0] = '\0'; }

// The entry's length must be at least 1. With length 4096, channel 5000 is counted in 4095, or in
// 0 with to_zero, and true is returned either way.
bool add_value(const MappedSpectrum& m, uint32_t value, bool to_zero) {
  uint32_t channel = channel_of(*m.entry, value);
  const bool outside = channel >= m.entry->length;
  if (outside) channel = to_zero ? 0 : m.entry->length - 1;
  add_at(m.counts, channel);
  return outside;
}

void add_hit(const MappedSpectrum& hit_map, int group, int item) {
  const uint32_t channel =
      channel_of(*hit_map.entry, static_cast<uint32_t>(group) * kItems + static_cast<uint32_t>(item));
  // Hits beyond the map are dropped, not moved to an edge channel as add_value does.
  if (channel < hit_map.entry->length) add_at(hit_map.counts, channel);
}

// The caller keeps extended between calls, as data items use the time from the latest code 7 item,
// which may lie in an earlier call.
void dacq_histogram_items(const HistogramRun& run, int board, const uint32_t* words, int n, uint64_t& extended) {
  if (!enabled(run)) return;
  const MappedSpectrum hit_map = run.table.mapped(0, 0);
  const int label_at = run.plosk_word_order ? 1 : 0;
  for (int p = 0; p + 1 < n;) {
    const uint32_t label = words[p + label_at], t = words[p + 1 - label_at];
    switch (label >> 30) {
      case 3: {  // data item
        const uint32_t value = label & 0xFFFF;
        const int channel = static_cast<int>(label >> 16) & 0x1F;
        const int module = static_cast<int>(label >> 21) & 0x7F;
        const bool veto = label >> 28 & 1, fail = label >> 29 & 1;
        // Each module takes 16 groups: with base 1, module 2 and channel 3 land in group 20.
        const int group = run.group_base + 16 * (module - run.group_base) + (channel & 15);
        // Bit 4 marks a baseline, which goes to item 1 whatever its flags. An energy with both
        // veto and fail counts in items 5 and 6 but not in 0.
        if (channel & 16) {
          fill(run, board, hit_map, group, 1, value, false);
        } else {
          if (!veto && !fail) fill(run, board, hit_map, group, 0, value, false);
          if (veto) fill(run, board, hit_map, group, 5, value, false);
          if (fail) fill(run, board, hit_map, group, 6, value, false);
        }
        // The 48-bit time is histogrammed in 16-bit slices, lowest in item 2, highest in item 4.
        for (int k = 0; k < 3; ++k)
          fill(run, board, hit_map, group, 2 + k, static_cast<uint32_t>(extended >> (16 * k)) & 0xFFFF, false);
        p += 2;
        break;
      }
      case 2:  // info item
        if ((label >> 20 & 0xF) == 7) extended = static_cast<uint64_t>(label & 0xFFFFF) << 28 | (t & 0x0FFFFFFF);
        p += 2;
        break;
      case 1: {  // trace record: the samples follow the item, two a word
        const int samples = static_cast<int>(label & 0x3FFF);
        // Five samples take three words; the unused half still has to be skipped.
        const int sample_words = (samples + 1) / 2;
        if (p + 2 + sample_words > n) return;  // runs past the event
        const int channel = static_cast<int>(label >> 16) & 0x1F;
        const int module = static_cast<int>(label >> 21) & 0x7F;
        const int group =
            run.group_base + 16 * (module - run.group_base) + (channel & 15) + ((channel & 16) ? 384 : 256);
        const MappedSpectrum m = group >= 0 && group < kGroups ? run.table.mapped(group, 0) : MappedSpectrum{};
        if (m) {
          uint32_t* counts = m.counts;
          // A trace overwrites the spectrum instead of adding to it, and stops short of its last
          // channel.
          for (int i = 0; i < samples && static_cast<uint32_t>(i) + 1 < m.entry->length; ++i) {
            const uint32_t w = words[p + 2 + i / 2];
            // The earlier sample is in the high half, the reverse of the order in
            // dacq_histogram_groups.
            store_at(counts, static_cast<uint32_t>(i), (i % 2 == 0) ? w >> 16 : w & 0xFFFF);
          }
          run.stats.count(board, kSpectrumIncrements);
        }
        p += 2 + sample_words;
        break;
      }
      default: {
        std::printf("bad event data - histogramming aborted (%lx)\n", static_cast<unsigned long>(label));
        std::atomic_ref<int> he(*run.hist_enable);
        // The enable variable doubles as the error counter, since any nonzero value means enabled.
        // Starting at 1, the 100th bad label brings it to 101 and turns histogramming off.
        if (he.fetch_add(1, std::memory_order_relaxed) + 1 > 100) {
          std::printf("too many errors occuring - histogramming disabled\n");
          he.store(0, std::memory_order_relaxed);
        }
        std::fflush(stdout);
        return;
      }
    }
  }
}

void dacq_histogram_groups(const HistogramRun& run, const uint32_t* words, int n) {
  if (!enabled(run)) return;
  const MappedSpectrum hit_map = run.table.mapped(0, 0);
  const int nh = 2 * n;
  // Reads the words as 16-bit halves, low half first.
  auto h = [words](int i) -> uint32_t { return (i % 2 == 0) ? words[i / 2] & 0xFFFF : words[i / 2] >> 16; };
  for (int i = 0; i < nh;) {
    const uint32_t w = h(i);
    // A single value: 0x0203 puts the next half into group 3, item 2.
    if (w < 0x4000) {
      if (i + 1 >= nh) return;
      fill(run, 0, hit_map, static_cast<int>(w & 0xFF), static_cast<int>(w >> 8 & 0x3F), h(i + 1), true);
      i += 2;
    } else if (w < 0x8000) {
      const int group = static_cast<int>(w & 0xFF), count = static_cast<int>(w >> 8 & 0x3F);
      if (i + 1 + count > nh) return;
      for (int k = 0; k < count; ++k) fill(run, 0, hit_map, group, k, h(i + 1 + k), true);
      // Header and values are padded to an even number of halves: counts of 2 and 3 both advance
      // by 4.
      i += 1 + count + (count % 2 == 0 ? 1 : 0);
    } else if (w < 0xC000) {
      const int count = static_cast<int>(w & 0x3FFF);
      if (i + 2 + count > nh) return;
      const uint32_t group = h(i + 1);
      const MappedSpectrum m = group < kGroups ? run.table.mapped(static_cast<int>(group), 0) : MappedSpectrum{};
      const SpectrumEntry* e = m.entry;
      // A whole spectrum is stored only if it fits completely; otherwise its halves are just
      // skipped.
      if (m && e->length >= static_cast<uint32_t>(count)) {
        uint32_t* counts = m.counts;
        for (int k = 0; k < count; ++k) store_at(counts, static_cast<uint32_t>(k), h(i + 2 + k));
        // The first `offset` channels take the value `shift`, within the
        // spectrum.
        const uint32_t first = e->offset < e->length ? e->offset : e->length;
        for (uint32_t k = 0; k < first; ++k) store_at(counts, k, e->shift);
        run.stats.count_total(kSpectrumIncrements);
      }
      i += 2 + count;
    } else {
      // This header gives no length to skip by, so the rest of the buffer is abandoned;
      // histogramming stays enabled.
      std::printf("bad event data - histogramming aborted (%x)\n", static_cast<unsigned>(w));
      std::fflush(stdout);
      return;
    }
  }
}

}  // namespace plosk::vhsdaq
