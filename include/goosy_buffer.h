// GOOSY list-mode buffers: a 48-byte buffer header, then buffer elements
// (events) of an 8-byte header and 16-bit words; an event can be split over
// two buffers.  The fields are read in the order of the GOOSY reader
// (big-endian) at the byte offsets below, after the swaps a buffer of the
// other order needs (its header and its events' 32-bit units reversed, the
// 16-bit words of type-4 events reversed).  A buffer whose data were written
// in the other order and then turned as 32-bit units shows its header in
// the swapped layout.
#pragma once

#include <cstdint>

namespace goosy {

inline constexpr int kBufferHeaderBytes = 48;
inline constexpr int kFileHeaderType = 2000;
inline constexpr int kFileHeaderTypeSwapped = 0xD007;
inline constexpr uint32_t kOtherByteOrder = 0x01000000;

// buffer_header: the data in the reader's order.
namespace buffer_header {
inline constexpr int datalen = 0;    // s32, 16-bit words (file-header buffer)
inline constexpr int subtype = 4;    // u16
inline constexpr int type = 6;       // u16 (2000: file-header buffer)
inline constexpr int fragbegin = 8;  // s8: ends with the first part of a split event
inline constexpr int fragend = 9;    // s8: starts with the last part of a split event
inline constexpr int dataused = 10;  // s16, 16-bit words of element data
inline constexpr int bufno = 12;     // s32
inline constexpr int numbufels = 16;
inline constexpr int index = 20;
inline constexpr int timestamp = 24;     // 8 bytes
inline constexpr int byteorder = 32;     // s32: 1 as written
inline constexpr int lasteventlen = 36;  // s32, 16-bit words of the split event
}  // namespace buffer_header

// swapped_buffer_header: the same fields, the 16-bit and 8-bit ones moved.
namespace swapped_buffer_header {
inline constexpr int type = 4;
inline constexpr int subtype = 6;
inline constexpr int dataused = 8;
inline constexpr int fragend = 10;
inline constexpr int fragbegin = 11;
}  // namespace swapped_buffer_header

// Buffer element (event) header: datalen_top s16, datalen s16 (16-bit words
// after the 8 bytes), subtype s16, type s16.  Type-10 events have a 16-byte
// header (then trigger s16, unused s16, counter s32), then subevents of a
// 12-byte header (the same four fields and a 32-bit word).
namespace element {
inline constexpr int datalen = 2;
inline constexpr int subtype = 4;
inline constexpr int type = 6;
inline constexpr int header = 8;
inline constexpr int event10_header = 16;
inline constexpr int subevent_header = 12;
inline constexpr int max_subevent_words = 1023;
}  // namespace element

}  // namespace goosy
