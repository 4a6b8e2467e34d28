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

#include <cstdio>
#include <cstring>

#include "sort_input_plugin.h"
#include "input_words.h"
#include "tarquen_writer.h"

namespace stonybrook_translator {

namespace {

constexpr int kGroupTable = 1024;
constexpr int kMaxWords = 1024;  // words an event may take
constexpr uint16_t kEndWord = 0xFFFF;

bool dataaddr[kGroupTable];      // group already used in this event
uint16_t dataaddr_found[kMaxWords + 1];
int n_dataaddr = 0;

int trace() { return sort_cntl != nullptr ? sort_cntl->input_trace : 0; }

void clear_event() {
  for (int k = 0; k < n_dataaddr; ++k) dataaddr[dataaddr_found[k]] = false;
  n_dataaddr = 0;
}

bool event_header(uint16_t w) { return (w & 0x8000u) != 0 && (w & 0xFFu) == 0; }

}  // namespace

void reset() {
  std::memset(dataaddr, 0, sizeof dataaddr);
  n_dataaddr = 0;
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
  auto fetch = [&] { return in.fetch(stream); };
  auto done = [&](int host) { return in.done(w, host); };
  auto word_at = [&](int k) -> unsigned { return p != nullptr && p + k < end ? p[k] : 0u; };
  for (;;) {
    clear_event();
    if (trace() > 4)
      std::printf("Stonybrook-format: Event start addr %p data %x %x %x %x (%p)\n", static_cast<const void*>(p),
                  word_at(0), word_at(1), word_at(2), word_at(3), static_cast<const void*>(end));
    // The next event header.
    while (p < end && !event_header(*p)) ++p;
    if (p >= end) {
      const int r = fetch();
      if (r <= 0) return done(r);
      if (trace() > 3) std::printf("Stonybrook: Next Event \n");
      continue;
    }
    const uint16_t* event = p;
    const std::size_t before = w.used_bytes();
    w.begin_event();
    int vsn = 0;
    int taken = 0;
    enum { kOpen, kComplete, kDropped } state = kOpen;
    // Writes one word's group; false when the event turned bad.
    auto add = [&](unsigned group, uint16_t value) -> bool {
      if (trace() > 1)
        std::printf("Stonybrook handler: addr %p word %04x vsn %d group %d out %p\n", static_cast<const void*>(p), *p,
                    vsn, static_cast<int>(group), static_cast<void*>(w.position()));
      if (group > 255) return true;  // no short group carries it
      if (dataaddr[group]) {
        if (trace() > 1) std::printf("Stonybrook handler: event skipped, repeated data");
        return false;
      }
      dataaddr[group] = true;
      dataaddr_found[n_dataaddr++] = static_cast<uint16_t>(group);
      w.short_group(group, &value, 1);
      return true;
    };
    // Counts the word just passed: false when the event took too many words
    // (bad: reading resynchronises on the next end word).
    auto count_word = [&]() -> bool {
      if (++taken < kMaxWords) return true;
      ++badevents;
      if (trace() > 4) print_lines(event, static_cast<int>(2 * (p - event)));
      while (p < end && *p != kEndWord) p += end - p >= 2 ? 2 : 1;
      if (p < end) p += end - p >= 2 ? 2 : 1;
      std::printf("Trying to re-sync ... no event end word found (%p/%p %x) ...\n", static_cast<const void*>(p),
                  static_cast<const void*>(end), p < end ? *p : 0u);
      state = kDropped;
      return false;
    };
    // Takes the word at p as a group: false when the event is over.
    auto take = [&](unsigned group, uint16_t value) -> bool {
      if (!add(group, value)) {
        ++p;  // reading goes on after the repeated word
        ++badevents;
        state = kDropped;
        return false;
      }
      ++p;
      return count_word();
    };
    // The event header and the header part.
    const uint16_t header = *p;
    if (take(16u + ((header >> 11) & 15u), static_cast<uint16_t>(header & 0x1FFF))) {
      while (p < end && (*p & 0x8000u) == 0)
        if (!take(16u + (*p >> 11), static_cast<uint16_t>(*p & 0x1FFF))) break;
      if (state == kOpen && p >= end) state = kDropped;  // cut in its header part
    }
    // The modules.
    while (state == kOpen) {
      if (event_header(*p)) {
        state = kComplete;
        break;
      }
      vsn = *p & 0xFF;
      ++p;
      if (!count_word()) break;
      if (p >= end) {  // cut at a module header
        state = kDropped;
        break;
      }
      while (state == kOpen && p < end && (*p & 0x8000u) == 0) {
        if (p + 1 == end) {  // the block's last word is not taken
          p = end;
          state = kComplete;
          break;
        }
        take(static_cast<unsigned>(4 * vsn) + ((*p >> 13) & 3u) - 3u, static_cast<uint16_t>(*p & 0x1FFF));
      }
      if (state == kOpen && p >= end) state = kComplete;
    }
    if (state == kDropped) {
      w.drop_event();
      continue;
    }
    if (trace() > 3) std::printf("Stonybrook: Event length %d \n", taken);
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
