// The server's single user slot.  Every request is accepted whatever its
// capability: authorise hands out a new capability each time and the slot
// keeps the latest; the error text is that of the last failed request of
// any client.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "vastrel.h"

namespace {

using namespace plosk::caps;

// The slot, and its process-local parts: its error-text buffer and
// descriptor.
struct Slot {
  USER users[1];
  uint32_t usertotal = 0;
  char* errmsg = nullptr;
  SAS_DESC* desc = nullptr;
};
Slot slot;
constexpr size_t kErrmsgSize = 256;

void drop_slot_parts() {
  free(slot.errmsg);
  slot.errmsg = nullptr;
  if (slot.desc) sasFreeDesc(slot.desc);
  slot.desc = nullptr;
}

}  // namespace

extern "C" {

int sasAuthorise(const char*, const char*, uint32_t mode, int, CAP* cap) {
  if (sasDebug & SAS_DEBUG_STATUS) sasDebugMessage("SAS: sasAuthorise\n");
  const uint32_t now = static_cast<uint32_t>(time(nullptr));
  CAP c{};
  c.time[0] = static_cast<uint8_t>(now >> 24);
  c.time[1] = static_cast<uint8_t>(now >> 16);
  c.time[2] = static_cast<uint8_t>(now >> 8);
  c.time[3] = static_cast<uint8_t>(now);
  c.index = 0;
  slot.users[0].cap = c;
  drop_slot_parts();
  slot.users[0].flags = kInUse | ((mode & 1u) ? kWriteAccess : 0u);
  slot.usertotal = 1;
  if (cap) *cap = c;
  return 0;
}

int sasValidate(const void*, int) {
  if (sasDebug & SAS_DEBUG_STATUS) sasDebugMessage("SAS: sasValidate\n");
  slot.users[0].flags &= ~kAgeMask;
  if (!slot.errmsg) {
    slot.errmsg = static_cast<char*>(calloc(1, kErrmsgSize));
    if (slot.errmsg) snprintf(slot.errmsg, kErrmsgSize, "OK");
  }
  if (!slot.desc) slot.desc = sasAllocDesc();
  sasSetDesc(slot.desc);
  return 0;
}

int sasUnauthorise(void) {
  if (sasDebug & SAS_DEBUG_STATUS) sasDebugMessage("SAS: sasUnauthorise\n");
  slot.users[0].flags &= ~kInUse;
  drop_slot_parts();
  if (slot.usertotal > 0) --slot.usertotal;
  return 0;
}

void sasSetErrmsg(const char* path) {
  if (!slot.errmsg) {
    printf("No space for user's error message\n");
    printf("%s: %s\n", path ? path : "", errmsg ? errmsg : "");
    return;
  }
  snprintf(slot.errmsg, kErrmsgSize, "%s: %s", path ? path : "", errmsg ? errmsg : "");
}

const char* sasGetErrmsg(void) { return slot.errmsg ? slot.errmsg : "OK"; }

}  // extern "C"
