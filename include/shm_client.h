// The store-client layer of the shared-memory spectrum store: what every
// program that reaches the store's objects needs, once.
//
//   last_component(path)           the text after the last "/"
//   record_matches / find_record   a spectrum record by name
//   open_object / check_object / map_object / attach_object
//                                  an existing store object, refused when it
//                                  is smaller than what will be used
//
// (The element size of each array type is plosk::spectrum::element_size in
// spectrum_header.h.)  Every program words its own messages: the calls say
// what failed and the system's error.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "shm_records.h"

namespace plosk::shm {

inline const char* last_component(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// A used record carries `name`: its length byte is the name's length (at
// most kMaxName) and its bytes are the name's.
inline bool record_matches(const SHM_SPEC_DESC& r, std::string_view name) {
  return !name.empty() && name.size() <= static_cast<size_t>(kMaxName) && r.chars == name.size() &&
         std::memcmp(r.name, name.data(), name.size()) == 0;
}

// The first record from `from` on that carries `name` in a mapped user object
// of `length` bytes (of any version it can read; see read_record), copied to
// *out: its number, or -1.
inline int find_record(const void* object, uint32_t length, std::string_view name, SHM_SPEC_DESC* out, int from = 0) {
  for (int i = from; i < kRecords; ++i) {
    SHM_SPEC_DESC r;
    if (!read_record(object, length, i, &r)) return -1;
    if (record_matches(r, name)) {
      if (out) *out = r;
      return i;
    }
  }
  return -1;
}

// Why an existing object could not be attached.
enum class AttachFailure { kNone, kOpen, kStat, kOwner, kOthersWrite, kTooSmall, kMap };

// Who may own an object this process follows.
enum class Owner {
  kAnyone,       // any owner (a client of the store)
  kSelfOrRoot,   // this process's user or root (a root server must not follow another user's object)
  kSelfPrivate,  // as kSelfOrRoot, and this process's own, writable by nobody else
};

struct Attached {
  void* address = nullptr;  // null on failure
  AttachFailure failure = AttachFailure::kNone;
  int error = 0;  // the system's error of the failing call (kOpen, kStat, kMap)
};

// The reason of an owner, permission or size refusal in words.
inline const char* refusal_text(AttachFailure f) {
  switch (f) {
    case AttachFailure::kOwner:
      return "owned by another user";
    case AttachFailure::kOthersWrite:
      return "writable by others";
    case AttachFailure::kTooSmall:
      return "object too small";
    default:
      return "";
  }
}

// Opens an existing object (never creating one): the descriptor, or -1 with
// errno.
inline int open_object(const std::string& name, bool writable) {
  return shm_open(name.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0);
}

// Checks an open object: its owner, and that it holds at least `need` bytes
// (with `need` 0 allowed only when `allow_empty`; a mapping past an object's
// end faults on first use).
inline AttachFailure check_object(int fd, uint64_t need, Owner owner, int* error, bool allow_empty = true) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = errno;
    return AttachFailure::kStat;
  }
  const uid_t me = geteuid();
  if (owner != Owner::kAnyone && st.st_uid != me && st.st_uid != 0) return AttachFailure::kOwner;
  if (owner == Owner::kSelfPrivate && (st.st_uid != me || (st.st_mode & 022) != 0)) return AttachFailure::kOthersWrite;
  if (static_cast<uint64_t>(st.st_size) < need || (need == 0 && !allow_empty)) return AttachFailure::kTooSmall;
  return AttachFailure::kNone;
}

// Maps `length` bytes (at least one) of an open object shared: the address,
// or null with errno.
inline void* map_object(int fd, size_t length, bool writable) {
  void* p = mmap(nullptr, length ? length : 1, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// Opens, checks and maps `length` bytes of an existing object; an object
// smaller than `length` (or a length of 0) is refused.
inline Attached attach_object(const std::string& name, size_t length, bool writable, Owner owner = Owner::kAnyone) {
  Attached a;
  const int fd = open_object(name, writable);
  if (fd < 0) {
    a.failure = AttachFailure::kOpen;
    a.error = errno;
    return a;
  }
  a.failure = check_object(fd, length, owner, &a.error, false);
  if (a.failure == AttachFailure::kNone) {
    a.address = map_object(fd, length, writable);
    if (!a.address) {
      a.failure = AttachFailure::kMap;
      a.error = errno;
    }
  }
  close(fd);
  return a;
}

}  // namespace plosk::shm
