// Fuzz entry point of the VENLA translator (built with VENLA_FUZZ_MINI: the
// Mini-VENLA translator).  The input's first byte chooses the event buffer
// size, the rest is cut into blocks of 16-bit words in this machine's order
// (a 16-bit count of 8-byte units before each).  Each event buffer ends
// right before an inaccessible page, so a write at or past its end faults;
// every buffer returned must read back as a well-formed Tarquen buffer of
// events of groups the format can give, and goodevents must count them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz_support.h"
#include "input_host.h"
#include "tarquen/tarquen_events.h"
#include "translator_runs.h"

namespace {

plosk::fuzz::GuardedBuffer out_buffer;
sort_cntl_struct cntl;
long events = 0;

bool group_allowed(unsigned g) {
#ifdef VENLA_FUZZ_MINI
  return (g >= 1 && g <= 40) || (g >= 192 && g <= 194);
#else
  return g >= 1 && g <= 32;
#endif
}

// Each buffer's events: short groups of the format, none empty.
void check_events(std::vector<uint16_t>& w) {
  const auto b = tarquen_test::read_buffer(w.data(), 2 * w.size());
  if (!b.error.empty() || b.events.empty()) return;  // fuzz_buffers says what is wrong
  for (const auto& e : b.events) {
    if (e.items.empty()) abort();
    for (const auto& item : e.items)
      if (item.kind != tarquen_test::Item::kShort || !group_allowed(item.number)) abort();
  }
  events += static_cast<long>(b.events.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (sort_cntl == nullptr) {
    sort_cntl = &cntl;
    // The Mini-VENLA translator prints a line for each module of no kind.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) abort();
  }
  if (tarquen_translator_init() != 0) abort();
  inbuf = inptr = inend = nullptr;
  input_host::queue_blocks(data + 1, size - 1);
  static const int sizes[] = {16, 200, 4096, 65536};
  goodevents = badevents = 0;
  events = 0;
  translator_runs::fuzz_buffers(out_buffer, sizes[data[0] & 3], check_events);
  if (events != goodevents) abort();
  input_return_block(1);
  return 0;
}
