// Fuzz entry point of the IN2P3 translator and its configuration reader.
// The input's first byte chooses the event buffer size (bits 0-1) and the
// configuration (bits 2-3: old mode, variable with 0, 3 or -2 fixed
// words); with bit 4 set the rest is the configuration file itself, read
// by the translator's init.  Otherwise the rest is cut into blocks (a
// 16-bit count of 8-byte units before each).  Each event buffer ends
// right before an inaccessible page; every buffer returned must read back
// as a well-formed Tarquen buffer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "in2p3_translator.h"
#include "input_host.h"
#include "sort_input_plugin.h"
#include "translator_runs.h"

namespace {

plosk::fuzz::GuardedBuffer out_buffer;
sort_cntl_struct cntl;
std::string configs[5];

void write(const std::string& path, const void* text, size_t n) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr || std::fwrite(text, 1, n, f) != n) abort();
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (sort_cntl == nullptr) {
    sort_cntl = &cntl;
    const char* texts[4] = {"mode old\n", "mode var\nvariable 0\n", "mode var\nvariable 3\n", "mode v\nvariable -2\n"};
    for (int k = 0; k < 4; ++k) {
      configs[k] = plosk::fuzz::scratch_dir() + "/cf" + std::to_string(k);
      write(configs[k], texts[k], std::strlen(texts[k]));
    }
    configs[4] = plosk::fuzz::scratch_dir() + "/cf-fuzz";
  }
  plosk::fuzz::QuietStdout quiet;
  in2p3_translator::reset();
  if (data[0] & 16) {
    write(configs[4], data + 1, size - 1);
    std::snprintf(in2p3_translator::cf_file, sizeof in2p3_translator::cf_file, "%s", configs[4].c_str());
    const int r = tarquen_translator_init();
    if (r != 0 && r != -1) abort();
    return 0;
  }
  std::snprintf(in2p3_translator::cf_file, sizeof in2p3_translator::cf_file, "%s", configs[(data[0] >> 2) & 3].c_str());
  if (tarquen_translator_init() != 0) abort();
  inbuf = inptr = inend = nullptr;
  input_host::queue_blocks(data + 1, size - 1);
  static const int sizes[] = {64, 1000, 8192, 65536};
  const int bytes = sizes[data[0] & 3];
  translator_runs::fuzz_buffers(out_buffer, bytes);
  return 0;
}
