// Memory flavour: heap blocks, and count objects kept in anonymous memory.
// The count objects stand in until the named shared-memory store takes
// their place (memAllocMem, memFreeMem).
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>

#include "korbast_mem.h"

#ifdef KORBAST_MEMORY_FLAVOUR

namespace {

const char* kind_name(int kind) {
  return kind == MHEADER ? "header" : kind == MSTRINGS ? "strings" : "counts";
}

// Sizes of the blocks handed out, so that a reallocation can zero what it adds.
std::map<void*, size_t>& block_sizes() {
  static std::map<void*, size_t> sizes;
  return sizes;
}

std::map<void*, size_t>& object_sizes() {
  static std::map<void*, size_t> sizes;
  return sizes;
}

}  // namespace

extern "C" {

void* sasAllocMem(int blocks, int kind, void* old) {
  if (blocks <= 0) {
    sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_FATAL, kind_name(kind), "", "Cannot allocate memory");
    return nullptr;
  }
  const size_t size = static_cast<size_t>(blocks) * plosk::spectrum::kBlockSize;
  size_t old_size = 0;
  if (kind == MSTRINGS && old) {
    auto it = block_sizes().find(old);
    old_size = it == block_sizes().end() ? 0 : it->second;
  } else {
    old = nullptr;
  }
  void* p = realloc(old, size);
  if (!p) {
    sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_FATAL, kind_name(kind), "", "Cannot allocate memory");
    return nullptr;
  }
  if (old) block_sizes().erase(old);
  block_sizes()[p] = size;
  if (size > old_size) memset(static_cast<uint8_t*>(p) + old_size, 0, size - old_size);
  if (sasDebug & 0x100) sasDebugMessage("sasAllocMem: %d blocks of %s at %p\n", blocks, kind_name(kind), p);
  return p;
}

int sasFreeMem(void* address, int blocks, int kind) {
  if (sasDebug & 0x100) sasDebugMessage("sasFreeMem: %d blocks of %s at %p\n", blocks, kind_name(kind), address);
  if (address) {
    block_sizes().erase(address);
    free(address);
  }
  return 0;
}

void* memAllocMem(const char* name, int32_t length) {
  if (!name || length <= 0) return nullptr;
  void* p = mmap(nullptr, static_cast<size_t>(length), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  object_sizes()[p] = static_cast<size_t>(length);
  return p;
}

int memFreeMem(const char*, void* base) {
  auto it = object_sizes().find(base);
  if (it == object_sizes().end()) return -1;
  munmap(base, it->second);
  object_sizes().erase(it);
  return 0;
}

}  // extern "C"

#endif
