// The GOOSY buffer preparation.
#include "goosy_handler.h"

#include <cstdio>
#include <cstring>

#include "byteorder.h"
#include "goosy_buffer.h"
#include "sort_input_plugin.h"

namespace goosy_handler {

State state;
std::atomic<long> split_events_dropped{0};

namespace {

using plosk::load_be16;
using plosk::load_be32;

void swap32(unsigned char* p, int words) { plosk::swap32_words(p, words > 0 ? static_cast<std::size_t>(words) : 0); }
void swap16(unsigned char* p, int words) { plosk::swap16_words(p, words > 0 ? static_cast<std::size_t>(words) : 0); }

// Walks the elements of [p, end) as the translator will: each one of the
// other order is turned (its header as two 32-bit units, then a type-4
// event's 16-bit words or a type-10 event's 32-bit units).  With
// `split_at_end` (the buffer says that it ends with the first part of a
// split event) the element that reaches the end is that part, of which
// only the header is turned; an element that passes the end is cut short.
// Gives the place of that part or cut element (null when there is none).
unsigned char* walk(unsigned char* p, unsigned char* end, bool turn, bool split_at_end) {
  while (end - p >= goosy::element::header) {
    if (turn) swap32(p, 2);
    const int datalen = static_cast<int16_t>(load_be16(p + goosy::element::datalen));
    if (datalen < 0) return nullptr;
    unsigned char* next = p + goosy::element::header + 2 * static_cast<long>(datalen);
    if (next > end || (split_at_end && next == end)) return p;
    if (turn) {
      const int type = static_cast<int16_t>(load_be16(p + goosy::element::type));
      if (type == 4) swap16(p + goosy::element::header, datalen);
      if (type == 10) swap32(p + goosy::element::header, datalen / 2);
    }
    p = next;
  }
  return nullptr;
}

}  // namespace

int trace() { return sort_cntl != nullptr ? sort_cntl->input_trace : 0; }

FileHeader file_header(unsigned char* block) {
  FileHeader h;
  const int subtype = load_be16(block + goosy::buffer_header::subtype);
  const int type = load_be16(block + goosy::buffer_header::type);
  if (subtype == goosy::kFileHeaderType) {
    state.little_endian_data = true;
    h.is_header = true;
  } else if (type == goosy::kFileHeaderType) {
    h.is_header = true;
  } else if (type == goosy::kFileHeaderTypeSwapped) {
    state.wrong_endian_data = true;
    swap32(block, 1);
    h.is_header = true;
  }
  if (!h.is_header) return h;
  const int32_t datalen = static_cast<int32_t>(load_be32(block + goosy::buffer_header::datalen));
  // A length beyond any buffer is taken as the header alone.
  h.length = datalen >= 0 && datalen <= 0x100000 ? 2 * datalen + goosy::kBufferHeaderBytes : goosy::kBufferHeaderBytes;
  if (trace() > 2) std::printf("Goosy buffer: File header length %d subtype %d type %d\n", h.length, subtype, type);
  return h;
}

int data_buffer(unsigned char* buffer, int n, int* data_offset) {
  namespace bh = goosy::buffer_header;
  namespace sh = goosy::swapped_buffer_header;
  if (n < goosy::kBufferHeaderBytes) return 0;
  if (load_be32(buffer + bh::byteorder) == goosy::kOtherByteOrder) state.wrong_endian_data = true;
  if (state.wrong_endian_data) {
    if (trace() > 4)
      std::printf("Goosy buffer: Byteswapping buffer %p bytes %d byteorder %08x\n", static_cast<void*>(buffer), 48,
                  load_be32(buffer + bh::byteorder));
    swap32(buffer, goosy::kBufferHeaderBytes / 4);
  }
  const bool swapped = state.wrong_endian_data || state.little_endian_data;
  const int type = load_be16(buffer + (swapped ? sh::type : bh::type));
  if (type == goosy::kFileHeaderType) return 0;  // a further file header
  const int fragbegin = static_cast<int8_t>(buffer[swapped ? sh::fragbegin : bh::fragbegin]);
  const int fragend = static_cast<int8_t>(buffer[swapped ? sh::fragend : bh::fragend]);
  const int dataused = static_cast<int16_t>(load_be16(buffer + (swapped ? sh::dataused : bh::dataused)));
  if (trace() > 4)
    std::printf("Goosy buffer: buffer %p dataused %d fragbegin %d fragend %d lastfraglen %0x\n",
                static_cast<void*>(buffer), dataused, fragbegin, fragend, state.last_fragment_length);
  // The element data: within the bytes read.
  int used = 2 * dataused;
  if (used < 0) return 0;
  if (used > n - goosy::kBufferHeaderBytes) used = n - goosy::kBufferHeaderBytes;
  int start = goosy::kBufferHeaderBytes;
  if (fragend != 0) {
    // The rest of the split event: its own 8-byte header and the words the
    // first part did not hold.
    const int64_t skip = state.last_event_length - 2 * int64_t{state.last_fragment_length} + goosy::element::header;
    if (trace() > 4)
      std::printf("Goosy buffer: ptr %p lastfraglen %0x lasteventlen %08llx\n", static_cast<void*>(buffer + start),
                  state.last_fragment_length, static_cast<unsigned long long>(state.last_event_length));
    if (skip < 0 || skip > used) {
      if (trace() > 1)
        std::printf("Goosy buffer: split event rest of %lld bytes does not fit the buffer\n",
                    static_cast<long long>(skip));
      state.last_fragment_length = 0;
      return 0;
    }
    start += static_cast<int>(skip);
    used -= static_cast<int>(skip);
  }
  if (fragbegin != 0) state.last_event_length = 2 * int64_t{static_cast<int32_t>(load_be32(buffer + bh::lasteventlen))};
  // The first part of a split event is not handed on: the translator gets
  // whole elements (and the element that ends the data is one of them).
  state.last_fragment_length = 0;
  unsigned char* part = walk(buffer + start, buffer + start + used, state.wrong_endian_data, fragbegin != 0);
  if (part != nullptr && fragbegin != 0) {
    state.last_fragment_length = static_cast<int16_t>(load_be16(part + goosy::element::datalen));
    used = static_cast<int>(part - (buffer + start));
    split_events_dropped.fetch_add(1, std::memory_order_relaxed);
  }
  *data_offset = start;
  return used;
}

}  // namespace goosy_handler
