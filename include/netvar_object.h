// Layout of one network variable in POSIX shared memory.
//
// Every variable is its own shared-memory object "/netvar." + encoded name
// (see plosk::trelm::object_name).  The object starts with a 64-byte
// self-describing header; the elements follow at byte 64, `count` elements of
// `elem_size` bytes each, in the host's byte order.  The object is never
// smaller than 64 + count * elem_size bytes; `count` only ever grows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plosk {

// Type of a network variable's elements; the stored value is fixed.
enum class NetVarType : uint16_t {
  Char = 1,
  UChar = 2,
  Short = 3,
  UShort = 4,
  Int = 5,
  UInt = 6,
  Long = 7,
  ULong = 8,
  Float = 9,
  Double = 10,
  String = 11,  // fixed text slots of kNetVarStringSize bytes, NUL-terminated
  Block = 12,   // bytes
};

constexpr uint32_t kNetVarMagic = 0x5241564E;  // "NVAR" in the first four bytes
constexpr uint16_t kNetVarVersion = 1;

// Creation state: the creator sets kNetVarReady (release) once the header is
// complete; attachers wait for it before trusting anything else.
constexpr uint32_t kNetVarInitialising = 0;
constexpr uint32_t kNetVarReady = 1;

constexpr uint32_t kNetVarStringSize = 1024;  // bytes per text element
constexpr uint32_t kNetVarBlockSize = 4096;   // bytes per element of a block array

struct NetVarHeader {
  uint32_t magic;      // kNetVarMagic
  uint16_t version;    // kNetVarVersion
  uint16_t type;       // NetVarType
  uint32_t state;      // kNetVarInitialising / kNetVarReady (accessed atomically)
  uint32_t elem_size;  // bytes per element, fixed by the type
  uint32_t count;      // elements in use (accessed atomically; only grows)
  uint32_t reserved[11];
};

constexpr size_t kNetVarDataOffset = 64;

static_assert(sizeof(NetVarHeader) == kNetVarDataOffset);
static_assert(offsetof(NetVarHeader, magic) == 0);
static_assert(offsetof(NetVarHeader, version) == 4);
static_assert(offsetof(NetVarHeader, type) == 6);
static_assert(offsetof(NetVarHeader, state) == 8);
static_assert(offsetof(NetVarHeader, elem_size) == 12);
static_assert(offsetof(NetVarHeader, count) == 16);

}  // namespace plosk
