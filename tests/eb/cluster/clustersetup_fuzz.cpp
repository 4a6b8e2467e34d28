// Fuzz entry point of the cluster set-up reader and of the channel-map and
// gains readers.  The first byte picks the reader ('s' set-up, 'v' channel
// map, 'g' gains; others the set-up), the rest is the file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cluster_records.h"
#include "ebcommon.h"
#include "ebsetup.h"
#include "fuzz_support.h"
#include "gains.h"
#include "vxiconfig.h"

namespace {

int pass(ActionRecord*, int, ClusterData*) { return 1; }
eb_function none(const char*, const char*) { return nullptr; }
const clustersetup::ActionBinding binding = {
    {reinterpret_cast<eb_function>(pass), reinterpret_cast<eb_function>(pass), reinterpret_cast<eb_function>(pass),
     reinterpret_cast<eb_function>(pass), reinterpret_cast<eb_function>(pass), reinterpret_cast<eb_function>(pass),
     reinterpret_cast<eb_function>(pass), reinterpret_cast<eb_function>(pass)},
    reinterpret_cast<eb_function>(pass),
    none,
};

EBshared* block() {
  static std::unique_ptr<EBshared> b(new EBshared{});
  return b.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The fixture's scratch directory, removed when the run ends.
  static const std::string dir = plosk::fuzz::scratch_dir();
  EBshared* b = block();
  eb::ebsh = b;
  std::snprintf(b->configdir, sizeof b->configdir, "%s", dir.c_str());
  const char kind = size > 0 ? static_cast<char>(data[0]) : 's';
  const char* name = kind == 'v' ? "VXIconfig" : kind == 'g' ? "gains" : "currentsetup.cdef";
  char path[256];
  std::snprintf(path, sizeof path, "%s/%s", dir.c_str(), name);
  FILE* f = std::fopen(path, "w");
  if (f == nullptr) return 0;
  if (size > 1) std::fwrite(data + 1, 1, size - 1, f);
  std::fclose(f);
  {
    plosk::fuzz::QuietStdout quiet;  // the readers' lines
    if (kind == 'v') {
      read_vxiconfigfile(path);
      VXIlabel("VXI1.c1");
    } else if (kind == 'g') {
      gainsfile_read();
    } else {
      eb::shmhist_reset_spectable();
      eb::hist_init();
      clustersetup::read_eb_setup(b, path, &binding);
    }
  }
  unlink(path);
  return 0;
}
