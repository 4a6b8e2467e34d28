// ZQsortInputGoosyTape: GOOSY buffers from ANSI-labelled tapes.  The tape
// handler mounts the run record's volume and opens its file; the file
// header buffer is passed over (telling the byte order), each data buffer
// is put into the reader's order, the rest of an event split from the
// previous buffer is passed over, and the GOOSY translator turns the
// elements into Tarquen events.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dts.h"
#include "goosy_handler.h"
#include "sort_input_plugin.h"
#include "tape_handler.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using goosy_handler::state;
using tapehandler::message;
using tapehandler::ti;
using tapehandler::trace;

constexpr int kMaxBlock = 16384;
int event_block_length = kMaxBlock;

}  // namespace

PLUGIN_EXPORT int input_handler_init(void) {
  if (trace() >= 2) std::printf("Entering input_handler_init()...");
  tapehandler::variant = "Goosy";
  tapehandler::options.mount_verbosity = 0;
  tapehandler::options.later_wait = 60;
  tapehandler::options.stream_in_trace = true;
  tapehandler::init(1);
  message(0, "Input: Starting Goosy Tape handler ...\n");
  return 1;
}

PLUGIN_EXPORT int input_handler_open(int stream) {
  state.file_header_block = state.wrong_endian_data = state.little_endian_data = false;
  return tapehandler::open(stream);
}

// Positions the open file at `block`: from its start for block 1 or less,
// else by skipping; a failed skip fails the positioning.
PLUGIN_EXPORT int input_handler_setpos(int stream, int block) {
  if (ti[0].tape_open == 0) return 0;
  char name[32];
  std::snprintf(name, sizeof name, "%s", dtsgetfilename(stream));
  if (block < 2) {
    if (tapehandler::setpos(stream, block) != 0) {
      message(0, "Input stream %d: error, unable to rewind tape\n", stream);
      return -1;
    }
    return 0;
  }
  if (trace() > 0) std::printf("Input stream %d: skip_to_block %d ...\n", stream, block);
  const int r = dtsskip(stream, block - 1);
  ti[0].block_offset = block;
  if (r > 0) {
    if (trace() > 0)
      std::printf("[Input stream %d: file %s positioned at block %d on tape %s]\n", stream, name, block,
                  ti[0].current_vol_name);
    return 0;
  }
  if (r == 0) {
    message(1, "Input stream %d: error skipping to block %d for file %s on tape %s: at block\n", stream, block, name,
            ti[0].current_vol_name);
  } else {
    dtsperror(r);
    message(1, "Input stream %d: error skipping to block %d for file %s on tape %s\n", stream, block, name,
            ti[0].current_vol_name);
  }
  return -1;
}

PLUGIN_EXPORT int input_handler_read(int stream, void* buffer, int* data_offset) {
  *data_offset = 0;
  if (ti[0].tape_open == 0) {
    if (trace() > 1) std::printf("Input_handler_read() tape not open stream %d state %d\n", stream, input_run_state);
    return 0;
  }
  auto* block = static_cast<unsigned char*>(buffer);
  for (;;) {
    int n = dtsread(stream, block);
    if (n < 0) {
      dtsperror(n);
      message(0, "Input handler stream %d: error, bad block read, number=%d\n", stream, ti[0].block_offset);
      return -1;
    }
    if (n > event_block_length) n = event_block_length;
    if (n == 0) {
      if (trace() > 3) std::printf("Exiting Goosy dev_read() stream %d buffer %p ret %d\n", stream, buffer, 0);
      return 0;
    }
    ++ti[0].block_offset;
    unsigned char* instart = block;
    if (!state.file_header_block) {
      if (n < 48) continue;
      const goosy_handler::FileHeader h = goosy_handler::file_header(block);
      state.file_header_block = true;
      if (h.is_header) {
        if (h.length >= event_block_length || h.length >= n) continue;
        // The rest of the block is the first data buffer; later blocks are
        // cut to the header's length.
        instart += h.length;
        n -= h.length;
        event_block_length = h.length;
        std::printf("Goosy handler: Setting block length to %d\n", event_block_length);
      }
    }
    int offset = 0;
    const int length = goosy_handler::data_buffer(instart, n, &offset);
    if (length <= 0) continue;
    *data_offset = static_cast<int>(instart - block) + offset;
    if (trace() > 4) print_lines(buffer, event_block_length);
    if (trace() > 3)
      std::printf("Exiting Goosy dev_read() stream %d buffer %p len %d ret %d\n", stream, buffer, n, length);
    return length;
  }
}

PLUGIN_EXPORT int input_handler_close(int stream, int mode) { return tapehandler::close_entry(stream, mode); }

PLUGIN_EXPORT int input_handler_flush(int stream, int mode) {
  tapehandler::flush(stream, mode);
  return 0;
}

PLUGIN_EXPORT int input_handler_command(int command, char* text) {
  if (command == 1) {
    int n = 0;
    if (text != nullptr && std::sscanf(text, "%d", &n) == 1 && n >= 1 && n <= kMaxBlock)
      event_block_length = n;
    else
      std::printf("Input handler command: Invalid block length\n");
  }
  return 1;
}

PLUGIN_EXPORT int get_free_buffer(void) { return 0; }
