// The store's objects: creating a new one (never taking over one that
// exists), attaching an existing one (refusing one planted by another user
// or too small), and letting go of them.  Each step prints its progress.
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
#include "ipc_objects.h"
#include "korbast.h"
#include "shm_store_internal.h"

using namespace pellorin::store;

namespace pellorin::store {
extern int last_object_error;
}

namespace {

// Reserves the pages of the first `length` bytes of an object, so that a
// file system that cannot hold it fails here instead of faulting a later
// access.  False with errno.
bool reserve_pages(int fd, uint32_t length) {
  if (length == 0) return true;
  const int rc = posix_fallocate(fd, 0, static_cast<off_t>(length));
  if (rc == 0) return true;
  errno = rc;
  return false;
}

void* map_fd(int fd, uint32_t length, const std::string& name) {
  void* p = shm::map_object(fd, length, true);
  if (!p) printf("Connect: Unable to mmap memory %s (%s)\n", name.c_str(), strerror(errno));
  return p;
}

// Refuses an object planted by someone else or smaller than what will be
// used: a root server must not follow another user's object.
bool object_acceptable(int fd, const std::string& name, uint64_t need, bool private_mode) {
  int err = 0;
  const shm::AttachFailure f =
      shm::check_object(fd, need, private_mode ? shm::Owner::kSelfPrivate : shm::Owner::kSelfOrRoot, &err);
  if (f == shm::AttachFailure::kNone) return true;
  // Whose an object of another user is, by name.
  struct stat st {};
  std::string text = f == shm::AttachFailure::kStat ? strerror(err) : shm::refusal_text(f);
  if (f == shm::AttachFailure::kOwner && fstat(fd, &st) == 0) text = "belongs to " + plosk::ipc::user_named(st.st_uid);
  printf("Unable to connect to memory %s (%s)\n", name.c_str(), text.c_str());
  return false;
}

int open_existing(const std::string& name) {
  int fd = shm::open_object(name, true);
  if (fd < 0) {
    if (errno == ENOENT)
      printf("Connect: Couldn't find shared memory for %s\n", name.c_str());
    else
      printf("Unable to connect to memory %s (%s)\n", name.c_str(), strerror(errno));
  }
  return fd;
}

// Creates a new object (never one that exists: a planted object is not
// taken over).  `strict` makes a failed permission or size change fatal.
void* create_object(const std::string& name, uint32_t length, mode_t mode, bool strict) {
  int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (fd < 0) {
    struct stat st {};
    if (errno == ENOENT)
      printf("Create: Couldn't find shared memory for %s\n", name.c_str());
    else if (errno == EEXIST && lstat(("/dev/shm" + name).c_str(), &st) == 0 && st.st_uid != geteuid())
      printf("Unable to create memory %s (/dev/shm%s belongs to %s)\n", name.c_str(), name.c_str(),
             plosk::ipc::user_named(st.st_uid).c_str());
    else
      printf("Unable to create memory %s (%s)\n", name.c_str(), strerror(errno));
    return nullptr;
  }
  bool ok = true;
  if (fchmod(fd, mode) != 0) {
    printf("Unable to chmod memory %s (%s)\n", name.c_str(), strerror(errno));
    ok = !strict;
  }
  if (ok && ftruncate(fd, length) != 0) {
    // An object without its size cannot be used, whatever the kind.
    printf("Unable to truncate memory %s (%s)\n", name.c_str(), strerror(errno));
    ok = false;
  }
  if (ok && !reserve_pages(fd, length)) {
    last_object_error = errno;
    printf("Unable to reserve memory %s (%s)\n", name.c_str(), strerror(errno));
    ok = false;
  }
  void* p = ok ? map_fd(fd, length, name) : nullptr;
  close(fd);
  if (!p) shm_unlink(name.c_str());
  return p;
}

int unmap(void* address, size_t length, const char* name) {
  if (!address) return 0;
  int ret = munmap(address, length);
  if (ret != 0) printf("Unable to munmap memory %s (%s)\n", name, strerror(errno));
  return ret;
}

int unlink_object(const std::string& name) {
  int ret = shm_unlink(name.c_str());
  if (ret != 0) printf("Unable to unlink memory %s (%s)\n", name.c_str(), strerror(errno));
  return ret;
}

// Attaches an existing object: checked (holding `need` bytes; the
// private control table owned by this process alone), given `length` bytes
// first when `resize`, then mapped.  *opened: false when there is no such
// object to open.
void* attach_existing(const std::string& name, uint32_t length, uint64_t need, bool private_mode, bool resize,
                      bool reserve, bool* opened) {
  int fd = open_existing(name);
  *opened = fd >= 0;
  if (fd < 0) return nullptr;
  void* p = nullptr;
  if (object_acceptable(fd, name, need, private_mode)) {
    struct stat st {};
    const bool sized = fstat(fd, &st) == 0;
    if (resize && ftruncate(fd, length) != 0) {
      printf("Unable to truncate memory %s (%s)\n", name.c_str(), strerror(errno));
    } else if (resize && reserve && !reserve_pages(fd, length)) {
      // The object keeps the size it had: nothing of it is lost.
      last_object_error = errno;
      printf("Unable to reserve memory %s (%s)\n", name.c_str(), strerror(errno));
      if (sized && ftruncate(fd, st.st_size) != 0)
        printf("Unable to truncate memory %s (%s)\n", name.c_str(), strerror(errno));
    } else {
      p = map_fd(fd, length, name);
    }
  }
  close(fd);
  return p;
}

// A spectrum or user object of entry `key` ("Spectrum" or "User" in the
// progress lines), created new or an existing one attached.
void* create_segment(const char* prefix, const char* kind, int key, uint32_t length, mode_t mode, bool strict) {
  const std::string name = object_name(prefix, key);
  printf("Create: Spectrum shared memory for %s size %d\n", name.c_str(), length);
  void* p = create_object(name, length, mode, strict);
  printf("Create %s shm segment addr %p\n", kind, p);
  return p;
}

void* connect_segment(const char* prefix, const char* kind, int key, uint32_t length, uint64_t need, bool private_mode,
                      bool resize, bool reserve = true) {
  const std::string name = object_name(prefix, key);
  printf("Connect %s shm segment %s key %d length %d\n", kind, name.c_str(), key, length);
  bool opened = false;
  void* p = attach_existing(name, length, need, private_mode, resize, reserve, &opened);
  if (!opened) return nullptr;
  printf("Connect %s shm segment addr %p length %d\n", kind, p, length);
  return p;
}

}  // namespace

namespace pellorin::store {

int last_object_error = 0;

std::unique_ptr<UserObject> take_over_user_object(int key, int entry_uid, bool* kept) {
  *kept = false;
  const std::string name = object_name(shm::kUserPrefix, key);
  return as_server([&]() -> std::unique_ptr<UserObject> {
    const int fd = shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    std::unique_ptr<UserObject> copy;
    struct stat st {};
    const char* why = "damaged";
    bool sound = false;  // the server's own, whole, and nobody else's to write
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) >= shm::kUserSize) {
      if (st.st_uid != geteuid() && static_cast<int64_t>(st.st_uid) != entry_uid) {
        why = "owned by another user";
      } else if (void* p = mmap(nullptr, shm::kUserSize, PROT_READ, MAP_SHARED, fd, 0); p != MAP_FAILED) {
        copy = std::make_unique<UserObject>();
        UserObject* c = copy.get();
        if (!plosk::server::guarded([&] { memcpy(c, p, sizeof *c); }) || !usable_header(*c)) {
          copy.reset();
        } else {
          why = "writable by others";
          sound = st.st_uid == geteuid() && (st.st_mode & 022) == 0;
        }
        munmap(p, shm::kUserSize);
      }
    }
    close(fd);
    // A sound store that could not be attached for another reason (no
    // memory, say) stays: the request fails, the records are kept.
    if (sound) {
      *kept = true;
      return nullptr;
    }
    printf("attachUserBase: replacing %s (%s)%s\n", name.c_str(), why, copy ? ", keeping its records" : "");
    if (shm_unlink(name.c_str()) != 0) {
      printf("Unable to unlink memory %s (%s)\n", name.c_str(), strerror(errno));
      return nullptr;
    }
    return copy;
  });
}

void* connect_spectra(int key, uint32_t length, bool reserve) {
  return connect_segment(shm::kSpectraPrefix, "Spectrum", key, length, 0, false, true, reserve);
}

int reserve_spectra(int key, uint32_t length) {
  const std::string name = object_name(shm::kSpectraPrefix, key);
  const int fd = shm::open_object(name, true);
  if (fd < 0) return -1;
  const bool ok = reserve_pages(fd, length);
  const int err = errno;
  close(fd);
  if (ok) return 0;
  last_object_error = err;
  printf("Unable to reserve memory %s (%s)\n", name.c_str(), strerror(err));
  errno = err;
  return -1;
}

int remove_user_object(int key) {
  return as_server(
      [&] { return shm_unlink(object_name(shm::kUserPrefix, key).c_str()) == 0 || errno == ENOENT ? 0 : -1; });
}

}  // namespace pellorin::store

extern "C" {

void* create_control_segment(uint32_t length) {
  printf("Create: Control shared memory for %s size %d\n", shm::kControlName, length);
  void* p = create_object(shm::kControlName, length, 0644, true);
  printf("Create Control  shm segment addr %p\n", p);
  return p;
}

void* connect_control_segment(uint32_t length) {
  printf("Connect Control shm segment %s length %d\n", shm::kControlName, length);
  bool opened = false;
  void* p = attach_existing(shm::kControlName, length, length, true, false, false, &opened);
  if (!opened) return nullptr;
  printf("Connect Control shm segment addr %p\n", p);
  return p;
}

// Histogramming programs write the counts: the spectrum object stays open
// to them.
void* create_spectrum_segment(int key, uint32_t length) {
  return create_segment(shm::kSpectraPrefix, "Spectrum", key, length, 0666, true);
}

// The object takes the length asked for, its pages reserved.
void* connect_spectrum_segment(int key, uint32_t length) { return connect_spectra(key, length, true); }

int disconnect_spectrum_segment(int key, void* address, uint32_t length) {
  const std::string name = object_name(shm::kSpectraPrefix, key);
  printf("Disconnect: Spectrum shm segment %s\n", name.c_str());
  int ret = unmap(address, map_length(length), name.c_str());
  printf("Disconnect: Spectrum shm segment %p ret %i\n", address, ret);
  return ret;
}

int delete_spectrum_segment(int key, void* address, uint32_t length) {
  int ret = disconnect_spectrum_segment(key, address, length);
  if (ret == 0) ret = unlink_object(object_name(shm::kSpectraPrefix, key));
  printf("Delete: Spectrum shm segment %p size %d ret %i\n", address, length, ret);
  return ret;
}

// The user objects (the records) are the server's alone: made by the
// server, whoever the request is for, and writable by nobody else;
// histogramming programs only read them.
void* create_user_segment(int key, uint32_t length) {
  return as_server([&] { return create_segment(shm::kUserPrefix, "User", key, length, 0644, true); });
}

// Only an object of the server's own that nobody else can write is used.
void* connect_user_segment(int key, uint32_t length) {
  return as_server([&] { return connect_segment(shm::kUserPrefix, "User", key, length, length, true, false); });
}

int disconnect_user_segment(int key, void* address, uint32_t length) {
  const std::string name = object_name(shm::kUserPrefix, key);
  int ret = unmap(address, length, name.c_str());
  printf("Disconnect: User shm segment %p ret %i\n", address, ret);
  return ret;
}

int delete_user_segment(int key, void* address, uint32_t length) {
  int ret = disconnect_user_segment(key, address, length);
  if (ret == 0) ret = as_server([&] { return unlink_object(object_name(shm::kUserPrefix, key)); });
  printf("Delete: User shm segment %p ret %i\n", address, ret);
  return ret;
}

}  // extern "C"
