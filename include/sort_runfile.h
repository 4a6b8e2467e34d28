// Records of the sort's run file "rundata": the two headers and the 456-byte
// file record `datarec`.  In the run file every 32-bit field is big-endian
// (the byte order of the hosts that write it) and is converted field by
// field; copies of these records inside the sort's control table
// (`sort_cntl_struct`) hold native integers, since every process of one sort
// runs on one host.  Usable from C and C++.
#ifndef PLOSK_SORT_RUNFILE_H
#define PLOSK_SORT_RUNFILE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bytes 0-7 of the run file: the automatic gain matching flags (1 or 0).
typedef struct headerrec1 {
  int32_t autogain_requested;
  int32_t init_autogain_flag;
} headerrec1;

// Bytes 8-23 of the run file.
typedef struct headerrec2 {
  int32_t nfiles;         // number of file records from byte 24 on
  int32_t nthfile;        // current file number, 0 after a restart
  int32_t assigned_flag;  // 0 whenever a stream's progress is written back
  int32_t unused;
} headerrec2;

// One run: a file on a volume (a tape, or "DISC", "NET", "NULL") and its
// block range, with the progress of the sort that reads it.
typedef struct datarec {
  char vol_name[12];           // NUL-terminated
  char file_name[200];         // a name, a wildcard pattern or a pattern list
  char actual_file_name[200];  // the file opened for a wildcard name
  int32_t start_block;         // 1-based; 0 means 1
  int32_t end_block;           // 0 means 0x7fffffff; start > end: finished
  char last_file_name[20];     // progress: the last name reached
  int32_t current_block;       // progress: the block reached
  signed char assigned;        // 0 free, n input stream n, -1 finished (initial gains)
  char current;                // 1 while being read
  int16_t filename_pointer;    // position in a pattern list
  // Of an output record in the scheduler's lists and the control table: the
  // user whose rights its file is opened with (who named it over a control
  // service), 0 for the sort's own.  A run file holds 0 here, and what a
  // run file holds is never taken for it.
  uint32_t writer_uid;
  char reserved[4];
} datarec;

#ifdef __cplusplus
}  // extern "C"
#define PLOSK_RUNFILE_STATIC_ASSERT static_assert
#else
#define PLOSK_RUNFILE_STATIC_ASSERT _Static_assert
#endif

#define RUNFILE_HEADER_SIZE 24
#define RUNFILE_RECORD_SIZE 456
#define RUNFILE_END_BLOCK_ALL 0x7fffffff

PLOSK_RUNFILE_STATIC_ASSERT(sizeof(headerrec1) == 8, "headerrec1 is 8 bytes");
PLOSK_RUNFILE_STATIC_ASSERT(sizeof(headerrec2) == 16, "headerrec2 is 16 bytes");
PLOSK_RUNFILE_STATIC_ASSERT(sizeof(datarec) == RUNFILE_RECORD_SIZE, "datarec is 456 bytes");
PLOSK_RUNFILE_STATIC_ASSERT(offsetof(datarec, file_name) == 12, "file_name at 12");
PLOSK_RUNFILE_STATIC_ASSERT(offsetof(datarec, actual_file_name) == 212, "actual_file_name at 212");
PLOSK_RUNFILE_STATIC_ASSERT(offsetof(datarec, start_block) == 412, "start_block at 412");
PLOSK_RUNFILE_STATIC_ASSERT(offsetof(datarec, end_block) == 416, "end_block at 416");
PLOSK_RUNFILE_STATIC_ASSERT(offsetof(datarec, last_file_name) == 420, "last_file_name at 420");
PLOSK_RUNFILE_STATIC_ASSERT(offsetof(datarec, current_block) == 440, "current_block at 440");
PLOSK_RUNFILE_STATIC_ASSERT(offsetof(datarec, assigned) == 444, "assigned at 444");
PLOSK_RUNFILE_STATIC_ASSERT(offsetof(datarec, current) == 445, "current at 445");
PLOSK_RUNFILE_STATIC_ASSERT(offsetof(datarec, filename_pointer) == 446, "filename_pointer at 446");
PLOSK_RUNFILE_STATIC_ASSERT(offsetof(datarec, writer_uid) == 448, "writer_uid at 448");
PLOSK_RUNFILE_STATIC_ASSERT(offsetof(datarec, reserved) == 452, "reserved at 452");

#endif  // PLOSK_SORT_RUNFILE_H
