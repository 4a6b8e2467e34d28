// The Mini-VENLA translator.  An event is 0xFFFF, two header words, a third
// one when its bit 15 is clear, then ADC modules: a header (bit 15 set, the
// vsn in its low byte), a pattern word for Silena modules, and the data
// words; the event ends where the word after a module is 0xFFFF or the
// block ends.  Each module becomes the short group 0x4000 | slots << 8 |
// vsn holding, for each slot, the low 12 bits of the value of the last data
// word that named it (0 if none), and a padding word.
//
// Events lie within one block: an event cut by the block's end is dropped.
// A word with bit 15 clear where a module header belongs ends the event
// after its last whole module (it is taken; a record's unused rest may be
// zeros).  An event is dropped (and counted bad) where its structure
// breaks: no module after the header words, or a module whose vsn names
// no kind, whose words cannot be told; scanning for the next event goes
// on from there.  An event that does not fit what
// is left of the event buffer is left in the block for the next call.
#include "minivenla_translator.h"

#include <cstdint>
#include <cstdio>

#include "sort_input_plugin.h"
#include "tarquen_writer.h"
#include "venla_common.h"

namespace minivenla_translator {

const Kind& kind_of(unsigned vsn) {
  static const Kind kinds[] = {
      {"LeCroy", 16, 11, 0xF, 11, 0xF, 0x7FF, false},
      {"Ortec", 4, 11, 0x3, 13, 0x3, 0x1FFF, false},
      {"Silena", 8, 8, 0xF, 12, 0x7, 0xFFF, true},
      {"Gannelec", 8, 11, 0xF, 12, 0x7, 0xFFF, false},
  };
  static const Kind none{nullptr, 0, 0, 0, 0, 0, 0, false};
  if (vsn < 1 || vsn > 40) return none;
  return kinds[(vsn - 1) / 10];
}

}  // namespace minivenla_translator

namespace {

using minivenla_translator::Kind;
using venla::Read;
using venla::Words;

constexpr uint16_t kEventStart = 0xFFFF;

// Reads one event whose start word has been taken; `w.p` ends after the
// words it used (at the next event's start word when it is complete).
Read read_mini_event(Words& w, tarquen::Writer& out, int trace) {
  out.begin_event();
  auto dropped = [&] {
    out.drop_event();
    return Read::kDropped;
  };
  if (venla::left(w) < 2) {
    w.p = w.end;
    return dropped();
  }
  for (unsigned g = 192; g <= 194; ++g) {
    if (g == 194 && (venla::empty(w) || (*w.p & 0x8000) != 0)) break;
    const uint16_t word = *w.p++;
    if (trace > 4) std::printf("Mini-Venla-format: group %d word %x \n", g, word);
    out.short_group(g, &word, 1);
  }
  unsigned modules = 0;
  for (;;) {
    if (venla::empty(w)) {
      // The block's end closes an event whose last module is whole.
      if (modules == 0) return dropped();
      break;
    }
    const uint16_t header = *w.p;
    if (header == kEventStart && modules == 0) return dropped();  // not consumed: the next event
    ++w.p;
    if ((header & 0x8000) == 0) {
      // No module header: the event ends with its last whole module (the
      // rest of a record may be filled with zeros).
      if (modules == 0) return dropped();
      break;
    }
    const unsigned vsn = header & 0xFF;
    const Kind& k = minivenla_translator::kind_of(vsn);
    if (k.name == nullptr) {
      std::printf("UNKNOWN FORMAT !!\n");
      std::printf("UNKNOWN -> word = %4x ... hdr = %d .. vsn = %d\n", header, 1, vsn);
      return dropped();
    }
    const unsigned wc_field = header >> k.wc_shift & k.wc_mask;
    if (k.pattern) {
      if (venla::empty(w)) return dropped();
      const uint16_t pattern = *w.p++;
      if (trace > 4)
        std::printf("Silena -> data = %4x ... hdr = %d .. vsn = %d .. wc = %d .. pattern = %x\n", header, 1, vsn,
                    wc_field, pattern & 0xFF);
    } else if (trace > 4) {
      std::printf("%s -> word = %4x ... hdr = %d .. vsn = %d .. wc = %d\n", k.name, header, 1, vsn, wc_field);
    }
    const unsigned wc = wc_field == 0 ? k.slots : wc_field;
    if (venla::left(w) < wc) {
      w.p = w.end;
      return dropped();
    }
    uint16_t slots[16] = {};
    for (unsigned i = 0; i < wc; ++i) {
      const uint16_t word = *w.p++;
      const unsigned item = word >> k.item_shift & k.item_mask;
      const uint16_t value = word & k.value_mask;
      if (trace > 4) std::printf("Mini-Venla-format: group %d item %d word %x\n", vsn, item, value);
      slots[item] = static_cast<uint16_t>(value & 0xFFF);
    }
    out.short_group(vsn, slots, k.slots);
    ++modules;
    if (!venla::empty(w) && *w.p == kEventStart) break;
  }
  return Read::kWhole;
}

// The pull loop's view of the format, with its trace lines.
struct Format {
  static constexpr uint16_t kStart = kEventStart;
  static Read read_event(Words& w, tarquen::Writer& out, int trace) { return read_mini_event(w, out, trace); }
  static void found(const Words& w) {
    std::printf("Mini-Venla-format: Event start addr %p data %p\n", static_cast<const void*>(w.p),
                static_cast<const void*>(w.end));
  }
  static void skipped(const Words& w) {
    found(w);
    std::printf("No HEADER found --> %04x\n", *w.p);
  }
  static void new_block() { std::printf("Mini-Venla-format: End of event \n"); }
  static void written(short* out, uint16_t* at, short* outend, uint16_t* event) {
    std::printf("Mini-Venla-format: End of event : outstart = %p out = %p outend = %p eventstart = %p\n",
                static_cast<void*>(out), static_cast<void*>(at), static_cast<void*>(outend), static_cast<void*>(event));
    std::printf("Mini-Venla-format: End of event \n");
  }
};

}  // namespace

extern "C" {

[[gnu::visibility("default")]] int tarquen_translator_init(void) { return 0; }

[[gnu::visibility("default")]] int tarquen_translator(int stream, short* out, short* outend) {
  return venla::pull<Format>(stream, out, outend);
}

}  // extern "C"
