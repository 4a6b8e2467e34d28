// ZQsortInputVKNTape: VKN data from ANSI-labelled tapes.  The tape handler
// mounts the run record's volume and opens its file; each tape block (a
// 24-byte block header and 8-byte VKN words) goes to the host whole, and
// the VKN translator turns the words into Tarquen events.
#include <cstdio>
#include <cstring>

#include "../common/handler_common.h"
#include "dts.h"
#include "sort_input_plugin.h"
#include "tape_handler.h"
#include "ts_block_header.h"
#include "vkn_translator.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using tapehandler::message;
using tapehandler::ti;
using tapehandler::trace;

constexpr int kHeader = TS_BLOCK_HEADER_SIZE;

}  // namespace

PLUGIN_EXPORT int input_handler_init(void) {
  if (trace() >= 2) std::printf("Entering input_handler_init()...");
  tapehandler::variant = vkn_translator::variant;
  char* map = vkn_translator::map_file;
  // A name that does not fit is left empty, so that no other file is read.
  handler_common::config_file(map, sizeof vkn_translator::map_file);
  tapehandler::init(1);
  message(0, "Input: Starting %s Tape handler ...\n", vkn_translator::variant);
  return 1;
}

PLUGIN_EXPORT int input_handler_open(int stream) { return tapehandler::open(stream); }

PLUGIN_EXPORT int input_handler_setpos(int stream, int block) { return tapehandler::setpos(stream, block); }

PLUGIN_EXPORT int input_handler_read(int stream, void* buffer, int* data_offset) {
  *data_offset = kHeader;
  if (ti[0].tape_open == 0) return 0;
  if (trace() >= 4) std::printf("Entering input_handler_read() stream %d state %d\n", stream, input_run_state);
  const int n = tapehandler::read_block(stream, buffer);
  if (n <= 0) return n;
  ++ti[0].block_offset;
  const int datalen = n < kHeader ? 0 : n > 65536 ? 65536 - kHeader : n - kHeader;
  if (datalen > 0) {
    ts_block_header h;
    std::memcpy(&h, buffer, sizeof h);
    if (h.DataEndian == 256) {
      byteswap(static_cast<char*>(buffer) + kHeader, datalen / 8, 8);
    } else if (h.DataEndian != 1) {
      message(0, "***error: bad header format: stream %d block %d\n", stream, ti[0].block_offset);
      return -1;
    }
  }
  if (trace() >= 4) {
    std::printf("InputHandlerRead: stream %d buffer %p ret %d\n", stream, buffer, datalen);
    std::printf("Exiting %s dev_read() stream %d buffer %p len %d\n", vkn_translator::variant, stream, buffer, datalen);
  }
  if (trace() >= 5) print_lines(buffer, 1024);
  return datalen;
}

PLUGIN_EXPORT int input_handler_close(int stream, int mode) { return tapehandler::close_entry(stream, mode); }

PLUGIN_EXPORT int input_handler_flush(int stream, int mode) {
  tapehandler::flush(stream, mode);
  return 0;
}

PLUGIN_EXPORT int input_handler_command(int, char*) { return 1; }

PLUGIN_EXPORT int get_free_buffer(void) { return 0; }
