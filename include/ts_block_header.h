// The 24-byte header of every block of a block file, and the sort's
// `block_header` view of the same bytes.  Multi-byte fields are in the byte
// order of the machine that wrote the block; TSEndian and DataEndian say
// which (1 as read: the reader's order, 256: the other).  The ".cz"
// compressed block "WUXACOMP" uses the same 24 bytes: blockno, the stream
// numbers and DataEndian 0, TSEndian 1, nbytes the payload length.
// Usable from C and C++.
#ifndef PLOSK_TS_BLOCK_HEADER_H
#define PLOSK_TS_BLOCK_HEADER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ts_block_header {
  char name[8];  // "WUXADATA", "^^^^^^^^" (padding) or "WUXACOMP"; no terminator
  int32_t blockno;
  int16_t QXdatastreamno;
  int16_t streamno;
  int16_t TSEndian;
  int16_t DataEndian;
  int32_t nbytes;  // data bytes that follow the header
} ts_block_header;

typedef struct block_header {
  char name[8];
  int32_t blockno;
  int16_t QXdatastreamno;
  int16_t streamno;
  int32_t dummy;  // TSEndian and DataEndian; a writer stores both 16-bit words
  int32_t nbytes;
} block_header;

#ifdef __cplusplus
}  // extern "C"
#define PLOSK_HDR_STATIC_ASSERT static_assert
#else
#define PLOSK_HDR_STATIC_ASSERT _Static_assert
#endif

PLOSK_HDR_STATIC_ASSERT(sizeof(ts_block_header) == 24, "24-byte block header");
PLOSK_HDR_STATIC_ASSERT(offsetof(ts_block_header, blockno) == 8, "blockno at 8");
PLOSK_HDR_STATIC_ASSERT(offsetof(ts_block_header, QXdatastreamno) == 12, "QXdatastreamno at 12");
PLOSK_HDR_STATIC_ASSERT(offsetof(ts_block_header, streamno) == 14, "streamno at 14");
PLOSK_HDR_STATIC_ASSERT(offsetof(ts_block_header, TSEndian) == 16, "TSEndian at 16");
PLOSK_HDR_STATIC_ASSERT(offsetof(ts_block_header, DataEndian) == 18, "DataEndian at 18");
PLOSK_HDR_STATIC_ASSERT(offsetof(ts_block_header, nbytes) == 20, "nbytes at 20");
PLOSK_HDR_STATIC_ASSERT(sizeof(block_header) == 24, "24-byte block header view");
PLOSK_HDR_STATIC_ASSERT(offsetof(block_header, dummy) == 16, "dummy at 16");
PLOSK_HDR_STATIC_ASSERT(offsetof(block_header, nbytes) == 20, "nbytes at 20");

#define TS_BLOCK_HEADER_SIZE 24
#define TS_BLOCK_DATA_NAME "WUXADATA"
#define TS_BLOCK_PADDING_NAME "^^^^^^^^"
#define TS_BLOCK_COMPRESSED_NAME "WUXACOMP"

#ifdef __cplusplus
// Block length for a block carrying `nbytes` data bytes: 16384 up to 16384,
// 32768 up to 32768, 65536 above.  The data area is that length less 24.
constexpr int32_t ts_block_length(int32_t nbytes) {
  return nbytes <= 16384 ? 16384 : nbytes <= 32768 ? 32768 : 65536;
}
// Does `nbytes` fit the data area of the block the rule gives it?
constexpr bool ts_block_nbytes_fits(int32_t nbytes) {
  return nbytes >= 0 && nbytes <= ts_block_length(nbytes) - TS_BLOCK_HEADER_SIZE;
}
static_assert(ts_block_length(16384) == 16384 && ts_block_length(16384 + 1) == 32768 &&
              ts_block_length(32768) == 32768 && ts_block_length(32768 + 1) == 65536);
static_assert(ts_block_nbytes_fits(16360) && !ts_block_nbytes_fits(16361) &&
              ts_block_nbytes_fits(65512) && !ts_block_nbytes_fits(65513) &&
              !ts_block_nbytes_fits(-8));
#endif

#endif  // PLOSK_TS_BLOCK_HEADER_H
