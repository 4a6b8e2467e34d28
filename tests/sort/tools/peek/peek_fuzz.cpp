// Fuzz entry point of peek's reading of the TSspy ring: any bytes as the
// segment give a printout or an error, read only inside the bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "ring.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Aligned as an attached segment is; exactly `size` bytes are given.
  std::vector<uint64_t> words(size / 8 + 1);
  if (size > 0) std::memcpy(words.data(), data, size);
  const int status = peek::print_ring(reinterpret_cast<const unsigned char*>(words.data()), size, 0x7f0000000000,
                                      plosk::fuzz::sink(), plosk::fuzz::sink());
  if (status != 0 && status != 1) abort();
  return 0;
}
