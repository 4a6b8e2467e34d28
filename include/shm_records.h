// Records of the shared-memory spectrum store: the control table
// "/shmcontrol", the user objects "/shmuser."+key and the spectrum objects
// "/shmspectra."+key.  Histogramming programs map these objects too, so every
// width and offset here is a shared format (native byte order, 32-bit
// integers; "address" fields are 4-byte values that mean nothing outside the
// server process).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" {

// One control-table entry per (user id, spectrum directory).
typedef struct SHM_SYSTEM_DESCRIPTION {
  int32_t uid;          // user owning the entry
  int32_t shmkey;       // key of the entry's objects = its index
  int32_t shmid;        // not used
  int32_t usage;        // 1 after "CreateAll", 0 after a reset or removal
  uint32_t shmaddr;     // non-zero while this server has the user object mapped
  uint8_t chars;        // length of directory
  char directory[127];  // NUL-terminated, at most 126 characters
} SHM_SYS_DESC;

typedef struct SHM_HEADER_DESCRIPTION {
  int32_t maxShmSegSize;  // 0x400000
  int32_t numShmSpec;     // space allocations since creation or reset
  int32_t maxShmSpec;     // number of spectrum records (4096)
  int32_t uid;            // not set
  uint32_t time;          // latest request for this directory (seconds since 1970)
  int32_t version;        // 0x403
} SHM_HDR_DESC;

typedef struct SHM_SEGMENT_DESCRIPTION {
  int32_t shmkey;
  uint32_t size;     // bytes of the spectrum object as last laid out
  uint32_t addr;     // non-zero while this server has the spectrum object mapped
  int32_t padding;
} SHM_SEG_DESC;

typedef struct SHM_SPECTRUM_DESCRIPTION {
  uint8_t chars;            // length of name; 0 = free record
  char name[31];            // NUL-terminated, at most 30 characters
  int32_t shmdesc_index;    // 0 = placed, -1 = not placed or free
  uint32_t shmdesc_offset;  // offset of the area in the spectrum object
  uint32_t size;            // bytes of the area
} SHM_SPEC_DESC;

}  // extern "C"

namespace plosk::shm {

inline constexpr int kEntries = 256;
inline constexpr int kRecords = 4096;
inline constexpr int kMaxDirectory = 126;
inline constexpr int kMaxName = 30;
inline constexpr int32_t kVersion = 0x403;
inline constexpr int32_t kMaxSegSize = 0x400000;
inline constexpr uint32_t kControlSize = kEntries * sizeof(SHM_SYS_DESC);  // 37888
inline constexpr uint32_t kHeaderReserve = 512;  // counts start here with option -h
inline constexpr const char* kControlName = "/shmcontrol";
inline constexpr const char* kUserPrefix = "/shmuser.";
inline constexpr const char* kSpectraPrefix = "/shmspectra.";

// The user object of one entry.
struct UserObject {
  SHM_HDR_DESC header;
  SHM_SEG_DESC segment;
  SHM_SPEC_DESC spectrum[kRecords];
};
inline constexpr uint32_t kUserSize = sizeof(UserObject);  // 180264
inline constexpr uint32_t kRecordsOffset = 40;
inline constexpr uint32_t kOldRecordsOffset = 36;  // stores before version 0x402

// The address word a lookup gives: key in the high 8 bits, user-object size
// in the low 24.
constexpr uint32_t address_word(int key) {
  return (static_cast<uint32_t>(key) << 24) | kUserSize;
}
constexpr int address_key(uint32_t word) { return static_cast<int>(word >> 24); }
constexpr uint32_t address_size(uint32_t word) { return word & 0xFFFFFFu; }

// Byte offset of the spectrum records in a mapped user object, by its
// version; -1 for a version this build cannot read.
constexpr int records_offset(int32_t version) {
  if (version >= 0x402 && version <= kVersion) return kRecordsOffset;
  if (version > 0 && version < 0x402) return kOldRecordsOffset;
  return -1;
}

// Where counts of `counts` bytes begin in a store area of `area` bytes: 0
// when the area is the counts alone, kHeaderReserve when the server keeps a
// header area ahead of each spectrum's counts; -1 when the area fits neither.
constexpr long long counts_lead(uint64_t area, uint64_t counts) {
  if (area == counts) return 0;
  if (area == counts + kHeaderReserve) return kHeaderReserve;
  return -1;
}

// Copies record n of a user object of `length` mapped bytes (any version it
// can read); false when the record lies outside.
inline bool read_record(const void* object, uint32_t length, int n, SHM_SPEC_DESC* out) {
  if (length < sizeof(SHM_HDR_DESC) || n < 0 || n >= kRecords) return false;
  SHM_HDR_DESC h;
  std::memcpy(&h, object, sizeof h);
  int base = records_offset(h.version);
  if (base < 0) return false;
  uint64_t at = static_cast<uint64_t>(base) + static_cast<uint64_t>(n) * sizeof(SHM_SPEC_DESC);
  if (at + sizeof(SHM_SPEC_DESC) > length) return false;
  std::memcpy(out, static_cast<const uint8_t*>(object) + at, sizeof *out);
  return true;
}

}  // namespace plosk::shm

static_assert(sizeof(SHM_SYS_DESC) == 148);
static_assert(offsetof(SHM_SYS_DESC, shmkey) == 4);
static_assert(offsetof(SHM_SYS_DESC, usage) == 12);
static_assert(offsetof(SHM_SYS_DESC, shmaddr) == 16);
static_assert(offsetof(SHM_SYS_DESC, chars) == 20);
static_assert(offsetof(SHM_SYS_DESC, directory) == 21);
static_assert(sizeof(SHM_HDR_DESC) == 24);
static_assert(offsetof(SHM_HDR_DESC, time) == 16);
static_assert(offsetof(SHM_HDR_DESC, version) == 20);
static_assert(sizeof(SHM_SEG_DESC) == 16);
static_assert(offsetof(SHM_SEG_DESC, size) == 4);
static_assert(offsetof(SHM_SEG_DESC, addr) == 8);
static_assert(sizeof(SHM_SPEC_DESC) == 44);
static_assert(offsetof(SHM_SPEC_DESC, name) == 1);
static_assert(offsetof(SHM_SPEC_DESC, shmdesc_index) == 32);
static_assert(offsetof(SHM_SPEC_DESC, shmdesc_offset) == 36);
static_assert(offsetof(SHM_SPEC_DESC, size) == 40);
static_assert(offsetof(plosk::shm::UserObject, segment) == 24);
static_assert(offsetof(plosk::shm::UserObject, spectrum) == 40);
static_assert(sizeof(plosk::shm::UserObject) == 180264);
static_assert(plosk::shm::kControlSize == 37888);
static_assert(plosk::shm::address_word(5) == 0x0502C028u);
static_assert(plosk::shm::counts_lead(4096, 4096) == 0);
static_assert(plosk::shm::counts_lead(4608, 4096) == 512);
static_assert(plosk::shm::counts_lead(4100, 4096) == -1);
