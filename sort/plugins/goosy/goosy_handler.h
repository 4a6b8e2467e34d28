// What the GOOSY tape and disc handlers share: the file header (skipped,
// and telling the byte order and the header layout), and each data
// buffer's preparation for the translator.  A buffer of the other byte
// order is put into the reader's order here, on the input thread, header
// and elements alike, so that the translator reads every block as it
// stands and shares no state with the handler.  The first part of a split
// event (a buffer whose fragbegin is set ends with it) is measured and cut
// off here, so that the translator gets whole elements only and the rest
// of that event at the start of the next buffer is passed over by what
// this buffer says.
#pragma once

#include <atomic>
#include <cstdint>

namespace goosy_handler {

struct State {
  bool wrong_endian_data = false;   // the data are byte-swapped
  bool little_endian_data = false;  // headers in the swapped layout, data as they are
  bool file_header_block = false;   // the file header has been dealt with
  int64_t last_event_length = 0;    // bytes of the split event the last buffer announced
  int last_fragment_length = 0;     // 16-bit words of its first part
};
extern State state;
// Split events whose first part a buffer ended with (not translated): the
// handler counts them on the input thread, the translator takes them into
// badevents on its own.
extern std::atomic<long> split_events_dropped;

// What a file-header buffer at the start of a file says.
struct FileHeader {
  bool is_header = false;  // a file-header buffer (else the block is data)
  int length = 0;          // its bytes (48 + 2 x datalen)
};
// Looks at the first buffer of a file (at least 48 bytes) and sets the
// byte-order flags from it.
FileHeader file_header(unsigned char* block);

// Prepares the data buffer at `buffer` (n bytes read): the element data's
// offset from `buffer` and their length in bytes; 0 when the buffer holds
// nothing to translate (a further file header, no data, or a damaged
// buffer), so that the next one is read.
int data_buffer(unsigned char* buffer, int n, int* data_offset);

int trace();

}  // namespace goosy_handler
