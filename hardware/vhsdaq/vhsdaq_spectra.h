// vhsdaq's spectrum table and its two histogrammers.
//
// The table has 1301 groups (0-1300) of 64 items (0-63); an entry maps a
// spectrum's 32-bit counts with its length in channels, an offset and a
// shift (channel = (value - offset) >> shift).  Entry (0, 0) is the hit
// map.
//
// Acquisition threads histogram while the control thread defines and
// releases spectra.  A reader works inside a section of its own slot; the
// control thread withdraws an entry and then waits until every reader that
// could still hold it has left its section, so that counts are never
// written into memory that has gone.  Counts are added atomically: several
// boards fill the hit map and the group histograms.
#pragma once

#include <atomic>
#include <cstdint>

#include "vhsdaq_stats.h"

namespace plosk::vhsdaq {

constexpr int kGroups = 1301;
constexpr int kItems = 64;
constexpr int kNameMax = 31;
constexpr int kReaderSlots = kBoards + 1;

struct SpectrumEntry {
  std::atomic<uint32_t*> counts{nullptr};  // none: not mapped
  uint32_t length = 0, offset = 0, shift = 0;
  char name[kNameMax + 1] = "";
};

// What a reader sees of an entry: the entry and the counts it loaded.
struct MappedSpectrum {
  const SpectrumEntry* entry = nullptr;
  uint32_t* counts = nullptr;
  explicit operator bool() const { return counts != nullptr; }
};

class SpectrumTable {
 public:
  // ---- the control thread ----
  // The entry as it stands (its name and mapping); valid group and item.
  const SpectrumEntry& entry(int group, int item) const { return entries_[group][item]; }
  // Makes the entry count into `counts` (length channels, at least 1).
  void publish(int group, int item, uint32_t* counts, uint32_t length, uint32_t offset, uint32_t shift,
               const char* name);
  // Takes the entry's mapping away and returns it once no reader uses it
  // (null when it had none); the entry keeps its name.
  uint32_t* withdraw(int group, int item);
  // Forgets the entry's name (an entry without a mapping).
  void forget(int group, int item);

  // ---- the readers: one slot per thread, sections do not nest ----
  void enter(int slot) { readers_[slot].sequence.fetch_add(1, std::memory_order_seq_cst); }
  void leave(int slot) { readers_[slot].sequence.fetch_add(1, std::memory_order_release); }
  // The entry with its counts as mapped now (counts null: not mapped);
  // valid until the section is left.
  MappedSpectrum mapped(int group, int item) const {
    const SpectrumEntry& e = entries_[group][item];
    return {&e, e.counts.load(std::memory_order_seq_cst)};
  }

 private:
  struct alignas(64) Reader {
    std::atomic<uint64_t> sequence{0};  // odd while inside a section
  };
  SpectrumEntry entries_[kGroups][kItems];
  Reader readers_[kReaderSlots];
};

// A reader's section for the lifetime of the object.
class TableSection {
 public:
  TableSection(SpectrumTable& table, int slot) : table_(table), slot_(slot) { table_.enter(slot_); }
  ~TableSection() { table_.leave(slot_); }
  TableSection(const TableSection&) = delete;
  TableSection& operator=(const TableSection&) = delete;

 private:
  SpectrumTable& table_;
  int slot_;
};

// Adds 1 at the value's channel, an index at or beyond the length going to
// the last channel (true then) or, with `to_zero`, to channel 0.
bool add_value(const MappedSpectrum& m, uint32_t value, bool to_zero);
void add_hit(const MappedSpectrum& hit_map, int group, int item);

// What the histogrammers need of the run.
struct HistogramRun {
  SpectrumTable& table;
  Statistics& stats;
  int* hist_enable;  // DACQ_HistEnable: non-zero on; its error count
  int group_base = 1;
  bool plosk_word_order = false;
};

// The event's 64-bit items (`n` 32-bit words) into the entries of board
// `board`'s groups; `extended` carries the last extended timestamp of the
// board from event to event.  Call inside a section.
void dacq_histogram_items(const HistogramRun& run, int board, const uint32_t* words, int n, uint64_t& extended);
// The event read as 16-bit group records.  Call inside a section.
void dacq_histogram_groups(const HistogramRun& run, const uint32_t* words, int n);

}  // namespace plosk::vhsdaq
