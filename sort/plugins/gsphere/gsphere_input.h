// The translators' view of the host's input blocks and of one event in
// them: reads that never pass the block's end or the event's last word.
#pragma once

#include <cstdint>
#include <cstring>

#include "gsphere_shared.h"
#include "sort_input_plugin.h"
#include "input_words.h"
#include "tarquen_writer.h"

namespace gsphere {

// The current input block, [p, end) in 16-bit words, taken from the host
// at the start of a call, and the mode flags of the record it came from.
struct Input : tarquen::InputWords {
  int flags = block_modeflags(inbuf);

  // The next block from the host: its length, or the host's end value.
  int fetch(int stream) {
    for (;;) {
      const int r = InputWords::fetch(stream);
      if (r <= 0) return r;
      if (inbuf == nullptr || p == nullptr) continue;  // a marker block: nothing to translate
      flags = block_modeflags(inbuf);
      return r;
    }
  }
  bool at_end() const { return p >= end; }
};

// Reads of one event, bounded by its last word (exclusive): a read past it
// gives 0 and marks the event short.
struct EventReader {
  const uint16_t* q;
  const uint16_t* last;
  bool short_read = false;
  uint16_t get() {
    if (q >= last) {
      short_read = true;
      return 0;
    }
    return *q++;
  }
  bool next_is(uint16_t v) const { return q < last && *q == v; }
  void skip(unsigned n) {
    if (static_cast<std::size_t>(last - q) < n) {
      short_read = true;
      q = last;
    } else {
      q += n;
    }
  }
};

enum class Outcome { kGood, kBad, kNoRoom };

// Group numbers written in the event so far (the duplicate check).
struct GroupsFound {
  uint8_t has[2048] = {};
  uint16_t list[2048] = {};
  int ngroups = 0;
  void clear() {
    for (int i = 0; i < ngroups; ++i) has[list[i]] = 0;
    ngroups = 0;
  }
  // False when the number is already there.
  bool add(unsigned g) {
    if (g >= 2048) return true;
    if (has[g] != 0) return false;
    has[g] = 1;
    list[ngroups++] = static_cast<uint16_t>(g);
    return true;
  }
};

// Writes a data group: short form for numbers 0..255, long form (count
// first) for 256..2047; any other number refuses the event.  The address of
// the group's first data word, or null with the outcome set.
inline uint16_t* put_group(tarquen::Writer& w, unsigned g, const uint16_t* words, unsigned n, Outcome& o) {
  uint16_t* at = w.position();
  bool ok;
  std::size_t head;
  if (g <= 255) {
    ok = w.short_group(g, words, n);
    head = 1;
  } else if (g <= TARQUEN_LAST_LONG_GROUP) {
    ok = w.long_group(g, words, n);
    head = 2;
  } else {
    o = Outcome::kBad;
    return nullptr;
  }
  if (!ok) {
    o = w.out_of_room() ? Outcome::kNoRoom : Outcome::kBad;
    return nullptr;
  }
  return at + head;
}

// Ends an event by how its translation went (kNoRoom: an item did not fit)
// and counts it.  True when the buffer is to be returned now: the event did
// not fit the room left and is read again, from `at`, by the next call.
// One that does not fit even an empty buffer is counted bad.
inline bool end_event(Outcome o, tarquen::Writer& w, std::size_t before, const uint16_t* at) {
  if (o == Outcome::kBad) {
    w.drop_event();
    ++badevents;
    return false;
  }
  switch (tarquen::end_event(w, before, at)) {
    case tarquen::EventEnd::kWritten: ++goodevents; return false;
    case tarquen::EventEnd::kNoRoom: return true;
    default: ++badevents; return false;
  }
}

}  // namespace gsphere
