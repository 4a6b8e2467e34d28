// Decoding of the DOV-OVE boards' RTDEx blocks into 64-bit items.
//
// A block is 2048 16-bit little-endian words of events.  Word 0 of an
// event holds its mark (bits 0-11: 0xEAD ADC, 0xDAC DAC) and the channel or
// DAC sub-kind (bits 12-15).  Full events are 2 x the event length words:
// words 1-3 the timestamp, the last four E, V, F and a spare word.  Compact
// events are 4 words: word 1 timestamp bits 0-15, then for an ADC event E
// and (timestamp bits 16-27 | F << 12), for a DAC event timestamp bits
// 16-31 and 32-47.
//
// Each item is two 32-bit words, the label word and T (timestamp bits
// 0-27), T first when the word order says so.  M = group base + board - 1:
//   info item: 0x80000000 + M << 24 + code << 20 + I (20 bits)
//   data item: 0xC0000000 + fail << 29 + veto << 28 + M << 21 + c << 16 + v
#pragma once

#include <cstdint>

#include "vhsdaq_stats.h"

namespace plosk::vhsdaq {

constexpr int kBlockWords = 2048;       // 16-bit words of an RTDEx block
constexpr int kMaxEventItemWords = 10;  // 32-bit item words one event gives at most

// Settings of a run that shape the items.
struct DecodeOptions {
  int format_option = 4;
  bool plosk_word_order = false;
  bool suppress_ts_info = false;
  bool suppress_seq_info = false;
  bool suppress_energy = false;
  bool suppress_baseline = false;
  bool suppress_fail_info = false;
  bool fourteen_bit = false;
  int group_base = 1;
};

// A board's RTDEx block and how far it is read.
struct BlockReader {
  uint16_t words[kBlockWords] = {};
  int available = 0;     // 16-bit words still to decode
  int offset = 0;        // index of the next event's first word
  int event_length = 8;  // 32-bit words (full events)
  bool compact = false;
  uint32_t sequence = 0;  // sequence items written
};

enum class EventResult {
  kEvent,        // an event, its items written
  kBadMark,      // no event mark: the rest of the block is dropped (counter 24)
  kPastBlock,    // the event runs past the block: dropped (counter 25)
  kBadLength,    // the event length cannot be decoded: dropped (counter 25)
};

// The info and data label words.
uint32_t info_label(int module, int code, uint32_t information);
uint32_t data_label(int module, bool fail, bool veto, int channel, uint16_t value);

// Decodes the event at the reader's offset (available > 0) for board
// 1-8, appending its items at out (room for kMaxEventItemWords words);
// *words gets the words written.  Counts the event's kind, flags and
// faults on the board.
EventResult decode_event(BlockReader& reader, int board, const DecodeOptions& options, Statistics& stats,
                         uint32_t* out, int* words);

}  // namespace plosk::vhsdaq
