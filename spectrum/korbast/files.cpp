// Spectrum descriptors, path names, and (disc flavour) opening and mapping
// spectrum files with the mapping of system errors to status and text.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "korbast.h"
#include "shm_client.h"

namespace {

// sasParsePathname rewrites this descriptor in place, so a pointer it returned earlier shows the
// newest path until sasSetDesc selects another descriptor.
SAS_DESC* pCurDesc = nullptr;

}  // namespace

#ifndef KORBAST_MEMORY_FLAVOUR

using plosk::shm::last_component;

extern "C" {

sasFreeLRUFn sasFreeLRUHook = nullptr;
sasCountAreaFn sasCountAreaHook = nullptr;
int32_t sasHeaderArea = 0;

SAS_DESC* sasAllocDesc(void) {
  auto* desc = static_cast<SAS_DESC*>(calloc(1, sizeof(SAS_DESC)));
  // calloc leaves fd at 0, which is a valid descriptor (standard input); without -1 here,
  // sasCloseFile, which tests fd >= 0, would close it.
  if (desc) desc->fd = -1;
  return desc;
}

// Unmapping comes first because sasUnmapFile still reads the mapping fields, and the name for its
// error message. Clearing pCurDesc when it is this descriptor keeps sasGetDesc from returning
// freed memory.
void sasFreeDesc(SAS_DESC* desc) {
  if (!desc) return;
  sasUnmapFile(desc);
  free(desc->path);
  free(desc->name);
  if (pCurDesc == desc) pCurDesc = nullptr;
  free(desc);
}

void sasSetDesc(SAS_DESC* desc) { pCurDesc = desc; }
SAS_DESC* sasGetDesc(void) { return pCurDesc; }

SAS_DESC* sasParsePathname(const char* path) {
  if (!path) path = "";
  if (!pCurDesc) {
    pCurDesc = sasAllocDesc();
    if (!pCurDesc) {
      sasSetError(SAS_DATA_ACCESS_ERROR, "No memory for spectrum descriptor");
      return nullptr;
    }
  }
  SAS_DESC* d = pCurDesc;
  // Naming the same path again keeps an existing mapping; another path drops it, since the mapping
  // and header belong to the old file. A null path, left by a failed strdup, also takes this
  // branch, so the next call recovers.
  if (!d->path || strcmp(d->path, path) != 0) {
    sasUnmapFile(d);
    free(d->path);
    d->path = strdup(path);
  }
  free(d->name);
  d->name = strdup(last_component(path));
  if (!d->path || !d->name) {
    sasSetError(SAS_DATA_ACCESS_ERROR, "No memory for spectrum descriptor");
    return nullptr;
  }
  if (sasDebug & SAS_DEBUG_STATUS) sasDebugMessage("sasParsePathname: %s ret %p\n", path, static_cast<void*>(d));
  return d;
}

void sasSetErrno(const char* name, const char* callerText) {
  // The system error is read before anything else can change it.
  const int err = errno;
  struct Entry {
    int err;
    const char* text;
    int32_t code;
  };
  static const Entry table[] = {
      {ENOENT, "Errno: ENOENT - No such file or directory", SAS_PATHNAME_INVALID},
      {EIO, "Errno: EIO - I/O Error", SAS_DATA_ACCESS_ERROR},
      {EBADF, "Errno: EBADF - File not open", SAS_DATA_ACCESS_ERROR},
      {EACCES, "Errno: EACCES - Access to file denied", SAS_PATHNAME_INVALID},
      {EEXIST, "Errno: EEXIST - File exists", SAS_PATHNAME_INVALID},
      {ENOTDIR, "Errno: ENOTDIR - Not a directory", SAS_NOT_A_DIRECTORY},
      {EISDIR, "Errno: EISDIR - Is a directory", SAS_PATHNAME_INVALID},
      {ENOSPC, "Errno: ENOSPC - No space left on device", SAS_PATHNAME_INVALID},
      {EROFS, "Errno: EROFS - Read-only file system", SAS_PATHNAME_INVALID},
      {ENAMETOOLONG, "Errno: ENAMETOOLONG - File name too long", SAS_PATHNAME_INVALID},
      {ELOOP, "Errno: ELOOP - Too many symbolic links", SAS_PATHNAME_INVALID},
  };
  char text[64];
  int32_t code = SAS_DATA_ACCESS_ERROR;
  // The defaults stand for any error the table lacks: on Linux EMFILE (24) gives
  // SAS_DATA_ACCESS_ERROR with "Unix file access error 24". sasSetError does not log, hence the
  // separate sasLogMessage below.
  snprintf(text, sizeof text, "Unix file access error %d", err);
  for (const Entry& e : table) {
    if (e.err == err) {
      snprintf(text, sizeof text, "%s", e.text);
      code = e.code;
      break;
    }
  }
  sasSetError(code, text);
  if (sasLogging) sasLogMessage(SAS_SEV_ERROR, name, text, callerText);
}

// Looks the path up afresh, whatever is open or mapped. When the path is null or stat fails, the
// mapping is dropped too, so the descriptor's header pointer becomes null.
int sasTestFile(SAS_DESC* desc) {
  struct stat st;
  if (desc && desc->path && stat(desc->path, &st) == 0) return 0;
  if (desc) sasUnmapFile(desc);
  return -1;
}

// Can be called repeatedly, as fd becomes -1 after the first close. The mapping fields are left
// alone, which lets sasMapFile close the file and keep its mapping.
int sasCloseFile(SAS_DESC* desc) {
  if (desc->isopen || desc->fd >= 0) {
    if (desc->fd >= 0) close(desc->fd);
  }
  desc->fd = -1;
  desc->isopen = 0;
  return 0;
}

int sasOpenFile(SAS_DESC* desc) {
  if (desc->isopen) return 0;
  // Non-blocking, so that a FIFO named as a spectrum cannot stall the open;
  // the file is only mapped, never read through the descriptor.
  desc->fd = open(desc->path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (desc->fd < 0) {
    errno = 0;
    desc->fd = open(desc->path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }
  if (desc->fd < 0) {
    desc->fd = -1;
    desc->isopen = 0;
    sasSetErrno(desc->name, "");
    return -1;
  }
  desc->isopen = 1;
  struct stat st;
  if (fstat(desc->fd, &st) < 0) {
    sasSetErrno(desc->name, "");
    sasCloseFile(desc);
    return -1;
  }
  // Opening can succeed on things that are no spectrum: a directory fails read-write but opens
  // read-only, and is turned away here. A regular file must hold at least one whole header.
  if (!S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(plosk::spectrum::kHeaderSize)) {
    sasCloseFile(desc);
    sasFail(SAS_NOT_A_SPECTRUM, SAS_SEV_WARNING, desc->name, "", "File is not a spectrum");
    return -1;
  }
  return 0;
}

// Returns 0 with mapping and maplen set, or -1 with the file closed. It does not set desc->header.
// An existing mapping is kept as it is, without comparing its length with the file's present size.
int sasMapFile(SAS_DESC* desc) {
  if (desc->ismapped) {
    if (sasDebug & SAS_DEBUG_MAPPING) sasDebugMessage("Mapping exists, not Remapping file\n");
    return 0;
  }
  if (sasDebug & SAS_DEBUG_MAPPING) sasDebugMessage("Mapping file\n");
  if (!desc->isopen && sasOpenFile(desc) < 0) {
    if (sasDebug & SAS_DEBUG_MAPPING) sasDebugMessage("Mapping file not open/is open!\n");
    return -1;
  }
  struct stat st;
  if (fstat(desc->fd, &st) < 0) {
    char caller[64];
    snprintf(caller, sizeof caller, "Cannot fstat file, fd = %d", desc->fd);
    sasSetErrno(desc->name, caller);
    sasCloseFile(desc);
    return -1;
  }
  desc->maplen = st.st_size;
  if (st.st_size == 0) {
    char detail[32];
    snprintf(detail, sizeof detail, "fd = %d", desc->fd);
    sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_ERROR, desc->name, detail, "File is empty");
    desc->maplen = 0;
    sasCloseFile(desc);
    return -1;
  }
  void* addr = MAP_FAILED;
  int err = 0;
  for (;;) {
    desc->writeable = 1;
    addr = mmap(nullptr, static_cast<size_t>(desc->maplen), PROT_READ | PROT_WRITE, MAP_SHARED,
                desc->fd, 0);
    if (addr != MAP_FAILED) break;
    err = errno;
    char detail[32];
    snprintf(detail, sizeof detail, "errno = %d", err);
    sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_ERROR, desc->name, detail, "map failed");
    // Only ENOMEM is worth another attempt, and only after the hook returned 0, meaning that it
    // released something. Any other error, an unset hook or a hook with nothing left to release
    // ends the loop with addr still MAP_FAILED.
    if (err != ENOMEM || !sasFreeLRUHook || sasFreeLRUHook(desc) != 0) break;
  }
  if (addr == MAP_FAILED) {
    char detail[64];
    snprintf(detail, sizeof detail, "fd = %d, Unix error %d", desc->fd, err);
    sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_ERROR, desc->name, detail, "Cannot mmap file");
    desc->writeable = 0;
    desc->maplen = 0;
    sasCloseFile(desc);
    return -1;
  }
  desc->ismapped = 1;
  desc->mapping = addr;
  // A mapping outlives the descriptor it was made from, so no fd is held per mapped spectrum;
  // afterwards isopen is 0 while ismapped stays 1.
  sasCloseFile(desc);
  if (sasDebug & SAS_DEBUG_MAPPING) sasDebugMessage("Mapping file: retval = %d\n", 0);
  return 0;
}

// Also serves a descriptor that was never mapped: munmap is skipped, the fields are reset and any
// open file is closed.
int sasUnmapFile(SAS_DESC* desc) {
  if (sasDebug & SAS_DEBUG_MAPPING) sasDebugMessage("Unmapping file\n");
  int rc = 0;
  if (desc->mapping && desc->maplen > 0) {
    if (munmap(desc->mapping, static_cast<size_t>(desc->maplen)) < 0) {
      char detail[32];
      snprintf(detail, sizeof detail, "Unix error %d", errno);
      sasFail(SAS_DATA_ACCESS_ERROR, SAS_SEV_ERROR, desc->name, detail, "Cannot munmap file");
      rc = -1;
    }
  }
  // The fields are reset even when munmap failed, so the failure shows only in the return value
  // and status. header must go with mapping, since it may point into it.
  desc->writeable = 0;
  desc->ismapped = 0;
  desc->maplen = 0;
  desc->mapping = nullptr;
  desc->header = nullptr;
  sasCloseFile(desc);
  return rc;
}

}  // extern "C"

#else  // memory flavour: one static descriptor, no files

namespace {
char desc_path[200];
char desc_name[200];
// Initialised in the field order of SAS_DESC: path and name point at the fixed buffers, fd is -1,
// and mapping and header are null.
SAS_DESC static_desc = {desc_path, desc_name, -1, 0, 0, 0, 0, nullptr, nullptr};
}  // namespace

extern "C" {

// Each call hands out the same object, so two callers share path, name and header; being static,
// it leaves sasFreeDesc nothing to release.
SAS_DESC* sasAllocDesc(void) { return &static_desc; }
void sasFreeDesc(SAS_DESC*) {}
void sasSetDesc(SAS_DESC* desc) { pCurDesc = desc; }
// Falls back to the static descriptor, so here the result is not null even before sasSetDesc or
// sasParsePathname has run.
SAS_DESC* sasGetDesc(void) { return pCurDesc ? pCurDesc : &static_desc; }

SAS_DESC* sasParsePathname(const char* path) {
  if (!path) path = "";
  if (!pCurDesc) pCurDesc = &static_desc;
  // The terminating NUL needs a byte: 199 characters fit the 200-byte buffer, 200 are refused.
  // Refusing comes before any write, so the previous path, name and header survive.
  if (strlen(path) >= sizeof desc_path) {
    sasFail(SAS_PATHNAME_INVALID, SAS_SEV_WARNING, "", "", "Pathname too long (%zu > %zu)",
            strlen(path), sizeof desc_path - 1);
    return nullptr;
  }
  SAS_DESC* d = pCurDesc;
  // A header found for another path must not be taken for this one.
  if (strcmp(d->path, path) != 0) d->header = nullptr;
  snprintf(d->path, sizeof desc_path, "%s", path);
  // The name is the whole path here, not its last component as in the disc flavour.
  snprintf(d->name, sizeof desc_name, "%s", path);
  if (sasDebug & SAS_DEBUG_STATUS) sasDebugMessage("sasParsePathname: %s ret %p\n", path, static_cast<void*>(d));
  return d;
}

}  // extern "C"

#endif
