// The 16-bit words of the host's current input block, [inptr, inend), for
// a translator's pull loop: the read position and the block's end, the
// fetch of the next block, and the return to the host with the read
// position kept for the next call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sort_input_plugin.h"
#include "tarquen_writer.h"

namespace tarquen {

class InputWords {
 public:
  const uint16_t* p = nullptr;    // the next word
  const uint16_t* end = nullptr;  // after the block's last word

  InputWords() { take(); }

  // Gives the block back and takes the next: the host's answer, above 0
  // for a new block (p and end are null for anything else).
  int fetch(int stream) {
    const int r = input_get_next_block(stream);
    p = end = nullptr;
    if (r > 0) take();
    return r;
  }

  // The next call goes on at `at`.
  static void keep(const uint16_t* at) { inptr = reinterpret_cast<short*>(const_cast<uint16_t*>(at)); }

  // The result of a call that ends: the host's answer `host` when no event
  // was written, else the buffer closed with its end marker.  The next
  // call goes on at p.
  int done(Writer& w, int host) const {
    keep(p);
    return w.used_bytes() == 0 ? host : w.finish();
  }

 private:
  void take() {
    p = reinterpret_cast<const uint16_t*>(inptr);
    end = reinterpret_cast<const uint16_t*>(inend);
    if (p == nullptr || end == nullptr || end < p) {
      p = end = nullptr;
      return;
    }
    // Whole words only: a block of an odd byte count ends before its last byte.
    end = p + (reinterpret_cast<const char*>(inend) - reinterpret_cast<const char*>(inptr)) / 2;
  }
};

// How an event written since the writer held `before` bytes ended.
enum class EventEnd {
  kWritten,  // in the buffer
  kTooLarge, // fits no event buffer: taken back (the caller counts it bad)
  kNoRoom,   // does not fit the room left: taken back; the next call reads
             // it again from `event` (the caller returns w.finish())
};

// Ends the event; an event whose words all lie in the current block can be
// read again by the next call.
inline EventEnd end_event(Writer& w, std::size_t before, const uint16_t* event) {
  const bool no_room = w.out_of_room();
  if (!no_room && w.end_event() != 0) return EventEnd::kWritten;
  w.drop_event();
  if (no_room && before != 0) {
    InputWords::keep(event);
    return EventEnd::kNoRoom;
  }
  return EventEnd::kTooLarge;
}

}  // namespace tarquen
