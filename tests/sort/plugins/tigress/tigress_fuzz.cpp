// Fuzz entry points of the TIGRESS translator.  Built with
// TIGRESS_FUZZ_CONFIG the input is a configuration file for the
// translator's initialisation.  Otherwise the input's first byte chooses
// the buffer size (bits 0-1) and the byte order (bit 2), the rest is cut
// into blocks (a 16-bit count of 8-byte units before each) of an event file
// after its begin record, translated with the standard configuration.  Each
// event buffer ends right before an inaccessible page, so a write at or past
// its end faults; every buffer returned must read back as a well-formed
// Tarquen buffer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "input_host.h"
#include "testsupport.h"
#include "tigress/tigress_gen.h"
#include "tigress_translator.h"
#include "translator_runs.h"

extern "C" {
[[gnu::weak]] int input_goodevents_translated = 0;
}

namespace {

plosk::fuzz::GuardedBuffer out_buffer;
sort_cntl_struct cntl;
std::string config;

void setup() {
  if (!config.empty()) return;
  sort_cntl = &cntl;
  if (std::freopen("/dev/null", "w", stdout) == nullptr) abort();
  config = plosk::fuzz::scratch_dir() + "/.zqsort.cf";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setup();
  tigress_translator::reset();
#ifdef TIGRESS_FUZZ_CONFIG
  plosk::test::write_file(config, std::string(reinterpret_cast<const char*>(data), size));
  std::snprintf(tigress_translator::cf_file, sizeof tigress_translator::cf_file, "%s", config.c_str());
  const int r = tarquen_translator_init();
  if (r != 0 && r != -1) abort();
  if (r == 0) {
    // Every item names a channel of the bank, or none.
    const tigress_translator::Tables& t = tigress_translator::tables();
    inbuf = inptr = inend = nullptr;
    input_host::queued.clear();
    tarquen_translator(1, nullptr, nullptr);  // takes the new tables
    for (const auto& p : t.core)
      for (const auto& k : p)
        for (int c : k)
          if (c < -1 || c > 189) abort();
  }
#else
  if (size < 1) return 0;
  plosk::test::write_file(config, tigress_test::standard_config());
  std::snprintf(tigress_translator::cf_file, sizeof tigress_translator::cf_file, "%s", config.c_str());
  if (tarquen_translator_init() != 0) abort();
  tigress_translator::set_wrong_endian_data((data[0] & 4) != 0);
  inbuf = inptr = inend = nullptr;
  input_host::queue_blocks(data + 1, size - 1);
  // An empty block would stand for the end of the input, which the host
  // never gives in the middle of a stream.
  std::erase_if(input_host::queued, [](const std::vector<uint64_t>& b) { return b.empty(); });
  static const int sizes[] = {64, 2000, 8192, 30720};
  const int bytes = sizes[data[0] & 3];
  // A bank of type 0 ends a call with nothing written while input remains.
  for (int rounds = 0; rounds < 2000; ++rounds) {
    translator_runs::fuzz_buffers(out_buffer, bytes);
    if (input_host::queued.empty() && (inptr == nullptr || inptr >= inend)) break;
  }
#endif
  return 0;
}
