// Fuzz entry point of ZQstardata's check: any input ends with one of the
// program's exit statuses, its polygon files in a private directory.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_support.h"
#include "stardata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  stardata::Options options;
  options.polygon_dir = plosk::fuzz::scratch_dir();
  options.out = plosk::fuzz::sink();
  const int status = stardata::check(std::string_view(reinterpret_cast<const char*>(data), size), options);
  switch (status) {
    case 0:
    case 1:
    case 2:
    case 4:
    case 8:
    case 12:
      return 0;
    default:
      abort();
  }
}
