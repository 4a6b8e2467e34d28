// Decoding of RTDEx events into items (vhsdaq_decode.h).
#include "vhsdaq_decode.h"

namespace plosk::vhsdaq {

namespace {

constexpr int kMarkAdc = 0xEAD, kMarkDac = 0xDAC;

// Info codes.
constexpr int kCodeDac17 = 2, kCodeDac18 = 3, kCodeDac16 = 4, kCodeExtendedTime = 7, kCodeSequence = 13;
constexpr int kFailFlag1 = 1, kFailFlag2 = 9, kFailOverflow = 11, kFailUnderflow = 12;

// Both words of an item share the T given at construction, so one writer serves one event. It does
// no bounds check: out must have room for all the items put.
class ItemWriter {
 public:
  ItemWriter(uint32_t* out, bool t_first, uint32_t t) : out_(out), t_first_(t_first), t_(t) {}
  void put(uint32_t label) {
    out_[n_++] = t_first_ ? t_ : label;
    out_[n_++] = t_first_ ? label : t_;
  }
  int words() const { return n_; }

 private:
  uint32_t* out_;
  bool t_first_;
  uint32_t t_;
  int n_ = 0;
};

}  // namespace

// The module field is 6 bits wide in an info item and 7 in a data item;
// a larger group base is cut to the field rather than let into the bits
// that tell the item's kind.
uint32_t info_label(int module, int code, uint32_t information) {
  // For module 1, code 7 and information 5 this gives 0x81700005.
  return 0x80000000u + (static_cast<uint32_t>(module) & 0x3F) * 0x1000000u + (static_cast<uint32_t>(code) & 0xF) * 0x100000u +
         (information & 0xFFFFF);
}

uint32_t data_label(int module, bool fail, bool veto, int channel, uint16_t value) {
  // Module 1, channel 3 and value 0x1234 with neither flag give 0xC0231234.
  return 0xC0000000u + (fail ? 0x20000000u : 0u) + (veto ? 0x10000000u : 0u) +
         (static_cast<uint32_t>(module) & 0x7F) * 0x200000u + (static_cast<uint32_t>(channel) & 0x1F) * 0x10000u + value;
}

EventResult decode_event(BlockReader& r, int board, const DecodeOptions& o, Statistics& stats, uint32_t* out,
                         int* words) {
  *words = 0;
  const uint16_t* w = r.words + r.offset;
  const int mark = w[0] & 0xFFF;
  if (mark != kMarkAdc && mark != kMarkDac) {
    stats.count(board, kBadMark);
    r.available = 0;
    return EventResult::kBadMark;
  }
  // Full events need their eight words; an event length of 0 would never
  // move on through the block.
  const int length = r.compact ? 4 : 2 * r.event_length;
  if (length < (r.compact ? 4 : 8) || length > kBlockWords) {
    stats.count(board, kEventPastBlock);
    r.available = 0;
    return EventResult::kBadLength;
  }
  // Zeroing available gives up the remainder of the block, since without a valid length the next
  // event cannot be found.
  if (r.available - length < 0) {
    stats.count(board, kEventPastBlock);
    r.available = 0;
    return EventResult::kPastBlock;
  }

  const bool adc = mark == kMarkAdc;
  const int sub = w[0] >> 12;
  uint64_t ts;
  uint16_t e = 0, v = 0, f = 0;
  if (!r.compact) {
    ts = w[1] | static_cast<uint64_t>(w[2]) << 16 | static_cast<uint64_t>(w[3]) << 32;
    e = w[length - 4];
    v = w[length - 3];
    f = w[length - 2];
  } else if (adc) {
    // Only 28 timestamp bits exist here, so the extended part comes out 0, and v stays 0 for the
    // baseline item.
    ts = w[1] | static_cast<uint64_t>(w[3] & 0xFFF) << 16;
    e = w[2];
    f = static_cast<uint16_t>(w[3] >> 12);
  } else {
    ts = w[1] | static_cast<uint64_t>(w[2]) << 16 | static_cast<uint64_t>(w[3]) << 32;
  }
  // The reader moves on before any item is made, so both returns below leave it at the next event.
  r.available -= length;
  r.offset += length;

  const int module = o.group_base + board - 1;
  // A timestamp of 0x123456789ABC splits into extended 0x12345 and T 0x6789ABC.
  const uint32_t extended = static_cast<uint32_t>(ts >> 28) & 0xFFFFF;
  ItemWriter items(out, o.plosk_word_order, static_cast<uint32_t>(ts) & 0x0FFFFFFF);
  // The number advances only when an item is written, so suppressing these items leaves no gap;
  // the label carries its low 20 bits.
  auto sequence_item = [&] {
    if (o.suppress_seq_info) return;
    items.put(info_label(module, kCodeSequence, r.sequence & 0xFFFFF));
    ++r.sequence;
  };

  if (!adc) {
    const int kind = 16 + (sub > 2 ? 0 : sub);
    stats.count(board, kind == 16 ? kDacKind16 : kind == 17 ? kDacKind17 : kDacKind18);
    // In other formats a DAC event is counted and consumed but yields no words, and the result is
    // still kEvent.
    if (o.format_option == 4) {
      items.put(info_label(module, kind == 17 ? kCodeDac17 : kind == 18 ? kCodeDac18 : kCodeDac16, extended));
      sequence_item();
    }
    *words = items.words();
    return EventResult::kEvent;
  }

  f &= 7;
  if (f == 0) stats.count(board, kAdcClean);
  if (f & 1) stats.count(board, kAdcFlag0);
  if (f & 2) stats.count(board, kAdcFlag1);
  if (f & 4) stats.count(board, kAdcFlag2);

  bool under = false, over = false;
  // Bit 15 marks a value below zero: 0x9000 becomes 0, while 0x4100 becomes 0x3FFF. Clipping
  // either E or V marks both data items as failed.
  if (o.fourteen_bit) {
    for (uint16_t* x : {&e, &v}) {
      if (*x & 0x8000) {
        *x = 0;
        under = true;
      } else if (*x > 0x3FFF) {
        *x = 0x3FFF;
        over = true;
      }
    }
    if (under) stats.count(board, kUnderflow14);
    if (over) stats.count(board, kOverflow14);
  }
  const bool veto = f & 1;
  // One code is reported, the board's flags before the clipping: f = 6 gives code 1. Veto alone is
  // no failure.
  const int code = (f & 2) ? kFailFlag1 : (f & 4) ? kFailFlag2 : under ? kFailUnderflow : over ? kFailOverflow : 0;
  const bool fail = code != 0;

  // The extended time goes first because the histogrammer applies it to the data items that
  // follow. With nothing suppressed, a failing event gives five items, the ten words of
  // kMaxEventItemWords.
  if (!o.suppress_ts_info) items.put(info_label(module, kCodeExtendedTime, extended));
  sequence_item();
  if (!o.suppress_energy) items.put(data_label(module, fail, veto, sub, e));
  if (!o.suppress_baseline) items.put(data_label(module, fail, veto, sub + 16, v));
  if (!o.suppress_fail_info && fail) items.put(info_label(module, code, static_cast<uint32_t>(sub)));
  *words = items.words();
  return EventResult::kEvent;
}

}  // namespace plosk::vhsdaq
