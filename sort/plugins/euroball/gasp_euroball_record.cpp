// GASP-style record headers: type, byte order, data.
#include "gasp_euroball_record.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "byteorder.h"

namespace gasp_record {

namespace {

// A 16-bit field of the record header (`tape_record_header`) as it stands.
uint16_t u16(const unsigned char* h, std::size_t at) {
  // Copied bytewise because the block is a plain byte buffer with no promise of alignment.
  uint16_t v;
  std::memcpy(&v, h + at, 2);
  return v;
}
constexpr std::size_t kRecNum = offsetof(tape_record_header, rec_num);
constexpr std::size_t kRunNum = offsetof(tape_record_header, run_num);
constexpr std::size_t kRecId = offsetof(tape_record_header, recid);
constexpr std::size_t kTapeNum = offsetof(tape_record_header, tape_num);
constexpr std::size_t kMark = offsetof(tape_record_header, byte_order);

// The byte count is halved to whole words, so an odd last byte is left out.
void swap16(unsigned char* p, int bytes) { plosk::swap16_words(p, static_cast<std::size_t>(bytes) / 2); }

// Both orders are accepted because swapping a 16-bit word also exchanges the two type characters.
bool type_is(const unsigned char* h, char a, char b) {
  return (h[kRecId] == a && h[kRecId + 1] == b) || (h[kRecId] == b && h[kRecId + 1] == a);
}

char printable(unsigned char c) { return c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?'; }

}  // namespace

int handle(unsigned char* block, int length, State& state, bool tape) {
  const char* who = tape ? "Gasp-Euroball" : "Gasp";
  // Too short to hold a header, so nothing is swapped and the state stays as it was. A type
  // character is read only if the length covers it; otherwise a blank is printed.
  if (length < kHeader) {
    const unsigned char c0 = length > static_cast<int>(kRecId) ? block[kRecId] : ' ',
                        c1 = length > static_cast<int>(kRecId) + 1 ? block[kRecId + 1] : ' ';
    std::printf("%s Record: Unexpected %c%c ...\n", who, printable(c0), printable(c1));
    return 0;
  }
  // A header record is known in either byte order ("HG" or "GH"); its mark,
  // as written, tells the order of the records that follow.
  if (type_is(block, 'H', 'G')) {
    // The mark must be read before the header is swapped. A writer of the other order makes it
    // read 0x0FF000FF instead of 0xF00FFF00, and any value but the latter turns swapping on. A
    // matching mark turns it off again.
    uint32_t mark;
    std::memcpy(&mark, block + kMark, 4);
    state.swap = mark != kSameOrderMark;
    if (state.swap) swap16(block, kHeader);
    if (tape)
      std::printf("%s Record: Type  %c%c ...\n", who, printable(block[kRecId]), printable(block[kRecId + 1]));
    else
      std::printf("%s Header: recnum %d runnum %d tapenum %d byte_order %x ...\n", who, u16(block, kRecNum), u16(block, kRunNum),
                  static_cast<int16_t>(u16(block, kTapeNum)), mark);
    return 0;
  }
  // Trailer and data records carry no mark, so they depend on the last header record seen in this
  // stream.
  if (state.swap) swap16(block, kHeader);
  if (type_is(block, 'T', 'G')) {
    std::printf("%s Trailer: recnum %d runnum %d tapenum %d ...\n", who, u16(block, kRecNum), u16(block, kRunNum),
                static_cast<int16_t>(u16(block, kTapeNum)));
    return 0;
  }
  if (type_is(block, 'T', 'D')) {
    // Rounded down to whole words: a 101-byte record has 69 bytes after the header and returns 68.
    // A record of just the header returns 0, which the caller cannot tell from a non-data record.
    const int n = (length - kHeader) & ~1;
    if (state.swap) swap16(block + kHeader, n);
    return n;
  }
  // Unknown types are reported after any swap, so the characters appear in this machine's order.
  std::printf("%s Record: Unexpected %c%c ...\n", who, printable(block[kRecId]), printable(block[kRecId + 1]));
  return 0;
}

}  // namespace gasp_record
