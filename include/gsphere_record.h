// Gammasphere tape and disc records.  Every record begins with two signed
// 16-bit words, its type and its length in bytes; on tape and on disc the
// words of Gammasphere records are big-endian (prescan records, which carry
// no record header, are little-endian; skim records big-endian).  The
// layouts below give the offsets; the fields are read with the helpers of
// byteorder.h, never by overlaying a structure on the medium's bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gsphere {

// Record types (the first word).
inline constexpr int kTapeHeaderType = 1;   // tape_hdr, 112 bytes
inline constexpr int kFileHeaderType = 2;   // file_hdr, 90 bytes
inline constexpr int kEventDataType = 3;    // event_data_record, then event data

inline constexpr int kTapeHeaderBytes = 112;
inline constexpr int kFileHeaderBytes = 90;
inline constexpr int kEventRecordBytes = 16384;  // event data records on tape, and on disc by default

// The 22-byte header of an event data record, every field a signed 16-bit
// word (in this machine's order once a handler has converted the record).
struct event_data_record {
  int16_t type;          // 3
  int16_t reclen;        // record length in bytes (not used for event data)
  int16_t version;
  int16_t headerbytes;   // bytes from the start of the record to its event data
  int16_t eff;
  int16_t streamid;
  int16_t effsequence;
  int16_t modeflags;     // acquisition mode flags of the record
  int16_t datawords;     // 16-bit words of event data in the record
  int16_t checksumtype;
  int16_t checksum;
};
static_assert(sizeof(event_data_record) == 22);
static_assert(offsetof(event_data_record, headerbytes) == 6);
static_assert(offsetof(event_data_record, modeflags) == 14);
static_assert(offsetof(event_data_record, datawords) == 16);
inline constexpr int kEventRecordHeaderBytes = 22;

// Mode flags of a record, as the event translators read them.
inline constexpr int kModeOneExtra = 0x30;    // 0x10 or 0x20: one more word per germanium group
inline constexpr int kModeTwenty = 0x20;      // two (three in the oldest forms) more words
inline constexpr int kModeForty = 0x40;       // two more words
inline constexpr int kModeDirty = 0x80;       // dirty germanium groups present
inline constexpr int kModeBgoOnly = 0x100;    // BGO-only groups present
inline constexpr int kModeSimpleFera = 0x200; // the FERA block holds three-word entries

}  // namespace gsphere
