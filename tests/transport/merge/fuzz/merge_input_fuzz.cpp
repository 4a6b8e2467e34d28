// Fuzz entry point of what the merge takes from outside: link buffers (their
// header and items, through the queues and the whole merge state machine)
// and the parameter texts of its actions.  Built with a small driver that
// runs each file named on its command line, so the seed corpus runs as a
// test (tests/support/fuzz_driver.cpp); linked with -fsanitize=fuzzer
// instead of the driver it fuzzes.
//
// Input: byte 0 chooses the target.  0: the rest is a parameter text; 1:
// the rest is one link buffer; 3: bytes 1 and 2 give the lengths of the
// "Stat" spectrum and of the channel spectra, byte 3 the settings, and the
// rest is items (8 bytes each) for the histogrammer; anything else: byte 1
// gives the settings and the rest is a list of link buffers for up to 8
// links, each as [queue][item count][action] and the items (8 bytes each).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <iterator>
#include <string>
#include <vector>

#include "merge_engine.h"
#include "merge_histogram.h"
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
  std::string name;
  int number = 0;
  int fields = parse_spectrum_entry(text.c_str(), &name, &number);
  if (fields < -1 || fields > 2 || (fields >= 1 && name.empty())) __builtin_trap();
  fields = parse_spectra_request(text.c_str(), &number, &name);
  if (fields < -1 || fields > 2) __builtin_trap();
}

// Spectra on the heap: one block of counts per name, never given back.
std::map<std::string, std::vector<uint32_t>> g_spectra;
void* heap_map(const char* name) {
  auto it = g_spectra.find(name);
  return it == g_spectra.end() ? nullptr : it->second.data();
}
int heap_length(const char* name) {
  auto it = g_spectra.find(name);
  return it == g_spectra.end() ? 0 : int(it->second.size() * 4);
}
int heap_release(const char*, void*) { return 0; }

// Arbitrary items into spectra of any length: every item is counted once
// (in a channel's spectrum or not), and no count lies outside a spectrum.
void fuzz_histogram(const uint8_t* data, size_t size) {
  if (size < 3) return;
  g_spectra.clear();
  g_spectra["Stat"].assign(1 + size_t(data[0]) * 8, 0);
  const size_t length = 1 + size_t(data[1]) * 17;
  int enable = 1, trace = 0, threads = data[2] & 1, order = (data[2] >> 1) & 1;
  int stats[64] = {};
  MergeHistogrammer h({&heap_map, &heap_length, &heap_release});
  h.shared = {&enable, &trace, stats, &threads, &order};
  h.Local_Get_spectrum("Stat", 0);
  for (int c : {0, 1, 2, 3, 4, 5, 6, 7, 12, 4095}) {
    std::string n = "c" + std::to_string(c);
    g_spectra[n].assign(length, 0);
    h.Local_Get_spectrum(n.c_str(), c);
  }
  std::vector<uint32_t> words((size - 3) / 8 * 2);
  if (!words.empty()) std::memcpy(words.data(), data + 3, words.size() * 4);
  for (size_t i = 0; i < words.size(); i += 2 * kGroupItems)
    h.Mergehistogram_data(words.data() + i, int(std::min(words.size() - i, size_t(2 * kGroupItems))));
  h.Mergehistogram_flush();
  uint64_t in_spectra = 0;
  for (auto& [n, v] : g_spectra)
    if (n != "Stat")
      for (uint32_t k : v) in_spectra += k;
  if (in_spectra != uint64_t(stats[kStatCounted]) ||
      uint64_t(stats[kStatCounted]) + uint64_t(stats[kStatNotCounted]) != words.size() / 2)
    __builtin_trap();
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
  else if (data[0] == 1) fuzz_buffer(data + 1, size - 1);
  else if (data[0] == 3) fuzz_histogram(data + 1, size - 1);
  else fuzz_merge(data + 1, size - 1);
  return 0;
}
