// The AFRODITE translator: events of address and value items (Tarquen
// framing: 0xFFFF, a length in bytes, then two-word items whose address
// holds a group number in bits 0..7 and a position in bits 8..13) into
// Tarquen events with one short group per run of a group, and one short
// group 60 + channel per TDC channel, whose hits arrive as items of groups
// 24 (channels 0..63) and 25 (channels 64..127).
//
// Every read is bounded by the event and the block; every write goes
// through the checked Tarquen writer.  A group holds at most the 63 words a
// short group can carry: an item beyond that is dropped and marks the event
// bad, like a duplicate.  An event that does not fit the room left is read
// again into the next buffer; one that fits no buffer is dropped and counted.
#include "afrodite_translator.h"

#include <cstdio>
#include <cstring>

#include "sort_input_plugin.h"
#include "input_words.h"
#include "tarquen_writer.h"

namespace afrodite_translator {

const char variant[9] = "Afrodite";

namespace {

constexpr int kTdcChannels = 128;
constexpr int kTdcHits = 16;
constexpr unsigned kTdcGroup0 = 24, kTdcGroup1 = 25;
constexpr unsigned kTdcBaseGroup = 60;
constexpr int kMinGroupWords = 15;

bool groups[256];
uint16_t groups_found[256];
int n_groups_found = 0;
bool items[16384];
uint16_t items_found[16384];
int n_items_found = 0;
uint16_t caentdc_data[kTdcChannels][kTdcHits];
int caentdc_nhits[kTdcChannels];
uint8_t caentdc_chans[kTdcChannels];
int n_caentdc_chans = 0;
bool badeventflag = false;
long long lost_events = 0;

int trace() { return sort_cntl != nullptr ? sort_cntl->input_trace : 0; }

void clear_event() {
  for (int k = 0; k < n_groups_found; ++k) groups[groups_found[k]] = false;
  for (int k = 0; k < n_items_found; ++k) items[items_found[k]] = false;
  for (int k = 0; k < n_caentdc_chans; ++k) caentdc_nhits[caentdc_chans[k]] = 0;
  n_groups_found = n_items_found = n_caentdc_chans = 0;
  badeventflag = false;
}

// The group being filled.
// The input trace level, read as a call starts and with each new block.
int tr = 0;

// The group being gathered: its words are 0 but where an item was put.
struct OpenGroup {
  int number = -1;
  int last = -1;  // last position written
  uint16_t words[TARQUEN_MAX_GROUP_WORDS + 1];  // (whole 16-byte pieces)
  void open(int group) {
    number = group;
    // In eight vector stores, written out: a loop here becomes a string
    // store, far slower for this small a size.
    using Piece = uint16_t __attribute__((vector_size(16)));
    static_assert(sizeof words == 8 * sizeof(Piece));
    const Piece zero = {};
    std::memcpy(words, &zero, sizeof zero);
    std::memcpy(words + 8, &zero, sizeof zero);
    std::memcpy(words + 16, &zero, sizeof zero);
    std::memcpy(words + 24, &zero, sizeof zero);
    std::memcpy(words + 32, &zero, sizeof zero);
    std::memcpy(words + 40, &zero, sizeof zero);
    std::memcpy(words + 48, &zero, sizeof zero);
    std::memcpy(words + 56, &zero, sizeof zero);
  }
};

void close_group(tarquen::Writer& w, OpenGroup& g) {
  if (g.number >= 0 && g.last >= 0) {
    const int n = g.last + 1 < kMinGroupWords ? kMinGroupWords : g.last + 1;
    if (tr >= 5)
      std::printf("%s format: outgrp %p out %p ngrpwords %d lastitem %d\n", variant, static_cast<void*>(w.position()),
                  static_cast<void*>(w.position()), n, g.last);
    w.short_group(static_cast<unsigned>(g.number), g.words, static_cast<unsigned>(n));
  }
  g.last = -1;
}

void add_item(tarquen::Writer& w, OpenGroup& g, uint16_t address, uint16_t value) {
  const unsigned group = address & 0xFF;
  const int position = (address >> 8) & 0x3F;
  if (static_cast<int>(group) != g.number) {
    close_group(w, g);
    g.open(static_cast<int>(group));
    if (groups[group]) {
      badeventflag = true;  // a second run of a group: its first item is lost
      return;
    }
    groups[group] = true;
    groups_found[n_groups_found++] = static_cast<uint16_t>(group);
  }
  if (group == kTdcGroup0 || group == kTdcGroup1) {
    const int ch = position + (group == kTdcGroup1 ? 64 : 0);
    if (caentdc_nhits[ch] == 0) caentdc_chans[n_caentdc_chans++] = static_cast<uint8_t>(ch);
    else if (tr >= 5) std::printf("Caentdc duplicate: sa %d\n", ch);
    if (caentdc_nhits[ch] < kTdcHits) caentdc_data[ch][caentdc_nhits[ch]++] = value;
    return;
  }
  if (items[address]) {
    badeventflag = true;
    return;
  }
  items[address] = true;
  items_found[n_items_found++] = address;
  const int at = position > g.last ? position : g.last + 1;
  if (at >= TARQUEN_MAX_GROUP_WORDS) {  // beyond what a short group carries
    badeventflag = true;
    return;
  }
  g.words[at] = value;
  g.last = at;
}

}  // namespace

long long lost() { return lost_events; }

void reset() {
  std::memset(groups, 0, sizeof groups);
  std::memset(items, 0, sizeof items);
  std::memset(caentdc_nhits, 0, sizeof caentdc_nhits);
  n_groups_found = n_items_found = n_caentdc_chans = 0;
  badeventflag = false;
  lost_events = 0;
}

}  // namespace afrodite_translator

using namespace afrodite_translator;

extern "C" {

[[gnu::visibility("default")]] int tarquen_translator_init(void) {
  reset();
  return 0;
}

[[gnu::visibility("default")]] int tarquen_translator(int stream, short* out, short* outend) {
  tarquen::Writer w(out, outend);
  tarquen::InputWords in;
  const uint16_t*& p = in.p;
  const uint16_t*& end = in.end;
  auto fetch = [&] { return in.fetch(stream); };
  auto done = [&](int host) { return in.done(w, host); };
  tr = trace();
  for (;;) {
    clear_event();
    // The next event.
    if (p >= end) {
      const int r = fetch();
      tr = trace();
      if (r <= 0) return done(r);
      continue;
    }
    if (*p != 0xFFFF) {
      if (tr >= 4)
        std::printf("Afrodite: Terminating block, invalid header: start %p ptr %p\n", static_cast<void*>(inbuf),
                    static_cast<const void*>(p));
      p = end;
      continue;
    }
    if (p + 1 >= end) {
      p = end;
      continue;
    }
    const uint16_t length = p[1];
    if (length == 0) {
      if (tr >= 4) std::printf("%s format: Block end found ... %p\n", variant, static_cast<const void*>(p));
      p = end;
      continue;
    }
    if (length == 0xFFFF) {
      if (tr >= 5) std::printf("%s format: Skipping ffff ... %p\n", variant, static_cast<const void*>(p));
      ++p;
      continue;
    }
    if (length < 4) {  // no room for an item: passed over
      p += 2;
      continue;
    }
    const uint16_t* event = p;
    const uint16_t* evend = p + length / 2 <= end ? p + length / 2 : end;
    if (tr >= 5 && length / 2 > 1001)
      std::printf("%s format: Event Inbuf %p nwords %d ... outbuf %p\n", variant, static_cast<const void*>(p),
                  length / 2, static_cast<void*>(w.position()));
    const std::size_t before = w.used_bytes();
    w.begin_event();
    OpenGroup g;
    const uint16_t* q = p + 2;
    while (q < evend) {
      if (*q == 0xFFFF) {
        if (q + 1 < evend && q[1] == 0xFFFF) {
          q += 2;
          continue;
        }
        break;  // the next event begins here
      }
      if (q + 1 >= evend) {
        q = evend;
        break;
      }
      add_item(w, g, static_cast<uint16_t>(q[0] & 0x3FFF), q[1]);
      q += 2;
    }
    close_group(w, g);
    for (int k = 0; k < n_caentdc_chans; ++k) {
      const int ch = caentdc_chans[k];
      w.short_group(static_cast<unsigned>(ch) + kTdcBaseGroup, caentdc_data[ch], static_cast<unsigned>(caentdc_nhits[ch]));
    }
    const std::size_t bytes = w.event_bytes();
    const bool no_room = w.out_of_room();
    if (!no_room && bytes <= 6) {  // nothing but its header
      w.drop_event();
      p = q;
      continue;
    }
    if (no_room || w.end_event() == 0) {
      if (w.out_of_room() && before != 0) {
        in.keep(event);  // read again into the next buffer
        return w.finish();
      }
      w.drop_event();
      ++lost_events;  // fits no event buffer
      ++badevents;
      p = q;
      continue;
    }
    if (badeventflag) ++badevents;
    ++goodevents;
    if (tr >= 5)
      std::printf("%s format: Event end found ... %p length %d\n", variant, static_cast<const void*>(q),
                  static_cast<int>(bytes));
    p = q;
  }
}

}  // extern "C"
