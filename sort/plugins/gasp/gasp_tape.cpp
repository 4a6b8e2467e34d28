// ZQsortInputGaspTape: GASP data from tapes without labels (the dts-raw
// build of the tape library).  The tape handler mounts the run record's
// volume; each tape record is a GASP record: header and trailer records are
// reported and passed over, the event words of data records go to the host
// (turned into this machine's order when the header's mark says so), and
// the GASP translator turns them into Tarquen events.
#include <cstdio>
#include <cstring>

#include "dts.h"
#include "gasp_record.h"
#include "gasp_records.h"
#include "sort_input_plugin.h"
#include "tape_handler.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using tapehandler::message;
using tapehandler::ti;
using tapehandler::trace;

gasp::RecordState state;  // per plug-in, cleared at each open
unsigned char* instart = nullptr;

}  // namespace

PLUGIN_EXPORT int input_handler_init(void) {
  if (trace() >= 2) std::printf("Entering input_handler_init()...");
  tapehandler::variant = "Gasp";
  tapehandler::options.mount_verbosity = 0;
  tapehandler::init(1);
  message(0, "Input: Starting Gasp Tape handler ...\n");
  return 1;
}

PLUGIN_EXPORT int input_handler_open(int stream) {
  state = gasp::RecordState{};
  return tapehandler::open(stream);
}

PLUGIN_EXPORT int input_handler_setpos(int stream, int block) { return tapehandler::setpos(stream, block); }

PLUGIN_EXPORT int input_handler_read(int stream, void* buffer, int* data_offset) {
  *data_offset = GASP_RECORD_HEADER_BYTES;
  if (ti[0].tape_open == 0) return 0;
  if (trace() >= 4) std::printf("Entering input_handler_read() stream %d state %d\n", stream, input_run_state);
  for (;;) {
    int n = tapehandler::read_block(stream, buffer);
    if (n <= 0) return n;
    if (n > GASP_MAX_RECORD_BYTES) n = GASP_MAX_RECORD_BYTES;
    instart = static_cast<unsigned char*>(buffer);
    // A record too short for its header carries nothing.
    if (n < GASP_RECORD_HEADER_BYTES) continue;
    if (gasp::classify(instart, state, false) == gasp::Record::skip) continue;
    const int length = (n - GASP_RECORD_HEADER_BYTES) & ~1;
    if (length == 0) continue;  // no event words: not the end of the file
    if (state.wrong_endian) gasp::swap_words(instart + GASP_RECORD_HEADER_BYTES, static_cast<std::size_t>(length) / 2);
    ++ti[0].block_offset;
    if (trace() > 3) {
      int16_t klen;
      std::memcpy(&klen, instart, sizeof klen);
      std::printf("Exiting Gasp dev_read() stream %d buffer %p ptr %p len %d ret %d\n", stream, buffer,
                  static_cast<void*>(instart + GASP_RECORD_HEADER_BYTES), klen, length);
    }
    if (trace() > 4) print_lines(buffer, 256);
    return length;
  }
}

PLUGIN_EXPORT int input_handler_close(int stream, int mode) { return tapehandler::close_entry(stream, mode); }

PLUGIN_EXPORT int input_handler_flush(int stream, int mode) {
  tapehandler::flush(stream, mode);
  return 0;
}

PLUGIN_EXPORT int input_handler_command(int, char*) { return 1; }

PLUGIN_EXPORT int get_free_buffer(void) { return 0; }
