// GASP record classification.
#include "gasp_records.h"

#include <cstdio>
#include <cstring>

#include "byteorder.h"

namespace gasp {

namespace {

// Reads the mark as little-endian bytes whatever the host's order, so the comparisons in
// native_mark and is_mark do not depend on the machine.
uint32_t mark_of(const unsigned char* record) {
  return plosk::load_le32(record + offsetof(tape_record_header, byte_order));
}

}  // namespace

Kind kind_of(const unsigned char recid[2]) {
  const unsigned char a = recid[0] == 'G' ? recid[1] : recid[0];
  // Exactly one letter must be G: "GH" leaves a = 'H' and passes, while "GG" or "HD" is refused
  // here.
  if ((recid[0] != 'G') == (recid[1] != 'G')) return Kind::other;  // one letter is the G
  switch (a) {
    case 'H':
      return Kind::header;
    case 'T':
      return Kind::trailer;
    case 'D':
      return Kind::data;
    default:
      return Kind::other;
  }
}

bool native_mark(const unsigned char recid[2], uint32_t byte_order) {
  return byte_order == (recid[0] == 'G' ? GASP_BYTE_ORDER_GH : GASP_BYTE_ORDER);
}

bool is_mark(uint32_t byte_order) {
  return byte_order == GASP_BYTE_ORDER || byte_order == GASP_BYTE_ORDER_GH ||
         byte_order == plosk::bswap32(GASP_BYTE_ORDER) || byte_order == plosk::bswap32(GASP_BYTE_ORDER_GH);
}

void swap_words(void* data, std::size_t words) { plosk::swap16_words(data, words); }

Record classify(unsigned char* record, RecordState& state, bool every_record) {
  unsigned char* recid = record + offsetof(tape_record_header, recid);
  const Kind kind = kind_of(recid);
  const uint32_t mark = mark_of(record);
  // A mark with none of the four known values leaves the state alone here; once set, the flag
  // holds until the handler's next open.
  if (every_record && kind != Kind::header && is_mark(mark) && !native_mark(recid, mark)) state.wrong_endian = true;
  // Returns before the header is turned, so from the second data record on only the event words
  // are swapped, by the handler.
  if (state.file_header_found) return Record::data;
  if (kind == Kind::header) {
    // Stricter than the test above: in a header record any value but the expected mark, even an
    // unknown one, sets the flag.
    if (!native_mark(recid, mark)) state.wrong_endian = true;
    std::printf("Gasp Header: recnum %d runnum %d tapenum %d byte_order %x ...\n",
                plosk::load_le16(record + offsetof(tape_record_header, rec_num)),
                plosk::load_le16(record + offsetof(tape_record_header, run_num)),
                static_cast<int16_t>(plosk::load_le16(record + offsetof(tape_record_header, tape_num))), mark);
    return Record::skip;
  }
  // Turned in place so that the numbers below load correctly; kind was settled before this, which
  // works because kind_of takes the letters in either order.
  if (state.wrong_endian) swap_words(record, GASP_RECORD_HEADER_BYTES / 2);
  switch (kind) {
    case Kind::trailer:
      std::printf("Gasp Trailer: recnum %d runnum %d tapenum %d ...\n",
                  plosk::load_le16(record + offsetof(tape_record_header, rec_num)),
                  plosk::load_le16(record + offsetof(tape_record_header, run_num)),
                  static_cast<int16_t>(plosk::load_le16(record + offsetof(tape_record_header, tape_num))));
      return Record::skip;
    case Kind::data:
      // Set only here, so unexpected records before the first data record are skipped without
      // ending the search.
      state.file_header_found = true;
      return Record::data;
    default:
      std::printf("Gasp Record: Unexpected %c%c ...\n", recid[0], recid[1]);
      return Record::skip;
  }
}

}  // namespace gasp
