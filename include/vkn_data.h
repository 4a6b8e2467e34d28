// The 8-byte VKN data word and its two views.  A word is one 64-bit
// little-endian integer W in every buffer of the event builder; the views
// below give its fields as this (little-endian) host lays them out.
//   rawdata: ts (bits 0-31), data (32-47), label (48-59), flags (60-63)
//   rawinfo: ts (bits 0-31), info (32-51), code (52-55), module (56-61),
//            flags (62-63)
// Usable from C and C++.
#ifndef PLOSK_VKN_DATA_H
#define PLOSK_VKN_DATA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t TimeStamp32;  // time field of a word; only bits 0-27 are time
typedef uint64_t TimeStamp64;  // assembled 48-bit time in front-end clock ticks

typedef struct rawdata {
  TimeStamp32 ts;
  uint16_t data;
  uint16_t label : 12;  // channel 0-4095
  uint16_t flags : 4;   // bits 3-2 word type, bit 1 fail, bit 0 veto
} rawdata;

typedef struct rawinfo {
  TimeStamp32 ts;
  uint32_t info : 20;
  uint32_t code : 4;
  uint32_t module : 6;
  uint32_t flags : 2;  // 2 for every information word
} rawinfo;

typedef rawdata RawData;
typedef rawinfo RawInfo;

#ifdef __cplusplus
}  // extern "C"
#endif

#include "plosk_static_assert.h"

PLOSK_STATIC_ASSERT(sizeof(rawdata) == 8, "rawdata is one 8-byte word");
PLOSK_STATIC_ASSERT(sizeof(rawinfo) == 8, "rawinfo is one 8-byte word");
PLOSK_STATIC_ASSERT(offsetof(rawdata, ts) == 0, "ts at byte 0");
PLOSK_STATIC_ASSERT(offsetof(rawdata, data) == 4, "data at byte 4");
PLOSK_STATIC_ASSERT(offsetof(rawinfo, ts) == 0, "ts at byte 0");

// The bit-fields must land on the bits of W given above.  Clang cannot yet
// evaluate a bit_cast of a struct with bit-fields in a constant expression;
// there vkndata_test checks the same bits at run time.
#if defined(__cplusplus) && !defined(__clang__)
#include <bit>
static_assert(std::bit_cast<uint64_t>(rawdata{0, 0, 0xFFF, 0}) == 0x0FFF000000000000ull);
static_assert(std::bit_cast<uint64_t>(rawdata{0, 0, 0, 0xF}) == 0xF000000000000000ull);
static_assert(std::bit_cast<uint64_t>(rawdata{0, 0xFFFF, 0, 0}) == 0x0000FFFF00000000ull);
static_assert(std::bit_cast<uint64_t>(rawinfo{0, 0xFFFFF, 0, 0, 0}) == 0x000FFFFF00000000ull);
static_assert(std::bit_cast<uint64_t>(rawinfo{0, 0, 0xF, 0, 0}) == 0x00F0000000000000ull);
static_assert(std::bit_cast<uint64_t>(rawinfo{0, 0, 0, 0x3F, 0}) == 0x3F00000000000000ull);
static_assert(std::bit_cast<uint64_t>(rawinfo{0, 0, 0, 0, 3}) == 0xC000000000000000ull);
#endif

#endif  // PLOSK_VKN_DATA_H
