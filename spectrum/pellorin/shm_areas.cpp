// The spectrum records of the current entry and their areas: claiming and
// releasing a record, and where a spectrum's counts are.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "fault_guard.h"
#include "korbast.h"
#include "shm_store_internal.h"

using namespace pellorin::store;

namespace pellorin::store {

namespace {

// Every used record's name, at the first record that carries it.
void build_names(Local& l) {
  NameIndex& x = l.names;
  x.records.clear();
  for (int i = 0; i < shm::kRecords; ++i) {
    SHM_SPEC_DESC r;
    if (!shm::read_record(l.user, shm::kUserSize, i, &r)) break;
    if (r.chars == 0 || r.chars > shm::kMaxName) continue;
    x.records.try_emplace(std::string(r.name, r.chars), i);
  }
  // Set even when the walk stopped early: a name missing from the index costs find_record a scan,
  // not a wrong answer.
  x.built = true;
}

}  // namespace

// Treats the index as a hint: a hit counts only if the record still carries the name, otherwise
// the records themselves are scanned. Gives -1 for an empty or overlong name.
int find_record(Local& l, std::string_view name) {
  if (!l.user || name.empty() || name.size() > static_cast<size_t>(shm::kMaxName)) return -1;
  NameIndex& x = l.names;
  if (!x.built) build_names(l);
  auto it = x.records.find(name);
  if (it != x.records.end()) {
    SHM_SPEC_DESC r;
    if (shm::read_record(l.user, shm::kUserSize, it->second, &r) && shm::record_matches(r, name)) return it->second;
  }
  // A name the index does not know, or a record changed by another process.
  const int i = shm::find_record(l.user, shm::kUserSize, name, nullptr);
  // The scan's answer corrects the index, so the next lookup of a moved name hits at once; an
  // entry is dropped only when no record has the name.
  if (i >= 0)
    x.records.insert_or_assign(std::string(name), i);
  else if (it != x.records.end())
    x.records.erase(it);
  return i;
}

// Keeps a built index in step with a record change; an empty old or new name skips that half. An
// unbuilt index needs nothing, as building reads the records afresh. The old name is erased only
// if it points at this record, so a duplicate held by another record stays indexed.
void note_record(Local& l, int index, std::string_view old_name, std::string_view name) {
  NameIndex& x = l.names;
  if (!x.built) return;
  if (!old_name.empty())
    if (auto it = x.records.find(old_name); it != x.records.end() && it->second == index) x.records.erase(it);
  if (!name.empty()) x.records.insert_or_assign(std::string(name), index);
}

void forget_names(Local& l) {
  l.names.records.clear();
  l.names.built = false;
}

}  // namespace pellorin::store

extern "C" {

// Claims a record for the name but places no area; that is left to lay_out. A record holding size
// 4096 refuses a request for 8192, while one whose size is 0 takes the new size. Returns -1
// without a store or a free record.
int shmAllocateSpectrumSpace(const char* path, uint32_t size) {
  Local* l = current_local();
  const char* name = prunetail(path ? path : "");
  if (sasDebug & SAS_DEBUG_STORE)
    sasDebugMessage("pellorinCreateSpectrum: entering shmAllocateSpectrumSpace specbase %p\n",
                    l ? static_cast<void*>(l->spectra) : nullptr);
  if (!l) return -1;
  UserObject* u = l->user;
  int index = find_record(*l, name);
  bool was_free = false;
  if (index >= 0) {
    const uint32_t had = u->spectrum[index].size;
    if (had != 0 && had != size) {
      errmsg = "Shm segment creation failure";
      log_line(4, errmsg, fmt("size=%08x/newsize=%08x/errno=%d", had, size, errno).c_str(), "");
      return kCreationFailure;
    }
  } else {
    for (int i = 0; i < shm::kRecords && index < 0; ++i)
      if (u->spectrum[i].chars == 0) index = i;
    if (index < 0) return -1;
    was_free = true;
  }
  const size_t n = strlen(name);
  // Tested before the first write to the record, so a refused name leaves the table as it was.
  if (n > static_cast<size_t>(shm::kMaxName)) {
    errmsg = "Shm segment creation failure";
    log_line(4, errmsg, fmt("chars=%08x/errno=%d", static_cast<unsigned>(n), errno).c_str(), "");
    return kCreationFailure;
  }
  SHM_SPEC_DESC& r = u->spectrum[index];
  const bool resized = r.size != size;
  r.chars = static_cast<uint8_t>(n);
  memset(r.name, 0, sizeof r.name);
  memcpy(r.name, name, n);
  r.size = size;
  u->header.numShmSpec += 1;
  note_record(*l, index, "", std::string_view(name, n));
  // Claiming an existing name again at its old size skips this, so its area and counts stay
  // reachable.
  if (was_free || resized) {
    // No place until the next layout.
    r.shmdesc_index = -1;
    l->areas[index] = Area{};
  }
  keep_records(*l);
  if (sasDebug & SAS_DEBUG_STORE)
    log_line(2, "Allocate spectrum space", fmt("pShmSpec %08x Index=%d/Result=%d", marker(&r), index, 0).c_str(), "");
  return 0;
}

// Frees the record only; the counts stay in the object until a later layout moves other areas over
// them or drops the space.
int shmDeallocateSpectrumSpace(const char* path) {
  Local* l = current_local();
  if (!l) return -1;
  const char* name = prunetail(path ? path : "");
  int index = find_record(*l, name);
  if (index < 0) return -1;
  SHM_SPEC_DESC& r = l->user->spectrum[index];
  note_record(*l, index, name, "");
  // With -1 here, a layout after a restart does not take the recorded offset for the place of live
  // counts.
  r.shmdesc_index = -1;
  r.chars = 0;
  memset(r.name, 0, sizeof r.name);
  r.size = 0;
  l->areas[index] = Area{};
  keep_records(*l);
  return 0;
}

// Failure is the pointer value -1, not null as in shm_area, so callers must compare against that.
void* shmGetMemBase(const char* path) {
  uint32_t length = 0;
  void* p = pellorin::shm_area(path, &length);
  if (!p) {
    errmsg = "ShmGetMemBase";
    const std::string dir = pShmSys ? entry_directory(*pShmSys) : std::string();
    log_line(2, dir.c_str(), fmt("base=%p", static_cast<void*>(nullptr)).c_str(), errmsg);
    return reinterpret_cast<void*>(-1);
  }
  return p;
}

void* shmSpectrumCreated(const char* path) {
  Local* l = current_local();
  if (!l || !l->spectra) return nullptr;
  int index = find_record(*l, prunetail(path ? path : ""));
  if (index < 0 || !l->areas[index].placed) return nullptr;
  const Area& a = l->areas[index];
  // The sum is taken in 64 bits: offset 0xFFFFFF00 plus size 0x200 would wrap to 0x100 in 32 bits
  // and pass the test.
  if (uint64_t(a.offset) + a.size > l->spectra_len) return nullptr;
  return l->spectra + a.offset;
}

// Expects the bare last component, as no path is pruned here. Sets the error status on failure,
// which shm_has_record does not.
int checkShmName(const char* name) {
  Local* l = current_local();
  if (l && find_record(*l, name ? name : "") >= 0) return 0;
  sasSetError(SAS_PATHNAME_INVALID, "Spectrum has no record in the shared memory store");
  return -1;
}

}  // extern "C"

namespace pellorin {

bool shm_has_record(const char* name) {
  Local* l = current_local();
  return l && find_record(*l, name ? name : "") >= 0;
}

// The length is zeroed first, so a null result comes with length 0. The pointer holds only until
// the next layout, which may move the area or map the object anew.
uint8_t* shm_area(const char* path, uint32_t* length) {
  if (length) *length = 0;
  Local* l = current_local();
  if (!l) return nullptr;
  int index = find_record(*l, prunetail(path ? path : ""));
  if (index < 0) return nullptr;
  // Areas are placed only while this process has the object mapped at the
  // size of its layout.
  if (!l->spectra) return nullptr;
  const Area& a = l->areas[index];
  if (!a.placed || uint64_t(a.offset) + a.size > l->spectra_len) return nullptr;
  if (sasDebug & SAS_DEBUG_STORE)
    sasDebugMessage("pellorinGetMemBase: %s returning %p (%d)\n", path, static_cast<void*>(l->spectra + a.offset),
                    index);
  if (length) *length = a.size;
  return l->spectra + a.offset;
}

}  // namespace pellorin
