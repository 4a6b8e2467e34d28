// Fuzz entry point of the event search's position maps: the input's first
// byte chooses the family (mwpc, sistrip or planar, its value modulo 3), the
// rest is the family's map file "posmaps/<family>", read at the family's
// initialisation from the configuration directory.  A map that is taken
// then gives positions to records of every strip number of its tables and
// of wire differences across the whole 16-bit range.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "action_record.h"
#include "esactions.h"
#include "estest.h"
#include "fuzz_support.h"

namespace {

using estest::item;
using estest::Record;

const char* const kFamilies[] = {"mwpc", "sistrip", "planar"};

void positions_of_wires(ActionRecord& a) {
  // x1, x2, y1, y2: offsets 0..3 from group 0's first entry.
  a.p1 = a.p2 = a.p3 = a.p4 = 0;
  a.p9 = 0, a.p10 = 1, a.p11 = 2, a.p12 = 3;
  static const uint16_t wires[][2] = {{0, 0}, {1, 0}, {0, 1}, {1000, 3}, {3, 1000}, {65535, 0}, {0, 65535}};
  for (const auto& x : wires)
    for (const auto& y : wires) {
      Record r;
      r.group(0, {{0, item(0, x[0])}, {0, item(0, x[1])}, {0, item(0, y[0])}, {0, item(0, y[1])}});
      // A position or none (one that no 32-bit word holds ends the path).
      const int got = ESaction_mwpc_XYset(&a, &r.r);
      if (got != 0 && got != 1) std::abort();
    }
}

void positions_of_strips(ActionRecord& a, bool sistrip) {
  const int nx = sistrip ? 60 : 24, ny = sistrip ? 40 : 12;
  for (int i = 0; i <= nx; ++i) {
    const int j = i % (ny + 1);
    for (int half = 0; half < (sistrip ? 2 : 1); ++half) {
      Record r;
      if (half == 1) r.group(0, {}, 0).group(1, {}, 0);
      r.group(2 * half, {{i, item(0, 1)}}).group(2 * half + 1, {{j, item(0, 1)}});
      const int got = sistrip ? ESaction_sistrip_XYset(&a, &r.r) : ESaction_planar_XYset(&a, &r.r);
      // Strips within the tables get a position; the others end the path.
      if (got != (i < nx && j < ny ? 1 : 0)) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  EBshared* b = estest::heap_block();
  const std::string& dir = plosk::fuzz::scratch_dir();
  static const bool made = [&] {
    b->eventsearch_setup_filename[0] = '\0';
    std::snprintf(b->configdir, sizeof b->configdir, "%s", dir.c_str());
    return mkdir((dir + "/posmaps").c_str(), 0700) == 0;
  }();
  if (!made) std::abort();
  const int family = data[0] % 3;
  const std::string path = dir + "/posmaps/" + kFamilies[family];
  FILE* f = std::fopen(path.c_str(), "we");
  if (f == nullptr) std::abort();
  std::fwrite(data + 1, 1, size - 1, f);
  std::fclose(f);

  ActionRecord a{};
  plosk::fuzz::QuietStdout quiet;  // the reader's complaints
  switch (family) {
    case 0:
      if (ESaction_mwpc_XYinit(&a) == 0) positions_of_wires(a);
      ESaction_mwpc_XYtidy(&a);
      break;
    case 1:
      if (ESaction_sistrip_XYinit(&a) == 0) positions_of_strips(a, true);
      ESaction_sistrip_XYtidy(&a);
      break;
    default:
      if (ESaction_planar_XYinit(&a) == 0) positions_of_strips(a, false);
      ESaction_planar_XYtidy(&a);
  }
  actionsetup_xyinitmap_close();  // a refused map leaves its file open
  unlink(path.c_str());
  return 0;
}
