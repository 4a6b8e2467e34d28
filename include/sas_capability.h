// Capabilities and the user table of the shared-memory spectrum server, in
// the layout of its capability file (10244 bytes: a 32-bit count of slots in
// use, then 256 slots of 40 bytes; native byte order).
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// The 8-byte capability a client holds: a 4-byte stamp, three zero bytes
// and the slot index (255: the client holds no capability).
typedef struct capability_definition {
  uint8_t time[4];
  uint8_t location[3];
  uint8_t index;
} CAP;

// One slot of the user table.  The process-local fields (errmsg, spectrum,
// home, directory) are markers only; the server keeps its own pointers.
typedef struct userInformation {
  CAP cap;
  uint32_t flags;      // bits 31-30 age, bit 29 inuse, bit 28 writeAccess
  uint32_t errmsg;
  uint32_t spectrum;
  uint32_t home;
  int32_t uid;
  int32_t gid;
  uint32_t time;       // last store attach, 0 = none
  uint32_t directory;
} USER;

typedef struct userTableFile {
  uint32_t usertotal;
  USER users[256];
} USER_TABLE;

}  // extern "C"

namespace plosk::caps {

inline constexpr int kSlots = 256;
inline constexpr uint8_t kNoIndex = 255;
inline constexpr uint32_t kFileSize = sizeof(USER_TABLE);  // 10244
inline constexpr uint32_t kAgeShift = 30;
inline constexpr uint32_t kAgeMask = 3u << kAgeShift;
inline constexpr uint32_t kInUse = 1u << 29;
inline constexpr uint32_t kWriteAccess = 1u << 28;

}  // namespace plosk::caps

static_assert(sizeof(CAP) == 8);
static_assert(offsetof(CAP, location) == 4);
static_assert(offsetof(CAP, index) == 7);
static_assert(sizeof(USER) == 40);
static_assert(offsetof(USER, flags) == 8);
static_assert(offsetof(USER, errmsg) == 12);
static_assert(offsetof(USER, spectrum) == 16);
static_assert(offsetof(USER, home) == 20);
static_assert(offsetof(USER, uid) == 24);
static_assert(offsetof(USER, gid) == 28);
static_assert(offsetof(USER, time) == 32);
static_assert(offsetof(USER, directory) == 36);
static_assert(sizeof(USER_TABLE) == 10244);
static_assert(offsetof(USER_TABLE, users) == 4);
