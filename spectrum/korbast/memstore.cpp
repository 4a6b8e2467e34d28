// Memory flavour: the memory spectrum store.  Headers and string spaces are
// heap blocks of 256 bytes; the count space of each spectrum is a POSIX
// shared-memory object, listed with its length in a directory of network
// variables of the owner's port, so that other processes can map a
// spectrum's counts by name while the owner keeps writing them.
#include "memstore.h"

#ifdef KORBAST_MEMORY_FLAVOUR

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "trelm.h"
#include "vastreldir.h"

namespace vd = plosk::vastrel;

static_assert(sizeof(sig_atomic_t) == 4);

namespace {

int g_owner = MEM_STORE_PACKAGE;
int g_port = 0;

int32_t* pVastrelBlock = nullptr;
char VastrelBlockName[256];
// The attached block arrays; only the first g_blocks are in use.  The count
// is this process's own, not read back from the shared block index.
NameLengthEntry* VastrelNamesLengths[vd::kServerBlocks];
int g_blocks = 0;
// Lookup aids of this owner, which give the same answers as searching every
// block from the first: blocks below g_first_free hold no free record, and
// where() gives the blocks this owner recorded each name in.
int g_first_free = 0;
std::map<std::string, std::set<int>, std::less<>>& where() {
  static std::map<std::string, std::set<int>, std::less<>> table;
  return table;
}
NameLengthEntry SearchNL;
const NameLengthEntry EmptyNL = {{0}, 0};
// Open description of the block index, locked while this process owns the
// directory (released by the system when the process ends).
int g_lock_fd = -1;

// Count objects this process made: base -> name and mapped length.  Objects
// are unmapped with the length recorded here, never with a length read back
// from the shared directory.
struct CountObject {
  std::string name;
  size_t length;
};
std::map<void*, CountObject>& objects() {
  static std::map<void*, CountObject> table;
  return table;
}

int block_limit() { return g_owner == MEM_STORE_SERVER ? vd::kServerBlocks : vd::kPackageBlocks; }

bool mem_debug() { return (sasDebug & SAS_DEBUG_CLEARING) != 0; }

// A failure report of the store: logged with the severity, name, detail and
// text, and `current` made the current error text, only while logging is
// on.  The status word is left to the caller.
char g_errtext[400];
void report(int severity, const char* name, const char* detail, const char* text, const char* current) {
  if (!sasLogging) return;
  sasLogMessage(severity, name, detail, text);
  snprintf(g_errtext, sizeof g_errtext, "%s", current);
  errmsg = g_errtext;
}

void report_errno(int severity, const char* name, const char* text, int err) {
  report(severity, name, strerror(err), text, text);
}

// Re-sorts a block: sorted in a private copy, then written back at once, so
// that readers see a disordered block for as short a time as possible.
void sort_block(NameLengthEntry* block) {
  NameLengthEntry copy[vd::kEntriesPerBlock];
  memcpy(copy, block, sizeof copy);
  for (auto& e : copy) e.name[vd::kNameSize - 1] = '\0';
  qsort(copy, vd::kEntriesPerBlock, sizeof(NameLengthEntry), NameLengthcompare);
  memcpy(block, copy, sizeof copy);
}

NameLengthEntry* search_block(int i) {
  return static_cast<NameLengthEntry*>(
      bsearch(SearchNL.name, VastrelNamesLengths[i], vd::kEntriesPerBlock, sizeof(NameLengthEntry), NameOnlycompare));
}

// The record of the name in the first block that holds it.
NameLengthEntry* find_entry(const char* name, int* block_out) {
  snprintf(SearchNL.name, sizeof SearchNL.name, "%s", name);
  if (auto it = where().find(name); it != where().end() && !it->second.empty()) {
    const int i = *it->second.begin();
    if (i < g_blocks)
      if (NameLengthEntry* e = search_block(i)) {
        if (block_out) *block_out = i;
        return e;
      }
  }
  // A record that is not where this owner put it (another process changed
  // the block) is looked for in every block.
  for (int i = 0; i < g_blocks; ++i)
    if (NameLengthEntry* e = search_block(i)) {
      if (block_out) *block_out = i;
      return e;
    }
  return nullptr;
}

// Attaches and clears block array i.
int initialiseSharedMem(int i) {
  const std::string name = vd::block_array_name(i, g_port);
  auto* block = static_cast<NameLengthEntry*>(getNetBlockArrayMem(name.c_str(), 0));
  if (!block) return -1;
  for (int k = 0; k < vd::kEntriesPerBlock; ++k) block[k] = EmptyNL;
  VastrelNamesLengths[i] = block;
  g_blocks = i + 1;
  __atomic_store_n(pVastrelBlock, i, __ATOMIC_RELEASE);
  return 0;
}

int writeEmptySlot(const char* name, int32_t length) {
  for (int i = g_first_free; i < block_limit(); ++i) {
    if (i >= g_blocks && initialiseSharedMem(i) != 0) return -1;
    auto* e = static_cast<NameLengthEntry*>(
        bsearch(&EmptyNL, VastrelNamesLengths[i], vd::kEntriesPerBlock, sizeof(NameLengthEntry), NameLengthcompare));
    if (!e) {
      if (i == g_first_free) g_first_free = i + 1;
      continue;
    }
    where()[name].insert(i);
    memset(e->name, 0, sizeof e->name);
    snprintf(e->name, sizeof e->name, "%s", name);
    e->length = length;
    sort_block(VastrelNamesLengths[i]);
    if (mem_debug()) sasDebugMessage("writeEmptySlot: found a space for %s in block %d\n", name, i);
    return 0;
  }
  return -1;
}

int readFullSlot(const char* name) {
  if (!pVastrelBlock && initVastrel() != 0) return -1;
  const NameLengthEntry* e = find_entry(name, nullptr);
  return e ? e->length : -1;
}

int clearFullSlot(const char* name) {
  if (mem_debug()) sasDebugMessage("clearFullSlot: for %s\n", name);
  int block = 0;
  NameLengthEntry* e = find_entry(name, &block);
  if (!e) return -1;
  e->name[0] = '\0';
  e->length = 0;
  sort_block(VastrelNamesLengths[block]);
  if (auto it = where().find(name); it != where().end()) {
    it->second.erase(block);
    if (it->second.empty()) where().erase(it);
  }
  if (block < g_first_free) g_first_free = block;
  return 0;
}

// Takes the owner's lock on the block index.  0; 1 when another live
// process holds it; -1 on failure.  The index may be released and made
// afresh while it is locked: then it is attached again and locked anew.
int lock_directory() {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int r = plosk::trelm::lock_owner(VastrelBlockName, &g_lock_fd);
    if (r != -1 || errno != ESTALE) return r;
    if (!getNetIntMem(VastrelBlockName)) return -1;
  }
  errno = EAGAIN;
  return -1;
}

const char* kind_name(int kind) {
  switch (kind) {
    case MHEADER: return "header";
    case MSTRINGS: return "strings";
    case MCOUNTS: return "counts";
    default: return "unknown";
  }
}

// Removes what an owner of the port that is gone (killed, say) left in its
// directory: the count objects its blocks list (those of this process's
// user; the system keeps others' anyway) and the block arrays themselves,
// up to the block index it left, `last`.
void remove_left_over(int32_t last) {
  const int top = last < vd::kServerBlocks ? last : vd::kServerBlocks - 1;
  for (int b = 0; b <= top; ++b) {
    const std::string name = vd::block_array_name(b, g_port);
    auto view = plosk::trelm::find(name, plosk::NetVarType::Block, vd::kBlockBytes);
    if (!view) continue;
    NameLengthEntry copy[vd::kEntriesPerBlock];
    memcpy(copy, view->data, sizeof copy);
    for (auto& e : copy) {
      e.name[vd::kNameSize - 1] = '\0';
      const std::string object = e.name[0] ? vd::object_name(e.name, g_port) : std::string();
      if (object.empty()) continue;
      const int fd = shm_open(object.c_str(), O_RDONLY | O_CLOEXEC, 0);
      if (fd < 0) continue;
      struct stat st {};
      const bool ours = fstat(fd, &st) == 0 && st.st_uid == geteuid();
      close(fd);
      if (ours) shm_unlink(object.c_str());
    }
    freeNetVar(name.c_str());
  }
}

// Sizes of the heap blocks handed out, so that a reallocation can zero what
// it adds.
std::map<void*, size_t>& block_sizes() {
  static std::map<void*, size_t> sizes;
  return sizes;
}

}  // namespace

extern "C" {

int memSetStoreOwner(int owner, int port) {
  if (pVastrelBlock || (owner != MEM_STORE_PACKAGE && owner != MEM_STORE_SERVER) || port < 0) return -1;
  g_owner = owner;
  g_port = port;
  // The server's store zeroes its count objects under the fault guard.
  if (owner == MEM_STORE_SERVER) plosk::server::ensure_fault_handler();
  return 0;
}

int memGetStorePort(void) { return g_port; }

int memGetStoreOwner(void) { return g_owner; }

int initVastrel(void) {
  if (pVastrelBlock) return 0;
  snprintf(VastrelBlockName, sizeof VastrelBlockName, "%s.%d", vd::kBlockIndexName, g_port);
  int32_t* p = getNetIntMem(VastrelBlockName);
  const int locked = p ? lock_directory() : -1;
  if (locked != 0) {
    char text[320];
    if (locked > 0)
      snprintf(text, sizeof text, "Spectrum directory of port %d is owned by another live process", g_port);
    else
      snprintf(text, sizeof text, "Cannot attach spectrum directory of port %d: %s", g_port, strerror(errno));
    fprintf(stderr, "%s\n", text);
    report(SAS_SEV_ERROR, VastrelBlockName, "", text, text);
    return -1;
  }
  // The directory's last owner is gone: what it left goes with it.
  remove_left_over(*p);
  *p = -1;
  pVastrelBlock = p;
  g_blocks = 0;
  g_first_free = 0;
  where().clear();
  return 0;
}

void closeSharedMem(int block) {
  const std::string name = vd::block_array_name(block, g_port);
  freeNetVar(name.c_str());
}

void closeVastrel(void) {
  if (!pVastrelBlock) return;
  for (int i = 0; i < g_blocks; ++i) {
    closeSharedMem(i);
    VastrelNamesLengths[i] = nullptr;
  }
  g_blocks = 0;
  // Objects still held cannot be found without the directory: their names
  // go, their mappings stay until they are freed or the process ends.
  for (auto& [base, obj] : objects()) shm_unlink(vd::object_name(obj.name, g_port).c_str());
  freeNetVar(VastrelBlockName);
  pVastrelBlock = nullptr;
  if (g_lock_fd >= 0) close(g_lock_fd);
  g_lock_fd = -1;
}

void* memAllocMem(const char* name, int32_t length) {
  if (!name) return nullptr;
  errno = 0;
  if (mem_debug()) sasDebugMessage("memAllocMem: requesting spectrum %s, length %d\n", name, length);
  const std::string object = vd::object_name(name, g_port);
  if (object.empty() || length <= 0) return nullptr;
  auto obtained = [&](void* base) {
    if (mem_debug())
      sasDebugMessage("memAllocMem: obtained spectrum %s, base 0x%" PRIxPTR ", length %d\n", name,
                      reinterpret_cast<uintptr_t>(base), length);
    return base;
  };
  // The directory is attached before any object is opened, so that a
  // refused second owner never touches the live owner's objects.
  if (!pVastrelBlock && initVastrel() != 0) return obtained(nullptr);

  int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    report_errno(SAS_SEV_ERROR, name, "Couldn't open shared memory object", errno);
    return obtained(nullptr);
  }
  // An object left by an earlier owner is taken over only when it is ours.
  struct stat st {};
  const bool stat_ok = fstat(fd, &st) == 0;
  if (!stat_ok || st.st_uid != geteuid()) {
    const int err = stat_ok ? EPERM : errno;
    close(fd);
    report_errno(SAS_SEV_ERROR, name, "Couldn't open shared memory object", err);
    return obtained(nullptr);
  }
  // From here on a failure removes the object again: nothing could reach it.
  if (ftruncate(fd, length) != 0) {
    const int err = errno;
    close(fd);
    shm_unlink(object.c_str());
    report_errno(SAS_SEV_ERROR, name, "Couldn't set size of shared memory", err);
    return obtained(nullptr);
  }
  void* base = mmap(nullptr, static_cast<size_t>(length), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  const int map_err = errno;
  close(fd);
  if (base == MAP_FAILED) {
    shm_unlink(object.c_str());
    report_errno(SAS_SEV_ERROR, name, "Couldn't mmap shared memory", map_err);
    return obtained(nullptr);
  }

  if (writeEmptySlot(name, length) != 0) {
    report(SAS_SEV_ERROR, name, "Couldn't record spectrum", "", "Couldn't record spectrum");
    printf("Couldn't record spectrum %s\n", name);
    fflush(stdout);
    munmap(base, static_cast<size_t>(length));
    shm_unlink(object.c_str());
    return obtained(nullptr);
  }
  objects()[base] = CountObject{name, static_cast<size_t>(length)};

  if (mem_debug()) sasDebugMessage("memAllocMem: clearing %p for %d bytes\n", base, length);
  if (g_owner == MEM_STORE_SERVER) {
    // A system that cannot supply the pages faults here although the size
    // was accepted; the server's fault handler resumes at the guard point.
    if (!plosk::server::guarded([&] { memset(base, 0, static_cast<size_t>(length)); })) {
      report(SAS_SEV_ERROR, name, "SIGBUS: couldn't write to spectrum", "", "SIGBUS: couldn't write to spectrum");
      printf("SIGBUS: couldn't write to spectrum %s\n", name);
      fflush(stdout);
      memFreeMem(name, base);
      return obtained(nullptr);
    }
  } else {
    memset(base, 0, static_cast<size_t>(length));
  }
  return obtained(base);
}

int memFreeMem(const char* name, void* base) {
  if (!name || !base) return -1;
  if (mem_debug()) sasDebugMessage("memFreeMem: spectrum %s, addr %p\n", name, base);
  const int length = readFullSlot(name);
  if (mem_debug()) sasDebugMessage("memFreeMem: length %d\n", length);
  if (length == -1 || length == 0) return -1;

  int result = 0;
  auto it = objects().find(base);
  if (it == objects().end() || munmap(base, it->second.length) != 0) {
    report_errno(SAS_SEV_WARNING, name, "Unable to munmap spectrum", it == objects().end() ? EINVAL : errno);
    result = -1;
  } else {
    objects().erase(it);
    if (shm_unlink(vd::object_name(name, g_port).c_str()) != 0) {
      report_errno(SAS_SEV_WARNING, name, "Unable to shm_unlink spectrum", errno);
      result = -1;
    }
  }
  clearFullSlot(name);
  return result;
}

void* sasAllocMem(int blocks, int kind, void* old) {
  const bool server = g_owner == MEM_STORE_SERVER;
  if (mem_debug())
    sasDebugMessage(server ? "SpectrumServer: getting %d %s blocks\n" : "soapAllocMem: getting %d %s blocks\n",
                    blocks, kind_name(kind));
  const bool served = kind == MHEADER || kind == MSTRINGS || (kind == MCOUNTS && !server);
  void* p = nullptr;
  size_t size = 0;
  if (served && blocks > 0) {
    size = static_cast<size_t>(blocks) * plosk::spectrum::kBlockSize;
    size_t old_size = 0;
    if (kind == MSTRINGS && old) {
      auto it = block_sizes().find(old);
      old_size = it == block_sizes().end() ? 0 : it->second;
    } else {
      old = nullptr;
    }
    p = realloc(old, size);
    if (p) {
      if (old) block_sizes().erase(old);
      block_sizes()[p] = size;
      if (size > old_size) memset(static_cast<uint8_t*>(p) + old_size, 0, size - old_size);
    }
  }
  if (!p) {
    sasFail(SAS_DATA_ACCESS_ERROR, MSG_S_FAULT, "", "", "No memory for spectrum");
    return nullptr;
  }
  if (mem_debug())
    sasDebugMessage(server ? "SpectrumServer: found %d free %s bytes at 0x%" PRIxPTR "\n"
                           : "soapAllocMem: found %d free %s bytes at 0x%" PRIxPTR "\n",
                    static_cast<int>(size), kind_name(kind), reinterpret_cast<uintptr_t>(p));
  return p;
}

int sasFreeMem(void* address, int blocks, int kind) {
  if (mem_debug()) sasDebugMessage("SpectrumServer: freeing %d %s blocks at %p\n", blocks, kind_name(kind), address);
  if ((kind == MHEADER || kind == MSTRINGS || kind == MCOUNTS) && address) {
    block_sizes().erase(address);
    free(address);
  }
  return 0;
}

}  // extern "C"

#endif
