// What the VENLA and Mini-VENLA plug-ins share: the translators' pull
// loop over the host's blocks, the conversion of a record from its order on
// the medium (VENLA most significant byte first, Mini-VENLA least
// significant byte first) into this machine's order, done once in the
// handler, and the input trace level.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "input_words.h"
#include "sort_input_plugin.h"
#include "tarquen_writer.h"

namespace venla {

using Words = tarquen::InputWords;

inline bool empty(const Words& w) { return w.p >= w.end; }
inline std::size_t left(const Words& w) { return empty(w) ? 0 : static_cast<std::size_t>(w.end - w.p); }

enum class Order { kBigEndian, kLittleEndian };

// Puts the 16-bit words of a record of `bytes` bytes, written in `order`,
// into this machine's order (the host's byteswap, when the orders differ).
inline void to_host(void* record, int bytes, Order order) {
  const bool native_big = std::endian::native == std::endian::big;
  if ((order == Order::kBigEndian) != native_big && bytes >= 2) byteswap(record, bytes / 2, 2);
}

// The first word of a record as written in `order` (0 for a record of
// fewer than two bytes).
inline unsigned first_word(const void* record, int bytes, Order order) {
  if (bytes < 2) return 0;
  const auto* b = static_cast<const unsigned char*>(record);
  return order == Order::kBigEndian ? (b[0] << 8 | b[1]) : (b[1] << 8 | b[0]);
}

inline int trace() { return sort_cntl != nullptr ? sort_cntl->input_trace : 0; }

// What Format::read_event made of an event.
enum class Read {
  kDropped,     // nothing written (taken back); counted bad
  kWhole,       // gathered in the writer
  kMismatched,  // gathered, and counted bad as well as good
};

// The pull loop of a translator: scans the blocks for the format's start
// word (fetching the next block when one is used up) and reads each event
// with Format::read_event, called with the start word taken.  An event
// that does not fit the buffer's rest is left in the block for the next
// call (one that fits no buffer is dropped and counted bad).  The Format's
// trace hooks, at trace level 5: skipped (a word passed over), found (the
// start word), new_block, written.
template <class Format>
int pull(int stream, short* out, short* outend) {
  const int level = trace();
  tarquen::Writer writer(out, outend);
  Words w;
  for (;;) {
    while (!empty(w) && *w.p != Format::kStart) {
      if (level > 4) Format::skipped(w);
      ++w.p;
    }
    if (empty(w)) {
      const int r = w.fetch(stream);
      if (r <= 0) return w.done(writer, r);
      if (level > 4) Format::new_block();
      continue;
    }
    if (level > 4) Format::found(w);
    const uint16_t* start = w.p++;
    uint16_t* const event_out = writer.position();
    const std::size_t before = writer.used_bytes();
    const Read read = Format::read_event(w, writer, level);
    if (read == Read::kDropped) {
      ++badevents;
      continue;
    }
    switch (tarquen::end_event(writer, before, start)) {
      case tarquen::EventEnd::kNoRoom:
        return writer.finish();
      case tarquen::EventEnd::kTooLarge:
        ++badevents;
        break;
      case tarquen::EventEnd::kWritten:
        if (read == Read::kMismatched) ++badevents;
        ++goodevents;
        if (level > 4) Format::written(out, writer.position(), outend, event_out);
        break;
    }
  }
}

}  // namespace venla
