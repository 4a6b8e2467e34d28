// The translators' view of the host's input blocks and of one event in
// them: reads that never pass the block's end or the event's last word.
#pragma once

#include <cstdint>
#include <cstring>

#include "gsphere_shared.h"
#include "sort_input_plugin.h"
#include "tarquen_writer.h"

namespace gsphere {

// The current input block, [p, end) in 16-bit words, and the mode flags of
// the record it came from.
struct Input {
  const uint16_t* p = nullptr;
  const uint16_t* end = nullptr;
  int flags = 0;

  // Takes the read position the host holds (at the start of a call).
  void from_host() {
    p = reinterpret_cast<const uint16_t*>(inptr);
    end = reinterpret_cast<const uint16_t*>(inend);
    if (p == nullptr || end == nullptr || end < p) p = end = nullptr;
    flags = block_modeflags(inbuf);
  }
  // The next block from the host: its length, or the host's end value.
  int fetch(int stream) {
    for (;;) {
      const int r = input_get_next_block(stream);
      if (r <= 0) {
        p = end = nullptr;
        return r;
      }
      if (inbuf == nullptr || inptr == nullptr) continue;  // a marker block: nothing to translate
      from_host();
      return r;
    }
  }
  // Where the next call resumes.
  void store(const uint16_t* at) const { inptr = reinterpret_cast<short*>(const_cast<uint16_t*>(at)); }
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

// Counts a finished event.
inline Outcome close_event(tarquen::Writer& w) {
  if (w.end_event() != 0) {
    ++goodevents;
    return Outcome::kGood;
  }
  return w.out_of_room() ? Outcome::kNoRoom : Outcome::kBad;
}

// Counts an event by its outcome.  True when the buffer is to be returned
// now: the event did not fit the room left and waits, from `at`, for the
// next buffer.  One that does not fit even an empty buffer is counted bad.
inline bool after_event(Outcome o, const tarquen::Writer& w, const Input& in, const uint16_t* at) {
  if (o == Outcome::kNoRoom) {
    if (w.events() != 0) {
      in.store(at);
      return true;
    }
    ++badevents;
  } else if (o == Outcome::kBad) {
    ++badevents;
  }
  return false;
}

}  // namespace gsphere
