// ZQsortInputGaspDisc's handler: GASP records of `event_block_length`
// bytes (32768 unless a plug-in command says otherwise) read from the run
// record's file through the host's disc reader (plain, gzip, bzip2).
// Header and trailer records are reported and passed over; the event words
// of data records go to the GASP translator, turned into this machine's
// order when a record's mark says they are in the other.
#include <cstdio>

#include "../common/handler_common.h"

#include "gasp_record.h"
#include "gasp_records.h"
#include "sort_input_plugin.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

bool file_open = false;

int trace() { return sort_cntl != nullptr ? sort_cntl->input_trace : 0; }

int event_block_length = GASP_MAX_RECORD_BYTES;  // bytes per disc record
gasp::RecordState state;                         // cleared at each open

}  // namespace

PLUGIN_EXPORT int input_handler_init(void) {
  if (trace() >= 2) std::printf("Entering input_handler_init()...");
  handler_common::disc_close(&file_open);
  return handler_common::disc_init_entry(&file_open, "Gasp");
}

PLUGIN_EXPORT int input_handler_open(int stream) {
  state = gasp::RecordState{};
  return handler_common::disc_open(stream, 2, &file_open);
}

PLUGIN_EXPORT int input_handler_setpos(int, int block) {
  return handler_common::disc_setpos(file_open, block, event_block_length);
}

PLUGIN_EXPORT int input_handler_read(int stream, void* buffer, int* data_offset) {
  if (trace() >= 4) std::printf("Entering input_handler_read() stream %d \n", stream);
  *data_offset = GASP_RECORD_HEADER_BYTES;
  if (!file_open) return 0;
  auto* record = static_cast<unsigned char*>(buffer);
  for (;;) {
    const int n = handler_common::disc_read_exact(discfd, record, event_block_length);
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
  return handler_common::disc_close_entry(stream, &file_open, "Gasp");
}

PLUGIN_EXPORT int input_handler_flush(int, int) {
  handler_common::disc_close(&file_open);
  return 0;
}

PLUGIN_EXPORT int input_handler_command(int command, char* text) {
  if (command == 1) handler_common::block_length_command(text, &event_block_length, GASP_MAX_RECORD_BYTES);
  return 1;
}
