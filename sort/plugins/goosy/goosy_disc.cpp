// ZQsortInputGoosyDisc's handler: GOOSY buffers of `event_block_length`
// bytes (4096 unless a plug-in command or a longer file header says
// otherwise) read from the run record's file through the host's disc
// reader.  The file header buffer is passed over (telling the byte order),
// each data buffer is put into the reader's order, the rest of an event
// split from the previous buffer is passed over, and the GOOSY translator
// turns the elements into Tarquen events.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "goosy_buffer.h"
#include "goosy_handler.h"
#include "sort_input_plugin.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using goosy_handler::state;
using goosy_handler::trace;

constexpr int kMaxCommandLength = 16384;
int event_block_length = 4096;  // bytes per buffer
bool file_open = false;
char messagebuf[128];

const char* record_file(int stream) {
  if (sort_cntl == nullptr || stream != 1) return "";
  return sort_cntl->input[stream - 1].data_record.file_name;
}

int read_exact(void* buffer, int n) {
  int got = 0;
  while (got < n) {
    const int r = discfileread(discfd, static_cast<char*>(buffer) + got, n - got);
    if (r < 0) return -1;
    if (r == 0) break;
    got += r;
  }
  return got;
}

}  // namespace

PLUGIN_EXPORT int input_handler_init(void) {
  if (trace() >= 2) std::printf("Entering input_handler_init()...");
  discfd = 0;
  file_open = false;
  input_handler_type = DISC_HANDLER;
  std::snprintf(messagebuf, sizeof messagebuf, "Starting Goosy Disc input handler ...\n");
  sort_message(messagebuf, 0);
  return 1;
}

PLUGIN_EXPORT int input_handler_open(int stream) {
  if (trace() > 1) std::printf("Input: Opening file %s ...\n", record_file(stream));
  state.file_header_block = state.wrong_endian_data = state.little_endian_data = false;
  const intptr_t fd = discfileopen(stream);
  if (fd == -1) {
    if (trace() > 1) {
      std::perror("InputHandler Open");
      std::printf("Input: Opening file %s\n", record_file(stream));
    }
    discfd = 0;
    return -1;
  }
  discfd = fd;
  if (fd == -2) return 0;  // the wildcard list is used up: the host ends it
  file_open = true;
  if (trace() > 1) std::printf("Input: Opened file %s\n", record_file(stream));
  return 0;
}

PLUGIN_EXPORT int input_handler_setpos(int, int block) {
  if (!file_open || cz_compressed) return -1;
  const off_t at = static_cast<off_t>(block > 1 ? block - 1 : 0) * event_block_length;
  return lseek(static_cast<int>(discfd), at, SEEK_SET) == at ? 0 : -1;
}

PLUGIN_EXPORT int input_handler_read(int stream, void* buffer, int* data_offset) {
  if (trace() >= 4) std::printf("Entering input_handler_read() stream %d \n", stream);
  *data_offset = 0;
  if (!file_open) return 0;
  auto* block = static_cast<unsigned char*>(buffer);
  for (;;) {
    const int n = read_exact(block, event_block_length);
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
          if (read_exact(block, rest) != rest) return 0;
          event_block_length = h.length;
          std::printf("Goosy handler: Setting block length to %d\n", event_block_length);
        }
        continue;
      }
    }
    const int length = goosy_handler::data_buffer(block, n, data_offset);
    if (length <= 0) continue;
    if (trace() > 4) print_lines(buffer, event_block_length);
    if (trace() > 3) std::printf("Exiting Goosy dev_read() stream %d buffer %p len %d ret %d\n", stream, buffer, n, length);
    return length;
  }
}

PLUGIN_EXPORT int input_handler_close(int stream, int) {
  if (file_open) {
    discfileclose(discfd);
    file_open = false;
  }
  discfd = 0;
  std::snprintf(messagebuf, sizeof messagebuf, "Goosy stream %d: Closed\n", stream);
  sort_message(messagebuf, 0);
  return 0;
}

PLUGIN_EXPORT int input_handler_flush(int, int) {
  if (file_open) {
    discfileclose(discfd);
    file_open = false;
  }
  discfd = 0;
  return 0;
}

PLUGIN_EXPORT int input_handler_command(int command, char* text) {
  if (command == 1) {
    int n = 0;
    if (text != nullptr && std::sscanf(text, "%d", &n) == 1 && n >= 1 && n <= kMaxCommandLength)
      event_block_length = n;
    else
      std::printf("Input handler command: Invalid block length\n");
  }
  return 1;
}
