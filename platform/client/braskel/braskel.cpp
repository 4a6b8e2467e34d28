// libbraskel: a reader of the memory spectrum store.
#include "braskel.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "vastreldir.h"

namespace {

constexpr int kDefaultPort = 10230;

std::mutex g_mutex;
int g_port = -1;

struct Mapping {
  std::string name;
  size_t length;
  uint64_t serial;  // order of the mappings made here
};
// Mappings made here: address -> name and mapped length.
std::map<void*, Mapping> g_maps;
uint64_t g_serial = 0;

int store_port() {
  if (g_port >= 0) return g_port;
  if (const char* env = getenv("BRASKEL_PORT"); env && *env) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(env, &end, 10);
    if (errno == 0 && *end == '\0' && v >= 0 && v <= INT_MAX) return static_cast<int>(v);
  }
  return kDefaultPort;
}

}  // namespace

extern "C" {

void sasBraskelPort(int port) {
  std::lock_guard lock(g_mutex);
  g_port = port < 0 ? -1 : port;
}

void* sasBraskel(const char* name) {
  if (!name) return nullptr;
  std::lock_guard lock(g_mutex);
  const int port = store_port();
  const std::string object = plosk::vastrel::object_name(name, port);
  if (object.empty()) return nullptr;
  auto length = plosk::vastrel::lookup_length(name, port);
  if (!length || *length <= 0) return nullptr;
  int fd = shm_open(object.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  // The directory's length is checked against the object, so that no
  // mapped byte lies beyond its end.
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size < *length) {
    close(fd);
    return nullptr;
  }
  void* p = mmap(nullptr, static_cast<size_t>(*length), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return nullptr;
  g_maps[p] = Mapping{name, static_cast<size_t>(*length), ++g_serial};
  return p;
}

int sasGetSpecLen(const char* name) {
  if (!name) return 0;
  std::lock_guard lock(g_mutex);
  // A name mapped more than once (the store re-created the spectrum in
  // between, perhaps with another size) gives its latest mapping's size:
  // the one a caller that maps and then asks for the size has just made.
  const Mapping* latest = nullptr;
  for (const auto& [addr, m] : g_maps)
    if (m.name == name && (!latest || m.serial > latest->serial)) latest = &m;
  if (latest) return static_cast<int>(latest->length);
  auto length = plosk::vastrel::lookup_length(name, store_port());
  return length && *length > 0 ? *length : 0;
}

int sasReleaseSpecMem(const char* name, void* address) {
  if (!name || !address) return -1;
  std::lock_guard lock(g_mutex);
  auto it = g_maps.find(address);
  if (it == g_maps.end() || it->second.name != name) return -1;
  munmap(address, it->second.length);
  g_maps.erase(it);
  return 0;
}

}  // extern "C"
