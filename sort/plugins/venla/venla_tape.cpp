// ZQsortInputVenlaTape and ZQsortInputVenlaTapeMini: VENLA list-mode data
// from tapes.  The tape handler mounts the run record's volume and opens
// its file; each tape block is handed to the host whole (data offset 0),
// its 16-bit words put into this machine's order, and the translator
// linked with it makes Tarquen events of them.
//
// VENLA (the default build): the dts-venla library, which finds runs by
// their place on the tape ("run%d"); blocks of at most 32768 bytes, most
// significant byte first; a block whose first word is not 1 holds no event
// start and is passed over.  Built with VENLA_MINI: Mini-VENLA, the
// ANSI-labelled library; blocks of at most 16384 bytes, least significant
// byte first.
#include <cstdio>

#include "dts.h"
#include "sort_input_plugin.h"
#include "tape_handler.h"
#include "venla_common.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using tapehandler::message;
using tapehandler::ti;
using tapehandler::trace;

#ifdef VENLA_MINI
constexpr const char* kName = "MiniVenla";
constexpr int kRecordBytes = 16384;
constexpr venla::Order kOrder = venla::Order::kLittleEndian;
#else
constexpr const char* kName = "Venla";
constexpr int kRecordBytes = 32768;
constexpr venla::Order kOrder = venla::Order::kBigEndian;
#endif

}  // namespace

PLUGIN_EXPORT int input_handler_init(void) {
  if (trace() >= 2) std::printf("Entering input_handler_init()...");
  tapehandler::variant = kName;
  // The library is quiet while the handler waits for a tape.
  tapehandler::options.mount_verbosity = 0;
#ifdef VENLA_MINI
  tapehandler::options.first_wait = 60;
  tapehandler::options.later_wait = 60;
#else
  tapehandler::options.open_block_offset = 1;
#endif
  tapehandler::init(1);
  message(0, "Input: Starting %s Tape handler ...\n", kName);
  return 1;
}

PLUGIN_EXPORT int input_handler_read(int stream, void* buffer, int* data_offset) {
  *data_offset = 0;
  if (ti[0].tape_open == 0) return 0;
  if (trace() >= 4) std::printf("Entering input_handler_read() stream %d state %d\n", stream, input_run_state);
  for (;;) {
    int n = tapehandler::read_block(stream, buffer);
    if (n <= 0) return n;
    if (n > kRecordBytes) n = kRecordBytes;
    ++ti[0].block_offset;
    // A trailing odd byte is no word (the translator reads whole words).
    n &= ~1;
    if (n == 0) continue;
#ifndef VENLA_MINI
    if (venla::first_word(buffer, n, kOrder) != 1) continue;
#endif
    venla::to_host(buffer, n, kOrder);
#ifdef VENLA_MINI
    if (trace() > 3) std::printf("Exiting MiniVenla dev_read() stream %d buffer %p len %d \n", stream, buffer, n);
#else
    if (trace() > 3) std::printf("Exiting Venla dev_read() stream %d buffer %p ret %d\n", stream, buffer, n);
#endif
    return n;
  }
}

PLUGIN_EXPORT int input_handler_open(int stream) { return tapehandler::open(stream); }

PLUGIN_EXPORT int input_handler_setpos(int stream, int block) { return tapehandler::setpos(stream, block); }

PLUGIN_EXPORT int input_handler_close(int stream, int mode) { return tapehandler::close_entry(stream, mode); }

PLUGIN_EXPORT int input_handler_flush(int stream, int mode) {
  tapehandler::flush(stream, mode);
  return 0;
}

PLUGIN_EXPORT int input_handler_command(int, char*) { return 1; }

PLUGIN_EXPORT int get_free_buffer(void) { return 0; }
