// GASP tape and disc records: a 32-byte record header, then (in data
// records) 16-bit event words.  The 16-bit and 32-bit fields are in the byte
// order of the writer; the header's byte_order mark says whether that is the
// reader's.  A record read in the other order through a 16-bit swap shows
// its kind with the two letters exchanged ("GH" for "HG").
#ifndef PLOSK_GASP_RECORD_H
#define PLOSK_GASP_RECORD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tape_record_header {
  int16_t rec_klen;  // record length (shown in a trace line)
  uint16_t rec_num;  // record number
  uint16_t run_num;  // run number
  char recid[2];     // "HG" header, "TG" trailer, "DG" data
  int16_t header_len;
  int16_t tape_num;
  int16_t tape_part;
  int16_t data_source;
  int32_t byte_order;  // GASP_BYTE_ORDER when in the reader's order
  char gasp_string[6];
  int16_t padding1, padding2, padding3;
} tape_record_header;

#define GASP_RECORD_HEADER_BYTES 32
#define GASP_BYTE_ORDER 0xFF00F00Fu
// The mark as it reads in a "GH" header written in the reader's order.
#define GASP_BYTE_ORDER_GH 0xF00FFF00u
#define GASP_MAX_RECORD_BYTES 32768

#ifdef __cplusplus
}  // extern "C"
static_assert(sizeof(tape_record_header) == GASP_RECORD_HEADER_BYTES, "GASP record header");
static_assert(offsetof(tape_record_header, recid) == 6, "recid");
static_assert(offsetof(tape_record_header, tape_num) == 10, "tape_num");
static_assert(offsetof(tape_record_header, byte_order) == 16, "byte_order");
static_assert(offsetof(tape_record_header, gasp_string) == 20, "gasp_string");
static_assert(offsetof(tape_record_header, padding3) == 30, "padding3");
#endif

#endif  // PLOSK_GASP_RECORD_H
