// Fuzz entry point of what the merge takes from outside: link buffers (their
// header and items, through the queues and the whole merge state machine)
// and the parameter texts of its actions.  Built with a small driver that
// runs each file named on its command line, so the seed corpus runs as a
// test (tests/support/fuzz_driver.cpp); linked with -fsanitize=fuzzer
// instead of the driver it fuzzes.
//
// Input: byte 0 chooses the target.  0: the rest is a parameter text; 1:
// the rest is one link buffer; anything else: byte 1 gives the settings and
// the rest is a list of link buffers for up to 8 links, each as
// [queue][item count][action] and the items (8 bytes each).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "merge_engine.h"
#include "merge_input.h"

using namespace plosk::merge;

namespace {

struct Sink : GroupSink {
  void hand_on(const uint32_t*, int nwords) override {
    if (nwords < 0 || nwords > 2 * kGroupItems) __builtin_trap();
  }
};

void fuzz_text(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<long> n = parse_numbers(text.c_str());
  (void)n;
  uint32_t words[256];
  int len = 0;
  parse_hex_words(text.c_str(), words, &len, 256);
  if (len < 0 || len > 256) __builtin_trap();
}

void fuzz_buffer(const uint8_t* data, size_t size) {
  std::vector<unsigned char> b(data, data + size);
  LinkBuffer lb = parse_link_buffer(b.data(), b.size());
  if (!lb.ok) return;
  if (32 + size_t(lb.words) * 4 > b.size()) __builtin_trap();
  volatile uint32_t sum = 0;
  for (int i = 0; i < lb.words; ++i) sum = sum + lb.data[i];
}

void fuzz_merge(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const int links = 1 + data[0] % 8;
  const uint8_t s = data[1];
  static std::vector<std::vector<Item>> blocks(8, std::vector<Item>(64));
  Engine e;
  Sink sink;
  int stats[64] = {};
  int run_state = 2;
  int keep = 0;
  e.sink = &sink;
  e.shared.stats = stats;
  e.shared.run_state = &run_state;
  e.shared.keep_initial_data = &keep;
  e.settings.DontUseSyncs = s & 1;
  e.settings.OutputTrace = (s >> 1) & 3;
  e.settings.KeepNonMonotonic = (s >> 3) & 1;
  e.settings.TimeOrderWindow = (s >> 4) & 1 ? 100 : 0;
  e.settings.PloskWordOrder = (s >> 5) & 1;
  e.settings.DontCheckTrigSeq = (s >> 6) & 1;
  std::vector<Item*> b;
  std::vector<int> asps;
  for (int i = 0; i < links; ++i) {
    b.push_back(blocks[size_t(i)].data());
    asps.push_back(i);
  }
  e.Merge_initialiseQueues(b.data(), asps.data(), links, 64);
  e.StartTime = 0;
  e.data_State = WANT_FIRST_SYNC;
  size_t pos = 2;
  uint32_t seq = 0;
  while (pos + 3 <= size) {
    int q = data[pos] % links;
    int n = data[pos + 1] % 80;
    int action = data[pos + 2];
    pos += 3;
    std::vector<Item> items(static_cast<size_t>(n));
    size_t have = std::min(size_t(n) * 8, size - pos);
    if (have) std::memcpy(items.data(), data + pos, have);
    pos += have;
    e.handle_collate_buffer(items.data(), 2 * n, q, action & 1, seq++);
    switch (action >> 5) {
      case 1: e.DiscardAllData(); break;
      case 2: e.empty_queues(); e.data_State = WANT_FIRST_SYNC; break;
      case 3: if (e.items_in_group()) e.hand_on_group(); break;
      default: break;
    }
    e.data_State = e.Merge_mergeStreams(e.data_State);
    if (e.data_State < 0 || e.data_State > 5 || e.items_in_group() >= kGroupItems) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] == 0) fuzz_text(data + 1, size - 1);
  else if (data[0] == 1)
    fuzz_buffer(data + 1, size - 1);
  else fuzz_merge(data + 1, size - 1);
  return 0;
}
