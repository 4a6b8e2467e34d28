// The VENLA translator.  An event is the word 1, the count of data words,
// the group mask (high half first) and a data word for each set bit of the
// mask in ascending order; bit k is group k + 1.  Each data word becomes a
// one-word short group 0x4100 | group.
//
// Events lie within one block: an event cut by the block's end is dropped
// (and counted bad), never completed from the next block.  An event whose
// count and mask disagree is written as far as both go and counted both
// bad and good; a count above 32 drops the event and scanning goes on
// after the count word.  An event that does not fit what is left of the
// event buffer is left in the block for the next call.
#include "venla_translator.h"

#include <cstdint>
#include <cstdio>

#include "sort_input_plugin.h"
#include "tarquen_writer.h"
#include "venla_common.h"

namespace {

using venla::Read;
using venla::Words;

// Reads one event whose start word has been taken; `w.p` ends after the
// words it used (or at the block's end when it was cut).
Read read_venla_event(Words& w, tarquen::Writer& out, int trace) {
  if (venla::empty(w)) return Read::kDropped;
  const unsigned count = *w.p++;
  if (count > venla_translator::kMaxCount) return Read::kDropped;
  if (venla::left(w) < 2) {
    w.p = w.end;
    return Read::kDropped;
  }
  const uint32_t mask = static_cast<uint32_t>(w.p[0]) << 16 | w.p[1];
  w.p += 2;
  if (trace > 4) std::printf("Venla-format: evgroups %x pattern %x out %p\n", count, mask, static_cast<void*>(out.position()));
  out.begin_event();
  // The set bits from bit 0 upward, as long as the count lasts.
  unsigned taken = 0;
  uint32_t left = mask;
  for (; left != 0 && taken < count; left &= left - 1) {
    const unsigned bit = static_cast<unsigned>(__builtin_ctz(left));
    if (venla::empty(w)) {
      out.drop_event();
      return Read::kDropped;
    }
    const uint16_t word = *w.p++;
    ++taken;
    const unsigned group = bit + 1;
    if (trace > 4) std::printf("Venla-format: group %d word %x pattern %x \n", group, word, mask >> bit);
    out.short_group(group, &word, 1);
  }
  if (taken == 0) {
    // Nothing to write: the contract keeps empty events out of the stream.
    out.drop_event();
    return Read::kDropped;
  }
  return taken < count || left != 0 ? Read::kMismatched : Read::kWhole;
}

// The pull loop's view of the format.
struct Format {
  static constexpr uint16_t kStart = 1;
  static Read read_event(Words& w, tarquen::Writer& out, int trace) { return read_venla_event(w, out, trace); }
  static void skipped(const Words&) {}
  static void found(const Words&) {}
  static void new_block() {}
  static void written(short*, uint16_t*, short*, uint16_t*) { std::printf("Venla-format: Next_event\n"); }
};

}  // namespace

extern "C" {

[[gnu::visibility("default")]] int tarquen_translator_init(void) { return 0; }

[[gnu::visibility("default")]] int tarquen_translator(int stream, short* out, short* outend) {
  return venla::pull<Format>(stream, out, outend);
}

}  // extern "C"
