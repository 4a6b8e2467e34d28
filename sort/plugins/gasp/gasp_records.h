// GASP records as the handlers meet them: header ("HG", or "GH" when read
// in the other order) and trailer records are reported and passed over,
// data records ("DG") are handed on.  The byte order follows the mark of the
// header records; once it is known to be the other order, each later
// record's header is turned before its kind is read, and its event words
// are turned by the handler.  Shared by the GASP tape and disc handlers and
// by every other handler of GASP records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gasp_record.h"

namespace gasp {

// Per plug-in, cleared when a file is opened.
struct RecordState {
  bool wrong_endian = false;       // the data need a 16-bit byte swap
  bool file_header_found = false;  // the first data record has been met
};

enum class Record { data, skip };

enum class Kind { header, trailer, data, other };
// The record kind of the two letters, in either order ("HG" or "GH", ...).
Kind kind_of(const unsigned char recid[2]);
// True when a record with these letters and this mark is in the reader's
// order: letters as written ("HG", "DG", "TG") with 0xFF00F00F, letters
// exchanged ("GH", ...) with 0xF00FFF00.
bool native_mark(const unsigned char recid[2], uint32_t byte_order);
// True when the value is the mark in any of its orders.
bool is_mark(uint32_t byte_order);

// Classifies the record at `record` (at least GASP_RECORD_HEADER_BYTES
// bytes): header and trailer records print their line and are skipped, data
// records are handed on.  Once a data record has been met, every record is
// data.  `every_record`: the mark of every record is looked at (disc
// files), not only that of header records.
Record classify(unsigned char* record, RecordState& state, bool every_record);

// Reverses the bytes of `words` 16-bit words in place.
void swap_words(void* data, std::size_t words);

}  // namespace gasp
