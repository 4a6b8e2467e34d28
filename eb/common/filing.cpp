// Lookup of set-up files: beside the event-search set-up file first, then in
// the configuration directory.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ebcommon.h"

namespace eb {

char configname1[128];
char configname2[128];

namespace {
// A control-block string, which another process may have left unterminated.
size_t field_length(const char* field, size_t size) { return strnlen(field, size); }
}  // namespace

const char* locate_configfile(const char* name) {
  if (ebsh == nullptr || name == nullptr) return nullptr;
  struct stat st{};
  const char* setup = ebsh->eventsearch_setup_filename;
  size_t setup_len = field_length(setup, sizeof ebsh->eventsearch_setup_filename);
  const char* slash = static_cast<const char*>(::memrchr(setup, '/', setup_len));
  if (slash != nullptr) {
    int dir_len = static_cast<int>(slash - setup);
    int n = std::snprintf(configname1, sizeof configname1, "%.*s/%s", dir_len, setup, name);
    if (n > 0 && static_cast<size_t>(n) < sizeof configname1 && stat(configname1, &st) == 0)
      return configname1;
  }
  int dir_len = static_cast<int>(field_length(ebsh->configdir, sizeof ebsh->configdir));
  int n = std::snprintf(configname2, sizeof configname2, "%.*s/%s", dir_len, ebsh->configdir, name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof configname2) return nullptr;  // does not fit
  if (stat(configname2, &st) != 0 && errno == ENOENT) return nullptr;
  return configname2;
}

}  // namespace eb
