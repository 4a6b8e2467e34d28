// Fuzz entry point of ZQgainmake's readers: any text is read or refused,
// and what is read holds 3 (gain) or 4 (peak) values per element within the
// value buffer.  The first byte chooses the kind of file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gainarray.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  FILE* in = fmemopen(const_cast<uint8_t*>(data + 1), size - 1, "r");
  if (!in) return 0;
  std::vector<float> values;
  std::string name;
  if (data[0] & 1) {
    if (gainmake::read_peakarray(in, &values) == gainmake::ReadResult::Good &&
        (values.size() % 4 != 0 || values.size() > 4u * gainmake::kMaxPeakElements))
      abort();
  } else {
    if (gainmake::read_gainarray(in, &name, &values) == gainmake::ReadResult::Good &&
        (values.size() % 3 != 0 || values.size() > 3u * gainmake::kMaxGainElements || name.empty() ||
         name.size() > gainmake::kMaxNameChars))
      abort();
  }
  fclose(in);
  return 0;
}
