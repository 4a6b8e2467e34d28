// The GASP translator.
//
// Events are read from the data of one record: an event whose header or
// hits would run past the end of its record is dropped and counted bad, and
// scanning goes on at the next record.  Each event's output size is known
// from its header before anything is written: an event that does not fit
// the room left is read again into the next buffer, so no event is lost
// and nothing is written beyond the buffer.  Detector groups above 255 (a
// BGO detector number above 155) are written in the long form, which
// carries numbers up to 2047; a hit beyond that makes the event bad.
#include "gasp_translator.h"

#include <cstdint>
#include <cstdio>

#include "input_words.h"
#include "sort_input_plugin.h"
#include "tarquen_writer.h"

namespace {

constexpr unsigned kHeaderGroup = 255, kCamelGroup = 254;
constexpr unsigned kBgoOffset = 100;
constexpr unsigned kMaxLongGroup = 2047;

int trace() { return sort_cntl != nullptr ? sort_cntl->input_trace : 0; }

// One event's header, as its layout reads it.
struct Layout {
  int kind;         // 1..4
  unsigned header;  // header words
  unsigned nge, nbgo;
  unsigned required;  // words the event word must count at least
};

// The layout of the header at h (avail words readable); false when the
// words that choose it lie beyond the record.
bool layout_of(const uint16_t* h, std::size_t avail, Layout& l) {
  if (avail < 6) return false;
  if (h[4] != 0 || h[5] != 0) {
    if (h[5] != 6) {
      if (avail < 8) return false;
      l = {1, 8, h[4], h[6], 0};
      l.required = 3 * (l.nge + l.nbgo) + 8;
    } else {
      l = {2, 6, h[4], 0, 0};
      l.required = 3 * l.nge + 6;
    }
    return true;
  }
  if (avail < 11) return false;
  if (h[10] != 11) {
    if (avail < 13) return false;
    l = {3, 13, h[9], h[11], 0};
    l.required = 3 * (l.nge + l.nbgo) + 13;
  } else {
    l = {4, 11, h[9], 0, 0};
    l.required = 3 * l.nge + 13;
  }
  return true;
}

bool write_hit(tarquen::Writer& w, unsigned group, const uint16_t* hit) {
  const uint16_t items[2] = {hit[1], hit[2]};
  if (group <= 255) return w.short_group(group, items, 2);
  if (group > kMaxLongGroup) return false;
  return w.long_group(group, items, 2);
}

}  // namespace

extern "C" {

[[gnu::visibility("default")]] int tarquen_translator_init(void) { return 0; }

[[gnu::visibility("default")]] int tarquen_translator(int stream, short* out, short* outend) {
  tarquen::Writer w(out, outend);
  tarquen::InputWords in;
  const uint16_t*& p = in.p;
  const uint16_t*& end = in.end;
  const int tr = trace();
  for (;;) {
    if (tr > 4 && end - p >= 4) {  // both null before the first fetch
      std::printf("Gasp Event Start ... \n");
      print_lines(p, 8);
    }
    // The next event word: the top four bits set.
    const uint16_t* event = nullptr;
    while (event == nullptr) {
      if (p >= end) {
        const int r = in.fetch(stream);
        if (r <= 0) return in.done(w, r);
        continue;
      }
      if ((*p & 0xF000) == 0xF000) event = p;
      ++p;
    }
    const unsigned n = *event & 0x0FFF;
    const uint16_t* const expected = event + 1 + n;
    if (n > gasp_translator::kMaxEventWords) {
      ++badevents;
      continue;
    }
    if (tr > 4) std::printf("Gasp-format: Event %p nwords %d\n", static_cast<const void*>(event), n);
    const uint16_t* h = p;
    const std::size_t avail = static_cast<std::size_t>(end - h);
    Layout l{};
    if (!layout_of(h, avail, l) || avail < l.header) {
      // The header runs past the end of the record.
      if (tr > 1)
        std::printf("Gasp-Format: Event %p runs past the end of its record\n", static_cast<const void*>(event));
      ++badevents;
      p = end;
      continue;
    }
    p = h + l.header;
    if (tr > 4) {
      if (l.kind <= 2)
        std::printf("Gasp-Header: %04x %04x %04x %04x %04x %04x %04x %04x\n", h[0], h[1], h[2], h[3], h[4], h[5],
                    l.kind == 1 ? h[6] : 0, l.kind == 1 ? h[7] : 0);
      else
        std::printf("Gasp-Header: %04x %04x %04x %04x %04x %04x %04x %04x\n", h[0], h[1], h[2], h[3], h[9], h[10],
                    l.kind == 3 ? h[11] : 0, l.kind == 3 ? h[12] : 0);
      if (l.kind >= 3) std::printf("Gasp-Camel: %04x %04x %04x %04x %04x\n", h[4], h[5], h[6], h[7], h[8]);
    }
    if (l.required > n) {
      if (tr > 1)
        std::printf("Gasp-Format: Event %p BadEvent nwords %d, nge %d nbgo %d calc-nwords %d\n",
                    static_cast<const void*>(event), n, l.nge, l.nbgo, l.required);
      ++badevents;
    } else if (static_cast<std::size_t>(end - p) < 3 * (std::size_t{l.nge} + l.nbgo)) {
      if (tr > 1)
        std::printf("Gasp-Format: Event %p runs past the end of its record\n", static_cast<const void*>(event));
      ++badevents;
      p = end;
      continue;
    } else {
      // 4 bytes of event header, the header group, group 254, 8 bytes a hit.
      const std::size_t bytes =
          4 + (l.kind == 1 || l.kind == 3 ? 20 : 16) + (l.kind >= 3 ? 12 : 0) + 8 * (std::size_t{l.nge} + l.nbgo);
      if (bytes > w.room_bytes()) {
        if (w.events() != 0) {
          tarquen::InputWords::keep(event);
          return w.finish();
        }
        ++badevents;  // fits no buffer of this size
        p = expected <= end ? expected : end;
        continue;
      }
      w.begin_event();
      uint16_t head[8];
      unsigned nh;
      switch (l.kind) {
        case 1:
          nh = 8;
          for (unsigned i = 0; i < 8; ++i) head[i] = h[i];
          break;
        case 2:
          nh = 6;
          for (unsigned i = 0; i < 6; ++i) head[i] = h[i];
          break;
        case 3:
          nh = 8;
          for (unsigned i = 0; i < 4; ++i) {
            head[i] = h[i];
            head[4 + i] = h[9 + i];
          }
          break;
        default:
          nh = 6;
          for (unsigned i = 0; i < 4; ++i) head[i] = h[i];
          head[4] = h[9];
          head[5] = h[10];
          break;
      }
      w.short_group(kHeaderGroup, head, nh);
      if (l.kind >= 3) w.short_group(kCamelGroup, h + 4, 5);
      bool ok = true;
      // Every hit is a group of its two words, 4 words whether short or
      // long: without a trace, they are written in room checked once, the
      // form chosen without a branch, and kept when no group is beyond the
      // long groups.  Otherwise each through the checked writer.
      const unsigned hits = l.nge + l.nbgo;
      if (uint16_t* at = tr > 4 ? nullptr : w.reserve(4 * std::size_t{hits})) {
        for (unsigned i = 0; i < hits; ++i, p += 3) {
          const unsigned g = p[0] + (i < l.nge ? 0u : kBgoOffset);
          const bool one_word = g <= 255;
          ok &= g <= kMaxLongGroup;
          at[0] = static_cast<uint16_t>(one_word ? TARQUEN_GROUP_WORD(g, 2) : TARQUEN_LONG_GROUP_WORD(2));
          at[1] = static_cast<uint16_t>(one_word ? p[1] : g);
          at[2] = one_word ? p[2] : p[1];
          at[3] = one_word ? uint16_t{0} : p[2];
          at += 4;
        }
        if (ok) w.commit(at);
      } else {
        for (unsigned i = 0; i < l.nge && ok; ++i, p += 3) {
          if (tr > 4) std::printf("Gasp-format: Ge  group %d energy %04x time %04x\n", p[0], p[1], p[2]);
          ok = write_hit(w, p[0], p);
        }
        for (unsigned i = 0; i < l.nbgo && ok; ++i, p += 3) {
          if (tr > 4) std::printf("Gasp-format: BGO group %d energy %04x time %04x\n", p[0] + kBgoOffset, p[1], p[2]);
          ok = write_hit(w, p[0] + kBgoOffset, p);
        }
      }
      if (ok && w.end_event() != 0) {
        ++goodevents;
      } else {
        w.drop_event();
        if (tr > 1)
          std::printf("Gasp-Format: Event %p BadEvent: a detector number beyond group %u\n",
                      static_cast<const void*>(event), kMaxLongGroup);
        ++badevents;
        p = h + l.header + 3 * (std::size_t{l.nge} + l.nbgo);
      }
    }
    if (p != expected && tr > 2)
      std::printf("Eventptr %p Eventstart+length %p ...\n", static_cast<const void*>(p),
                  static_cast<const void*>(expected));
  }
}

}  // extern "C"
