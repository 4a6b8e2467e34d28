// Memory flavour: the process's list of spectra (lookup by name).
#include <cstring>

#include "korbast_mem.h"

#ifdef KORBAST_MEMORY_FLAVOUR

extern "C" {

SPEC_LIST_ENTRY spectraListHead = {nullptr, nullptr, nullptr, ""};

SPEC_LIST_ENTRY* sasGetSpecList(void) { return &spectraListHead; }

SPEC_LIST_ENTRY* sasFindSpectrumEntry(const char* name) {
  if (!name || !*name) return nullptr;
  for (SPEC_LIST_ENTRY* e = spectraListHead.next; e; e = e->next)
    if (strcmp(e->name, name) == 0) return e;
  return nullptr;
}

}  // extern "C"

#endif
