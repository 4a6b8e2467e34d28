// The Glint stream files: rings of 64 slots through which the Glint snooper
// hands complete data blocks to on-line sort plug-ins on the same host.
// Stream n (1..4) is "/var/tmp/Glint-stream<n>": a 272-byte header, then 64
// slots of S bytes (S = 32768 for Glint and libglint), so the file is
// 272 + 64 * S bytes.  Header words are 32-bit in the machine's own order.
//
// One writer and one reader, no locks: the writer fills slot write_index,
// stores its length, then advances write_index (release); the reader loads
// write_index (acquire), copies the slot, then advances read_index
// (release).  Empty: read_index == write_index; full: write_index + 1 ==
// read_index (mod 64), so at most 63 blocks wait.  Usable from C and C++.
#ifndef PLOSK_GLINT_STREAM_H
#define PLOSK_GLINT_STREAM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GLINT_STREAMS 4
#define GLINT_SLOTS 64
#define GLINT_SLOT_BYTES 32768                 // S of the snooper and libglint
#define GLINT_STREAM_PREFIX "/var/tmp/Glint-stream"
#define GLINT_OLD_STREAM_PREFIX "/usr/tmp/Glint-stream"

typedef struct glint_stream_header {
  int32_t writer_pid;            // the snooper that owns the file; 0 in a new file
  int32_t reader_pid;            // the reader that has the stream open; 0 = none
  int32_t read_index;            // next slot the reader takes (written by the reader)
  int32_t write_index;           // next slot the writer fills (written by the writer)
  int32_t length[GLINT_SLOTS];   // bytes held in slot i
} glint_stream_header;

#define GLINT_HEADER_BYTES 272
// Bytes of a stream file whose slots hold `slot` bytes each.
#define GLINT_FILE_BYTES(slot) ((size_t)GLINT_HEADER_BYTES + (size_t)GLINT_SLOTS * (size_t)(slot))
// File offset of slot i.
#define GLINT_SLOT_OFFSET(slot, i) ((size_t)GLINT_HEADER_BYTES + (size_t)(i) * (size_t)(slot))

#ifdef __cplusplus
}  // extern "C"
#define PLOSK_GLINT_STATIC_ASSERT static_assert
#else
#define PLOSK_GLINT_STATIC_ASSERT _Static_assert
#endif

PLOSK_GLINT_STATIC_ASSERT(sizeof(glint_stream_header) == GLINT_HEADER_BYTES, "glint_stream_header is 272 bytes");
PLOSK_GLINT_STATIC_ASSERT(offsetof(glint_stream_header, reader_pid) == 4, "reader_pid at 4");
PLOSK_GLINT_STATIC_ASSERT(offsetof(glint_stream_header, read_index) == 8, "read_index at 8");
PLOSK_GLINT_STATIC_ASSERT(offsetof(glint_stream_header, write_index) == 12, "write_index at 12");
PLOSK_GLINT_STATIC_ASSERT(offsetof(glint_stream_header, length) == 16, "slot lengths at 16");
PLOSK_GLINT_STATIC_ASSERT(GLINT_FILE_BYTES(GLINT_SLOT_BYTES) == 2097424, "a snooper's stream file is 2097424 bytes");

#endif  // PLOSK_GLINT_STREAM_H
