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

const char* cut_or_fail(char* buf, int status_code, const char* path) {
  if (chdir(buf) == 0) return buf;
  if (sasDebug & 4) sasDebugMessage("Pellorin process_directory: errno %d <%s>\n", errno, buf);
  char* slash = strrchr(buf, '/');
  if (!slash) {
    // A bare name: no directory of its own.
    buf[0] = '\0';
    return buf;
  }
  if (slash == buf)
    buf[1] = '\0';
  else
    *slash = '\0';
  if (chdir(buf) == 0) return buf;
  if (sasDebug & 4) sasDebugMessage("Pellorin process_directory: errno %d <%s>\n", errno, buf);
  sasFail(status_code, SAS_SEV_ERROR, path, "", "Validate error - Unable to chdir");
  if (!sasLogging) log_line(5, path, "", errmsg);
  return nullptr;
}

char directory_buffer[512];

const char* resolve_directory(const char* path, int status_code, bool table) {
  snprintf(directory_buffer, sizeof directory_buffer, "%s", path ? path : "");
  size_t n = strlen(directory_buffer);
  if (n > 1 && directory_buffer[n - 1] == '/') directory_buffer[n - 1] = '\0';
  if (table && sysShmAddr) {
    for (int i = 0; i < shm::kEntries; ++i) {
      const SHM_SYS_DESC& e = sysShmAddr[i];
      if (entry_in_use(e) && e.chars && entry_directory(e) == directory_buffer) {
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
