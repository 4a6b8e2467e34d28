// The Stony Brook FERA translator.  16-bit words:
//   event header      bit 15 set, low byte 0: group 16 + bits 11-14, value
//                     its low 13 bits
//   header-part word  bit 15 clear, right after the event header or another
//                     header-part word: group 16 + (word >> 11), value
//                     word & 0x1FFF
//   module header     bit 15 set, low byte the module's virtual station
//                     number (vsn) 1..255
//   module data word  bit 15 clear after a module header: group
//                     4 vsn + ((word >> 13) & 3) - 3, value word & 0x1FFF
// The next event header ends an event.  Each word becomes a one-item group
// 0x4100 | group, value, in input order.  A group met twice in one event
// makes the event bad; a word whose group number is above 255 (a vsn of 64
// or more), which a short group cannot carry, is passed over.  An event
// never crosses a block: one cut in its header part or at a module header
// is dropped, one cut in its data words ends there (the block's last word
// not taken).  Every write goes through the checked Tarquen writer: an
// event that does not fit the room left is read again into the next buffer.
#include "stonybrook_translator.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sort_input_plugin.h"
#include "input_words.h"
#include "tarquen_writer.h"

namespace stonybrook_translator {

namespace {

constexpr int kMaxWords = 1024;  // words an event may take
constexpr uint16_t kEndWord = 0xFFFF;

// The groups (0..255) already used in this event: those whose entry holds
// the event's stamp (no clearing per event, and no chain of loads and
// stores through one word from one input word to the next).
uint32_t used[256];
uint32_t stamp = 1;

int trace() { return sort_cntl != nullptr ? sort_cntl->input_trace : 0; }

void clear_event() {
  if (++stamp == 0) {
    std::memset(used, 0, sizeof used);
    stamp = 1;
  }
}

bool event_header(uint16_t w) { return (w & 0x8000u) != 0 && (w & 0xFFu) == 0; }

enum class Read { kComplete, kDropped };

// The end of an event that took too many words (bad): reading resynchronises
// on the next end word; where it goes on.
[[gnu::noinline, gnu::cold]] const uint16_t* resync(const uint16_t* event, const uint16_t* p, const uint16_t* end,
                                                    int tr) {
  ++badevents;
  if (tr > 4) print_lines(event, static_cast<int>(2 * (p - event)));
  while (p < end && *p != kEndWord) p += end - p >= 2 ? 2 : 1;
  if (p < end) p += end - p >= 2 ? 2 : 1;
  std::printf("Trying to re-sync ... no event end word found (%p/%p %x) ...\n", static_cast<const void*>(p),
              static_cast<const void*>(end), p < end ? *p : 0u);
  return p;
}

[[gnu::noinline, gnu::cold]] void trace_word(const uint16_t* p, int vsn, unsigned group, const void* out) {
  std::printf("Stonybrook handler: addr %p word %04x vsn %d group %d out %p\n", static_cast<const void*>(p), *p, vsn,
              static_cast<int>(group), out);
}

// One event from its header at p, its groups written through the writer
// (kChecked: each item checked for room) or in place at `o` in room
// reserved for the most the event can write.  p ends after what was read,
// `taken` counts the words taken; `tr` is the trace level of the block.
template <bool kChecked>
Read read_event(const uint16_t*& p, const uint16_t* end, tarquen::Writer& w, uint16_t*& o, int tr, int& taken) {
  const uint16_t* const event = p;
  const uint16_t* q = p;
  uint16_t* out = o;
  int n = 0;
  int vsn = 0;
  const uint32_t mark = stamp;
  // Counts the word just passed: false when the event took too many words.
  auto count_word = [&]() __attribute__((always_inline)) -> bool {
    if (++n < kMaxWords) return true;
    q = resync(event, q, end, tr);
    return false;
  };
  // Takes the word at q as group `group`: false when the event is over
  // (dropped: a repeated group, or too many words).
  auto take = [&](unsigned group, uint16_t value) __attribute__((always_inline)) -> bool {
    if (tr > 1) trace_word(q, vsn, group, kChecked ? w.position() : out);
    if (group <= 255) {  // no short group carries a larger one
      if (used[group] == mark) {
        if (tr > 1) std::printf("Stonybrook handler: event skipped, repeated data");
        ++q;  // reading goes on after the repeated word
        ++badevents;
        return false;
      }
      used[group] = mark;
      if constexpr (kChecked)
        w.short_group(group, &value, 1);
      else
        out = tarquen::put_short1(out, group, value);
    }
    ++q;
    return count_word();
  };
  const Read read = [&] {
    // The event header and the header part.
    const uint16_t header = *q;
    if (!take(16u + ((header >> 11) & 15u), static_cast<uint16_t>(header & 0x1FFF))) return Read::kDropped;
    while (q < end && (*q & 0x8000u) == 0)
      if (!take(16u + (*q >> 11), static_cast<uint16_t>(*q & 0x1FFF))) return Read::kDropped;
    if (q >= end) return Read::kDropped;  // cut in its header part
    // The modules.
    for (;;) {
      if (event_header(*q)) return Read::kComplete;
      vsn = *q & 0xFF;
      ++q;
      if (!count_word()) return Read::kDropped;
      if (q >= end) return Read::kDropped;  // cut at a module header
      // Data words up to the next word with bit 15 set; the block's last
      // word is not taken.
      const unsigned base = static_cast<unsigned>(4 * vsn) - 3u;
      while (q + 1 < end) {
        const uint16_t x = *q;
        if ((x & 0x8000u) != 0) break;
        if (!take(base + ((x >> 13) & 3u), static_cast<uint16_t>(x & 0x1FFF))) return Read::kDropped;
      }
      if (q + 1 == end && (*q & 0x8000u) == 0) q = end;
      if (q >= end) return Read::kComplete;
    }
  }();
  p = q;
  o = out;
  taken = n;
  return read;
}

}  // namespace

void reset() {
  std::memset(used, 0, sizeof used);
  stamp = 1;
}

}  // namespace stonybrook_translator

using namespace stonybrook_translator;

extern "C" {

[[gnu::visibility("default")]] int tarquen_translator_init(void) {
  reset();
  std::printf("Stonybrook FERA format translator init completed ...\n");
  return 0;
}

[[gnu::visibility("default")]] int tarquen_translator(int stream, short* out, short* outend) {
  tarquen::Writer w(out, outend);
  tarquen::InputWords in;
  const uint16_t*& p = in.p;
  const uint16_t*& end = in.end;
  int tr = trace();
  auto word_at = [&](int k) -> unsigned { return p != nullptr && p + k < end ? p[k] : 0u; };
  for (;;) {
    clear_event();
    if (tr > 4)
      std::printf("Stonybrook-format: Event start addr %p data %x %x %x %x (%p)\n", static_cast<const void*>(p),
                  word_at(0), word_at(1), word_at(2), word_at(3), static_cast<const void*>(end));
    // The next event header.
    while (p < end && !event_header(*p)) ++p;
    if (p >= end) {
      const int r = in.fetch(stream);
      if (r <= 0) return in.done(w, r);
      tr = trace();
      if (tr > 3) std::printf("Stonybrook: Next Event \n");
      continue;
    }
    const uint16_t* event = p;
    const std::size_t before = w.used_bytes();
    w.begin_event();
    // Each word the event takes writes at most two words.
    const std::size_t most = 2 * static_cast<std::size_t>(std::min<std::ptrdiff_t>(end - p, kMaxWords));
    uint16_t* o = w.reserve(most);
    int taken = 0;
    Read read;
    if (o != nullptr) {
      read = read_event<false>(p, end, w, o, tr, taken);
      w.commit(o);
    } else {
      read = read_event<true>(p, end, w, o, tr, taken);
    }
    if (read == Read::kDropped) {
      w.drop_event();
      continue;
    }
    if (tr > 3) std::printf("Stonybrook: Event length %d \n", taken);
    const tarquen::EventEnd ended = tarquen::end_event(w, before, event);
    if (ended == tarquen::EventEnd::kNoRoom) return w.finish();
    if (ended == tarquen::EventEnd::kTooLarge) {
      ++badevents;
      continue;
    }
    ++goodevents;
  }
}

}  // extern "C"
