// vhsdaq's 432 statistics counters: 9 blocks of 48, block 0 the totals and
// block b board b.  Acquisition threads count while the statistics and
// heartbeat threads read, so every counter is an atomic word; each board's
// block sits on cache lines of its own, and block 0 is the boards' sum
// (plus the counts that go to block 0 alone), formed when it is read.
#pragma once

#include <atomic>
#include <cstdint>

namespace plosk::vhsdaq {

constexpr int kBoards = 8;
constexpr int kBlockCounters = 48;
constexpr int kCounters = 9 * kBlockCounters;

// Counter numbers within a block.
enum Counter : int {
  kReadAttempts = 0,
  kPasses = 1,
  kReadsWithoutItems = 2,
  kSpectrumIncrements = 3,
  kBlocksShipped = 4,
  kBytesShipped = 5,
  kEmptyEvents = 6,
  kOutsideSpectrum = 10,
  kReadsWithoutEvent = 11,
  kEventsProcessed = 13,
  kBlocksFailed = 14,
  kSenderBusy = 15,
  kRtdexBlocks = 16,
  kNotReady = 17,
  kRtdexErrors = 22,
  kBadMark = 24,
  kEventPastBlock = 25,
  kRunStartsA = 26,
  kRunStartsB = 27,
  kDacKind16 = 31,
  kDacKind17 = 32,
  kDacKind18 = 33,
  kAdcClean = 35,
  kAdcFlag1 = 36,
  kAdcFlag0 = 37,
  kAdcFlag2 = 38,
  kUnderflow14 = 44,
  kOverflow14 = 45,
};

class Statistics {
 public:
  // Board 1-8 (and so the total).
  void count(int board, int n, uint32_t by = 1) {
    blocks_[board].c[n].fetch_add(by, std::memory_order_relaxed);
  }
  // The total only.
  void count_total(int n, uint32_t by = 1) { blocks_[0].c[n].fetch_add(by, std::memory_order_relaxed); }

  uint32_t value(int block, int n) const {
    uint32_t v = blocks_[block].c[n].load(std::memory_order_relaxed);
    if (block == 0)
      for (int b = 1; b <= kBoards; ++b) v += blocks_[b].c[n].load(std::memory_order_relaxed);
    return v;
  }

  // All 432 in the published order.
  void snapshot(uint32_t out[kCounters]) const {
    for (int block = 0; block <= kBoards; ++block)
      for (int n = 0; n < kBlockCounters; ++n) out[block * kBlockCounters + n] = value(block, n);
  }

  void clear() {
    for (auto& b : blocks_)
      for (auto& c : b.c) c.store(0, std::memory_order_relaxed);
  }

 private:
  struct alignas(64) Block {
    std::atomic<uint32_t> c[kBlockCounters] = {};
  };
  Block blocks_[kBoards + 1];  // [0]: what counts in the total alone
};

}  // namespace plosk::vhsdaq
