// The host's side of the older plug-in contract (sort_input_older_plugin.h).
// Such a plug-in has no translator: its read fills one of the host's input
// buffers behind the 24-byte header its initialisation stamped, with
// Tarquen events closed by the end marker, and returns the data length +
// 24.  The read loop queues the block as any other (counted, stopped and
// ended alike); on the translator thread the block's data become one event
// buffer as they stand.
#include <cstdio>
#include <cstring>

#include "zqinput.h"

namespace zqinput {

bool older_buffers_present() {
  for (int i = 0; i < OLDER_INPUT_BUFFERS; ++i)
    if (input_buffer_address[i] == nullptr) return false;
  return true;
}

int read_block(int stream, void* buffer, int* data_offset) {
  if (!plugin.older) return plugin.read(stream, buffer, data_offset);
  *data_offset = OLDER_BLOCK_HEADER_BYTES;
  const int n = plugin.older_read(stream, buffer);
  // 0: the end, or no data came (a header alone holds no data either).
  if (n <= 0 || n == OLDER_BLOCK_HEADER_BYTES) return n < 0 ? n : 0;
  // A block must hold its header and fit an event buffer whole.
  if (n < OLDER_BLOCK_HEADER_BYTES || n - OLDER_BLOCK_HEADER_BYTES > SORT_EVENT_DATA_BYTES) {
    std::printf("Input stream %d: older plug-in read gave %d bytes, not a block of header and data; the file ends here\n",
                stream, n);
    return -1;
  }
  return n - OLDER_BLOCK_HEADER_BYTES;
}

int older_block_translator(int stream, short* out, short*) {
  for (;;) {
    if (inbuf == nullptr || inptr >= inend) {
      const int r = input_get_next_block(stream);
      if (r <= 0) return r;
      if (inbuf == nullptr) continue;  // a marker block carries no data
    }
    // The whole block, also where it reaches into the reserve behind
    // outend: it was written as one event block, and the read checked that
    // it fits an event buffer's data.
    const int bytes = static_cast<int>(inend - inptr) * static_cast<int>(sizeof(short));
    std::memcpy(out, inptr, static_cast<size_t>(bytes));
    inptr = inend;
    return bytes;
  }
}

}  // namespace zqinput
