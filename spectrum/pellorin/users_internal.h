// What the pieces of the server's users share: the user table in use (in
// memory, or mapped from the capability file) and what the process keeps per
// slot, in one state, and the helpers of the pieces.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "korbast.h"
#include "sas_capability.h"
#include "users.h"

namespace pellorin::users {

namespace caps = plosk::caps;

// A descriptor with the file it mapped, as a status of its path saw it
// (none known: 0, 0).
struct KeptDesc {
  SAS_DESC* desc = nullptr;
  FileId file;
};

// What the process keeps per slot; the slot itself holds only markers.
struct SlotLocal {
  bool has_errmsg = false;
  std::string errmsg;
  SAS_DESC* desc = nullptr;  // the current one
  FileId desc_file;          // the file it mapped
  // The user's other descriptors, the most recently used first, so that
  // reads that go from spectrum to spectrum find theirs still mapped.
  std::vector<KeptDesc> kept;
  bool has_home = false;
  std::string home;
  bool has_groups = false;
  std::vector<gid_t> groups;  // the user's supplementary groups
  // The name directory, from the first store attach until release; it
  // holds where the user's last listing stopped.
  bool has_name_dir = false;
  ListingPosition listing;
};

// The effective ids and groups the server has given itself: root's, a
// user's, or unknown (at start, and after a change the system refused), so
// that a request of the user the server already is costs no change.
struct Identity {
  enum Kind { kUnknown, kRoot, kUser };
  Kind kind = kUnknown;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

struct State {
  USER_TABLE memory_table;
  USER_TABLE* table = &memory_table;
  SlotLocal slots[caps::kSlots];
  std::vector<gid_t> root_groups;
  bool root_groups_saved = false;
  Identity identity;
};
State& state();

inline void report(const char* text) { sasDebugMessage("Shm Spectrum Server: %s\n", text); }

template <class... A>
std::string fmt(const char* f, A... a) {
  char buf[512];
  snprintf(buf, sizeof buf, f, a...);
  return buf;
}

inline bool in_use(const USER& u) { return (u.flags & caps::kInUse) != 0; }
inline int age(const USER& u) { return static_cast<int>((u.flags & caps::kAgeMask) >> caps::kAgeShift); }
inline int slot_index(const USER* u) { return static_cast<int>(u - state().table->users); }

inline void clear_local_markers(USER& u) {
  u.errmsg = 0;
  u.spectrum = 0;
  u.home = 0;
  u.time = 0;
  u.directory = 0;
}

inline bool cap_is_zero(const CAP& c) {
  static const CAP zero{};
  return memcmp(&c, &zero, sizeof c) == 0;
}

inline bool cap_of(const void* arg, CAP* cap) {
  if (!arg) return false;
  memcpy(cap, arg, sizeof *cap);
  return true;
}

// Takes on the ids and groups of a slot's user (returning to root first
// when the server is another user now; nothing when it is this user
// already); false (status set) when the system refuses.
bool switch_to(SlotLocal& s, const USER& u);

// Frees every descriptor of the slot (and leaves none current when one of
// them was).
void free_descriptors(SlotLocal& s);

// True when `word` stands alone among the whitespace-separated words of the
// trust file `path` (a word of more than 255 characters never matches).
// With `owner_check` the file must belong to `owner` or root and be
// writable by neither its group nor others.
bool trust_file_holds(const std::string& path, const std::string& word, bool owner_check, uid_t owner);

}  // namespace pellorin::users
