// VKN data words.  A word is handled as the 64-bit value W (little-endian
// in buffers); these helpers give its fields, the rules every reading pass
// applies (end of data, zapping, trace blocks) and the running 48-bit time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "vkn_data.h"

namespace vkn {

// Word types (bits 63-62).
enum WordType : unsigned { kZapped = 0, kTrace = 1, kInfo = 2, kAdc = 3 };

// Information codes (bits 52-55 of a type-2 word).
enum InfoCode : unsigned {
  kCodeNone0 = 0,
  kPileup = 1,
  kPause = 2,
  kResume = 3,
  kSyncPulse = 4,
  kCodeNone5 = 5,
  kHob64Discriminator = 6,
  kExtendedTimestamp = 7,
  kScanningTable = 8,
  kAdcOverRange = 9,
  kAdcUnderRange = 10,
  kAdcOverflow = 11,
  kAdcUnderflow = 12,
  kDataBreak = 13,
  kInvalid14 = 14,
  kInvalid15 = 15,
};

// Marks the prefilter sets in the data of an ADC word.
inline constexpr uint16_t kSuppressedMark = 0x8000;
inline constexpr uint16_t kPileupMark = 0x4000;

// Low time counter: a whole ts value of 0-26 means the counter wrapped after
// the last high part seen.
inline constexpr uint32_t kWrapWindow = 26;
inline constexpr uint64_t kLowPeriod = uint64_t{1} << 28;
inline constexpr int kMaxChannel = 4095;

// --- field access on W -------------------------------------------------
constexpr uint32_t word_ts(uint64_t w) { return static_cast<uint32_t>(w); }
constexpr uint16_t word_data(uint64_t w) { return static_cast<uint16_t>(w >> 32); }
constexpr unsigned word_label(uint64_t w) { return static_cast<unsigned>(w >> 48) & 0xFFF; }
constexpr unsigned word_flags(uint64_t w) { return static_cast<unsigned>(w >> 60) & 0xF; }
constexpr unsigned word_type(uint64_t w) { return static_cast<unsigned>(w >> 62); }
constexpr bool word_fail(uint64_t w) { return (w >> 61) & 1; }
constexpr bool word_veto(uint64_t w) { return (w >> 60) & 1; }
constexpr uint32_t info_value(uint64_t w) { return static_cast<uint32_t>(w >> 32) & 0xFFFFF; }
constexpr unsigned info_code(uint64_t w) { return static_cast<unsigned>(w >> 52) & 0xF; }
constexpr unsigned info_module(uint64_t w) { return static_cast<unsigned>(w >> 56) & 0x3F; }
constexpr bool is_info(uint64_t w) { return word_type(w) == kInfo; }

// --- building words (tools and tests) ------------------------------------
constexpr uint64_t make_data_word(unsigned type, unsigned label, uint16_t data, uint32_t ts,
                                  bool fail = false, bool veto = false) {
  return (uint64_t{type & 3} << 62) | (uint64_t{fail} << 61) | (uint64_t{veto} << 60) |
         (uint64_t{label & 0xFFFu} << 48) | (uint64_t{data} << 32) | ts;
}
constexpr uint64_t make_adc(unsigned label, uint16_t data, uint32_t ts, bool fail = false,
                            bool veto = false) {
  return make_data_word(kAdc, label, data, ts, fail, veto);
}
constexpr uint64_t make_trace_header(unsigned label, unsigned nwords, uint32_t ts) {
  return make_data_word(kTrace, label, static_cast<uint16_t>(nwords << 2), ts);
}
constexpr uint64_t make_info(unsigned code, unsigned module, uint32_t info, uint32_t ts) {
  return (uint64_t{kInfo} << 62) | (uint64_t{module & 0x3Fu} << 56) |
         (uint64_t{code & 0xFu} << 52) | (uint64_t{info & 0xFFFFFu} << 32) | ts;
}

// --- views ---------------------------------------------------------------
inline uint64_t load_word(const void* p) { uint64_t w; std::memcpy(&w, p, 8); return w; }
inline void store_word(void* p, uint64_t w) { std::memcpy(p, &w, 8); }
inline uint64_t word_of(const rawdata& r) { return load_word(&r); }
inline uint64_t word_of(const rawinfo& r) { return load_word(&r); }

// --- rules ---------------------------------------------------------------
// A type 0 or 3 word with label 0 and data 0 ends the scan of its buffer.
constexpr bool ends_scan(uint64_t w) {
  return (word_type(w) == kZapped || word_type(w) == kAdc) && word_label(w) == 0 &&
         word_data(w) == 0;
}
// Zapped words (and all-zero words) have a zero top nibble of byte 7.
constexpr bool is_zapped(uint64_t w) { return word_flags(w) == 0; }
// Zapping clears the top four bits of byte 7; ts, data and label stay.
constexpr uint64_t zapped(uint64_t w) { return w & ~(uint64_t{0xF} << 60); }
inline void zap(void* word) { static_cast<unsigned char*>(word)[7] &= 0x0F; }
inline void zap(rawdata* w) { zap(static_cast<void*>(w)); }

// Trace header: data >> 2 trace words follow it in the same buffer.
constexpr unsigned trace_length(uint64_t w) { return word_data(w) >> 2; }

// Words of the item starting at words[i]: 1 + N for a trace header (N
// limited to the words left in the span, so nobody steps or zaps past the
// buffer), else 1.  Zero when i is past the end.
std::size_t item_words(std::span<const uint64_t> words, std::size_t i);
// Zaps the whole item at words[i] (a trace block: header and its words).
// Returns the number of words zapped.
std::size_t zap_item(std::span<uint64_t> words, std::size_t i);

// Channel a pileup word refers to: module x 32 + info.  -1 when that is no
// channel (above 4095), so no per-channel table is indexed with it.
constexpr int pileup_channel(uint64_t w) {
  uint64_t q = uint64_t{info_module(w)} * 32 + info_value(w);
  return q > kMaxChannel ? -1 : static_cast<int>(q);
}

// Name the item logs print for an information code; nullptr for codes 0, 5
// and 13-15.
const char* info_code_name(unsigned code);
// Codes 14 and 15 are invalid.
constexpr bool info_code_invalid(unsigned code) { return code >= 14; }
// Codes 9-12: over/under range and flow, rejected by every filter pass.
constexpr bool info_code_adc_range(unsigned code) { return code >= 9 && code <= 12; }

// --- time assembly -------------------------------------------------------
// Time of a non-information word from the running high part H (time bits
// 28-47 in place).
constexpr TimeStamp64 assemble_time(TimeStamp64 high, uint32_t ts) {
  return ts > kWrapWindow ? (high | (ts & (kLowPeriod - 1)))
                          : ((high + kLowPeriod) | (ts & (kLowPeriod - 1)));
}
// High part carried by a code 3 or 4 word.
constexpr TimeStamp64 high_part_of(uint64_t w) {
  return static_cast<TimeStamp64>(info_value(w)) << 28;
}

// What a word meant to the time assembler.
enum class Seen {
  kWaiting,    // before the first code 3/4 of the run: no time yet
  kResyncing,  // stepped over after a data break, before the next code 3/4
  kHighPart,   // a code 3 or 4 word (H may have changed)
  kDataBreak,  // a code 13 word: resynchronisation starts
  kInfo,       // another information word; no time
  kTimed,      // a data, trace or type-0 word; `time` holds its time
};
struct Observation {
  Seen what;
  TimeStamp64 time;
};

// The running high part of one reading pass.  A run starts by skipping to
// the first code 3 or 4, whose H is taken unconditionally; later code 4
// words set H, code 3 words only when their whole ts is above 26.  A data
// break steps over words up to the next code 3 or 4.
class TimeAssembler {
 public:
  void start_run() { state_ = State::kStart; high_ = 0; }
  Observation observe(uint64_t w);
  TimeStamp64 high() const { return high_; }
  bool synced() const { return state_ == State::kRunning; }
  bool resyncing() const { return state_ == State::kResync; }

 private:
  enum class State { kStart, kRunning, kResync };
  State state_ = State::kStart;
  TimeStamp64 high_ = 0;
};

}  // namespace vkn
