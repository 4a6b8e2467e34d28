// Fuzz entry point of the Oak Ridge (OAKVXI_FUZZ_OAKRIDGE), Stony Brook
// (OAKVXI_FUZZ_STONYBROOK) and raw VXI translators.  The input's first
// byte chooses the event buffer size; the rest is cut into blocks of 16-bit
// words (a 16-bit count of 8-byte units before each).  For Oak Ridge, a
// first byte with bit 7 set makes the rest the configuration file instead,
// read by the init (which must answer 0 or -1) and then used on fixed
// events.  Each event buffer ends right before an inaccessible page, so a
// write at or past its end faults; every buffer returned must read back as
// a well-formed Tarquen buffer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "input_host.h"
#include "translator_runs.h"
#if defined(OAKVXI_FUZZ_OAKRIDGE)
#include <fstream>

#include "oakridge_translator.h"
#elif defined(OAKVXI_FUZZ_STONYBROOK)
#include "stonybrook_translator.h"
#else
#include "rawvxi_translator.h"
#endif

namespace {

plosk::fuzz::GuardedBuffer out_buffer;
sort_cntl_struct cntl;

#if defined(OAKVXI_FUZZ_OAKRIDGE)
const char kConfig[] = "group 5 1 2 3\ngroup 7 10 11\ngroup 255 1023 0 4 5 6 7 8 9 12 13 14 15\n";
// Events of the configured addresses, for configurations from the input.
const uint16_t kEvents[] = {1, 100, 2, 200, 3, 300, 0xFFFF, 0, 10, 7, 1023, 9, 0, 1, 0xFFFF, 0,
                            12, 4, 13, 5, 0xFFFF, 0xFFFF, 7, 8, 9, 3, 0xFFFF, 0};
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (sort_cntl == nullptr) {
    sort_cntl = &cntl;
    if (std::freopen("/dev/null", "w", stdout) == nullptr) abort();
  }
  inbuf = inptr = inend = nullptr;
#if defined(OAKVXI_FUZZ_OAKRIDGE)
  const std::string cf = plosk::fuzz::scratch_dir() + "/zqsort.cf";
  std::snprintf(oakridge_translator::cf_file, sizeof oakridge_translator::cf_file, "%s", cf.c_str());
  {
    std::ofstream f(cf, std::ios::binary | std::ios::trunc);
    if ((data[0] & 0x80) != 0)
      f.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    else
      f << kConfig;
  }
  const int init = tarquen_translator_init();
  if (init != 0 && init != -1) abort();
  for (int a = 0; a < oakridge_translator::kAddresses; ++a) {
    const int g = oakridge_translator::group_of(a), item = oakridge_translator::item_of(a);
    if (g >= oakridge_translator::kGroups || item >= oakridge_translator::kItemsPerGroup) abort();
  }
  if ((data[0] & 0x80) != 0) {
    input_host::queued.assign(1, std::vector<uint64_t>(sizeof kEvents / 8));
    std::memcpy(input_host::queued.front().data(), kEvents, sizeof kEvents);
  } else {
    input_host::queue_blocks(data + 1, size - 1);
  }
#else
  if (tarquen_translator_init() != 0) abort();
  input_host::queue_blocks(data + 1, size - 1);
#endif
  static const int sizes[] = {64, 1000, 8192, 65536};
  const int bytes = sizes[data[0] & 3];
  translator_runs::fuzz_buffers(out_buffer, bytes);
  return 0;
}
