// Fuzz entry point of the node set-up reader and the code generator: the
// input is the file "currentsetup.ndef", read over a control block of its
// own with clusters A, B (type tb) and C; the first byte, when odd, turns
// the stage's diagnostics on.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "ebcommon.h"
#include "fuzz_support.h"
#include "nodesetup.h"
#include "shared.h"

namespace {

EBshared* block() {
  static std::unique_ptr<EBshared> b = [] {
    std::unique_ptr<EBshared> p(new EBshared{});
    const char* const clusters[][2] = {{"ta", "A"}, {"tb", "B"}, {"tc", "C"}, {"tb", "B2"}};
    for (const auto& c : clusters) {
      ClusterDesc& d = p->clusterdesc[p->nclusters++];
      std::snprintf(d.cluster_type, sizeof d.cluster_type, "%s", c[0]);
      std::snprintf(d.cluster_name, sizeof d.cluster_name, "%s", c[1]);
      d.ngroups = 1;
      std::snprintf(d.group[0].instance_name, sizeof d.group[0].instance_name, "i");
      d.group[0].maxinstances = 2;
      for (int i = 0; i < 2; ++i) {
        d.group[0].instance[i].nparams = 1;
        std::snprintf(d.group[0].instance[i].param[0].param_name, sizeof d.group[0].instance[i].param[0].param_name,
                      "e");
      }
    }
    return p;
  }();
  return b.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  EBshared* b = block();
  eb::ebsh = b;
  const bool diagnostics = size > 0 && (data[0] & 1) != 0;
  b->trace = diagnostics ? 5 : 0;
  b->debug = diagnostics ? es::kDebugEventSearch : 0;
  const std::string& dir = plosk::fuzz::scratch_dir();
  const std::string path = dir + "/currentsetup.ndef";
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return 0;
  if (size > 1) std::fwrite(data + 1, 1, size - 1, f);
  std::fclose(f);
  {
    plosk::fuzz::QuietStdout quiet;  // the reader's and the generator's lines
    es::read_eventsearchsetupfile(dir.c_str());
  }
  unlink(path.c_str());
  unlink((dir + "/eventsearch.c").c_str());
  return 0;
}
