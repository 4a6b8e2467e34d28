// ZQsortInputNull: empty event blocks, one per block of the run record, so
// that a sort runs without any input medium.  Each block is the 24-byte
// header "QXEVENTD" (block 0, streams 1, 4 bytes) and the end marker
// 0xFFFF 0x0000.  Its translator entries pass the prepared block through.
#include <cstdio>
#include <cstring>

#include "sort_input_plugin.h"
#include "ts_block_header.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kEmptyBlockBytes = 4;
int block_counter = 0;
int data_offsets[16];

void stamp(char* buffer) {
  ts_block_header h{};
  std::memcpy(h.name, SORT_EVENT_BUFFER_NAME, sizeof h.name);
  h.blockno = 0;
  h.QXdatastreamno = 1;
  h.streamno = 1;
  h.TSEndian = 1;
  h.DataEndian = 1;
  h.nbytes = kEmptyBlockBytes;
  std::memcpy(buffer, &h, sizeof h);
  const uint16_t end[2] = {TARQUEN_EVENT_START, TARQUEN_BLOCK_END};
  std::memcpy(buffer + TS_BLOCK_HEADER_SIZE, end, sizeof end);
}

int last_block(int stream) {
  const int32_t end = sort_cntl->input[stream - 1].data_record.end_block;
  return end == 0 ? RUNFILE_END_BLOCK_ALL : end;
}

}  // namespace

PLUGIN_EXPORT int input_handler_init(void) {
  for (int i = 0; i < 16; ++i) {
    if (input_buffer_address[i] != nullptr) stamp(input_buffer_address[i]);
    data_offsets[i] = TS_BLOCK_HEADER_SIZE;
  }
  input_handler_type = NULL_HANDLER;
  sort_message("Starting Null input handler ...\n", 0);
  return 1;
}

PLUGIN_EXPORT int tarquen_translator_init(void) { return 0; }

PLUGIN_EXPORT int input_handler_open(int) {
  block_counter = 1;
  return 0;
}

PLUGIN_EXPORT int input_handler_setpos(int, int) { return 0; }

PLUGIN_EXPORT int input_handler_read(int stream, void* buffer, int* data_offset) {
  *data_offset = TS_BLOCK_HEADER_SIZE;
  if (block_counter > last_block(stream)) return 0;
  ++block_counter;
  stamp(static_cast<char*>(buffer));  // whichever buffer the host handed over
  return kEmptyBlockBytes;
}

PLUGIN_EXPORT int input_handler_close(int, int) { return 0; }

PLUGIN_EXPORT int input_handler_flush(int, int) { return 0; }

PLUGIN_EXPORT int input_handler_command(int number, char* text) {
  if (sort_cntl != nullptr && sort_cntl->input_trace != 0) std::printf("Null Handler Command %d <%s>\n", number, text);
  return 1;
}

// Passes the prepared block on: its 4 bytes (the end marker) become the
// event buffer's data.
PLUGIN_EXPORT int tarquen_translator(int stream, short* out, short* outend) {
  for (;;) {
    if (inptr == nullptr || inptr >= inend) {
      const int r = input_get_next_block(stream);
      if (r <= 0) return r;
      if (inbuf == nullptr) continue;  // a marker block carries no data
    }
    const ptrdiff_t room = outend - out;
    ptrdiff_t words = inend - inptr;
    if (words > room) words = room;
    std::memcpy(out, inptr, static_cast<size_t>(words) * sizeof(short));
    inptr += words;
    return static_cast<int>(words * static_cast<ptrdiff_t>(sizeof(short)));
  }
}
