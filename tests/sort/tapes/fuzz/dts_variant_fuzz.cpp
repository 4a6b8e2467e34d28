// Fuzz entry point of one dts build for tapes without ANSI labels (compiled
// once per build): the input is a tape image, mounted and searched as a tape
// input does (by name, then by a selection list, files read to their end,
// skipped in and closed), every record read into a buffer that ends at a
// guard page.  Damaged header records and images must give the library's
// error codes, never a fault or a loop.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dts.h"
#include "fuzz_support.h"

namespace {

plosk::fuzz::GuardedBuffer guard;
constexpr size_t kBuffer = 32768;  // the longest record of any build
unsigned char* const buffer = guard.get(kBuffer);

void read_file(int stream) {
  for (int i = 0; i < 100000; ++i) {
    const int n = dtsread(stream, buffer);
    if (n <= 0) return;
    if (n > static_cast<int>(kBuffer)) abort();
  }
  abort();  // a file without end
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string folder = plosk::fuzz::scratch_dir();
  setenv("PLOSK_TAPESIM", folder.c_str(), 1);
  FILE* f = std::fopen((folder + "/nst0.tape").c_str(), "wb");
  if (f == nullptr) abort();
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);
  std::remove((folder + "/nst0.journal").c_str());
  plosk::fuzz::QuietStdout quiet;
  // A GAREL volume label names its volume at image byte 16.
  std::string volume;
  for (size_t i = 16; i < size && i < 22 && data[i] >= '0' && data[i] <= 'z'; ++i) volume += static_cast<char>(data[i]);
  for (const std::string& v : {volume, std::string("TAPE12")}) {
    if (dtsmount(1, v.c_str(), "st0", DTS_READ_MODE) != 0) continue;
    int blen = 0, rlen = 0;
    for (int i = 0; i < 6; ++i) {
      if (dtsopen(1, "run", DTS_READ_MODE, &blen, &rlen, i == 0, nullptr) != 0) break;
      if (blen < 1 || blen > static_cast<int>(kBuffer) || rlen < 1 || rlen > static_cast<int>(kBuffer)) abort();
      read_file(1);
      if (dtsrewind(1, 0) == 0) read_file(1);
      dtsclose(1, DTS_READ_MODE, 0);
    }
    datarec rec{};
    std::snprintf(rec.file_name, sizeof rec.file_name, "run*");
    for (int i = 0; i < 6; ++i) {
      if (dtsopen(1, rec.file_name, DTS_READ_MODE, &blen, &rlen, i == 0, &rec) != 0) break;
      dtsskip(1, 2);
      read_file(1);
      dtsclose(1, DTS_READ_MODE, i % 2);
    }
    dtsdismount(1, 0, 0);
  }
  return 0;
}
