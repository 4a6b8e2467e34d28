// The VKN translator's speed in MB of input per second, for each event
// mode, beside memcpy of the same bytes into the same event buffers in the
// same run (the machine's limit for moving the data once).  Input: realistic
// generated VKN words in 64 KiB blocks (300 channels mapped into 75 groups of 4 items;
// separator mode gets an event builder's separator before each event).
// Medians of five rounds, the translator and memcpy taking turns.
//
//   bench_vkn_translator [MB [mode]]   (default 64 MB of input per mode; mode
//   0-3 runs that mode alone, say for its instruction counts under callgrind)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "input_host.h"
#include "translator_digest.h"
#include "vkndata.h"
#include "vkngen.h"
#include "vkn_translator.h"

namespace {

using Clock = std::chrono::steady_clock;
using Blocks = std::vector<std::vector<uint64_t>>;

Blocks make_input(std::size_t bytes, bool separators) {
  vkngen::Options o;
  o.seed = 11;
  vkngen::Generator g(o);
  Blocks blocks;
  std::size_t total = 0;
  std::vector<uint64_t> item;
  uint64_t last_time = 0;
  while (total < bytes) {
    std::vector<uint64_t> b;
    b.reserve(8189);
    // Whole items up to a block's 65512 data bytes (8189 words).
    for (;;) {
      if (item.empty()) {
        uint64_t t = 0;
        g.next_item(item, &t);
        if (separators && t != UINT64_MAX && t > last_time + 500)
          item.insert(item.begin(), vkn::make_info(15, 1, static_cast<uint32_t>(t >> 32), static_cast<uint32_t>(t)));
        if (t != UINT64_MAX) last_time = t;
      }
      if (b.size() + item.size() > 8189) break;
      b.insert(b.end(), item.begin(), item.end());
      item.clear();
    }
    total += b.size() * 8;
    blocks.push_back(std::move(b));
  }
  return blocks;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds_of(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double translate(const Blocks& blocks, std::vector<short>& out, long* events, bool digest) {
  input_host::queued.assign(blocks.begin(), blocks.end());
  const auto t0 = Clock::now();
  long n = 0;
  for (;;) {
    const int r = tarquen_translator(1, out.data(), out.data() + out.size());
    if (digest) translator_digest::fold(out.data(), r);
    if (r <= 0) break;
    ++n;
  }
  *events = goodevents;
  (void)n;
  return seconds_of(t0);
}

double copy(const Blocks& blocks, std::vector<short>& out) {
  const auto t0 = Clock::now();
  std::size_t at = 0;
  const std::size_t room = out.size() * 2;
  for (const auto& b : blocks) {
    const std::size_t n = b.size() * 8;
    if (at + n > room) at = 0;
    std::memcpy(reinterpret_cast<char*>(out.data()) + at, b.data(), n);
    at += n;
  }
  asm volatile("" : : "r"(out.data()) : "memory");
  return seconds_of(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const double mb = argc > 1 ? std::atof(argv[1]) : 64;
  const int only = argc > 2 ? std::atoi(argv[2]) : -1;
  static sort_cntl_struct cntl{};
  sort_cntl = &cntl;
  char map[] = "/tmp/vkn-bench-map-XXXXXX";
  const int fd = mkstemp(map);
  if (fd < 0) return 1;
  close(fd);
  std::snprintf(vkn_translator::map_file, sizeof vkn_translator::map_file, "%s", map);
  const char* heads[4] = {"", "#by_timestamp 500\n", "# labels 2 0\n", "# both 3 500\n"};
  const char* names[4] = {"separator", "time-stamp jump", "label drop", "label drop + jump"};
  std::vector<short> out(65536 / 2);
  std::printf("VKN translator, %.0f MB of generated VKN words per mode, 64 KiB event buffers (medians of 5 rounds)\n", mb);
  std::printf("%-20s %10s %12s %8s %10s %12s\n", "mode", "MB/s", "memcpy MB/s", "ratio", "events", "events/s");
  for (int m = 0; m < 4; ++m) {
    if (only >= 0 && m != only) continue;
    std::string text = heads[m];
    for (int k = 0; k < 300; ++k)
      text += "c " + std::to_string(k) + " 0 " + std::to_string(1 + k / 4) + " " + std::to_string(k % 4) + "\n";
    std::ofstream(map) << text;
    const Blocks blocks = make_input(static_cast<std::size_t>(mb * 1e6), m == 0);
    std::size_t bytes = 0;
    for (const auto& b : blocks) bytes += b.size() * 8;
    vkn_translator::reset();
    // The translator's lines go to /dev/null while it runs.
    std::fflush(stdout);
    const int saved = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    tarquen_translator_init();
    long events = 0;
    goodevents = badevents = 0;
    std::vector<double> ts, cs;
    input_host::checking = false;
    for (int rep = 0; rep < 5; ++rep) {
      goodevents = 0;
      ts.push_back(translate(blocks, out, &events, rep == 0));
      cs.push_back(copy(blocks, out));
    }
    input_host::checking = true;
    const double tt = median(ts), tc = median(cs);
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::printf("%-20s %10.0f %12.0f %8.3f %10ld %12.3g\n", names[m], bytes / tt / 1e6, bytes / tc / 1e6, tc / tt, events,
                events / tt);
  }
  std::remove(map);
  return 0;
}
