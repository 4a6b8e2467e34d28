// Word access of the filter passes.  Buffers hold their words from an
// offset that need not be a multiple of 8, so words are read and written
// through byte addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vkndata.h"

namespace prefilter::words {

inline uint64_t load(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
inline void store(unsigned char* p, uint64_t w) { std::memcpy(p, &w, 8); }
inline bool zapped(const unsigned char* p) { return (p[7] & 0xF0) == 0; }
inline void zap(unsigned char* p) { p[7] &= 0x0F; }
// Sets a mark in the data field (bits 32-47) of the word at p.
inline void mark(unsigned char* p, uint16_t bits) {
  uint16_t d;
  std::memcpy(&d, p + 4, 2);
  d = static_cast<uint16_t>(d | bits);
  std::memcpy(p + 4, &d, 2);
}
inline unsigned char* at(unsigned char* data, size_t i) { return data + 8 * i; }

// Words of the item at index i of n words: a trace block (1 + N, N limited
// to the words left) or 1.
inline size_t item(const unsigned char* data, size_t n, size_t i) {
  const uint64_t w = load(data + 8 * i);
  if (vkn::word_type(w) != vkn::kTrace) return 1;
  const size_t left = n - i - 1;
  const size_t k = vkn::trace_length(w);
  return 1 + (k < left ? k : left);
}

// A code 3 or 4 word, and whether it sets the running high part of a pass
// that is synchronised: code 4 always, code 3 when its ts is above 26.
inline bool is_sync(uint64_t w) {
  if (!vkn::is_info(w)) return false;
  const unsigned c = vkn::info_code(w);
  return c == vkn::kResume || c == vkn::kSyncPulse;
}
inline bool sets_high(uint64_t w) {
  return is_sync(w) && (vkn::info_code(w) == vkn::kSyncPulse || vkn::word_ts(w) > vkn::kWrapWindow);
}

// |a - b| <= width, the difference taken as a signed 64-bit number.
inline bool within(TimeStamp64 a, TimeStamp64 b, int width) {
  if (width < 0) return false;
  const int64_t d = static_cast<int64_t>(a - b);
  return d >= -static_cast<int64_t>(width) && d <= width;
}

// A label read from a table: one of 0..4096, else -1.
inline int table_label(int v) { return v >= 0 && v <= 4096 ? v : -1; }

inline void count(int32_t* spectrum, int channel) {
  if (spectrum != nullptr && channel >= 0 && channel < 4096) spectrum[channel] += 1;
}

}  // namespace prefilter::words
