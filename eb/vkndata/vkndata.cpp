/*
 * Walks buffers of 64-bit words item by item and gives each timed word its full time. item_words
 * yields the step and zap_item clears a whole item with it. TimeAssembler::observe carries a high
 * part and a state from call to call, so words must reach it one at a time in data order.
 */
#include "vkndata.h"

#include <algorithm>

namespace vkn {

std::size_t item_words(std::span<const uint64_t> words, std::size_t i) {
  if (i >= words.size()) return 0;
  if (word_type(words[i]) != kTrace) return 1;
  std::size_t left = words.size() - i - 1;
  // A header with data 12 announces 3 words; with only 2 left the item is 3 words, not 4.
  return 1 + std::min<std::size_t>(trace_length(words[i]), left);
}

std::size_t zap_item(std::span<uint64_t> words, std::size_t i) {
  // The length is read before zapping, since a zapped header no longer has the trace type and
  // would count as one word.
  std::size_t n = item_words(words, i);
  for (std::size_t k = i; k < i + n; ++k) words[k] = zapped(words[k]);
  return n;
}

const char* info_code_name(unsigned code) {
  switch (code) {
    case kPileup: return "Pileup";
    case kPause: return "Pause";
    case kResume: return "Resume";
    case kSyncPulse: return "Sync Pulse";
    case kHob64Discriminator: return "HOB64 Discriminator";
    case kExtendedTimestamp: return "Extended Timestamp";
    case kScanningTable: return "Scanning Table or MBS Scalar";
    case kAdcOverRange: return "ADC Over Range";
    case kAdcUnderRange: return "ADC Under Range";
    case kAdcOverflow: return "ADC Overflow";
    case kAdcUnderflow: return "ADC Underflow";
    default: return nullptr;
  }
}

Observation TimeAssembler::observe(uint64_t w) {
  if (is_info(w)) {
    unsigned code = info_code(w);
    if (code == kResume || code == kSyncPulse) {
      // At the start of a run any code 3/4 is taken; afterwards (and when
      // ending a data break) a code 3 only when its ts is past the wrap window.
      bool take = state_ == State::kStart || code == kSyncPulse || word_ts(w) > kWrapWindow;
      if (take) high_ = high_part_of(w);
      state_ = State::kRunning;
      return {Seen::kHighPart, 0};
    }
    if (code == kDataBreak) {
      // A break before the first code 3 or 4 leaves kStart in place, so the next code 3 is still
      // taken whatever its ts.
      if (state_ == State::kRunning) state_ = State::kResync;
      return {Seen::kDataBreak, 0};
    }
    if (state_ == State::kStart) return {Seen::kWaiting, 0};
    if (state_ == State::kResync) return {Seen::kResyncing, 0};
    return {Seen::kInfo, 0};
  }
  if (state_ == State::kStart) return {Seen::kWaiting, 0};
  if (state_ == State::kResync) return {Seen::kResyncing, 0};
  return {Seen::kTimed, assemble_time(high_, word_ts(w))};
}

}  // namespace vkn
