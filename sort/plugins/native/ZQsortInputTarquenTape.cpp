// ZQsortInputTarquenTape: Tarquen event blocks read natively from
// ANSI-labelled tape.  The tape handler mounts and opens the run record's
// file; the translator thread reads one tape block per call straight into
// the event buffer, the block's own header in the 24 bytes before `out`.
#include <cstdio>
#include <cstring>

#include "dts.h"
#include "native_input.h"
#include "tape_handler.h"
#include "ts_block_header.h"

namespace {

using tapehandler::message;
using tapehandler::ti;
using tapehandler::trace;

// Records of non-standard length tolerated before the rest of the file is given up: the 257th ends
// the input.
constexpr int kMaxNonStandard = 256;

// The three block sizes of 16, 32 and 64 KiB. Another length draws a warning and is counted, but
// the record is still used if it can hold a header.
bool standard_length(int n) { return n == 16384 || n == 32768 || n == 65536; }

}  // namespace

PLUGIN_EXPORT int input_handler_init(void) {
  tapehandler::variant = "Tarquen";
  tapehandler::init(1);
  native_handler = 1;
  sort_message("Input: Starting Tarquen Tape handler ...\n", 0);
  return 1;
}

PLUGIN_EXPORT int tarquen_translator_init(void) { return 0; }

PLUGIN_EXPORT int input_handler_open(int stream) {
  const int r = tapehandler::open(stream);
  // Only a successful open resets the block count and marks the input as just opened; a failed one
  // leaves both as they were and passes its result to the host.
  if (r == 0) {
    ti[0].block_offset = 1;
    input_just_opened = 1;
  }
  return r;
}

PLUGIN_EXPORT int input_handler_setpos(int stream, int block) { return tapehandler::setpos(stream, block); }

PLUGIN_EXPORT int input_handler_read(int stream, void* buffer, int* data_offset) {
  return native::bot_then_wait(stream, buffer, data_offset);
}

// The result is 0 whatever happens in close_file.
PLUGIN_EXPORT int input_handler_close(int stream, int mode) {
  if (trace() >= 2) std::printf("dtsclose: stream %d flag READ_MODE mode %d ...\n", stream, mode);
  tapehandler::close_file(stream, mode);
  return 0;
}

PLUGIN_EXPORT int input_handler_flush(int stream, int mode) {
  if (trace() >= 2) std::printf("Entering input_handler_flush() stream %d mode %d ...\n", stream, mode);
  tapehandler::flush(stream, mode);
  return 0;
}

PLUGIN_EXPORT int input_handler_command(int, char*) { return 1; }

PLUGIN_EXPORT int get_free_buffer(void) { return 0; }

PLUGIN_EXPORT int tarquen_translator(int stream, short* out, short* outend) {
  (void)outend;  // the event buffer holds a whole tape block behind its header
  if (trace() >= 4)
    std::printf("Entering input_handler_read() stream %d buffer %p state %d\n", stream, static_cast<void*>(out),
                input_run_state);
  if (ti[0].tape_open == 0) return 0;
  // The record is read from one header length before out, so its data begin at out without a copy.
  char* block = reinterpret_cast<char*>(out) - TS_BLOCK_HEADER_SIZE;
  // A second pass happens only after a record too short to hold a header; every other outcome
  // returns.
  for (;;) {
    int n = dtsread(stream, block);
    if (n == 0) {
      native::end_of_input(0);
      return 0;
    }
    if (n < 0) {
      dtsperror(n);
      message(0, "Input stream %d: bad read: block %d\n", stream, ti[0].block_offset);
      native::end_of_input(-1);
      return -1;
    }
    if (!standard_length(n)) {
      // A good block does not reset this count here, so scattered bad lengths add up. Records
      // skipped as too short count as well.
      if (++tapehandler::nerrs > kMaxNonStandard) {
        message(0, "Input stream %d: >>>too many tape read errors... ignoring remainder of file\n", stream);
        native::end_of_input(-1);
        return 0;
      }
      message(0, "Input stream %d: ***warning: non-standard block length read: block %d [%d bytes]\n", stream,
              ti[0].block_offset, n);
      // Limits the length given to check_block and returned to the host to the largest standard
      // block.
      if (n > 65536) n = 65536;
      if (n < TS_BLOCK_HEADER_SIZE) continue;  // nothing in it
    }
    // Reached only by records long enough for a header, so skipped ones do not advance the block
    // number.
    ++ti[0].block_offset;
    // Must come before the return, since a negative result means that the header cannot be used
    // and the input ends as an error.
    if (native::check_block(block, n, true) < 0) {
      message(0, "***error: bad header format: stream %d block %d\n", stream, ti[0].block_offset);
      native::end_of_input(-1);
      return -1;
    }
    if (trace() >= 4)
      std::printf("InputHandlerRead: stream %d buffer %p ret %d\n", stream, static_cast<void*>(block), n);
    // The length counts the header too: a 16384-byte record returns 16384, not 16360.
    return n;
  }
}
