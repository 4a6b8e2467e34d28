// What the pieces of the shared-memory store share inside the server: this
// process's own record of every mapping and of its last layout (never what
// the shared records say), and the helpers of the store's pieces.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "korbast.h"
#include "shm_client.h"
#include "shm_store.h"

namespace pellorin::store {

namespace shm = plosk::shm;
using shm::UserObject;

inline constexpr int32_t kCreationFailure = 0x01010022;
inline constexpr int32_t kSegmentFailure = 0x01010023;

struct Area {
  uint32_t offset = 0;
  uint32_t size = 0;
  bool placed = false;
};

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Where the records of an entry's names are, so that a lookup by name does
// not walk the records.  The records live in memory others may write, so
// every answer is checked against the record itself; an answer that does not
// hold, and a name it does not know, are looked up by walking the records.
struct NameIndex {
  std::unordered_map<std::string, int, NameHash, std::equal_to<>> records;
  bool built = false;
};

// What this process holds of one entry's objects.
struct Local {
  UserObject* user = nullptr;
  uint8_t* spectra = nullptr;
  uint32_t spectra_len = 0;  // bytes of the object as laid out
  size_t mapped_len = 0;     // bytes actually mapped
  std::vector<Area> areas;   // by record number, as of the last layout
  // The records as the server last wrote them, from which a damaged user
  // object is made again.
  std::unique_ptr<UserObject> own;
  NameIndex names;
};

// The store's state in this process: one Local per control-table entry.
struct State {
  Local local[shm::kEntries];
};
State& state();

inline std::string object_name(const char* prefix, int key) { return prefix + std::to_string(key); }

// A 4-byte marker for the "address" fields of the shared records: non-zero
// while mapped.  The real address stays in this process.
inline uint32_t marker(const void* p) {
  if (!p) return 0;
  uint32_t low = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
  return low ? low : 1;
}

inline size_t map_length(uint32_t length) { return length ? length : 1; }

inline void log_line(int severity, const char* name, const char* detail, const char* text) {
  sasLogMessage(severity, name, detail, text);
}

template <class... A>
std::string fmt(const char* f, A... a) {
  char buf[512];
  snprintf(buf, sizeof buf, f, a...);
  return buf;
}

inline bool entry_in_use(const SHM_SYS_DESC& e) { return e.uid != 0 || e.chars != 0; }

inline std::string entry_directory(const SHM_SYS_DESC& e) {
  return std::string(e.directory, strnlen(e.directory, sizeof e.directory));
}

// The entry's directory is `directory` (of `length` characters).
inline bool entry_directory_is(const SHM_SYS_DESC& e, const char* directory, size_t length) {
  if (length > sizeof e.directory || memcmp(e.directory, directory, length) != 0) return false;
  return length == sizeof e.directory || e.directory[length] == '\0';
}

// The record's name when it is a used record with a sound length, else "".
inline std::string record_name(const SHM_SPEC_DESC& r) {
  if (r.chars == 0 || r.chars > shm::kMaxName) return "";
  return std::string(r.name, strnlen(r.name, r.chars));
}

// The current entry's Local when it has its user object mapped, else null.
Local* current_local();

// Record number of the used record of the entry that carries the name, or
// -1 (through the entry's name index).
int find_record(Local& l, std::string_view name);
// The server has written record `index` (carrying `name`, or freed when
// `name` is empty), or every record.
void note_record(Local& l, int index, std::string_view old_name, std::string_view name);
void forget_names(Local& l);

// Runs `fn` as the server itself (root when the server runs as root) and
// returns its result; the ids of the request are back afterwards.  The
// user objects belong to the server whoever a request is for.
template <class F>
auto as_server(F fn) -> decltype(fn()) {
  const uid_t euid = geteuid();
  const gid_t egid = getegid();
  const bool change = getuid() == 0 && euid != 0;
  if (change && seteuid(0) == 0) (void)!setegid(0);
  struct Back {
    bool change;
    uid_t euid;
    gid_t egid;
    ~Back() {
      if (!change) return;
      (void)!setegid(egid);
      (void)!seteuid(euid);
    }
  } back{change, euid, egid};
  return fn();
}

// A user object header this build uses in place.
inline bool usable_header(const UserObject& u) {
  return shm::records_offset(u.header.version) == static_cast<int>(shm::kRecordsOffset) &&
         u.header.maxShmSpec == shm::kRecords;
}

// The system's error of the last object that could not be made, sized or
// have its pages reserved.
extern int last_object_error;

// Removes the user object of entry `key` that cannot be used as it is (not
// the server's, writable by others, too small or damaged), giving back a
// copy of its records when they can still be read and it is a store of the
// server's or of the entry's own user (one an earlier server made); null
// otherwise and when there is no object.  A sound object is left alone
// (*kept true, null).
std::unique_ptr<UserObject> take_over_user_object(int key, int entry_uid, bool* kept);

// Attaches the spectrum object of entry `key` at `length` bytes (its pages
// reserved when `reserve`; a failed reservation leaves the object's size
// as it was); null when it does not exist or cannot be attached.
void* connect_spectra(int key, uint32_t length, bool reserve);

// Reserves the pages of the first `length` bytes of the spectrum object of
// entry `key`: 0, or -1 with errno (also in last_object_error).
int reserve_spectra(int key, uint32_t length);

// Removes the user object of entry `key`: 0, or -1 with errno.
int remove_user_object(int key);

// Keeps the server's own copy of the entry's records.
void keep_records(Local& l);

// Lets go of the spectrum object's mapping and the layout.
void forget_spectra(Local& l);

// Lays out the current entry's areas and attaches (with `create` creates)
// the spectrum object at the new size.
int lay_out(bool create);

}  // namespace pellorin::store
