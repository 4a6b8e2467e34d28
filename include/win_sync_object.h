// Layout of a named event or semaphore of the Windows stand-in (platform/win)
// in POSIX shared memory: one 64-byte object per name, shared by every
// process that holds a handle of it.
//
// `value` is the futex word that waiters sleep on: for an event 1 while
// signalled and 0 while not; for a semaphore the current count, never above
// `maximum`.  The creator fills the header before any other process can see
// the object (see platform/win/win.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace plosk::win {

constexpr uint32_t kSyncMagic = 0x434E5957;  // "WYNC" in the first four bytes

enum class SyncKind : uint32_t {
  Event = 1,
  Semaphore = 2,
};

struct SyncObject {
  uint32_t magic;
  SyncKind kind;
  uint32_t value;         // futex word, accessed atomically
  uint32_t maximum;       // semaphore: largest count
  uint32_t manual_reset;  // event: 1 = a wait does not reset it
  uint32_t reserved[11];
};

static_assert(sizeof(SyncKind) == 4);
static_assert(sizeof(SyncObject) == 64);
static_assert(offsetof(SyncObject, value) == 8);
static_assert(offsetof(SyncObject, maximum) == 12);
static_assert(offsetof(SyncObject, manual_reset) == 16);

}  // namespace plosk::win
