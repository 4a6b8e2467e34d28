// Memory flavour of the spectrum library: the header block, the spectrum
// list and the interfaces of the memory spectrum store (count objects and
// heap blocks).
#pragma once

#include <cstdint>

#include "korbast.h"

#ifdef KORBAST_MEMORY_FLAVOUR

extern "C" {

// The header block: the 512-byte header in its stored layout, followed by
// the process addresses of the string block and the count object.  While a
// space exists its header base field reads 0 (the space starts at the
// address kept here); -1 while it does not.
typedef struct memoryHeaderBlock {
  HEADER header;
  uint8_t* strings;
  uint8_t* counts;
} SAS_MEM_HEADER;

// Blocks of a header block (the 64-bit servers' four).
enum { SAS_HEADER_BLOCKS = 4 };

// One spectrum of the process's list; the head entry has an empty name.
typedef struct spectrumListEntry {
  struct spectrumListEntry* next;
  struct spectrumListEntry* prev;
  HEADER* header;
  char name[32];
} SPEC_LIST_ENTRY;

extern SPEC_LIST_ENTRY spectraListHead;
SPEC_LIST_ENTRY* sasGetSpecList(void);
// The first entry in list order whose name equals `name`, or null.
SPEC_LIST_ENTRY* sasFindSpectrumEntry(const char* name);
// Entries join and leave the list only through these, which keep the name
// index in step: link appends at the end; unlink takes the entry out (its
// name must still be the one it was linked with) and frees nothing.
void sasLinkSpectrumEntry(SPEC_LIST_ENTRY* entry);
void sasUnlinkSpectrumEntry(SPEC_LIST_ENTRY* entry);
// The entry at `position` in list order (0: the first after the head), or
// null past the end.
SPEC_LIST_ENTRY* sasSpecListEntryAt(uint32_t position);

// Count objects: a zeroed object of `length` bytes recorded under the
// name; null on failure.  memFreeMem unmaps and removes it: 0 or -1.
void* memAllocMem(const char* name, int32_t length);
int memFreeMem(const char* name, void* base);

// Heap blocks of 256 bytes for headers and string spaces.  For MSTRINGS
// `old` is the block to reallocate (contents kept, new bytes zero); null
// with the error set on failure.
void* sasAllocMem(int blocks, int kind, void* old);
int sasFreeMem(void* address, int blocks, int kind);

}  // extern "C"

namespace korbast {
inline SAS_MEM_HEADER* mem_block(HEADER* h) { return reinterpret_cast<SAS_MEM_HEADER*>(h); }
}  // namespace korbast

#endif
