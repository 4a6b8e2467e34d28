// Paths of the store: the directory of a request (an entry's directory, or
// the working directory changed to it) and a spectrum's path through the
// current entry.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "fault_guard.h"
#include "korbast.h"
#include "shm_store_internal.h"

using namespace pellorin::store;

namespace {

// The size of the spectrum file the last resolution saw, for the check of
// its mapping (one use, within the request that resolved it).
struct Seen {
  bool valid = false;
  std::string path;
  int64_t size = -1;
  pellorin::FileId file;
};
Seen seen;

void debug_failure(const char* buf) {
  if (sasDebug & 4) sasDebugMessage("Pellorin process_directory: errno %d <%s>\n", errno, buf);
}

// The directory of a path: the path itself when it names a directory the
// user can enter, else its parent.  The parent is entered first and the
// last component looked at from there, so that the path is resolved once.
const char* cut_or_fail(char* buf, int status_code, const char* path) {
  char* slash = strrchr(buf, '/');
  if (!slash) {
    if (chdir(buf) == 0) return buf;
    debug_failure(buf);
    // A bare name: no directory of its own.
    buf[0] = '\0';
    return buf;
  }
  const std::string full = buf;
  const std::string last = slash + 1;
  const char kept = slash[1];
  if (slash == buf)
    buf[1] = '\0';
  else
    *slash = '\0';
  if (chdir(buf) != 0) {
    debug_failure(buf);
    sasFail(status_code, SAS_SEV_ERROR, path, "", "Validate error - Unable to chdir");
    if (!sasLogging) log_line(5, path, "", errmsg);
    return nullptr;
  }
  struct stat st;
  if (last.empty() || fstatat(AT_FDCWD, last.c_str(), &st, 0) != 0) return buf;
  if (!S_ISDIR(st.st_mode)) {
    // A file in the directory: its size serves the check of its mapping.
    seen.valid = true;
    seen.path = full;
    seen.size = st.st_size;
    seen.file = pellorin::FileId{st.st_dev, st.st_ino};
    return buf;
  }
  if (chdir(last.c_str()) != 0) {
    debug_failure(last.c_str());
    return buf;
  }
  // The path is the directory: as it was given.
  if (slash == buf) buf[1] = kept;
  else *slash = '/';
  return buf;
}

char directory_buffer[512];

const char* resolve_directory(const char* path, int status_code, bool table) {
  seen.valid = false;
  snprintf(directory_buffer, sizeof directory_buffer, "%s", path ? path : "");
  size_t n = strlen(directory_buffer);
  if (n > 1 && directory_buffer[n - 1] == '/') directory_buffer[n - 1] = '\0';
  if (table && sysShmAddr) {
    n = strlen(directory_buffer);
    for (int i = 0; i < shm::kEntries; ++i) {
      const SHM_SYS_DESC& e = sysShmAddr[i];
      if (entry_in_use(e) && e.chars && entry_directory_is(e, directory_buffer, n)) {
        userentry = i;
        return directory_buffer;
      }
    }
  }
  if (directory_buffer[0] == '\0') return directory_buffer;
  return cut_or_fail(directory_buffer, status_code, path);
}

}  // namespace

extern "C" {

const char* process_shm_directory(const char* path) { return resolve_directory(path, SAS_DATA_ACCESS_ERROR, true); }

const char* process_directory(const char* path) { return resolve_directory(path, SAS_PATHNAME_INVALID, false); }

const char* shmGetPath(const char* name) {
  static std::string buffer;
  if (!name) name = "";
  if (strchr(name, '/') || !pShmSys) return name;
  buffer = entry_directory(*pShmSys) + "/" + name;
  return buffer.c_str();
}

const char* prunetail(const char* path) {
  if (!path) return "";
  const char* slash = strrchr(path, '/');
  if (!slash || slash == path) return path;
  return slash + 1;
}

}  // extern "C"

namespace pellorin {

int64_t resolved_size(const char* path, FileId* file) {
  if (!seen.valid || !path || seen.path != path) return -1;
  seen.valid = false;
  if (file) *file = seen.file;
  return seen.size;
}

}  // namespace pellorin
