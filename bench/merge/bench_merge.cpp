// Items merged per second by the merge engine over 2, 8, 16 and 64 links,
// beside a std::priority_queue k-way merge of the same items in the same
// run, and the engine's cost per item as the links grow (relative to 2
// links).  Both start from items already in memory and end with the items
// in groups of 255 in an event buffer; the reference is even given each
// item's 48-bit time, which the engine rebuilds from the sync pulses.
//
//   bench_merge [million items per case]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <queue>
#include <random>
#include <vector>

#include "merge_engine.h"

namespace {

using namespace plosk::merge;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kT0 = uint64_t{5} << 28;
constexpr uint64_t kGrid = 0x40000;

struct Link {
  std::vector<Item> items;
  std::vector<uint64_t> keys;  // for the reference: time << 8 | rank << 6 | link
};

// k links of sorted ADC items between common sync pulses, about n items in all.
std::vector<Link> make_links(int k, size_t n) {
  std::vector<Link> links(static_cast<size_t>(k));
  std::mt19937_64 rng(static_cast<uint64_t>(k));
  size_t per = n / static_cast<size_t>(k);
  // About 1000 items per link between two sync pulses.
  size_t periods = std::max<size_t>(1, per / 1000);
  for (int q = 0; q < k; ++q) {
    Link& l = links[static_cast<size_t>(q)];
    for (size_t p = 0; p <= periods; ++p) {
      uint64_t s = kT0 + p * kGrid;
      l.items.push_back({0x80400000u | uint32_t(s >> 28), uint32_t(s & 0xFFFFFFF)});
      l.keys.push_back(s << 8 | 2 << 6 | uint64_t(q));
      if (p == periods) break;
      std::vector<uint64_t> ts(per / periods);
      for (auto& t : ts) t = s + 1 + rng() % (kGrid - 1);
      std::sort(ts.begin(), ts.end());
      for (uint64_t t : ts) {
        uint32_t ch = uint32_t(rng() % 4096), v = uint32_t(rng() % 65536);
        l.items.push_back({0xC0000000u | ch << 16 | v, uint32_t(t & 0xFFFFFFF)});
        l.keys.push_back(t << 8 | 1 << 6 | uint64_t(q));
      }
    }
  }
  return links;
}

struct NullSink : GroupSink {
  uint64_t words = 0;
  void hand_on(const uint32_t*, int n) override { words += uint64_t(n); }
};

// The engine: queues filled, then one run of the state machine.
double run_engine(const std::vector<Link>& links, size_t* out_items) {
  int k = static_cast<int>(links.size());
  size_t longest = 0;
  for (auto& l : links) longest = std::max(longest, l.items.size());
  int length = static_cast<int>(longest + 16);
  std::vector<std::vector<Item>> blocks(links.size(), std::vector<Item>(static_cast<size_t>(length)));
  std::vector<Item*> b;
  std::vector<int> asps;
  for (int i = 0; i < k; ++i) {
    b.push_back(blocks[static_cast<size_t>(i)].data());
    asps.push_back(i);
  }
  Engine e;
  NullSink sink;
  int stats[64] = {};
  int run_state = 2;
  e.sink = &sink;
  e.shared.stats = stats;
  e.shared.run_state = &run_state;
  e.Merge_initialiseQueues(b.data(), asps.data(), k, length);
  for (int i = 0; i < k; ++i) {
    auto& it = links[static_cast<size_t>(i)].items;
    e.handle_collate_buffer(it.data(), static_cast<int>(it.size() * 2), i, false, 0);
  }
  e.StartTime = static_cast<int64_t>(kT0);
  e.LastTime = e.StartTime;
  auto t0 = Clock::now();
  e.data_State = e.Merge_mergeStreams(WANT_FIRST_SYNC);
  if (e.items_in_group()) e.hand_on_group();
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  *out_items = sink.words / 2;
  return s;
}

// The reference: a std::priority_queue over the link heads, keyed by the
// item's (time, rank, link), each sync pulse taken from every link once.
double run_reference(const std::vector<Link>& links, size_t* out_items) {
  using Head = std::pair<uint64_t, uint32_t>;  // key, link
  std::priority_queue<Head, std::vector<Head>, std::greater<Head>> pq;
  std::vector<size_t> pos(links.size(), 0);
  uint32_t group[2 * kGroupItems];
  int in_group = 0;
  NullSink sink;
  size_t n = 0;
  auto t0 = Clock::now();
  for (uint32_t q = 0; q < links.size(); ++q) pq.push({links[q].keys[0], q});
  uint64_t last_sync = 0;
  while (!pq.empty()) {
    auto [key, q] = pq.top();
    pq.pop();
    const Item& it = links[q].items[pos[q]];
    bool sync = ((key >> 6) & 3) == 2;
    if (!sync || key >> 8 != last_sync) {
      group[2 * in_group] = it.w0;
      group[2 * in_group + 1] = it.w1;
      ++n;
      if (++in_group == kGroupItems) {
        sink.hand_on(group, 2 * in_group);
        in_group = 0;
      }
      if (sync) last_sync = key >> 8;
    }
    if (++pos[q] < links[q].items.size()) pq.push({links[q].keys[pos[q]], q});
  }
  if (in_group) sink.hand_on(group, 2 * in_group);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  *out_items = n;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  double millions = argc > 1 ? std::atof(argv[1]) : 4.0;
  size_t n = static_cast<size_t>(millions * 1e6);
  std::printf("merge engine against a std::priority_queue k-way merge, %.1f million items per case, best of 5\n",
              millions);
  std::printf("%6s %16s %16s %12s %22s\n", "links", "engine items/s", "heap items/s", "engine/heap",
              "cost per item vs 2");
  double base_cost = 0;
  for (int k : {2, 8, 16, 64}) {
    auto links = make_links(k, n);
    double te = 1e30, tr = 1e30;
    size_t ne = 0, nr = 0;
    for (int rep = 0; rep < 5; ++rep) {
      te = std::min(te, run_engine(links, &ne));
      tr = std::min(tr, run_reference(links, &nr));
    }
    if (ne != nr) {
      std::fprintf(stderr, "bench_merge: the engine merged %zu items, the reference %zu\n", ne, nr);
      return 1;
    }
    double cost = te / double(ne);
    if (k == 2) base_cost = cost;
    std::printf("%6d %16.3g %16.3g %11.2fx %21.2fx\n", k, double(ne) / te, double(nr) / tr, tr / te, cost / base_cost);
  }
  return 0;
}
