// Fuzz entry point of the tape labels: the input is a tape image, mounted
// and searched by the dts library as a tape input does (by name, then by a
// selection list, the files read to their end and closed), with every
// record read into a buffer that ends at a guard page.  Damaged labels and
// images must give the library's error codes, never a fault or a loop.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dts.h"
#include "fuzz_support.h"

namespace {

plosk::fuzz::GuardedBuffer guard;
constexpr size_t kBuffer = 65536;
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
  setenv("ZQSORT_WAIT_DIVISOR", "1000000", 1);
  FILE* f = std::fopen((folder + "/nst0.tape").c_str(), "wb");
  if (f == nullptr) abort();
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);
  std::remove((folder + "/nst0.journal").c_str());
  plosk::fuzz::QuietStdout quiet;
  // The volume name from the first label, so that a mount can succeed.
  std::string volume;
  for (size_t i = 16; i < size && i < 22 && data[i] != ' '; ++i) volume += static_cast<char>(data[i]);
  for (const std::string& v : {volume, std::string("DATA01")}) {
    if (dtsmount(1, v.c_str(), "st0", DTS_READ_MODE) != 0) continue;
    int blen = 0, rlen = 0;
    for (int i = 0; i < 64; ++i) {
      if (dtsopen(1, "RUN", DTS_READ_MODE, &blen, &rlen, i == 0, nullptr) != 0) break;
      if (blen < 1 || blen > 65536 || rlen < 1 || rlen > 65536) abort();
      read_file(1);
      if (dtsrewind(1, 0) == 0) read_file(1);
      dtsclose(1, DTS_READ_MODE, 0);
    }
    datarec rec{};
    std::snprintf(rec.file_name, sizeof rec.file_name, "R*,L*");
    for (int i = 0; i < 64; ++i) {
      if (dtsopen(1, rec.file_name, DTS_READ_MODE, &blen, &rlen, i == 0, &rec) != 0) break;
      dtsskip(1, 2);
      read_file(1);
      dtsclose(1, DTS_READ_MODE, i % 2);
    }
    dtsdismount(1, 0, 0);
  }
  return 0;
}
