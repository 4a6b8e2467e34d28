// Fuzz entry point of the Tarquen unpacker: the input is an event block
// (ending right before an inaccessible page), unpacked event by event with
// every parameter and group wanted.  Each event must move the read position
// on, and every slot set must point at an item inside the block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "zqsort_host.h"

namespace {

void* slots[16384];
void* gslots[2048];
statistics_record record;

bool inside(const void* p, const uint8_t* from, const uint8_t* end) {
  const auto* b = static_cast<const uint8_t*>(p);
  return b >= from && b + 4 <= end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static plosk::fuzz::GuardedBuffer buffer;
  static bool ready = false;
  if (!ready) {
    zqsorttest::reset_areas(&record);
    for (int a = 0; a < 16384; ++a) simples_addr[a] = &slots[a];
    for (int g = 0; g < 2048; ++g) groups_addr[g] = &gslots[g];
    ready = true;
  }
  uint8_t* block = buffer.get(size);
  if (size != 0) std::memcpy(block, data, size);
  eventstart = eventptr = reinterpret_cast<int32_t*>(block);
  eventend = reinterpret_cast<int32_t*>(block + size);
  for (size_t events = 0; events <= size / 4 + 1; ++events) {
    const auto* before = reinterpret_cast<const uint8_t*>(eventptr);
    if (tarquen_unpack() == 0) break;
    if (reinterpret_cast<const uint8_t*>(eventptr) <= before) std::abort();
    if (simples_found[0] < 0 || simples_found[0] > 16383 || groups_found[0] < 0 || groups_found[0] > 8191 ||
        TSfound[0] < 0 || TSfound[0] > 2047)
      std::abort();
    for (int i = 1; i <= simples_found[0]; ++i)
      if (!inside(slots[simples_found[i]], block, block + size)) std::abort();
    for (int i = 1; i <= groups_found[0]; ++i)
      if (!inside(gslots[groups_found[i]], block, block + size)) std::abort();
  }
  return 0;
}
