// The GOOSY translator.
//
// Every element and subevent is read within the block's data, which hold
// whole elements (the handler cuts off the first part of a split event,
// and passes over its rest at the start of the next buffer; such events,
// and an element cut short by the block's end, are not translated and
// count bad); a
// subevent that runs past its event, or a type-98 payload beyond its
// subevent, makes the event bad.  Groups above 255 are written in the long
// form, which carries numbers up to 2047; a value for a group beyond that
// makes the event bad.  An event that does not fit the room left is read
// again into the next buffer.  Type-98 subtype 2001 groups count their
// words rounded up and are padded to a 32-bit boundary; their bytes are
// packed into words first byte high.
#include "goosy_translator.h"

#include <cstdint>
#include <cstdio>

#include "byteorder.h"
#include "goosy_buffer.h"
#include "goosy_handler.h"
#include "input_words.h"
#include "sort_input_plugin.h"
#include "tarquen_writer.h"

namespace {

using plosk::load_be16;
using plosk::load_be32;
namespace el = goosy::element;

constexpr unsigned kMaxLongGroup = 2047;
constexpr int kReported = 10;

int unsupported_type = 0;
// The drop of a split event has been told in the sort log this run.
bool told_split = false;

// Events split over two buffers, whose first part the handler cut off, and
// elements cut short by their block's end: not translated; they count bad,
// and the first of a run is told in the sort log.
void count_dropped(long n) {
  if (n <= 0) return;
  badevents += static_cast<int>(n);
  if (told_split) return;
  told_split = true;
  sort_message("Goosy: events split over two buffers are not translated; each is counted bad\n", 0);
}
void take_split_counts() { count_dropped(goosy_handler::split_events_dropped.exchange(0, std::memory_order_relaxed)); }

// The input trace level, read as a call starts and with each new block.
int trace_level = 0;
void read_trace() { trace_level = sort_cntl != nullptr ? sort_cntl->input_trace : 0; }
int trace() { return trace_level; }

void report_unsupported(int type, int subtype) {
  if (++unsupported_type <= kReported) {
    if (type == 10)
      std::printf("Goosy handler: EventType 10 subtype %d not supported\n", subtype);
    else
      std::printf("Goosy handler: EventType %d subtype %d not supported\n", type, subtype);
  }
}

// A group of one item.
bool one(tarquen::Writer& w, unsigned group, uint16_t value) {
  if (group <= 255) return w.short_group(group, &value, 1);
  if (group > kMaxLongGroup) return false;
  return w.long_group(group, &value, 1);
}

enum class Result { good, bad, dropped };

// VME subevent: pattern and card entries, each followed by one data word
// per non-zero two-bit field of the pattern.
bool vme(tarquen::Writer& w, const unsigned char* q, const unsigned char* end) {
  while (end - q >= 4) {
    const uint32_t entry = load_be32(q);
    q += 4;
    const unsigned pattern = entry >> 16, card = entry & 0xFFFF;
    if (pattern == 0) break;
    for (unsigned j = 0; j < 4; ++j) {
      const unsigned field = (pattern >> (2 * j)) & 3;
      if (field == 0) continue;
      if (end - q < 4) return true;
      const uint32_t d = load_be32(q);
      q += 4;
      const uint16_t data2 = static_cast<uint16_t>(d >> 16), data1 = static_cast<uint16_t>(d);
      if (trace() > 4)
        std::printf("VME  %p data %p: %04x %04x %d %04x %04x\n", static_cast<const void*>(q - 4),
                    static_cast<const void*>(q), pattern, card, j, data2, data1);
      const unsigned base = 144 + 8 * card + 2 * j;
      if ((field & 1) && (data1 & 0xE000) == 0xE000 && !one(w, base, data1 & 0x1FFF)) return false;
      if ((field & 2) && (data2 & 0xE000) == 0xE000 && !one(w, base + 1, data2 & 0x1FFF)) return false;
    }
  }
  return true;
}

// CAMAC subevent: control, station and data words.
bool camac(tarquen::Writer& w, const unsigned char* sub, const unsigned char* q, int count, int& first_group) {
  const bool in_order = (load_be32(sub + 8) & 0x10000) != 0;
  if (trace() > 4) std::printf("Swaptest: %08x -> %d\n", load_be32(sub + 8), in_order ? 1 : 0);
  for (int k = 0; k < count; ++k, q += 4) {
    uint32_t v = load_be32(q);
    if (!in_order) v = (v << 16) | (v >> 16);
    const unsigned control = v >> 24, vsn = (v >> 16) & 0xFF;
    const uint16_t data = static_cast<uint16_t>(v);
    const unsigned group = control == 0 ? 8 * vsn : 8 * vsn + ((data >> 12) & 7);
    const uint16_t value = control == 0 ? data : static_cast<uint16_t>(data & 0x0FFF);
    if (trace() > 4)
      std::printf("Data  %p: vsn %d adc %d cntl %d value %d\n", static_cast<const void*>(q), vsn, group - 8 * vsn,
                  control, value);
    if (group != 0) {
      if (first_group < 0) {
        first_group = static_cast<int>(group);
      } else if (static_cast<int>(group) == first_group && (group & 1) && trace() > 1) {
        std::printf("Duplicate group found %d ... buffer %p ptr %p\n", group, static_cast<void*>(inbuf),
                    static_cast<const void*>(q));
      }
    }
    if (!one(w, group, value)) return false;
  }
  return true;
}

// Type-98 subevent of subtype 1098 (x, y) or 2001 (m 32-bit words as four
// groups of bytes).
bool type98(tarquen::Writer& w, const unsigned char* sub, const unsigned char* end, int subtype, int datalen) {
  if ((datalen - 2) / 2 < 1) return true;
  if (trace() > 4) std::printf("Type 98 subtype %d\n", subtype);
  if (subtype == 1098) {
    if (end - sub < 18) return false;
    const uint16_t xy[2] = {load_be16(sub + 12), load_be16(sub + 16)};
    if (trace() > 4) std::printf("Type 98 subtype %d: x=%d y=%d\n", subtype, xy[0], xy[1]);
    return w.short_group(200, xy, 2);
  }
  if (subtype == 2001) {
    const unsigned m = load_be16(sub + 14);
    if (end - (sub + 16) < 4 * static_cast<long>(m)) return false;
    if (trace() > 4) std::printf("Type 98 subtype %d: l=%d\n", subtype, m);
    const unsigned n = (m + 1) / 2;
    for (unsigned b = 0; b < 4; ++b) {
      if (!w.long_group_header(256 + b, n)) return false;
      for (unsigned k = 0; k < n; ++k) {
        // Bytes of words m-1, m-2, ... 0; a zero byte after an odd count.
        const unsigned hi = m - 1 - 2 * k, lo = m - 2 - 2 * k;
        const unsigned a = (load_be32(sub + 16 + 4 * hi) >> (8 * b)) & 0xFF;
        const unsigned c = 2 * k + 1 < m ? (load_be32(sub + 16 + 4 * lo) >> (8 * b)) & 0xFF : 0;
        w.word(static_cast<uint16_t>((a << 8) | c));
      }
      w.pad_to_unit();
    }
  }
  return true;
}

// One type-10 event's subevents.
Result event10(tarquen::Writer& w, const unsigned char* p, const unsigned char* next) {
  int first_group = -1;
  for (const unsigned char* sub = p + el::event10_header; sub < next;) {
    if (next - sub < el::subevent_header) break;
    const int datalen = static_cast<int16_t>(load_be16(sub + el::datalen));
    const int type = static_cast<int16_t>(load_be16(sub + el::type));
    const int subtype = static_cast<int16_t>(load_be16(sub + el::subtype));
    if (trace() > 4) std::printf("Sub   %p: len %x type %d \n", static_cast<const void*>(sub), datalen, type);
    if (datalen > el::max_subevent_words || datalen < 0) return Result::bad;
    const unsigned char* snext = sub + el::header + 2 * datalen;
    if (snext > next) return Result::bad;
    bool ok = true;
    switch (type) {
      case 42:
        if (datalen >= 6) ok = vme(w, sub + el::subevent_header, snext);
        break;
      case 10: {
        int count = (datalen - 2) / 2;
        if (count < 0) count = 0;
        if (sub + el::subevent_header + 4 * static_cast<long>(count) > snext) return Result::bad;
        ok = camac(w, sub, sub + el::subevent_header, count, first_group);
        break;
      }
      case 98:
        ok = type98(w, sub, snext, subtype, datalen);
        break;
      case 34:
        break;
      default:
        report_unsupported(10, type);
        break;
    }
    if (!ok) return Result::bad;
    sub = snext;
  }
  return Result::good;
}

Result element(tarquen::Writer& w, const unsigned char* p, const unsigned char* next, int datalen) {
  const int type = static_cast<int16_t>(load_be16(p + el::type));
  const int subtype = static_cast<int16_t>(load_be16(p + el::subtype));
  if (trace() > 4)
    std::printf("Event %p: len %x type %d subtype %d next %p out %p end %p\n", static_cast<const void*>(p), datalen,
                type, subtype, static_cast<const void*>(next), static_cast<void*>(w.position()), nullptr);
  if (type == 4) {
    if (subtype != 1) {
      report_unsupported(type, subtype);
      return Result::good;  // written empty
    }
    const unsigned char* q = p + el::header;
    int i = 1;
    // The words of labels up to 255 (short groups of one item, 2 words
    // each) in room checked once: each is written and kept only when it is
    // not 0, without a branch on the value.  The rest, or all short of that
    // room, each through the checked writer.
    const int shorts = datalen < 255 ? datalen : 255;
    if (uint16_t* at = shorts > 0 ? w.reserve(2 * static_cast<std::size_t>(shorts)) : nullptr) {
      for (; i <= shorts; ++i, q += 2) {
        const uint16_t v = load_be16(q);
        uint16_t* const next = tarquen::put_short1(at, static_cast<unsigned>(i), v);
        at = v != 0 ? next : at;
      }
      w.commit(at);
    }
    for (; i <= datalen; ++i, q += 2) {
      const uint16_t v = load_be16(q);
      if (v != 0 && !one(w, static_cast<unsigned>(i), v)) return Result::bad;
    }
    return Result::good;
  }
  if (type == 10) return event10(w, p, next);
  report_unsupported(type, subtype);
  return Result::dropped;
}

}  // namespace

namespace goosy_translator {
int unsupported() { return unsupported_type; }
}  // namespace goosy_translator

extern "C" {

[[gnu::visibility("default")]] int tarquen_translator_init(void) {
  told_split = false;
  goosy_handler::split_events_dropped.store(0, std::memory_order_relaxed);
  goosy_handler::state.last_fragment_length = 0;
  return 0;
}

[[gnu::visibility("default")]] int tarquen_translator(int stream, short* out, short* outend) {
  tarquen::Writer w(out, outend);
  tarquen::InputWords in;
  auto bytes = [](const uint16_t* q) { return reinterpret_cast<const unsigned char*>(q); };
  const unsigned char* p = bytes(in.p);
  const unsigned char* end = bytes(in.end);
  read_trace();
  take_split_counts();
  for (;;) {
    const int datalen = end - p >= el::header ? static_cast<int16_t>(load_be16(p + el::datalen)) : -1;
    const unsigned char* next = datalen >= 0 ? p + el::header + 2 * datalen : nullptr;
    if (datalen < 0 || next > end) {
      // The block is used up, or its last element is cut short (or
      // unreadable).
      if (trace() > 4 && p != end)
        std::printf("Block end: inptr %p inend %p\n", static_cast<const void*>(p), static_cast<const void*>(end));
      if (datalen >= 0) count_dropped(1);
      const int r = in.fetch(stream);
      read_trace();
      take_split_counts();
      if (r <= 0) return in.done(w, r);
      p = bytes(in.p);
      end = bytes(in.end);
      continue;
    }
    const std::size_t before = w.used_bytes();
    w.begin_event();
    const Result r = element(w, p, next, datalen);
    if (r == Result::dropped || (r == Result::bad && !w.out_of_room())) {
      w.drop_event();  // an unsupported type, or a bad event
      ++badevents;
    } else {
      switch (tarquen::end_event(w, before, reinterpret_cast<const uint16_t*>(p))) {
        case tarquen::EventEnd::kWritten:
          ++goodevents;
          break;
        case tarquen::EventEnd::kNoRoom:
          return w.finish();
        case tarquen::EventEnd::kTooLarge:
          ++badevents;
          break;  // fits no buffer of this size
      }
    }
    p = next;
  }
}

}  // extern "C"
