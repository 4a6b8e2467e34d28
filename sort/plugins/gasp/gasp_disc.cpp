// ZQsortInputGaspDisc's handler: GASP records of `event_block_length`
// bytes (32768 unless a plug-in command says otherwise) read from the run
// record's file through the host's disc reader (plain, gzip, bzip2).
// Header and trailer records are reported and passed over; the event words
// of data records go to the GASP translator, turned into this machine's
// order when a record's mark says they are in the other.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gasp_record.h"
#include "gasp_records.h"
#include "sort_input_plugin.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

int event_block_length = GASP_MAX_RECORD_BYTES;  // bytes per disc record
gasp::RecordState state;                         // cleared at each open
bool file_open = false;
char messagebuf[128];

int trace() { return sort_cntl != nullptr ? sort_cntl->input_trace : 0; }

const char* record_file(int stream) {
  if (sort_cntl == nullptr || stream != 1) return "";
  return sort_cntl->input[stream - 1].data_record.file_name;
}

// Reads up to n bytes (the disc reader may give less at a time): the bytes
// read, or -1.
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
  std::snprintf(messagebuf, sizeof messagebuf, "Starting Gasp Disc input handler ...\n");
  sort_message(messagebuf, 0);
  return 1;
}

PLUGIN_EXPORT int input_handler_open(int stream) {
  if (trace() > 1) std::printf("Input: Opening file %s ...\n", record_file(stream));
  state = gasp::RecordState{};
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
  *data_offset = GASP_RECORD_HEADER_BYTES;
  if (!file_open) return 0;
  auto* record = static_cast<unsigned char*>(buffer);
  for (;;) {
    const int n = read_exact(record, event_block_length);
    if (n < 0) return -1;
    // The end of the file (a tail shorter than a record header with it).
    if (n < GASP_RECORD_HEADER_BYTES) return 0;
    if (gasp::classify(record, state, true) == gasp::Record::skip) continue;
    const int length = (n - GASP_RECORD_HEADER_BYTES) & ~1;
    if (length == 0) continue;  // no event words: not the end of the file
    if (state.wrong_endian) gasp::swap_words(record + GASP_RECORD_HEADER_BYTES, static_cast<std::size_t>(length) / 2);
    if (trace() > 3) std::printf("Exiting Gasp dev_read() stream %d buffer %p ret %d\n", stream, buffer, length);
    if (trace() > 4) print_lines(buffer, 256);
    return length;
  }
}

PLUGIN_EXPORT int input_handler_close(int stream, int) {
  if (file_open) {
    discfileclose(discfd);
    file_open = false;
  }
  discfd = 0;
  std::snprintf(messagebuf, sizeof messagebuf, "Gasp stream %d: Closed\n", stream);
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
    if (text != nullptr && std::sscanf(text, "%d", &n) == 1 && n >= 1 && n <= GASP_MAX_RECORD_BYTES)
      event_block_length = n;
    else
      std::printf("Input handler command: Invalid block length\n");
  }
  return 1;
}
