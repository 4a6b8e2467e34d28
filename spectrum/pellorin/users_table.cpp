// The user table of the shared-memory spectrum server: in memory, or
// mapped from the capability file; what the process keeps per slot, and the
// per-user error text.
#include "users.h"

#include <crypt.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "shm_store.h"
#include "users_internal.h"
#include "trusted_files.h"

using namespace pellorin::users;

namespace pellorin::users {

// Built on the first call, so the initialisers of userTable and pUsertotal below can already use
// it while globals are being set up.
State& state() {
  static State s;
  return s;
}

// Empties only the descriptor fields of the slot; the table's spectrum marker is left to the
// caller, which clears it separately.
void free_descriptors(SlotLocal& s) {
  // (sasFreeDesc leaves no descriptor current that it frees.)
  if (s.desc) sasFreeDesc(s.desc);
  for (KeptDesc& k : s.kept) sasFreeDesc(k.desc);
  s.desc = nullptr;
  s.desc_file = FileId{};
  s.kept.clear();
}

}  // namespace pellorin::users

namespace pellorin {

// The index picks the slot, then the whole capability must match the stored one, so an old
// capability for a reused slot gives null. Unlike sasValidate, it changes neither user nor the
// effective ids.
USER* valid_user_of(const void* arg) {
  CAP c{};
  if (!cap_of(arg, &c) || c.index == caps::kNoIndex) return nullptr;
  USER& u = state().table->users[c.index];
  return in_use(u) && memcmp(&u.cap, &c, sizeof c) == 0 ? &u : nullptr;
}

SAS_DESC* current_descriptor() {
  if (!user) return nullptr;
  return state().slots[slot_index(user)].desc;
}

// Goes through the slots of all users, since several may have the same path mapped. The
// descriptors themselves stay in their slots.
void unmap_path(const char* path) {
  auto holds = [path](const SAS_DESC* d) { return d && d->path && strcmp(d->path, path) == 0; };
  for (SlotLocal& s : state().slots) {
    if (holds(s.desc)) sasUnmapFile(s.desc);
    for (KeptDesc& k : s.kept)
      if (holds(k.desc)) sasUnmapFile(k.desc);
  }
}

// Makes the descriptor for path current and moves the former one to the front of kept. With A
// current and kept B, C, a call for C leaves C current and kept A, B.
void use_descriptor_for(const char* path) {
  if (!user || !path) return;
  SlotLocal& s = state().slots[slot_index(user)];
  if (!s.desc || (s.desc->path && strcmp(s.desc->path, path) == 0)) return;
  auto it = std::find_if(s.kept.begin(), s.kept.end(),
                         [path](const KeptDesc& k) { return k.desc->path && strcmp(k.desc->path, path) == 0; });
  KeptDesc next;
  if (it != s.kept.end()) {
    next = *it;
    s.kept.erase(it);
  } else if (!s.desc->ismapped) {
    return;  // the current one holds nothing worth keeping
  } else if (s.kept.size() < kKeptDescriptors) {
    next.desc = sasAllocDesc();
    if (!next.desc) return;
  } else {
    // The least recently used one gives up its file for the path.
    next = s.kept.back();
    s.kept.pop_back();
    // The id described the file of the old path; current_file() would otherwise hand it out for
    // the new one.
    next.file = FileId{};
  }
  // Each way here left room for this entry, so kept never grows past kKeptDescriptors. It must
  // come before the two assignments below, which overwrite the current descriptor and its file.
  s.kept.insert(s.kept.begin(), KeptDesc{s.desc, s.desc_file});
  s.desc = next.desc;
  s.desc_file = next.file;
  sasSetDesc(s.desc);
}

// Points into the slot, so a write through it is kept with the current descriptor and moves with
// it in use_descriptor_for.
FileId* current_file() {
  if (!user) return nullptr;
  return &state().slots[slot_index(user)].desc_file;
}

// Null until sasValidate has attached a store directory for this user, which is when has_name_dir
// is set.
ListingPosition* listing_position() {
  if (!user) return nullptr;
  SlotLocal& s = state().slots[slot_index(user)];
  return s.has_name_dir ? &s.listing : nullptr;
}

// Drops what the process holds but leaves the in-use flags and capabilities in the table, so a
// mapped file keeps them for a later run.
void release_users() {
  for (int i = 0; i < caps::kSlots; ++i) {
    free_descriptors(state().slots[i]);
    state().slots[i] = SlotLocal{};
    state().table->users[i].spectrum = 0;
  }
  sasSetDesc(nullptr);
  // user points into the table, so it is cleared before the table may be unmapped.
  user = nullptr;
  if (state().table != &state().memory_table) {
    munmap(state().table, caps::kFileSize);
    state().table = &state().memory_table;
    userTable = state().table->users;
    pUsertotal = &state().table->usertotal;
  }
}

}  // namespace pellorin

extern "C" {

// These two mirror state().table and must be moved with it whenever the table changes, as
// sasOpenCapFile and release_users do.
USER* userTable = state().memory_table.users;
uint32_t* pUsertotal = &state().memory_table.usertotal;
USER* user = nullptr;

// Returns name whatever happens, so the result does not tell whether the file is in use. Every
// failure leaves state().table as it was.
const char* sasOpenCapFile(const char* name) {
  if (!name || !*name) {
    report("No filename supplied, using memory for capabilities.");
    return name;
  }
  // The file holds live capabilities and the ids the server switches to:
  // only the server may read or write it.  An existing file must be a
  // regular file of the server's user with no other name (one another user
  // made could hold capabilities of theirs).
  std::string why;
  // Exclusive creation comes first to tell a new file, which must be given its size, from an
  // existing one, which must be checked. Only EEXIST leads to the second open.
  int fd = plosk::files::create_file(name, O_RDWR | O_EXCL, 0600, why);
  if (fd >= 0 || errno != EEXIST) {
    report(fmt("Could not find %s, creating it.", name).c_str());
    // Growing the empty file fills it with zeros, so every slot starts with clear flags, that is,
    // not in use.
    if (fd < 0 || fchmod(fd, 0600) != 0 || ftruncate(fd, caps::kFileSize) != 0) {
      if (fd >= 0) {
        close(fd);
        // A leftover of the wrong size would be refused as no capabilities file at the next start.
        unlink(name);
      }
      report(fmt("Could not create %s, using memory for capabilities.", name).c_str());
      return name;
    }
  } else if ((fd = plosk::files::create_file(name, O_RDWR, 0600, why)) < 0) {
    report(fmt("Could not open %s, using memory for capabilities.", name).c_str());
    return name;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    report(fmt("Could not open %s, using memory for capabilities.", name).c_str());
    return name;
  }
  // The size must match before mapping, as touching mapped pages beyond the end of a file raises
  // SIGBUS.
  if (st.st_size != static_cast<off_t>(caps::kFileSize)) {
    printf("opencapfile: stat_buf.st_size %d len %d\n", static_cast<int>(st.st_size), caps::kFileSize);
    printf("opencapfile: usertotal %d USER %d USERS %d\n", 4, static_cast<int>(sizeof(USER)),
           static_cast<int>(sizeof(USER) * caps::kSlots));
    close(fd);
    report(fmt("%s is not a capabilities file, using memory.", name).c_str());
    return name;
  }
  // Any group or other bit refuses the file: 0640 & 077 leaves 040, while 0600 leaves 0.
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    close(fd);
    report(fmt("%s may be read or written by others, using memory for capabilities.", name).c_str());
    return name;
  }
  void* p = mmap(nullptr, caps::kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The mapping stays valid after the descriptor is closed.
  close(fd);
  if (p == MAP_FAILED) {
    report(fmt("Could not mmap %s, using memory for capabilities.", name).c_str());
    return name;
  }
  state().table = static_cast<USER_TABLE*>(p);
  userTable = state().table->users;
  pUsertotal = &state().table->usertotal;
  if (state().table->usertotal > caps::kSlots) state().table->usertotal = caps::kSlots;
  // The markers tell of descriptors, homes and texts held by an earlier process; this one has none
  // yet. Capabilities, flags and ids stay.
  for (USER& u : state().table->users) clear_local_markers(u);
  return name;
}

// Stores "path: errmsg" for the current user, cut to 255 bytes. The slot must have has_errmsg set,
// which sasAuthorise and sasValidate do.
void sasSetErrmsg(const char* path) {
  if (!user) return;
  SlotLocal& s = state().slots[slot_index(user)];
  std::string text = std::string(path ? path : "") + ": " + (errmsg ? errmsg : "");
  if (!s.has_errmsg) {
    if (sasLogging) sasLogMessage(SAS_SEV_WARNING, "", "", "No space for user's error message");
    printf("%s\n", "No space for user's error message");
    printf("%s: %s\n", path ? path : "", errmsg ? errmsg : "");
    return;
  }
  if (text.size() > 255) text.resize(255);
  s.errmsg = text;
}

// The pointer is into the slot's string and lasts only until that text is replaced or the slot is
// reset.
const char* sasGetErrmsg(void) {
  if (!user) return nullptr;
  SlotLocal& s = state().slots[slot_index(user)];
  return s.has_errmsg ? s.errmsg.c_str() : nullptr;
}

// Gives up mappings in one step per call: 0 when something was released, -1 when nothing was left
// to release.
int sasFreeLRUDesc(SAS_DESC* current) {
  // First the files the user of the descriptor being mapped keeps besides
  // it, the least recently used first.
  for (SlotLocal& s : state().slots) {
    if (s.desc != current) continue;
    for (auto k = s.kept.rbegin(); k != s.kept.rend(); ++k)
      if (k->desc->ismapped) {
        if (sasLogging) sasLogMessage(SAS_SEV_WARNING, "", "", "No address space left, unmapping another file");
        sasUnmapFile(k->desc);
        return 0;
      }
  }
  int best = -1;
  for (int i = 0; i < caps::kSlots; ++i) {
    const USER& u = state().table->users[i];
    // Never the descriptor being mapped.
    if (!in_use(u) || !state().slots[i].desc || state().slots[i].desc == current || u.time == 0) continue;
    // The smallest time wins, and the lower index on a tie: times 0, 50 and 20 pick the slot with
    // 20, since 0 is skipped above.
    if (best < 0 || u.time < state().table->users[best].time) best = i;
  }
  if (best < 0) return -1;
  if (sasLogging) sasLogMessage(SAS_SEV_WARNING, "", "", "No address space left, unmapping another file");
  // This takes the kept descriptors of that user too; sasValidate allocates a new current one at
  // the user's next request.
  free_descriptors(state().slots[best]);
  state().table->users[best].spectrum = 0;
  state().table->users[best].time = 0;
  return 0;
}

}  // extern "C"
