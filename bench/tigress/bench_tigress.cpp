// The TIGRESS translator's speed in MB of input per second, beside memcpy
// of the same bytes into the same event buffers in the same run: a
// generated run of WFD1 events (every third with waveforms) for the
// standard configuration of two positions, cut into 32 KiB blocks, in the
// host's byte order and byte-swapped.
//
//   bench_tigress_translator [MB]      (default 64 MB of input)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "input_host.h"
#include "sort_input_plugin.h"
#include "testsupport.h"
#include "tigress/tigress_gen.h"
#include "tigress_translator.h"

extern "C" {
[[gnu::weak]] int input_goodevents_translated = 0;
}

namespace {

using Clock = std::chrono::steady_clock;
double seconds_of(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  const double mb = argc > 1 ? std::atof(argv[1]) : 64;
  static sort_cntl_struct cntl{};
  sort_cntl = &cntl;
  plosk::test::TempDir dir;
  plosk::test::write_file(dir.file(".zqsort.cf"), tigress_test::standard_config());
  std::snprintf(tigress_translator::cf_file, sizeof tigress_translator::cf_file, "%s", dir.file(".zqsort.cf").c_str());
  std::printf("TIGRESS translator, 32 KiB input blocks, 30 KiB event buffers\n");
  std::printf("%-10s %10s %12s %8s %10s %10s\n", "order", "MB/s", "memcpy MB/s", "ratio", "events", "bad");
  for (const bool swapped : {false, true}) {
    const tigress_test::Order o{swapped};
    tigress_test::Bytes data;
    for (uint32_t seed = 1; data.size() < static_cast<std::size_t>(mb * 1e6); ++seed) {
      const tigress_test::Bytes part = tigress_test::run_events(500, o, seed);
      data.insert(data.end(), part.begin(), part.end());
    }
    const auto blocks = tigress_test::blocks_of(data, 32768);
    tigress_translator::reset();
    goodevents = badevents = 0;
    std::fflush(stdout);
    const int saved = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    if (tarquen_translator_init() != 0) return 1;
    tigress_translator::set_wrong_endian_data(swapped);
    std::vector<short> out(30720 / 2);
    input_host::queued.assign(blocks.begin(), blocks.end());
    inbuf = inptr = inend = nullptr;
    auto t0 = Clock::now();
    for (;;) {
      const int r = tarquen_translator(1, out.data(), out.data() + out.size());
      if (r <= 0) break;
    }
    const double translate_s = seconds_of(t0);
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    t0 = Clock::now();
    std::size_t at = 0;
    for (const auto& b : blocks) {
      const std::size_t n = b.size() * 8;
      if (at + n > out.size() * 2) at = 0;
      std::memcpy(reinterpret_cast<char*>(out.data()) + at, b.data(), n < out.size() * 2 ? n : out.size() * 2);
      at += n;
    }
    asm volatile("" : : "r"(out.data()) : "memory");
    const double copy_s = seconds_of(t0);
    const double in_mb = static_cast<double>(data.size()) / 1e6;
    std::printf("%-10s %10.1f %12.1f %8.4f %10d %10d\n", swapped ? "swapped" : "host", in_mb / translate_s,
                in_mb / copy_s, copy_s / translate_s, goodevents, badevents);
  }
  return 0;
}
