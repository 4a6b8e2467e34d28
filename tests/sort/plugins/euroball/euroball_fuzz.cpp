// Fuzz entry point of the Euroball translator and its configuration
// reader.  The input's first byte chooses: bit 7 set, the rest is a
// ".zqsort.cf" read by the configuration reader (it must answer 0 or -1);
// otherwise bits 0-1 choose one of four family tables, bits 2-3 the event
// buffer's size and bit 4 trace level 5, and the rest is cut into blocks of words (a 16-bit
// count of 8-byte units before each).  Each event buffer ends right before
// an inaccessible page; every buffer returned must read back as a
// well-formed Tarquen buffer, and every event written is counted good.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "euroball/euroball_gen.h"
#include "euroball_translator.h"
#include "fuzz_support.h"
#include "input_host.h"
#include "sort_input_plugin.h"
#include "tarquen/tarquen_events.h"
#include "translator_runs.h"

namespace {

plosk::fuzz::GuardedBuffer out_buffer;
std::size_t written = 0;  // events in the buffers returned

void count_events(std::vector<uint16_t>& w) {
  written += tarquen_test::read_buffer(w.data(), 2 * w.size()).events.size();
}
sort_cntl_struct cntl;
std::string tables[4];
std::string free_config;

const char* const extra[4] = {
    "",
    "1 hit7 10 200 2 230 1\n2 hit4 10 20 3 40 2\n4 low7 10 60 1 70 1\n",
    "7 big 30 240 1 250 70\n8 wide 10 20 70 0 0\n31 last 511 1500 5 1800 7\n",
    "3 tapered 30 10 2 40 1\n9 zero 10 0 0 0 0\n",
};

void setup() {
  if (!tables[0].empty()) return;
  sort_cntl = &cntl;
  for (int k = 0; k < 4; ++k) {
    tables[k] = plosk::fuzz::scratch_dir() + "/table" + std::to_string(k);
    std::FILE* f = std::fopen(tables[k].c_str(), "w");
    if (f == nullptr) abort();
    std::fputs(eb_gen::sample_config().c_str(), f);
    std::fputs(extra[k], f);
    std::fclose(f);
  }
  free_config = plosk::fuzz::scratch_dir() + "/free";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  setup();
  plosk::fuzz::QuietStdout quiet;
  if ((data[0] & 0x80) != 0) {
    cntl.input_trace = 1;
    std::FILE* f = std::fopen(free_config.c_str(), "wb");
    if (f == nullptr) abort();
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);
    std::snprintf(euroball_translator::cf_file, sizeof euroball_translator::cf_file, "%s", free_config.c_str());
    const int r = tarquen_translator_init();
    if (r != 0 && r != -1) abort();
    return 0;
  }
  cntl.input_trace = (data[0] & 0x10) != 0 ? 5 : 0;  // every trace line and dump as well
  std::snprintf(euroball_translator::cf_file, sizeof euroball_translator::cf_file, "%s", tables[data[0] & 3].c_str());
  if (tarquen_translator_init() != 0) abort();
  input_host::queue_blocks(data + 1, size - 1);
  inbuf = inptr = inend = nullptr;
  goodevents = badevents = 0;
  static const int sizes[] = {64, 1000, 8192, 65536 - 2048};
  written = 0;
  translator_runs::fuzz_buffers(out_buffer, sizes[(data[0] >> 2) & 3], count_events);
  if (written != static_cast<std::size_t>(goodevents)) abort();
  return 0;
}
