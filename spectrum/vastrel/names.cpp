// Name listing of the server: the spectra of its list in list order, a
// page at a time, optionally filtered by a wildcard pattern.  The cookje of
// an entry is the spectrum's position in the list, counted from 1.
#include <cstring>

#include "sas_match.h"
#include "vastrel.h"

namespace {

constexpr uint32_t kReplyOverhead = 12;

uint32_t charge(const char* name) {
  const uint32_t n = static_cast<uint32_t>(strlen(name));
  return 32 + ((n + 7) & ~7u);
}

bool uses_pattern(const char* path) {
  if (!strpbrk(path, "*?[")) return false;
  const size_t n = strlen(path);
  if (strcmp(path, "*") == 0) return false;
  if (n > 1 && strcmp(path + n - 2, "/*") == 0) return false;
  return true;
}

}  // namespace

extern "C" int sasReadNames(const char* path, RDN_LIST* buffer, uint32_t count, bool_t* end, uint32_t cookie) {
  if (!path) path = "";
  SASerrno = 0;
  *end = FALSE;
  if (sasDebug & 0x8) sasDebugMessage("SAS: read names from cookie = %u\n", cookie);
  SPEC_LIST_ENTRY* head = sasGetSpecList();
  if (!head) {
    sasFail(SAS_DATA_ACCESS_ERROR, 5, path, "", "Cannot find list of spectra");
    return -1;
  }
  const bool pattern = uses_pattern(path);
  uint32_t budget = (count > SAS_MAX_READ_BYTES ? SAS_MAX_READ_BYTES : count);
  budget = budget > kReplyOverhead ? budget - kReplyOverhead : 0;

  // The entry at position cookie + 1; the walk then goes on from there.
  SPEC_LIST_ENTRY* e = head->next;
  for (uint32_t i = 0; i < cookie && e; ++i) e = e->next;
  int n = 0;
  for (;; e = e->next, ++cookie) {
    if (!e) {
      *end = TRUE;
      break;
    }
    bool matched = true;
    if (pattern) {
      if (sasDebug & 0x8) sasDebugMessage("SAS: sasPatternMatch %s with %s\n", path, e->name);
      matched = sasPatternMatch(path, e->name) == 0;
      if (sasDebug & 0x8) sasDebugMessage(matched ? "SAS: pattern matched.\n" : "SAS: pattern NOT matched.\n");
    }
    if (!matched) continue;
    const uint32_t c = charge(e->name);
    if (c > budget || n == SAS_LISTING_ENTRIES) break;
    budget -= c;
    RDN_LIST& item = buffer[n];
    item.name = e->name;
    item.type = SAS_SPECTRUM;
    item.cookje = cookie + 1;
    item.next = nullptr;
    if (n > 0) buffer[n - 1].next = &item;
    ++n;
  }
  if (n == 0 && !*end) {
    sasFail(SAS_COUNT_TOO_SMALL, 4, path, "", "Count too small");
    return -1;
  }
  if (sasDebug & 0x8) sasDebugMessage("SAS: read names returning cookie = %u\n", cookie);
  return 0;
}
