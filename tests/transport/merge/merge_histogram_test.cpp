// The merge's histogrammer in-process, over a store of anonymous mappings
// that unmaps what is released (a count written after its release faults):
// the counting rules, batches and the word exchange, the table's limits and
// releases, threads against the main thread, and map, release and forget
// while a histogram thread counts.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "merge_histogram.h"
#include "testsupport.h"

using namespace plosk::merge;
using plosk::test::capture_stdout;

namespace {

// The store: spectrum name -> bytes of counts; what is mapped, and how often
// each name was mapped and released.
struct Store {
  static std::map<std::string, int>& listed() {
    static std::map<std::string, int> m;
    return m;
  }
  struct Mapping {
    std::string name;
    int bytes;
    uint64_t serial;
  };
  static std::map<void*, Mapping>& maps() {
    static std::map<void*, Mapping> m;
    return m;
  }
  static inline uint64_t serial = 0;
  static inline int released = 0;
  static void reset() {
    for (auto& [p, m] : maps()) munmap(p, size_t(m.bytes));
    maps().clear();
    listed().clear();
    released = 0;
  }
  static void* map(const char* name) {
    auto it = listed().find(name);
    if (it == listed().end()) return nullptr;
    void* p = mmap(nullptr, size_t(it->second), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    std::memset(p, 0x5A, size_t(it->second));  // left-over counts, for the zeroing
    maps()[p] = {name, it->second, ++serial};
    return p;
  }
  static int length(const char* name) {
    const Mapping* latest = nullptr;
    for (auto& [p, m] : maps())
      if (m.name == name && (!latest || m.serial > latest->serial)) latest = &m;
    if (latest) return latest->bytes;
    auto it = listed().find(name);
    return it == listed().end() ? 0 : it->second;
  }
  static int release(const char* name, void* p) {
    auto it = maps().find(p);
    if (it == maps().end() || it->second.name != name) return -1;
    munmap(p, size_t(it->second.bytes));
    maps().erase(it);
    ++released;
    return 0;
  }
  static SpectrumStore store() { return {&map, &length, &release}; }
};

Item adc(int channel, int value, uint32_t t) { return {0xC0000000u | (uint32_t(channel) << 16) | uint32_t(value), t}; }
Item word(uint32_t w, uint32_t t) { return {w, t}; }
Item pileup(int index_high, int index_low, uint32_t t) {
  // Index ((w >> 19) & 0x7E0) + (w & 0x1F): bits 24-29 give the high part.
  return {0x80100000u | (uint32_t(index_high) << 24) | uint32_t(index_low), t};
}

struct MergeHistogram : ::testing::Test {
  int enable = 1, trace = 1, threads = 1, order = 0;
  int stats[64] = {};
  std::unique_ptr<MergeHistogrammer> h;

  void SetUp() override {
    Store::reset();
    h = std::make_unique<MergeHistogrammer>(Store::store());
    h->shared = {&enable, &trace, stats, &threads, &order};
  }
  void TearDown() override {
    h.reset();
    Store::reset();
  }
  // Hands the items on in groups of at most 255 items, in output word order.
  void give(const std::vector<Item>& items) {
    for (size_t i = 0; i < items.size(); i += kGroupItems) {
      std::vector<uint32_t> w;
      for (size_t k = i; k < std::min(items.size(), i + kGroupItems); ++k) {
        w.push_back(order ? items[k].w1 : items[k].w0);
        w.push_back(order ? items[k].w0 : items[k].w1);
      }
      h->Mergehistogram_data(w.data(), int(w.size()));
    }
  }
  std::string map(const char* name, int channel) {
    return capture_stdout([&] { h->Local_Get_spectrum(name, channel); });
  }
  const uint32_t* counts(int entry) const { return h->entry(entry).counts; }
};

// Fills a run up to whole batches with items no rule counts in a spectrum.
void pad(std::vector<Item>& items, size_t to) {
  while (items.size() < to) items.push_back(word(0x80400000u, 7));  // sync pulses
}

TEST_F(MergeHistogram, CountsEachItemByItsRules) {
  Store::listed() = {{"adc5", 4096 * 4}, {"adc6", 4096 * 4}, {"Stat", 4096 * 4}, {"Stats", 4096 * 4}};
  EXPECT_EQ(map("adc5", 5), "MERGE Spectrum adc5 (channel=5) setup and zeroed\n");
  EXPECT_EQ(map("Stat", 77), "MERGE Spectrum Stat (channel=4096) setup and zeroed\n");
  // "Stats" is no statistics spectrum: it goes to the channel given.
  EXPECT_EQ(map("Stats", 9), "MERGE Spectrum Stats (channel=9) setup and zeroed\n");
  ASSERT_NE(counts(5), nullptr);
  for (uint32_t i = 0; i < 4096; ++i) ASSERT_EQ(counts(5)[i], 0u) << "not zeroed at " << i;

  std::vector<Item> items = {
      adc(5, 100, 10), adc(5, 100, 11), adc(5, 100, 12),
      adc(5, 5000, 13),   // not below the length: count 0
      adc(5, 65535, 14),  // the largest value an item can carry
      adc(5, 4095, 15),
      adc(6, 1, 16),      // no spectrum mapped for channel 6
      adc(9, 3, 17),
      word(0xD0050064u, 18),  // data word with top bits 1101: only "Stat"
      word(0xF0090001u, 19),
      pileup(1, 2, 19),   // same time as the item before it: not in "Stat"
      pileup(1, 3, 25),   // another time: "Stat"[0x20 + 3]
      word(0x80400000u, 30),
  };
  const size_t given = items.size();
  pad(items, kHistBatchItems);
  give(items);
  h->wait_counted();
  EXPECT_EQ(counts(5)[100], 3u);
  EXPECT_EQ(counts(5)[0], 2u);
  EXPECT_EQ(counts(5)[4095], 1u);
  EXPECT_EQ(counts(9)[3], 1u);
  const uint32_t* stat = counts(kStatEntry);
  EXPECT_EQ(stat[5], 7u);  // six ADC items and the 0xD word of channel 5
  EXPECT_EQ(stat[6], 1u);
  EXPECT_EQ(stat[9], 2u);
  EXPECT_EQ(stat[0x23], 1u);
  EXPECT_EQ(stat[0x22], 0u);
  EXPECT_EQ(stats[kStatAdcItems], 8);
  EXPECT_EQ(stats[kStatCounted], 7);
  EXPECT_EQ(stats[kStatNotCounted], int(kHistBatchItems) - 7);
  (void)given;
}

TEST_F(MergeHistogram, CountsInBatchesAndAtTheFlush) {
  Store::listed() = {{"a", 64 * 4}};
  map("a", 1);
  std::vector<Item> items(kHistBatchItems - 1, adc(1, 2, 5));
  give(items);
  h->wait_counted();
  EXPECT_EQ(counts(1)[2], 0u) << "a batch below 2048 items was counted";
  EXPECT_EQ(h->items_waiting(), kHistBatchItems - 1);
  give({adc(1, 2, 5)});
  h->wait_counted();
  EXPECT_EQ(counts(1)[2], uint32_t(kHistBatchItems));
  give({adc(1, 2, 6), adc(1, 3, 7)});
  h->Mergehistogram_flush();
  EXPECT_EQ(counts(1)[2], uint32_t(kHistBatchItems) + 1);
  EXPECT_EQ(counts(1)[3], 1u);
  EXPECT_EQ(h->items_waiting(), 0);
  EXPECT_EQ(h->adc_time(), 7);
}

TEST_F(MergeHistogram, UndoesTheWordExchangeAndObeysTheEnableFlag) {
  Store::listed() = {{"a", 64 * 4}};
  map("a", 3);
  order = 1;
  give(std::vector<Item>(kHistBatchItems, adc(3, 10, 5)));
  h->wait_counted();
  EXPECT_EQ(counts(3)[10], uint32_t(kHistBatchItems));
  order = 0;
  enable = 0;
  give(std::vector<Item>(kHistBatchItems, adc(3, 11, 5)));
  h->Mergehistogram_flush();
  EXPECT_EQ(counts(3)[11], 0u);
  EXPECT_EQ(h->items_waiting(), 0);
  EXPECT_EQ(stats[kStatAdcItems], kHistBatchItems);
}

TEST_F(MergeHistogram, RefusesWhatTheTableCannotHold) {
  Store::listed() = {{"a", 64 * 4}, {"tiny", 2}, {std::string(31, 'n'), 256}, {std::string(32, 'n'), 256}};
  struct Case {
    std::string name;
    int channel;
    std::string text;  // "" = mapped
  };
  const std::vector<Case> cases = {
      {"a", 4095, ""},
      {"a", 4096, "MERGE Spectrum a: channel 4096 is not in 0 .. 4095: not mapped\n"},
      {"a", -1, "MERGE Spectrum a: channel -1 is not in 0 .. 4095: not mapped\n"},
      {std::string(31, 'n'), 0, ""},
      {std::string(32, 'n'), 1, "MERGE Spectrum name " + std::string(32, 'n') + " is not 1 to 31 characters long: not mapped\n"},
      {"tiny", 2, "MERGE Spectrum tiny holds no 32-bit count: not mapped\n"},
      {"nosuch", 3, "MERGE Failed to find shared spectrum memory for nosuch\n"},
  };
  trace = 0;
  for (const Case& c : cases) {
    std::string out = map(c.name.c_str(), c.channel);
    EXPECT_EQ(out, c.text) << c.name << " " << c.channel;
  }
  EXPECT_NE(counts(4095), nullptr);
  EXPECT_NE(counts(0), nullptr);
  EXPECT_EQ(counts(2), nullptr);
  EXPECT_EQ(Store::maps().size(), 2u) << "a refused spectrum stayed mapped";

  // The texts of the actions: a name and a channel; "Stat" needs none.
  std::string out = capture_stdout([&] {
    h->Merge_Get_spectrum("a 7x");
    h->Merge_Get_spectrum("a");
    h->Merge_Get_spectrum("   ");
    h->Merge_Get_spectrum("a 99999999999");
  });
  EXPECT_EQ(out,
            "MERGE Spectrum a: no channel given: not mapped\n"
            "MERGE Map spectrum: no spectrum name in \"   \"\n"
            "MERGE Spectrum a: no channel given: not mapped\n");
  EXPECT_NE(counts(7), nullptr);
}

TEST_F(MergeHistogram, ReleasesByNameAndForgets) {
  Store::listed() = {{"a", 256}, {"b", 256}};
  map("a", 1);
  map("b", 2);
  // Mapping a channel again gives the old mapping back first.
  map("a", 1);
  EXPECT_EQ(Store::released, 1);
  EXPECT_EQ(Store::maps().size(), 2u);

  auto unget = [&](const char* n) { return capture_stdout([&] { h->Merge_UnGet_spectrum(n); }); };
  EXPECT_EQ(unget("zzz"), "") << "a name not in the table printed something";
  EXPECT_EQ(unget("a"), "Spectrum a now released\n");
  EXPECT_EQ(counts(1), nullptr);
  EXPECT_EQ(unget("a"), "Spectrum a not released because not allocated\n");
  // The same name in another channel is found although channel 1 kept it.
  map("a", 3);
  EXPECT_EQ(unget("a"), "Spectrum a now released\n");
  EXPECT_EQ(Store::maps().size(), 1u);

  map("a", 1);
  EXPECT_EQ(capture_stdout([&] { h->Merge_UnGet_spectra(); }), "All spectra now released\n");
  EXPECT_TRUE(Store::maps().empty());

  // Forget drops the addresses and gives nothing back.
  map("a", 1);
  map("b", 2);
  const int before = Store::released;
  h->Merge_Forget_spectra();
  EXPECT_EQ(counts(1), nullptr);
  EXPECT_EQ(counts(2), nullptr);
  EXPECT_EQ(Store::released, before);
  EXPECT_EQ(Store::maps().size(), 2u);
}

// Generated items: ADC words of every kind of channel and value, other data
// words, pile-up words (some at the time of their ADC word) and others.
std::vector<Item> generated(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Item> out;
  uint32_t t = 0;
  while (out.size() < n) {
    t = (t + uint32_t(rng() % 50)) & 0xFFFFFFF;
    int kind = int(rng() % 10);
    int channel = int(rng() % 40);
    if (kind < 6) out.push_back(adc(channel, int(rng() % 70000 & 0xFFFF), t));
    else if (kind == 6) out.push_back(word(0xE0000000u | (uint32_t(channel) << 16), t));
    else if (kind == 7) out.push_back(pileup(int(rng() % 64), int(rng() % 32), rng() % 2 ? t : t + 1));
    else out.push_back(word(uint32_t(rng()), uint32_t(rng())));
  }
  return out;
}

// Threads off, on, and switched on and off every few groups (the halves
// then go now to the histogram thread, now to the main thread): the same
// counts, the same running ADC time, with a "Stat" that holds every index
// and one that holds only some.
TEST_F(MergeHistogram, ThreadsAndTheMainThreadCountAlike) {
  const std::vector<Item> items = generated(100000, 5);
  auto run = [&](int mode, int stat_counts) {
    Store::reset();
    h = std::make_unique<MergeHistogrammer>(Store::store());
    threads = mode == 0 ? 0 : 1;
    std::memset(stats, 0, sizeof stats);
    h->shared = {&enable, &trace, stats, &threads, &order};
    trace = 0;
    Store::listed()["Stat"] = stat_counts * 4;
    map("Stat", 0);
    for (int c = 0; c < 40; c += 2) {
      std::string n = "c" + std::to_string(c);
      Store::listed()[n] = c * 256 + 256;  // lengths from 64 to 2560 counts
      map(n.c_str(), c);
    }
    std::mt19937 rng(11);
    for (size_t i = 0; i < items.size(); i += 1000) {
      if (mode == 2 && rng() % 3 == 0) threads ^= 1;
      give(std::vector<Item>(items.begin() + long(i), items.begin() + long(std::min(items.size(), i + 1000))));
    }
    h->Mergehistogram_flush();
    std::vector<std::vector<uint32_t>> got;
    for (int e = 0; e < kHistEntries; ++e)
      if (counts(e)) got.emplace_back(counts(e), counts(e) + h->entry(e).length);
    got.push_back({uint32_t(stats[kStatCounted]), uint32_t(stats[kStatNotCounted]), uint32_t(stats[kStatAdcItems]),
                   uint32_t(h->adc_time())});
    return got;
  };
  for (int stat_counts : {4096, 1000}) {
    SCOPED_TRACE("Stat of " + std::to_string(stat_counts) + " counts");
    auto off = run(0, stat_counts);
    EXPECT_EQ(run(1, stat_counts), off);
    EXPECT_EQ(run(2, stat_counts), off);
    EXPECT_EQ(off.back()[0] + off.back()[1], 100000u);
  }
}

// Map, release, re-map with another size, release all and forget while the
// histogram thread counts: every change waits for the thread, so no count
// is written into a mapping that was given back (the store unmaps it).
TEST_F(MergeHistogram, TableChangesWhileAThreadCounts) {
  trace = 0;
  for (int c = 0; c < 16; ++c) Store::listed()["s" + std::to_string(c)] = 4096 * 4;
  Store::listed()["Stat"] = 4096 * 4;
  std::vector<Item> items = generated(kHistBatchItems, 9);
  for (auto& it : items)
    if ((it.w0 >> 28) == 0xC) it.w0 = (it.w0 & 0xF000FFFF) | (((it.w0 >> 16) & 0xF) << 16);
  std::mt19937 rng(3);
  for (int round = 0; round < 400; ++round) {
    give(items);  // a full batch: a thread now counts it
    const int c = int(rng() % 16);
    const std::string n = "s" + std::to_string(c);
    switch (rng() % 5) {
      case 0: map(n.c_str(), c); break;
      case 1: capture_stdout([&] { h->Merge_UnGet_spectrum(n.c_str()); }); break;
      case 2:
        Store::listed()[n] = int(256 + rng() % 4) * 256;  // re-created, smaller
        map(n.c_str(), c);
        break;
      case 3: capture_stdout([&] { h->Merge_UnGet_spectra(); }); map("Stat", 0); break;
      default: h->Merge_Forget_spectra(); break;
    }
  }
  h->Mergehistogram_flush();
  EXPECT_EQ(stats[kStatCounted] + stats[kStatNotCounted], 400 * kHistBatchItems);
}

}  // namespace
