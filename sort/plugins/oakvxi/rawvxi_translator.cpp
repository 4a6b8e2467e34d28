// The raw VXI translator.  The data are pairs of 16-bit words, an address
// word and a data word; the address word says what the pair is:
//   0x0000 where an event is to start   block padding (the rest of the block)
//   0x3FFF                              end word: closes an event's data words
//   low byte 0xFF                       trigger word
//   anything else                       data word
// The address of a trigger or data word is its address word & 0x3FFF: the
// low byte the group, bits 8-13 the item (items 0..7 are valid).  An event
// is one or more trigger words, then one or more data words, closed by an
// end word (which belongs to it) or by the next trigger word (which begins
// the next event); it never continues into the next block.
//
// Each group met gives a short group with n = highest valid item + 1 items
// (item k the data word of address k << 8 | group, 0 where not met); the
// groups come in the order of their first address in ascending address
// order.  A repeated address with a non-zero data word, or 16384 pairs in
// one event, make the event bad.  Every write goes through the checked
// Tarquen writer: an event that does not fit the room left is read again
// into the next buffer (it lies in the current block).
#include "rawvxi_translator.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sort_input_plugin.h"
#include "input_words.h"
#include "tarquen_writer.h"

namespace rawvxi_translator {

namespace {

constexpr int kAddresses = 16384;
constexpr int kGroups = 256;
constexpr int kItems = 8;
constexpr uint16_t kEndWord = 0x3FFF;

int groups_defined[kGroups];       // item slots of each group: 8
uint16_t qxaddr[kAddresses];       // data word of each address met
uint16_t qxaddr_found[kAddresses + 1];
int n_qxaddr = 0;
uint8_t groupfound[kGroups];
int n_groupfound = 0;
// The groups of the event being written: those whose entry holds its stamp.
uint32_t group_stamp[kGroups];
uint32_t stamp = 0;
uint16_t slots[kGroups][kItems];
int highest[kGroups];

int trace() { return sort_cntl != nullptr ? sort_cntl->input_trace : 0; }

// An event cut off by the end of its block (events never continue into
// the next one) is dropped: it counts bad, and the first of a run is told
// in the sort log.
bool told_cut = false;
void cut_event() {
  ++badevents;
  if (told_cut) return;
  told_cut = true;
  sort_message("RawVXI: events cut off by the end of their block are dropped; each is counted bad\n", 0);
}

enum Kind { kData, kTrigger, kEnd };
Kind kind_of(uint16_t address_word) {
  if (address_word == kEndWord) return kEnd;
  return (address_word & 0xFFu) == 0xFFu ? kTrigger : kData;
}

}  // namespace

void reset() {
  for (int& g : groups_defined) g = kItems;
  n_qxaddr = 0;
  n_groupfound = 0;
  std::memset(group_stamp, 0, sizeof group_stamp);
  stamp = 0;
  told_cut = false;
}

}  // namespace rawvxi_translator

using namespace rawvxi_translator;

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
  // (A block not yet taken has p and end both null.)
  auto pair_left = [&]() { return end - p >= 2; };
  int tr = trace();
  for (;;) {
    if (tr > 4)
      std::printf("RawVXI-format: Event start addr %p data %x\n", static_cast<const void*>(p),
                  pair_left() ? (static_cast<unsigned>(p[0]) << 16 | p[1]) : 0u);
    if (!pair_left() || p[0] == 0) {
      const int r = fetch();
      if (r <= 0) return done(r);
      tr = trace();
    }
    // Scan for the event's first trigger word, then gather the event:
    // false when it was dropped (scan again), true when complete.
    const uint16_t* event = nullptr;
    uint16_t closing = 0;
    for (bool complete = false; !complete;) {
      n_qxaddr = 0;
      uint16_t aw = 0, dw = 0;
      for (;;) {
        if (!pair_left()) {
          const int r = fetch();
          if (r <= 0) return done(r);
          tr = trace();
          continue;
        }
        aw = p[0];
        dw = p[1];
        p += 2;
        if (kind_of(aw) == kTrigger) break;
      }
      event = p - 2;
      bool in_data = false;
      // Records a pair; false when the event reached 16384 pairs (bad; the
      // read position has moved on to where the next one may start).
      auto record = [&]() -> bool {
        const unsigned a = aw & 0x3FFFu;
        qxaddr[a] = dw;
        qxaddr_found[n_qxaddr++] = static_cast<uint16_t>(a);
        if (n_qxaddr < kAddresses) return true;
        ++badevents;
        const char* which = in_data ? "data" : "trigger";
        std::printf("Trying to re-sync (%s words) at ptr %p inend %p data %04x ...\n", which,
                    static_cast<const void*>(p), static_cast<const void*>(end), aw);
        unsigned last = aw;
        while (pair_left()) {
          last = p[0];
          const Kind k = kind_of(p[0]);
          if (k == kTrigger) break;
          p += 2;
          if (k == kEnd) break;
        }
        std::printf("Re-sync (%s words) at ptr %p end %p data %04x ...\n", which, static_cast<const void*>(p),
                    static_cast<const void*>(end), last);
        return false;
      };
      if (!record()) continue;
      // Trigger words, then data words.
      for (;;) {
        if (!pair_left()) {
          cut_event();
          break;
        }
        aw = p[0];
        dw = p[1];
        p += 2;
        const Kind k = kind_of(aw);
        if (!in_data) {
          if (k == kEnd) break;  // no data words: dropped
          if (!pair_left()) {  // the block's last pair
            cut_event();
            break;
          }
          if (k == kData) in_data = true;
          if (!record()) break;
          continue;
        }
        if (k == kEnd) {
          closing = dw;
          complete = true;
          break;
        }
        if (k == kTrigger) {
          p -= 2;  // it begins the next event
          closing = dw;
          complete = true;
          break;
        }
        if (!pair_left()) {  // a data word as the block's last pair
          cut_event();
          break;
        }
        if (!record()) break;
      }
    }
    if (tr > 3) std::printf("RawVXI: ROCO length %d nqxaddr %d\n", closing >> 4, n_qxaddr);

    // The groups in the order of their first address in ascending order.
    std::sort(qxaddr_found, qxaddr_found + n_qxaddr);
    n_groupfound = 0;
    if (++stamp == 0) {
      std::memset(group_stamp, 0, sizeof group_stamp);
      stamp = 1;
    }
    bool bad = false;
    for (int k = 0; k < n_qxaddr; ++k) {
      const unsigned a = qxaddr_found[k];
      const unsigned g = a & 0xFFu;
      const unsigned item = a >> 8;
      if (group_stamp[g] != stamp) {
        group_stamp[g] = stamp;
        groupfound[n_groupfound++] = static_cast<uint8_t>(g);
        std::memset(slots[g], 0, sizeof slots[g]);
        highest[g] = 0;
      }
      if (item >= static_cast<unsigned>(groups_defined[g])) {
        if (tr > 3) std::printf("RawVXI: Invalid item %u group %u\n", item, g);
        continue;
      }
      if (slots[g][item] != 0) {
        bad = true;
        break;
      }
      slots[g][item] = qxaddr[a];
      if (static_cast<int>(item) > highest[g]) highest[g] = static_cast<int>(item);
    }
    if (bad) {
      ++badevents;
      continue;
    }
    const std::size_t before = w.used_bytes();
    w.begin_event();
    for (int k = 0; k < n_groupfound; ++k) {
      const unsigned g = groupfound[k];
      w.short_group(g, slots[g], static_cast<unsigned>(highest[g] + 1));
    }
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
