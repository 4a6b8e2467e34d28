// The TIGRESS translator's speed in MB of input per second, beside memcpy
// of the same bytes into the same event buffers in the same run: for a
// generated run of WFD1 events (every third with waveforms) for the
// standard configuration of two positions, cut into 32 KiB blocks, in the
// host's byte order and byte-swapped.
//
//   bench_tigress_translator [MB]      (default 64 MB of input)
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "input_host.h"
#include "sort_input_plugin.h"
#include "testsupport.h"
#include "tigress/tigress_gen.h"
#include "tigress_translator.h"
#include "translator_runs.h"

extern "C" {
[[gnu::weak]] int input_goodevents_translated = 0;
}

int main(int argc, char** argv) {
  const double mb = argc > 1 ? std::atof(argv[1]) : 64;
  static sort_cntl_struct cntl{};
  sort_cntl = &cntl;
  plosk::test::TempDir dir;
  plosk::test::write_file(dir.file(".zqsort.cf"), tigress_test::standard_config());
  std::snprintf(tigress_translator::cf_file, sizeof tigress_translator::cf_file, "%s", dir.file(".zqsort.cf").c_str());
  for (const bool swapped : {false, true}) {
    const tigress_test::Order o{swapped};
    tigress_test::Bytes data;
    for (uint32_t seed = 1; data.size() < static_cast<std::size_t>(mb * 1e6); ++seed) {
      const tigress_test::Bytes part = tigress_test::run_events(500, o, seed);
      data.insert(data.end(), part.begin(), part.end());
    }
    tigress_translator::reset();
    tigress_translator::set_wrong_endian_data(swapped);
    goodevents = badevents = 0;
    inbuf = inptr = inend = nullptr;
    if (!translator_runs::print_speed(swapped ? "TIGRESS (byte-swapped file, 32 KiB blocks)"
                                              : "TIGRESS (host-order file, 32 KiB blocks)",
                                      tigress_test::blocks_of(data, 32768)))
      return 1;
  }
  return 0;
}
