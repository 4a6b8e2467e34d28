// The shared-memory spectrum store's control table and entries: the
// control table "/shmcontrol", one user object "/shmuser."+key and one
// spectrum object "/shmspectra."+key per (user, directory).  The control
// table and the user objects are the server's and writable by it alone
// (histogramming programs read the records and write only the spectrum
// objects); still the server never addresses memory through what it reads
// there: it keeps its own record of every mapping, of the offsets and sizes
// of its last layout and of the records, checks each access against them,
// and makes a damaged user object again from its own copy.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "fault_guard.h"
#include "korbast.h"
#include "shm_store_internal.h"

using namespace pellorin::store;

extern "C" {

SHM_SYS_DESC* sysShmAddr = nullptr;
uint32_t sysShmSize = shm::kControlSize;
SHM_SYS_DESC* pShmSys = nullptr;
int userentry = -1;
uint32_t userShmSize = shm::kUserSize;
SHM_HDR_DESC* shmHdrDesc = nullptr;
SHM_SEG_DESC* shmSegDesc = nullptr;
SHM_SEG_DESC* pShmSeg = nullptr;
SHM_SPEC_DESC* shmSpecDesc = nullptr;
int32_t thisVersion = shm::kVersion;
int32_t AllocateSpectrumHeader = 0;
shmUnmapPathFn shmUnmapPathHook = nullptr;

}  // extern "C"

namespace pellorin::store {

State& state() {
  static State s;
  return s;
}

Local* current_local() {
  if (!pShmSys || userentry < 0 || userentry >= shm::kEntries) return nullptr;
  Local& l = state().local[userentry];
  return l.user ? &l : nullptr;
}

void keep_records(Local& l) {
  if (!l.user) return;
  if (!l.own) l.own = std::make_unique<UserObject>();
  UserObject* own = l.own.get();
  const UserObject* u = l.user;
  plosk::server::guarded([&] { memcpy(own, u, sizeof *own); });
}

void forget_spectra(Local& l) {
  if (l.spectra) munmap(l.spectra, l.mapped_len);
  l.spectra = nullptr;
  l.spectra_len = 0;
  l.mapped_len = 0;
  for (Area& a : l.areas) a = Area{};
}

}  // namespace pellorin::store

namespace {

// A new user object for entry `key` holding `records` (a fresh store when
// null); null when it cannot be made.
UserObject* make_user_object(int key, const UserObject* records) {
  auto* u = static_cast<UserObject*>(create_user_segment(key, shm::kUserSize));
  if (!u) return nullptr;
  if (records) {
    memcpy(u, records, sizeof *u);
  } else {
    memset(u, 0, sizeof *u);
    u->header.maxShmSegSize = shm::kMaxSegSize;
    u->header.numShmSpec = 0;
    u->header.maxShmSpec = shm::kRecords;
    u->header.version = thisVersion;
  }
  u->segment.shmkey = key;
  return u;
}

// Makes the user object of a mapped entry again from the server's own copy
// of its records: 0, or -1 when no new object can be made.
int restore_user_object(int key) {
  Local& l = state().local[key];
  printf("checkShmUser: user object of entry %d damaged, made again from the server's records\n", key);
  if (l.user) munmap(l.user, shm::kUserSize);
  l.user = nullptr;
  if (remove_user_object(key) != 0)
    printf("Unable to unlink memory %s (%s)\n", object_name(shm::kUserPrefix, key).c_str(), strerror(errno));
  UserObject* u = make_user_object(key, l.own.get());
  if (!u) return -1;
  u->segment.addr = marker(l.spectra);
  l.user = u;
  if (l.areas.size() != static_cast<size_t>(shm::kRecords)) l.areas.assign(shm::kRecords, Area{});
  if (pShmSys) pShmSys->shmaddr = marker(u);
  keep_records(l);
  return 0;
}

}  // namespace

extern "C" {

int initShmSystem(void) {
  auto* table = static_cast<SHM_SYS_DESC*>(connect_control_segment(shm::kControlSize));
  if (table) {
    // Addresses of an earlier server process mean nothing now.
    for (int i = 0; i < shm::kEntries; ++i) table[i].shmaddr = 0;
  } else {
    table = static_cast<SHM_SYS_DESC*>(create_control_segment(shm::kControlSize));
    if (!table) return -1;
    for (int i = 0; i < shm::kEntries; ++i) {
      table[i].uid = 0;
      table[i].shmkey = 0;
      table[i].shmaddr = 0;
      table[i].chars = 0;
      table[i].directory[0] = '\0';
    }
  }
  sysShmAddr = table;
  sysShmSize = shm::kControlSize;
  printf("Shm Spectrum Server: tablesize %d addr %p\n", shm::kControlSize, static_cast<void*>(table));
  return 0;
}

int checkShmUser(USER* user, const char* directory) {
  userShmSize = shm::kUserSize;
  pShmSys = nullptr;
  userentry = -1;
  shmHdrDesc = nullptr;
  shmSegDesc = pShmSeg = nullptr;
  shmSpecDesc = nullptr;
  if (!sysShmAddr || !user || !directory) {
    sasSetError(SAS_DATA_ACCESS_ERROR, "Shm segment connection failure");
    return -1;
  }
  const size_t len = strlen(directory);
  if (len > static_cast<size_t>(shm::kMaxDirectory)) {
    sasSetError(SAS_DATA_ACCESS_ERROR, "Shm segment connection failure");
    log_line(4, "Shm segment connection failure", "[initShm]",
             fmt("Path length exceeded (%d > %d)", static_cast<int>(len), shm::kMaxDirectory).c_str());
    return -1;
  }
  int found = -1;
  for (int i = 0; i < shm::kEntries && found < 0; ++i) {
    const SHM_SYS_DESC& e = sysShmAddr[i];
    if (entry_in_use(e) && e.uid == user->uid && e.chars == len && entry_directory_is(e, directory, len)) found = i;
  }
  if (found < 0) {
    printf("Pellorin checkShmUser: uid %d path %s does not exist\n", user->uid, directory);
    for (int i = 0; i < shm::kEntries && found < 0; ++i)
      if (!entry_in_use(sysShmAddr[i])) found = i;
  }
  if (found < 0) {
    sasSetError(SAS_DATA_ACCESS_ERROR, "Shm segment connection failure");
    log_line(4, "Shm segment connection failure", "[initShm]", "No free use slot");
    return -1;
  }
  SHM_SYS_DESC& e = sysShmAddr[found];
  const SHM_SYS_DESC before = e;
  e.uid = user->uid;
  e.shmkey = found;
  memset(e.directory, 0, sizeof e.directory);
  memcpy(e.directory, directory, len);
  e.chars = static_cast<uint8_t>(len);
  pShmSys = &e;
  userentry = found;
  if (!state().local[found].user && attachUserBase(user) != 0) {
    e = before;  // a failed attach leaves the table as it was
    pShmSys = nullptr;
    userentry = -1;
    sasSetError(SAS_DATA_ACCESS_ERROR, "Shm segment connection failure");
    return -1;
  }
  UserObject* u = state().local[found].user;
  // A user object shrunk or overwritten since it was mapped (only root can
  // do that now, but stores of earlier servers were open to everybody) is
  // made again from the server's own copy of its records.
  bool whole = false;
  plosk::server::guarded([&] {
    const volatile uint8_t* b = reinterpret_cast<const volatile uint8_t*>(u);
    (void)b[shm::kUserSize - 1];
    whole = usable_header(*u);
  });
  if (!whole && restore_user_object(found) != 0) {
    Local& l = state().local[found];
    forget_spectra(l);
    l.areas.clear();
    forget_names(l);
    e.shmaddr = 0;
    pShmSys = nullptr;
    userentry = -1;
    sasSetError(SAS_DATA_ACCESS_ERROR, "Shm segment connection failure");
    return -1;
  }
  u = state().local[found].user;
  shmHdrDesc = &u->header;
  shmSegDesc = pShmSeg = &u->segment;
  shmSpecDesc = u->spectrum;
  const uint32_t now = static_cast<uint32_t>(time(nullptr));
  user->time = now;
  shmHdrDesc->time = now;
  if (!state().local[found].spectra) attachSpectrumBase();
  return 0;
}

int attachUserBase(USER* user) {
  const int key = userentry;
  if (key < 0 || !pShmSys) return -1;
  Local& l = state().local[key];
  // An object of the server's own that nobody else can write is used as it
  // is; any other is replaced by one of the server's, which keeps the
  // records of a store an earlier server made open to everybody.
  auto* u = static_cast<UserObject*>(connect_user_segment(key, shm::kUserSize));
  if (u && !usable_header(*u)) {
    printf("attachUserBase: store version 0x%x not usable\n", u->header.version);
    munmap(u, shm::kUserSize);
    u = nullptr;
  }
  if (u) {
    printf("attachUserBase: not creating ...UserBase %p  SpecBase addr %p\n", static_cast<void*>(u),
           reinterpret_cast<void*>(static_cast<uintptr_t>(u->segment.addr)));
    u->segment.addr = 0;
  } else {
    bool sound = false;
    std::unique_ptr<UserObject> kept = take_over_user_object(key, user ? user->uid : -1, &sound);
    if (sound) return -1;
    u = make_user_object(key, kept.get());
    if (!u) return -1;
    u->segment.addr = 0;
  }
  l.user = u;
  l.areas.assign(shm::kRecords, Area{});
  forget_names(l);
  pShmSys->shmaddr = marker(u);
  keep_records(l);
  return 0;
}

int zapShmUser(void) {
  Local* l = current_local();
  if (!l) return 0;
  const int key = userentry;
  if (sasDebug & SAS_DEBUG_STORE) sasDebugMessage("Detaching directory segment key %d at %x\n", key, marker(l->user));
  if (l->spectra) {
    if (delete_spectrum_segment(key, l->spectra, static_cast<uint32_t>(l->mapped_len)) != 0) return -1;
    l->spectra = nullptr;
  } else {
    shm_unlink(object_name(shm::kSpectraPrefix, key).c_str());
  }
  forget_spectra(*l);
  delete_user_segment(key, l->user, shm::kUserSize);
  l->user = nullptr;
  l->areas.clear();
  l->own.reset();
  forget_names(*l);
  SHM_SYS_DESC& e = *pShmSys;
  memset(e.directory, 0, sizeof e.directory);
  e.chars = 0;
  e.shmaddr = 0;
  e.usage = 0;
  e.uid = 0;
  e.shmkey = 0;
  pShmSys = nullptr;
  userentry = -1;
  shmHdrDesc = nullptr;
  shmSegDesc = pShmSeg = nullptr;
  shmSpecDesc = nullptr;
  return 0;
}

int shmInitTable(int sig) {
  Local* l = current_local();
  if (!l) return sig;
  const int key = userentry;
  const std::string dir = entry_directory(*pShmSys);
  UserObject* u = l->user;
  for (int i = 0; i < shm::kRecords; ++i) {
    SHM_SPEC_DESC& r = u->spectrum[i];
    const std::string name = record_name(r);
    if (!name.empty() && shmUnmapPathHook) shmUnmapPathHook((dir + "/" + name).c_str());
    r.chars = 0;
    memset(r.name, 0, sizeof r.name);
    r.size = 0;
    r.shmdesc_index = -1;
    r.shmdesc_offset = 0;
  }
  u->header.numShmSpec = 0;
  forget_names(*l);
  if (l->spectra) {
    delete_spectrum_segment(key, l->spectra, static_cast<uint32_t>(l->mapped_len));
    l->spectra = nullptr;
  }
  forget_spectra(*l);
  u->segment.addr = 0;
  u->segment.size = 0;
  pShmSys->usage = 0;
  keep_records(*l);
  printf("Shm Spectrum Server: shmInitTable user %d\n", key);
  fflush(stdout);
  return sig;
}

int shmListTable(int sig) {
  sasDebugMessage("Pellorin base: base=%08x size=%d id=%d\n", marker(sysShmAddr), sysShmSize, 0);
  if (!sysShmAddr) return sig;
  for (int i = 0; i < shm::kEntries; ++i) {
    const SHM_SYS_DESC& e = sysShmAddr[i];
    const Local& l = state().local[i];
    if (!entry_in_use(e) || !l.user) continue;
    const UserObject* u = l.user;
    sasDebugMessage("Pellorin entry %d: uid %d base=%p key=%d path %s\n", i, e.uid, static_cast<const void*>(u),
                    e.shmkey, entry_directory(e).c_str());
    sasDebugMessage("  Segment configuration: maxsize %08x key %d\n", u->header.maxShmSegSize, u->segment.shmkey);
    if (!e.usage) continue;
    sasDebugMessage("    segment %d: base=%p size=%d id=%d usage %d\n", i, static_cast<void*>(l.spectra), l.spectra_len,
                    0, e.usage);
    sasDebugMessage("  Spectrum configuration: %d/%d \n", u->header.numShmSpec, u->header.maxShmSpec);
    for (int n = 0; n < shm::kRecords; ++n) {
      const SHM_SPEC_DESC& r = u->spectrum[n];
      if (r.chars == 0 && r.size == 0) continue;
      const Area& a = l.areas[n];
      const void* base = a.placed && l.spectra ? l.spectra + a.offset : nullptr;
      sasDebugMessage("    spectrum %d: %s/%s offset %d base=%p size=%d\n", n, entry_directory(e).c_str(),
                      record_name(r).c_str(), r.shmdesc_offset, base, r.size);
    }
  }
  return sig;
}

}  // extern "C"

namespace pellorin {

void shm_forget_current() {
  pShmSys = nullptr;
  userentry = -1;
  shmHdrDesc = nullptr;
  shmSegDesc = pShmSeg = nullptr;
  shmSpecDesc = nullptr;
}

void shm_detach_all() {
  for (int i = 0; i < shm::kEntries; ++i) {
    Local& l = state().local[i];
    forget_spectra(l);
    if (l.user) munmap(l.user, shm::kUserSize);
    l.user = nullptr;
    l.areas.clear();
    l.own.reset();
    forget_names(l);
    if (sysShmAddr) sysShmAddr[i].shmaddr = 0;
  }
  if (sysShmAddr) munmap(sysShmAddr, sysShmSize);
  sysShmAddr = nullptr;
  pShmSys = nullptr;
  userentry = -1;
}

}  // namespace pellorin
