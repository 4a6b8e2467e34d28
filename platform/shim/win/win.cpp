#include "win.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace plosk::win {

// Every kind of named object is held through one handle type; CloseHandle
// releases it by its kind.
enum class Kind { Mapping };

struct Object {
  Kind kind;
  std::string shm_name;
  int fd = -1;
  size_t size = 0;
  std::vector<void*> views;
};

namespace {

thread_local uint32_t t_last_error = ERROR_SUCCESS;

uint32_t from_errno(int e) {
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EINVAL:
    case ENAMETOOLONG: return ERROR_INVALID_PARAMETER;
    default: return 0x20000000u | static_cast<uint32_t>(e);  // errno, marked as such
  }
}

HANDLE fail(int e) {
  t_last_error = from_errno(e);
  return nullptr;
}

// "/<name>", with the path separators of either system replaced.
std::string shm_name_of(const char* name) {
  std::string s = "/";
  for (const char* p = name; *p; ++p) s += (*p == '/' || *p == '\\') ? '_' : *p;
  return s;
}

// Open-file-description locks on byte 0: released by the kernel when the
// last descriptor of the opening goes, so a killed holder leaves none.
bool lock(int fd, short type, bool wait) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  int r;
  do r = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
  while (r != 0 && errno == EINTR);
  return r == 0;
}

// True while `fd` is still the object that the name refers to (the last
// holder of an older one may have removed it meanwhile).
bool still_named(int fd, const std::string& shm_name) {
  struct stat a, b;
  if (fstat(fd, &a) != 0) return false;
  int fd2 = shm_open(shm_name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd2 < 0) return false;
  bool same = fstat(fd2, &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
  close(fd2);
  return same;
}

HANDLE open_object(const char* name, size_t size, bool create) {
  if (!name || !*name || (create && size == 0)) return fail(EINVAL);
  std::string shm = shm_name_of(name);
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = shm_open(shm.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    if (fd < 0) return fail(errno);
    bool existed = true;
    if (lock(fd, F_WRLCK, false)) {
      // Nobody holds it: new, or left behind by a process that died.
      if (!still_named(fd, shm)) { close(fd); continue; }
      if (!create) {
        shm_unlink(shm.c_str());
        close(fd);
        return fail(ENOENT);
      }
      if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        int e = errno;
        shm_unlink(shm.c_str());
        close(fd);
        return fail(e);
      }
      existed = false;
      lock(fd, F_RDLCK, false);  // converting our own lock cannot conflict
    } else {
      // Held by a live process; wait for a creator still setting it up.
      if (!lock(fd, F_RDLCK, true) || !still_named(fd, shm)) { close(fd); continue; }
    }
    struct stat st;
    if (fstat(fd, &st) != 0) { int e = errno; close(fd); return fail(e); }
    auto* h = new Object{Kind::Mapping, shm, fd, static_cast<size_t>(st.st_size), {}};
    t_last_error = existed && create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
    return h;
  }
  return fail(EAGAIN);
}

}  // namespace

uint32_t GetLastError() { return t_last_error; }

HANDLE CreateFileMapping(const char* name, size_t size) { return open_object(name, size, true); }
HANDLE OpenFileMapping(const char* name) { return open_object(name, 0, false); }

void* MapViewOfFile(HANDLE h) {
  if (!h || h->kind != Kind::Mapping || h->size == 0) { fail(EINVAL); return nullptr; }
  void* p = mmap(nullptr, h->size, PROT_READ | PROT_WRITE, MAP_SHARED, h->fd, 0);
  if (p == MAP_FAILED) { fail(errno); return nullptr; }
  h->views.push_back(p);
  t_last_error = ERROR_SUCCESS;
  return p;
}

bool UnmapViewOfFile(HANDLE h, void* view) {
  if (!h || h->kind != Kind::Mapping) return false;
  for (auto it = h->views.begin(); it != h->views.end(); ++it) {
    if (*it == view) {
      munmap(view, h->size);
      h->views.erase(it);
      return true;
    }
  }
  t_last_error = ERROR_INVALID_PARAMETER;
  return false;
}

namespace {

void close_mapping(Object* h) {
  for (void* v : h->views) munmap(v, h->size);
  // The last holder (no other lock on it) removes the object.
  if (lock(h->fd, F_WRLCK, false) && still_named(h->fd, h->shm_name)) shm_unlink(h->shm_name.c_str());
  close(h->fd);
}

}  // namespace

bool CloseHandle(HANDLE h) {
  if (!h) { t_last_error = ERROR_INVALID_PARAMETER; return false; }
  switch (h->kind) {
    case Kind::Mapping: close_mapping(h); break;
  }
  delete h;
  t_last_error = ERROR_SUCCESS;
  return true;
}

}  // namespace plosk::win
