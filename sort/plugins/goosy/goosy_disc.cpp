// ZQsortInputGoosyDisc's handler: GOOSY buffers of `event_block_length`
// bytes (4096 unless a plug-in command or a longer file header says
// otherwise) read from the run record's file through the host's disc
// reader.  The file header buffer is passed over (telling the byte order),
// each data buffer is put into the reader's order, the rest of an event
// split from the previous buffer is passed over, and the GOOSY translator
// turns the elements into Tarquen events.
#include <cstdio>

#include "../common/handler_common.h"
#include "goosy_buffer.h"
#include "goosy_handler.h"
#include "sort_input_plugin.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

bool file_open = false;

int trace() { return sort_cntl != nullptr ? sort_cntl->input_trace : 0; }
using goosy_handler::state;

constexpr int kMaxCommandLength = 16384;
int event_block_length = 4096;  // bytes per buffer
char messagebuf[128];

}  // namespace

PLUGIN_EXPORT int input_handler_init(void) {
  if (trace() >= 2) std::printf("Entering input_handler_init()...");
  handler_common::disc_close(&file_open);
  return handler_common::disc_init_entry(&file_open, "Goosy");
}

PLUGIN_EXPORT int input_handler_open(int stream) {
  state.file_header_block = state.wrong_endian_data = state.little_endian_data = false;
  return handler_common::disc_open(stream, 2, &file_open);
}

PLUGIN_EXPORT int input_handler_setpos(int, int block) {
  return handler_common::disc_setpos(file_open, block, event_block_length);
}

PLUGIN_EXPORT int input_handler_read(int stream, void* buffer, int* data_offset) {
  if (trace() >= 4) std::printf("Entering input_handler_read() stream %d \n", stream);
  *data_offset = 0;
  if (!file_open) return 0;
  auto* block = static_cast<unsigned char*>(buffer);
  for (;;) {
    const int n = handler_common::disc_read_exact(discfd, block, event_block_length);
    if (n < 0) return -1;
    if (n < goosy::kBufferHeaderBytes) return 0;
    if (!state.file_header_block) {
      const goosy_handler::FileHeader h = goosy_handler::file_header(block);
      state.file_header_block = true;
      if (h.is_header) {
        if (h.length > event_block_length) {
          // Data buffers are as long as the header: the rest of it is read
          // and dropped.
          if (h.length > SORT_INPUT_BLOCK_BYTES) {
            std::snprintf(messagebuf, sizeof messagebuf, "Goosy handler: file header of %d bytes too long\n", h.length);
            sort_message(messagebuf, 0);
            return -1;
          }
          const int rest = h.length - event_block_length;
          if (handler_common::disc_read_exact(discfd, block, rest) != rest) return 0;
          event_block_length = h.length;
          std::printf("Goosy handler: Setting block length to %d\n", event_block_length);
        }
        continue;
      }
    }
    const int length = goosy_handler::data_buffer(block, n, data_offset);
    if (length <= 0) continue;
    if (trace() > 4) print_lines(buffer, event_block_length);
    if (trace() > 3)
      std::printf("Exiting Goosy dev_read() stream %d buffer %p len %d ret %d\n", stream, buffer, n, length);
    return length;
  }
}

PLUGIN_EXPORT int input_handler_close(int stream, int) {
  return handler_common::disc_close_entry(stream, &file_open, "Goosy");
}

PLUGIN_EXPORT int input_handler_flush(int, int) {
  handler_common::disc_close(&file_open);
  return 0;
}

PLUGIN_EXPORT int input_handler_command(int command, char* text) {
  if (command == 1) handler_common::block_length_command(text, &event_block_length, kMaxCommandLength);
  return 1;
}
