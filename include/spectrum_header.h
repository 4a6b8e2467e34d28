// The spectrum header (unifiedSpectrumFormatHeader) and its sub-records, in
// the 512-byte layout stored in spectrum files and used in memory by the
// disc flavour of the spectrum library.  Fields hold the byte order of the
// writer; the magic tells which (kSpectrumMagic native, kSpectrumMagicSwapped
// byte-reversed).
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

enum ARRAY_TYPE_OPT : int32_t {
  TYPE_8_BIT_UNSIGNED = 0,
  TYPE_8_BIT_SIGNED = 1,
  TYPE_16_BIT_UNSIGNED = 2,
  TYPE_16_BIT_SIGNED = 3,
  TYPE_32_BIT_UNSIGNED = 4,
  TYPE_32_BIT_SIGNED = 5,
  TYPE_32_BIT_FLOAT = 6
};
typedef enum ARRAY_TYPE_OPT ARRAY_TYPE;

enum ARRAY_LAYOUT_OPT : int32_t { AT_MATRIX = 0, AT_HALF_MATRIX = 1 };
typedef enum ARRAY_LAYOUT_OPT ARRAY_LAYOUT;

enum STRING_TYPE_OPT : int32_t {
  TYPE_INFORMATION = 0,
  TYPE_ANNOTATION = 1,
  TYPE_CALIBRATION = 2,
  TYPE_EFFICIENCY = 3
};
typedef enum STRING_TYPE_OPT STRING_TYPE;

enum SAS_DIRECTIONS : int32_t { SAS_TO_NET = 0, SAS_FROM_NET = 1 };
typedef enum SAS_DIRECTIONS SAS_DIRECTION;

enum flagValues : int32_t { FLAG_OK = 0, FLAG_OVERFLOW = -2 };

enum memType : int32_t { MHEADER = 0, MSTRINGS = 1, MCOUNTS = 2 };

// Data-array descriptor, 20 bytes.
typedef struct dataArrayDescriptor {
  uint32_t layout;       // ARRAY_LAYOUT, 0xFFFFFFFF = not defined
  uint32_t type;         // ARRAY_TYPE, 0xFFFFFFFF = not defined
  uint32_t reserved[2];
  uint32_t pointer;      // byte offset of the first element from count.base; -1 = no counts
} DAD;

// Space descriptor, 12 bytes; all three -1 while the space does not exist.
typedef struct spaceDescriptor {
  uint32_t base;  // disc: byte offset in the file
  uint32_t free;  // offset from base past the highest chunk / bytes handed out
  uint32_t top;   // offset of the last byte of the space
} SPACE;

typedef uint8_t PADDING[76];

typedef struct unifiedSpectrumFormatHeader {
  uint32_t magic;
  uint32_t version;
  char name[32];
  uint32_t dimension;
  char creation[20];
  char modification[20];
  uint32_t base[8];
  uint32_t range[8];
  uint32_t information[32];
  uint32_t annotation[8];
  uint32_t calibration[8];
  uint32_t efficiency[8];
  DAD array[2];
  SPACE string;
  SPACE count;
  PADDING unused;
} HEADER, *HEADER_PTR;

}  // extern "C"

namespace plosk::spectrum {

inline constexpr uint32_t kSpectrumMagic = 0x189C5E39u;
inline constexpr uint32_t kSpectrumMagicSwapped = 0x395E9C18u;
inline constexpr uint32_t kUnset = 0xFFFFFFFFu;  // the -1 of absent slots and spaces
inline constexpr int kMaxDimension = 8;
inline constexpr int kInformationSlots = 32;
inline constexpr uint32_t kBlockSize = 256;     // files and spaces grow in these
inline constexpr uint32_t kHeaderSize = 512;

// Element size of each ARRAY_TYPE (sasTypeSize).
inline constexpr int kTypeSize[7] = {1, 1, 2, 2, 4, 4, 4};
// Bytes of one element of an array type; 0 for a type outside 0..6.
constexpr int element_size(uint32_t type) { return type < 7 ? kTypeSize[type] : 0; }

}  // namespace plosk::spectrum

static_assert(sizeof(DAD) == 20);
static_assert(sizeof(SPACE) == 12);
static_assert(sizeof(HEADER) == 512);
static_assert(offsetof(HEADER, version) == 4);
static_assert(offsetof(HEADER, name) == 8);
static_assert(offsetof(HEADER, dimension) == 40);
static_assert(offsetof(HEADER, creation) == 44);
static_assert(offsetof(HEADER, modification) == 64);
static_assert(offsetof(HEADER, base) == 84);
static_assert(offsetof(HEADER, range) == 116);
static_assert(offsetof(HEADER, information) == 148);
static_assert(offsetof(HEADER, annotation) == 276);
static_assert(offsetof(HEADER, calibration) == 308);
static_assert(offsetof(HEADER, efficiency) == 340);
static_assert(offsetof(HEADER, array) == 372);
static_assert(offsetof(HEADER, string) == 412);
static_assert(offsetof(HEADER, count) == 424);
static_assert(offsetof(HEADER, unused) == 436);
static_assert(offsetof(DAD, pointer) == 16);
