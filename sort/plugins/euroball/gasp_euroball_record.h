// GASP-style records of the GASP-Euroball handlers: a 32-byte record header
// (record number at byte 2, run number at 4, the record type as two
// characters at 6, tape number at 10, and in header records a byte-order
// mark at 16), then the record's data.  Header records decide whether the
// writer had the other byte order; the data records of such a writer are
// put into this machine's order as 16-bit words, once.
#pragma once

#include <cstdint>

#include "gasp_record.h"

namespace gasp_record {

constexpr int kHeader = GASP_RECORD_HEADER_BYTES;
// The mark, as read, of a header record in this machine's order.
constexpr uint32_t kSameOrderMark = 0xF00FFF00u;

// Per stream: set by each header record, cleared at each open.
struct State {
  bool swap = false;
};

// Looks at one record of `length` bytes read into `block` (changed in
// place).  A data record: its data length (data at kHeader); a header,
// trailer or unexpected record: 0 after its line on standard output (the
// caller reads on).  `tape`: the tape handler's lines ("Gasp-Euroball ..."),
// else the disc handler's ("Gasp ...").
int handle(unsigned char* block, int length, State& state, bool tape);

}  // namespace gasp_record
