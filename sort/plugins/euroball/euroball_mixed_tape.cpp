// ZQsortInputEuroballMixedTape: the earlier Euroball tape plug-in, whose
// handler translates each tape block at once.  Its read takes a block from
// a tape without labels, checks the name "EBEVENTD" and translates the
// block's events into the host's input buffer, keeping its own read
// position and event counters (a block whose events do not all fit one
// buffer is finished by the next read).  Its translator entries pass the
// events so prepared through to the event buffers unchanged.
#include <cstdio>
#include <cstring>

#include "../common/handler_common.h"
#include "dts.h"
#include "euroball_translator.h"
#include "sort_input_plugin.h"
#include "tape_handler.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using tapehandler::message;
using tapehandler::ti;
using tapehandler::trace;

constexpr int kEbHeader = 32;
// The events of one read: well inside the host's input buffer and any
// event buffer the pass-through fills.
constexpr int kPreparedBytes = 32768;

alignas(8) unsigned char tape_block[SORT_INPUT_BLOCK_BYTES];
euroball_translator::Input pending;  // the block's words not yet translated
int blocks = 0;
int mixed_goodevents = 0, mixed_badevents = 0;

// The next tape block with events: its words made pending; 0 at the end of
// the file, -1 on a read error.
int next_block(int stream) {
  for (;;) {
    const int n = dtsread(stream, tape_block);
    if (n < 0) {
      dtsperror(n);
      message(0, "Input handler stream %d: error, bad block read, number=%d\n", stream, ti[0].block_offset);
      return -1;
    }
    if (n == 0) return 0;
    ++ti[0].block_offset;
    ++blocks;
    if (n < kEbHeader || std::memcmp(tape_block, "EBEVENTD", 8) != 0) continue;
    uint32_t nbytes;
    std::memcpy(&nbytes, tape_block + 28, 4);
    const uint32_t room = static_cast<uint32_t>(n - kEbHeader);
    if (nbytes > room) nbytes = room;
    pending.pos = reinterpret_cast<const uint16_t*>(tape_block + kEbHeader);
    pending.end = pending.pos + nbytes / 2;
    return 1;
  }
}

void statistics(int stream, bool to_log) {
  if (to_log)
    message(0, "Euroball stream %d: blocks %d goodevents %d badevents %d\n", stream, blocks, mixed_goodevents,
            mixed_badevents);
  else
    std::printf("Euroball stream %d: blocks %d goodevents %d badevents %d\n", stream, blocks, mixed_goodevents,
                mixed_badevents);
}

}  // namespace

extern "C" {

// The translator's initialisation under the earlier build's name.
int euroball_to_tarquen_init(void) { return euroball_translator::read_configuration(); }

// Translates the pending words into [out, outend): the bytes written with
// the end marker, 0 when the block holds no further event.
int euroball_to_tarquen(short* out, short* outend) {
  tarquen::Writer w(out, outend);
  const int r = euroball_translator::translate(pending, w, {&mixed_goodevents, &mixed_badevents},
                                               [](euroball_translator::Input& in) {
                                                 in.pos = in.end = nullptr;
                                                 return 0;
                                               });
  return r > 0 ? r : 0;
}

}  // extern "C"

PLUGIN_EXPORT int input_handler_init(void) {
  tapehandler::variant = "Euroball";
  char* cf = euroball_translator::cf_file;
  handler_common::config_file(cf, sizeof euroball_translator::cf_file);
  tapehandler::init(1);
  message(0, "Input: Starting Euroball Tape handler ...\n");
  return 1;
}

PLUGIN_EXPORT int input_handler_open(int stream) {
  const int r = tapehandler::open(stream);
  if (r != 0) return r;
  pending = {};
  blocks = mixed_goodevents = mixed_badevents = 0;
  return euroball_to_tarquen_init() == 0 ? 0 : -1;
}

PLUGIN_EXPORT int input_handler_setpos(int stream, int block) { return tapehandler::setpos(stream, block); }

PLUGIN_EXPORT int input_handler_read(int stream, void* buffer, int* data_offset) {
  *data_offset = 0;
  if (ti[0].tape_open == 0) return 0;
  auto* out = static_cast<short*>(buffer);
  for (;;) {
    if (pending.pos == nullptr || pending.pos >= pending.end) {
      const int r = next_block(stream);
      if (r <= 0) return r;
    }
    const int n = euroball_to_tarquen(out, out + kPreparedBytes / 2);
    if (pending.pos == nullptr || pending.pos >= pending.end) statistics(stream, false);
    if (n > 0) return n;
  }
}

PLUGIN_EXPORT int input_handler_close(int stream, int mode) {
  if (ti[0].tape_open == 0) return 0;
  tapehandler::close_file(stream, mode);
  statistics(stream, true);
  return 0;
}

PLUGIN_EXPORT int input_handler_flush(int stream, int mode) {
  tapehandler::flush(stream, mode);
  return 0;
}

PLUGIN_EXPORT int input_handler_command(int, char*) { return 1; }

// The events prepared by the read, copied whole into the event buffer.
PLUGIN_EXPORT int tarquen_translator_init(void) { return 0; }

PLUGIN_EXPORT int tarquen_translator(int stream, short* out, short* outend) {
  auto* o = reinterpret_cast<uint16_t*>(out);
  // The end marker's two words are always kept free.
  const std::ptrdiff_t room = reinterpret_cast<uint16_t*>(outend) - o - 2;
  std::ptrdiff_t used = 0;
  for (;;) {
    auto* p = reinterpret_cast<const uint16_t*>(inptr);
    auto* e = reinterpret_cast<const uint16_t*>(inend);
    if (p == nullptr || e == nullptr || p + 2 > e) {
      const int r = input_get_next_block(stream);
      if (r <= 0) {
        inptr = nullptr;
        if (used == 0) return r;
        break;
      }
      continue;
    }
    const unsigned len = p[1];
    const std::ptrdiff_t words = len / 2;
    if (p[0] != 0xFFFF || len == 0 || len % 4 != 0 || p + words > e) {
      inptr = inend;  // the end marker, or nothing more of this block
      continue;
    }
    if (used + words > room) {
      if (used != 0) break;  // the next call starts with this event
      ++badevents;           // fits no event buffer
      inptr = const_cast<short*>(reinterpret_cast<const short*>(p + words));
      continue;
    }
    std::memcpy(o + used, p, 2 * static_cast<std::size_t>(words));
    used += words;
    ++goodevents;
    inptr = const_cast<short*>(reinterpret_cast<const short*>(p + words));
  }
  o[used] = 0xFFFF;
  o[used + 1] = 0;
  return static_cast<int>(2 * used + 4);
}
