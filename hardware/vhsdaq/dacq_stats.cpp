// vhsdaq's statistics: clearing and publishing the 432 counters, the
// statistics thread (DACQ_Stats, DACQ_Rates and the "Stat" and "Rate"
// spectra) and the heartbeat thread (pushes of idle boards).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "braskel.h"
#include "vhsdaq_program.h"

namespace plosk::vhsdaq {

namespace {

constexpr uint32_t kRateChannels = 65536;

// Relaxed order is enough: a reader gets each int whole, but not necessarily a set of counters
// from the same moment.
void store_netvar(int* array, int i, int v) { std::atomic_ref<int>(array[i]).store(v, std::memory_order_relaxed); }

uint32_t read_count(const uint32_t* counts, uint32_t i) {
  return std::atomic_ref<const uint32_t>(counts[i]).load(std::memory_order_relaxed);
}

// A spectrum of the store mapped by name for the statistics thread alone.
struct Mapped {
  const char* name;
  uint32_t* counts = nullptr;
  uint32_t length = 0;

  void map() {
    // Does nothing while mapped, so it can be called every period. After a failure counts is still
    // null and the next period tries again. Lengths are in 32-bit channels: 4096 bytes are 1024.
    if (counts) return;
    counts = static_cast<uint32_t*>(sasBraskel(name));
    length = counts ? static_cast<uint32_t>(sasGetSpecLen(name)) / 4 : 0;
  }
  void release() {
    if (counts) sasReleaseSpecMem(name, counts);
    counts = nullptr;
    length = 0;
  }
};

}  // namespace

void dacq_clear_statistics() {
  Program& p = program();
  p.stats.clear();
  for (int i = 0; i < kCounters; ++i) store_netvar(p.DACQ_Stats, i, 0);
  say("Data Acquisition Statistics counters now cleared\n");
}

void dacq_publish_statistics() {
  Program& p = program();
  uint32_t now[kCounters];
  p.stats.snapshot(now);
  for (int i = 0; i < kCounters; ++i) store_netvar(p.DACQ_Stats, i, static_cast<int>(now[i]));
}

void dacq_statistics_thread() {
  Program& p = program();
  Mapped stat{"Stat"}, rate{"Rate"};
  std::vector<uint32_t> previous(kCounters, 0), previous_stat(kRateChannels, 0);
  for (;;) {
    // A period of 0 or less set at run time counts as 1 s.
    int period = p.DACQ_StatsTime.get();
    if (period <= 0) period = 1;
    std::this_thread::sleep_for(std::chrono::seconds(period));
    // Without a run the rates read 0 and both spectra are given back, to be mapped afresh when a
    // run is going.
    if (p.DACQ_State.get() != kGoing) {
      for (int i = 0; i < kCounters; ++i) store_netvar(p.DACQ_Rates, i, 0);
      stat.release();
      rate.release();
      continue;
    }
    stat.map();
    rate.map();
    // The loop below indexes rate with the length of stat, so the two must be equally long.
    if (stat.counts && rate.counts && stat.length != rate.length) continue;
    uint32_t now[kCounters];
    p.stats.snapshot(now);
    for (int i = 0; i < kCounters; ++i) {
      store_netvar(p.DACQ_Stats, i, static_cast<int>(now[i]));
      // The unsigned difference stays right when a counter wraps: from 4294967290 to 10 it is 16,
      // and a period of 2 s makes that 8.
      store_netvar(p.DACQ_Rates, i, static_cast<int>(now[i] - previous[i]) / period);
      previous[i] = now[i];
    }
    if (stat.counts && rate.counts) {
      // Limited to the channels previous_stat has room for.
      const uint32_t n = std::min(stat.length, kRateChannels);
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t c = read_count(stat.counts, i);
        std::atomic_ref<uint32_t>(rate.counts[i]).store((c - previous_stat[i]) / static_cast<uint32_t>(period),
                                                       std::memory_order_relaxed);
        previous_stat[i] = c;
      }
    }
  }
}

void dacq_heartbeat_thread() {
  Program& p = program();
  uint32_t previous[kBoards + 1] = {};
  for (;;) {
    const int push = p.push_enable.load();
    // One beat is 16 ms times the setting, so 60 gives 960 ms. With pushing switched off the beat
    // stays at 960 ms and only the counters are published.
    std::this_thread::sleep_for(std::chrono::milliseconds(16 * (push > 0 ? push : 60)));
    if (push > 0) {
      for (int b = 1; b <= kBoards; ++b) {
        // A board that shipped no block since the last beat is marked for a push, so that a partly
        // filled buffer need not wait for more events.
        const uint32_t shipped = p.stats.value(b, kBlocksShipped);
        if (shipped == previous[b]) board(b).push.store(true);
        previous[b] = shipped;
      }
    }
    dacq_publish_statistics();
  }
}

}  // namespace plosk::vhsdaq
