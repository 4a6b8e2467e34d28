// POSIX shared-memory objects mapped at agreed addresses.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ebcommon.h"

namespace eb {

void* create_shared_memory(const char* name, void* address, size_t size) {
  const size_t length = (size + 1023) / 1024 * 1024;
  int fd = shm_open(name, O_RDWR | O_CREAT, EB_SHM_MODE);
  if (fd < 0) {
    std::printf("Unable to create memory %s (%s)\n", name, std::strerror(errno));
    std::printf("Couldn't find shared memory for %s\n", name);
    return nullptr;
  }
  // An object left by another user could hand us addresses to follow.
  struct stat st{};
  int bad = fstat(fd, &st) != 0 ? errno : (st.st_uid != geteuid() ? EPERM : 0);
  if (bad != 0) {
    std::printf("Unable to create memory %s (%s)\n", name, std::strerror(bad));
    std::printf("Couldn't find shared memory for %s\n", name);
    close(fd);
    return nullptr;
  }
  if (fchmod(fd, EB_SHM_MODE) != 0)
    std::printf("Unable to chmod memory %s (%s)\n", name, std::strerror(errno));
  // Grow the object to the length, never shrink it: other processes may map
  // more of it.
  if (static_cast<size_t>(st.st_size) < length && ftruncate(fd, static_cast<off_t>(length)) != 0) {
    std::printf("Unable to truncate memory %s (%s)\n", name, std::strerror(errno));
    close(fd);
    return nullptr;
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
    return nullptr;
  }
  return p;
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
  if (ret != 0) std::printf("Unable to unlink memory %s (%s)\n", name, std::strerror(errno));
  if (debug != 0)
    std::printf("Delete: Control shm segment %s ret %i\n", name, ret);
  return ret;
}

}  // namespace eb
