// ZQsortInputEuroballMixedTape: the earlier Euroball tape plug-in, of the
// older contract (sort_input_older_plugin.h) over the earlier
// dts-unlabelled build.  Its read takes a block from a tape without labels,
// checks the name "EBEVENTD" and translates the block's events at once
// into the host's input buffer, behind the header the initialisation
// stamped, keeping its own read position and event counters (a block whose
// events do not all fit one buffer is finished by the next read).  The
// translator entries are the older table's: euroball_to_tarquen_init and
// euroball_to_tarquen.
#include <cstdio>
#include <cstring>

#include "../common/handler_common.h"
#include "../common/older_contract.h"
#include "dts.h"
#include "euroball_translator.h"
#include "sort_input_older_plugin.h"
#include "tape_handler.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using tapehandler::message;
using tapehandler::ti;
using tapehandler::trace;

constexpr int kEbHeader = 32;
// The events of one read, behind the buffer's header.
constexpr int kPreparedBytes = 32768;
constexpr int kHeader = OLDER_BLOCK_HEADER_BYTES;

alignas(8) unsigned char tape_block[SORT_INPUT_BLOCK_BYTES];
euroball_translator::Input pending;  // the block's words not yet translated
int blocks = 0;
int mixed_goodevents = 0, mixed_badevents = 0;
// The open file's statistics line has gone to the sort log.
bool statistics_told = false;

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
  if (to_log) {
    statistics_told = true;
    message(0, "Euroball stream %d: blocks %d goodevents %d badevents %d\n", stream, blocks, mixed_goodevents,
            mixed_badevents);
  } else {
    std::printf("Euroball stream %d: blocks %d goodevents %d badevents %d\n", stream, blocks, mixed_goodevents,
                mixed_badevents);
  }
}

}  // namespace

// The translator's initialisation under the older table's name.
PLUGIN_EXPORT int euroball_to_tarquen_init(void) { return euroball_translator::read_configuration(); }

// Translates the pending words into [out, outend): the bytes written with
// the end marker, 0 when the block holds no further event.
PLUGIN_EXPORT int euroball_to_tarquen(short* out, short* outend) {
  tarquen::Writer w(out, outend);
  const int r = euroball_translator::translate(pending, w, {&mixed_goodevents, &mixed_badevents},
                                               [](euroball_translator::Input& in) {
                                                 in.pos = in.end = nullptr;
                                                 return 0;
                                               });
  return r > 0 ? r : 0;
}

PLUGIN_EXPORT int input_handler_init(void) {
  tapehandler::variant = "Euroball";
  older_contract::stamp_buffers(tapehandler::trace());
  euroball_translator::older_messages = true;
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
  statistics_told = false;
  return euroball_to_tarquen_init() == 0 ? 0 : -1;
}

PLUGIN_EXPORT int input_handler_setpos(int stream, int block) { return tapehandler::setpos(stream, block); }

PLUGIN_EXPORT int input_handler_read(int stream, void* buffer) {
  if (ti[0].tape_open == 0) return 0;
  auto* out = reinterpret_cast<short*>(static_cast<char*>(buffer) + kHeader);
  for (;;) {
    if (pending.pos == nullptr || pending.pos >= pending.end) {
      const int r = next_block(stream);
      // The host closes a tape file only when it is revoked (deferred
      // close): the file's statistics go to the sort log at its end.
      if (r == 0 && !statistics_told) statistics(stream, true);
      if (r <= 0) return r;
    }
    const int n = euroball_to_tarquen(out, out + kPreparedBytes / 2);
    if (pending.pos == nullptr || pending.pos >= pending.end) statistics(stream, false);
    if (n > 0) return n + kHeader;
  }
}

PLUGIN_EXPORT int input_handler_close(int stream, int mode) {
  if (ti[0].tape_open == 0) return 0;
  tapehandler::close_file(stream, mode);
  if (!statistics_told) statistics(stream, true);
  return 0;
}

PLUGIN_EXPORT int input_handler_flush(int stream, int mode) {
  tapehandler::flush(stream, mode);
  return 0;
}

PLUGIN_EXPORT int input_handler_command(int, char*) { return 1; }
