// POSIX shared-memory objects mapped at agreed addresses.
#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ebcommon.h"

namespace eb {

namespace {

// The objects this process created, so that a start that fails can remove
// them again.
std::mutex created_lock;
std::vector<std::string> created_names;

void note_created(const char* name) {
  std::lock_guard<std::mutex> g(created_lock);
  created_names.emplace_back(name);
}

void forget_created(const char* name) {
  std::lock_guard<std::mutex> g(created_lock);
  std::erase(created_names, std::string(name));
}

// Opens `name`, creating it when absent; `*created` tells which.
int open_or_create(const char* name, bool* created) {
  for (;;) {
    int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, EB_SHM_MODE);
    if (fd >= 0 || errno != EEXIST) {
      *created = fd >= 0;
      return fd;
    }
    fd = shm_open(name, O_RDWR, EB_SHM_MODE);
    if (fd >= 0 || errno != ENOENT) {
      *created = false;
      return fd;
    }
    // Removed between the two opens: try again.
  }
}

// The event builder's shared-memory objects (/dev/shm holds them).
constexpr const char* kObjects[] = {"/vkncontrol", "/vknrawdatabuffers", "/vknoutputbuffers",
                                    "/vknprefilterbuffers", "/vknclusterbuffers"};

// An object of another user in the way: whose it is, and how to remove the
// event builder's objects of that user once none of its processes runs.
void explain_foreign_object(const char* name) {
  struct stat st {};
  if (stat(("/dev/shm" + std::string(name)).c_str(), &st) != 0 || st.st_uid == geteuid()) return;
  const passwd* pw = getpwuid(st.st_uid);
  std::string objects;
  for (const char* n : kObjects) {
    struct stat o {};
    const std::string path = "/dev/shm" + std::string(n);
    if (stat(path.c_str(), &o) == 0 && o.st_uid == st.st_uid) objects += " " + path;
  }
  std::printf("/dev/shm%s belongs to user %s (uid %u): an event builder of that user runs or left it; when none\n"
              "of theirs runs, remove its objects as that user or root: rm%s\n",
              name, pw != nullptr ? pw->pw_name : "?", static_cast<unsigned>(st.st_uid), objects.c_str());
}

}  // namespace

void* create_shared_memory(const char* name, void* address, size_t size) {
  const size_t length = (size + 1023) / 1024 * 1024;
  bool created = false;
  int fd = open_or_create(name, &created);
  if (fd < 0) {
    const int e = errno;
    std::printf("Unable to create memory %s (%s)\n", name, std::strerror(e));
    std::printf("Couldn't find shared memory for %s\n", name);
    if (e == EACCES) explain_foreign_object(name);
    return nullptr;
  }
  // An object this call made and could not map is removed again.
  auto fail = [&] {
    if (created) shm_unlink(name);
    return nullptr;
  };
  // An object left by another user could hand us addresses to follow.
  struct stat st{};
  int bad = fstat(fd, &st) != 0 ? errno : (st.st_uid != geteuid() ? EPERM : 0);
  if (bad != 0) {
    std::printf("Unable to create memory %s (%s)\n", name, std::strerror(bad));
    std::printf("Couldn't find shared memory for %s\n", name);
    if (bad == EPERM) explain_foreign_object(name);
    close(fd);
    return fail();
  }
  if (fchmod(fd, EB_SHM_MODE) != 0)
    std::printf("Unable to chmod memory %s (%s)\n", name, std::strerror(errno));
  // Grow the object to the length, never shrink it: other processes may map
  // more of it.
  if (static_cast<size_t>(st.st_size) < length && ftruncate(fd, static_cast<off_t>(length)) != 0) {
    std::printf("Unable to truncate memory %s (%s)\n", name, std::strerror(errno));
    close(fd);
    return fail();
  }
  int flags = MAP_SHARED;
  if (address != nullptr) flags |= MAP_FIXED_NOREPLACE;
  void* p = length == 0 ? MAP_FAILED : mmap(address, length, PROT_READ | PROT_WRITE, flags, fd, 0);
  int err = length == 0 ? EINVAL : errno;
  close(fd);
  if (p == MAP_FAILED || (address != nullptr && p != address)) {
    if (p != MAP_FAILED) munmap(p, length);  // a kernel without the no-replace flag
    if (address != nullptr)
      std::printf("Unable to map memory %s at %p (%s)\n", name, address,
                  std::strerror(p == MAP_FAILED ? err : EEXIST));
    std::printf("Couldn't find shared memory for %s\n", name);
    return fail();
  }
  if (created) note_created(name);
  return p;
}

void* attach_shared_memory(const char* name, void* address, size_t size, int* error) {
  // The checks of a create, on an object that must exist already and hold
  // `size` bytes (a mapping past its end would fault on first use).
  const size_t length = (size + 1023) / 1024 * 1024;
  int err = 0;
  void* p = MAP_FAILED;
  int fd = shm_open(name, O_RDWR, 0);
  if (fd < 0) err = errno;
  struct stat st{};
  if (err == 0 && fstat(fd, &st) != 0) err = errno;
  if (err == 0 && (st.st_uid != geteuid() || (st.st_mode & 022) != 0)) err = EPERM;
  if (err == 0 && static_cast<size_t>(st.st_size) < size) err = EINVAL;
  if (err == 0) {
    const size_t mapped = std::min(length, static_cast<size_t>(st.st_size));
    p = mmap(address, mapped, PROT_READ | PROT_WRITE, MAP_SHARED | (address != nullptr ? MAP_FIXED_NOREPLACE : 0),
             fd, 0);
    if (p == MAP_FAILED) {
      err = errno;
    } else if (address != nullptr && p != address) {
      munmap(p, mapped);
      p = MAP_FAILED;
      err = EEXIST;
    }
  }
  if (fd >= 0) close(fd);
  if (error != nullptr) *error = err;
  return p == MAP_FAILED ? nullptr : p;
}

void remove_created_shared_memory() {
  std::lock_guard<std::mutex> g(created_lock);
  for (const std::string& n : created_names) shm_unlink(n.c_str());
  created_names.clear();
}

int disconnect_shared_memory(const char* name, void* address, size_t length) {
  const size_t rounded = (length + 1023) / 1024 * 1024;
  const int debug = ebsh != nullptr ? ebsh->debug : 0;  // read before the block may go
  int ret = munmap(address, rounded);
  if (ret != 0) std::printf("Unable to munmap memory %s (%s)\n", name, std::strerror(errno));
  if (debug != 0) std::printf("Disconnect: Control shm segment %p ret %i\n", address, ret);
  if (ret == 0) {
    if (address == ebsh) ebsh = nullptr;
    detail::forget_mapping(address);
  }
  return ret;
}

int delete_shared_memory(const char* name, void* address, size_t length) {
  const int debug = ebsh != nullptr ? ebsh->debug : 0;  // read before the block may go
  disconnect_shared_memory(name, address, length);
  int ret = shm_unlink(name);
  if (ret == 0) forget_created(name);
  if (ret != 0) std::printf("Unable to unlink memory %s (%s)\n", name, std::strerror(errno));
  if (debug != 0)
    std::printf("Delete: Control shm segment %s ret %i\n", name, ret);
  return ret;
}

}  // namespace eb
