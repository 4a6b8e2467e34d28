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

USER users[1];
uint32_t usertotal = 0;
// Process-local parts of the slot: its error-text buffer and descriptor.
char* slot_errmsg = nullptr;
SAS_DESC* slot_desc = nullptr;
constexpr size_t kErrmsgSize = 256;

void drop_slot_parts() {
  free(slot_errmsg);
  slot_errmsg = nullptr;
  if (slot_desc) sasFreeDesc(slot_desc);
  slot_desc = nullptr;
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
  users[0].cap = c;
  drop_slot_parts();
  users[0].flags = kInUse | ((mode & 1u) ? kWriteAccess : 0u);
  usertotal = 1;
  if (cap) *cap = c;
  return 0;
}

int sasValidate(const void*, int) {
  if (sasDebug & SAS_DEBUG_STATUS) sasDebugMessage("SAS: sasValidate\n");
  users[0].flags &= ~kAgeMask;
  if (!slot_errmsg) {
    slot_errmsg = static_cast<char*>(calloc(1, kErrmsgSize));
    if (slot_errmsg) snprintf(slot_errmsg, kErrmsgSize, "OK");
  }
  if (!slot_desc) slot_desc = sasAllocDesc();
  sasSetDesc(slot_desc);
  return 0;
}

int sasUnauthorise(void) {
  if (sasDebug & SAS_DEBUG_STATUS) sasDebugMessage("SAS: sasUnauthorise\n");
  users[0].flags &= ~kInUse;
  drop_slot_parts();
  if (usertotal > 0) --usertotal;
  return 0;
}

void sasSetErrmsg(const char* path) {
  if (!slot_errmsg) {
    printf("No space for user's error message\n");
    printf("%s: %s\n", path ? path : "", errmsg ? errmsg : "");
    return;
  }
  snprintf(slot_errmsg, kErrmsgSize, "%s: %s", path ? path : "", errmsg ? errmsg : "");
}

const char* sasGetErrmsg(void) { return slot_errmsg ? slot_errmsg : "OK"; }

}  // extern "C"
