// The 80-byte labels of ANSI-labelled tapes, field by field: the volume
// label VOL1, the header labels HDR1 and HDR2 (whose trailer forms are EOF1
// and EOF2), and HDR3 and HDR4, which readers accept in groups of four.
// Every field is ASCII text, blank-padded, with no terminator.  Usable from
// C and C++.
#ifndef PLOSK_ANSI_LABELS_H
#define PLOSK_ANSI_LABELS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ANSI_LABEL_SIZE 80

typedef struct ansi_vol1 {
  char header[4];  // "VOL1"
  char label[6];   // volume name
  char access[1];
  char reserved1[20];
  char reserved2[6];
  char owner[14];  // login name of who labelled the volume
  char reserved3[28];
  char ansi_level[1];  // "3"
} ansi_vol1;

typedef struct ansi_hdr1 {
  char header[4];  // "HDR1" or "EOF1"
  char name[17];   // file name
  char fileset[6]; // volume name
  char volume_num[4];
  char file_num[4];
  char gen[4];
  char genver[2];
  char created[6];  // " yyddd"
  char expires[6];
  char access[1];
  char blockcount[6];  // data blocks of the file, in EOF1
  char tapesys[13];
  char reserved[7];
} ansi_hdr1;

typedef struct ansi_hdr2 {
  char header[4];  // "HDR2" or "EOF2"
  char recfmt[1];  // "F" or "D"
  char blocklen[5];
  char reclen[5];
  char density[1];
  char vol_switch[1];
  char job[17];
  char recording[2];
  char carriage_control[1];
  char alignment[1];
  char blocked_records[1];  // "B": several records a block
  char reserved1[11];
  char block_offset[2];
  char reserved2[28];
} ansi_hdr2;

typedef struct ansi_hdr3 {
  char header[4];
  char os_reserved[76];
} ansi_hdr3;

typedef struct ansi_hdr4 {
  char header[4];
  char name2[63];  // file name characters 18 to 80
  char unknown[2];
  char reserved[11];
} ansi_hdr4;

#ifdef __cplusplus
}  // extern "C"
#define PLOSK_LABEL_STATIC_ASSERT static_assert
#else
#define PLOSK_LABEL_STATIC_ASSERT _Static_assert
#endif

PLOSK_LABEL_STATIC_ASSERT(sizeof(ansi_vol1) == 80, "VOL1 is 80 bytes");
PLOSK_LABEL_STATIC_ASSERT(offsetof(ansi_vol1, owner) == 37, "owner at 37");
PLOSK_LABEL_STATIC_ASSERT(offsetof(ansi_vol1, ansi_level) == 79, "ansi_level at 79");
PLOSK_LABEL_STATIC_ASSERT(sizeof(ansi_hdr1) == 80, "HDR1 is 80 bytes");
PLOSK_LABEL_STATIC_ASSERT(offsetof(ansi_hdr1, fileset) == 21, "fileset at 21");
PLOSK_LABEL_STATIC_ASSERT(offsetof(ansi_hdr1, created) == 41, "created at 41");
PLOSK_LABEL_STATIC_ASSERT(offsetof(ansi_hdr1, blockcount) == 54, "blockcount at 54");
PLOSK_LABEL_STATIC_ASSERT(offsetof(ansi_hdr1, tapesys) == 60, "tapesys at 60");
PLOSK_LABEL_STATIC_ASSERT(sizeof(ansi_hdr2) == 80, "HDR2 is 80 bytes");
PLOSK_LABEL_STATIC_ASSERT(offsetof(ansi_hdr2, blocklen) == 5, "blocklen at 5");
PLOSK_LABEL_STATIC_ASSERT(offsetof(ansi_hdr2, reclen) == 10, "reclen at 10");
PLOSK_LABEL_STATIC_ASSERT(offsetof(ansi_hdr2, blocked_records) == 38, "blocked_records at 38");
PLOSK_LABEL_STATIC_ASSERT(offsetof(ansi_hdr2, block_offset) == 50, "block_offset at 50");
PLOSK_LABEL_STATIC_ASSERT(sizeof(ansi_hdr3) == 80, "HDR3 is 80 bytes");
PLOSK_LABEL_STATIC_ASSERT(sizeof(ansi_hdr4) == 80, "HDR4 is 80 bytes");
PLOSK_LABEL_STATIC_ASSERT(offsetof(ansi_hdr4, unknown) == 67, "unknown at 67");

#endif  // PLOSK_ANSI_LABELS_H
