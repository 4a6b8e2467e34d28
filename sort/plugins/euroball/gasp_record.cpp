// GASP-style record headers: type, byte order, data.
#include "gasp_record.h"

#include <cstdio>
#include <cstring>

namespace gasp_record {

namespace {

// Reads in machine order, so a header from the other kind of writer must have gone through swap16
// first.
uint16_t u16(const unsigned char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Exchanges bytes in place, pair by pair. The bound k + 2 <= bytes leaves an odd last byte alone,
// and a second call on the same bytes undoes the first.
void swap16(unsigned char* p, int bytes) {
  for (int k = 0; k + 2 <= bytes; k += 2) {
    const unsigned char t = p[k];
    p[k] = p[k + 1];
    p[k + 1] = t;
  }
}

bool type_is(const unsigned char* h, char a, char b) {
  return (h[6] == a && h[7] == b) || (h[6] == b && h[7] == a);
}

char printable(unsigned char c) { return c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?'; }

}  // namespace

// The header type is tested before any swap, because that record itself decides the state. The
// other types are tested after the swap the state calls for.
int handle(unsigned char* block, int length, State& state, bool tape) {
  const char* who = tape ? "Gasp-Euroball" : "Gasp";
  if (length < kHeader) {
    // Each index is checked against the length, so a 7-byte record shows its first type character
    // and a blank.
    const unsigned char c0 = length > 6 ? block[6] : ' ', c1 = length > 7 ? block[7] : ' ';
    std::printf("%s Record: Unexpected %c%c ...\n", who, printable(c0), printable(c1));
    return 0;
  }
  // A header record is known in either byte order ("HG" or "GH"); its mark,
  // as written, tells the order of the records that follow.
  if (type_is(block, 'H', 'G')) {
    uint32_t mark;
    std::memcpy(&mark, block + 16, 4);
    // Set afresh by each header record, so a later run in the other order switches correctly.
    state.swap = mark != kSameOrderMark;
    if (state.swap) swap16(block, kHeader);
    if (tape)
      std::printf("%s Record: Type  %c%c ...\n", who, printable(block[6]), printable(block[7]));
    else
      std::printf("%s Header: recnum %d runnum %d tapenum %d byte_order %x ...\n", who, u16(block + 2), u16(block + 4),
                  static_cast<int16_t>(u16(block + 10)), mark);
    return 0;
  }
  if (state.swap) swap16(block, kHeader);
  if (type_is(block, 'T', 'G')) {
    std::printf("%s Trailer: recnum %d runnum %d tapenum %d ...\n", who, u16(block + 2), u16(block + 4),
                static_cast<int16_t>(u16(block + 10)));
    return 0;
  }
  if (type_is(block, 'T', 'D')) {
    const int n = (length - kHeader) & ~1;
    // The data starts after the 32 header bytes, which were swapped separately above; no byte is
    // swapped twice.
    if (state.swap) swap16(block + kHeader, n);
    return n;
  }
  std::printf("%s Record: Unexpected %c%c ...\n", who, printable(block[6]), printable(block[7]));
  return 0;
}

}  // namespace gasp_record
