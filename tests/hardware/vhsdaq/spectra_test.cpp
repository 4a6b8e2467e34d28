// The spectrum table and the two histogrammers: which entries an item
// fills, channels beyond a spectrum, the hit map, records that would read
// or write outside their bounds, the error count that turns
// histogramming off, and spectra withdrawn while a reader fills them.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "vhsdaq_decode.h"
#include "vhsdaq_spectra.h"

using namespace plosk::vhsdaq;

namespace {

class Spectra : public ::testing::Test {
 protected:
  // A spectrum of `length` channels at (group, item).
  std::vector<uint32_t>& define(int group, int item, uint32_t length, uint32_t offset = 0, uint32_t shift = 0) {
    store_.push_back(std::make_unique<std::vector<uint32_t>>(length, 0));
    table_->publish(group, item, store_.back()->data(), length, offset, shift, "s");
    return *store_.back();
  }

  void items(int board, const std::vector<uint32_t>& words) {
    TableSection s(*table_, board);
    dacq_histogram_items(run_, board, words.data(), static_cast<int>(words.size()), extended_);
  }
  void groups(const std::vector<uint32_t>& words) {
    TableSection s(*table_, 0);
    dacq_histogram_groups(run_, words.data(), static_cast<int>(words.size()));
  }

  std::unique_ptr<SpectrumTable> table_ = std::make_unique<SpectrumTable>();
  Statistics stats_;
  int hist_enable_ = 1;
  HistogramRun run_{*table_, stats_, &hist_enable_, 1, false};
  uint64_t extended_ = 0;
  std::vector<std::unique_ptr<std::vector<uint32_t>>> store_;
};

uint32_t hw(uint16_t lo, uint16_t hi) { return lo | static_cast<uint32_t>(hi) << 16; }

}  // namespace

TEST_F(Spectra, DataItemsFillTheirBoardsGroupsByKind) {
  // Board 2, channel 3: group 1 + 16 + 3 = 20.
  auto& energy = define(20, 0, 1024);
  auto& base = define(20, 1, 1024);
  auto& vetoed = define(20, 5, 1024);
  auto& failed = define(20, 6, 1024);
  auto& ts_low = define(20, 2, 65536);
  auto& ts_mid = define(20, 3, 65536);
  auto& ts_high = define(20, 4, 65536);
  auto& hits = define(0, 0, 2048);
  const uint32_t t = 0x0ABCDEF;
  items(2, {info_label(2, 7, 0x12345), t,                  // extended timestamp 0x12345 << 28 | t
            data_label(2, false, false, 3, 100), t,        // item 0
            data_label(2, false, false, 19, 300), t,       // baseline: item 1
            data_label(2, true, true, 3, 101), t,          // vetoed and failed: items 5 and 6
            data_label(2, false, false, 3, 5000), t});     // beyond the spectrum: the last channel
  EXPECT_EQ(energy[100], 1u);
  EXPECT_EQ(energy[1023], 1u);
  EXPECT_EQ(base[300], 1u);
  EXPECT_EQ(vetoed[101], 1u);
  EXPECT_EQ(failed[101], 1u);
  const uint64_t ext = 0x12345ull << 28 | t;
  EXPECT_EQ(ts_low[ext & 0xFFFF], 4u);
  EXPECT_EQ(ts_mid[ext >> 16 & 0xFFFF], 4u);
  EXPECT_EQ(ts_high[ext >> 32 & 0xFFFF], 4u);
  EXPECT_EQ(hits[20 * 64 + 0], 2u);
  EXPECT_EQ(hits[20 * 64 + 1], 1u);
  EXPECT_EQ(hits[20 * 64 + 5], 1u);
  EXPECT_EQ(hits[20 * 64 + 2], 4u);
  // 5 (item 0 twice, 1, 5, 6) + 12 slices = 17 increments; one outside.
  EXPECT_EQ(stats_.value(2, kSpectrumIncrements), 17u);
  EXPECT_EQ(stats_.value(0, kSpectrumIncrements), 17u);
  EXPECT_EQ(stats_.value(2, kOutsideSpectrum), 1u);
}

TEST_F(Spectra, OffsetShiftAndWordOrder) {
  auto& e = define(1, 0, 100, 1000, 2);  // channel (v - 1000) >> 2
  run_.plosk_word_order = true;
  items(1, {0, data_label(1, false, false, 0, 1010), 0, data_label(1, false, false, 0, 999)});
  EXPECT_EQ(e[2], 1u);
  EXPECT_EQ(e[99], 1u);  // below the offset wraps beyond the end: the last channel
  auto& wide = define(2, 0, 8, 0, 40);  // a shift of 32 or more puts every value in channel 0
  items(1, {0, data_label(1, false, false, 1, 0xFFFF)});
  EXPECT_EQ(wide[0], 1u);
}

TEST_F(Spectra, TraceRecordsStayWithinTheEventAndTheSpectrum) {
  // Trace group of board 1 channel 2 (bit 4 clear): 1 + 2 + 256.
  auto& trace = define(259, 0, 4);
  const uint32_t label = 0x40000000u + (1u << 21) + (2u << 16) + 5;  // 5 samples
  items(1, {label, 0, hw(22, 11), hw(44, 33), hw(0, 55), data_label(1, false, false, 0, 7), 0});
  // Samples high half first; channel 3 is the last one and stays.
  EXPECT_EQ(trace, (std::vector<uint32_t>{11, 22, 33, 0}));
  // A record claiming 16383 samples beyond the event is not read.
  trace.assign(4, 0);
  items(1, {label | 0x3FFF, 0, hw(1, 2)});
  EXPECT_EQ(trace, (std::vector<uint32_t>{0, 0, 0, 0}));
}

TEST_F(Spectra, BadItemsCountAgainstHistogramming) {
  auto& e = define(1, 0, 16);
  testing::internal::CaptureStdout();
  items(1, {0x00000001, 0, data_label(1, false, false, 0, 3), 0});
  EXPECT_EQ(e[3], 0u);  // the event is abandoned at the bad word
  EXPECT_EQ(hist_enable_, 2);
  hist_enable_ = 100;
  items(1, {0x12345678, 0});
  EXPECT_EQ(hist_enable_, 0);
  items(1, {data_label(1, false, false, 0, 3), 0});
  EXPECT_EQ(e[3], 0u);  // off now
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("bad event data - histogramming aborted (1)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("too many errors occuring - histogramming disabled\n"), std::string::npos) << out;
}

TEST_F(Spectra, GroupRecords) {
  auto& a = define(5, 2, 8);
  auto& b0 = define(7, 0, 8);
  auto& b1 = define(7, 1, 8);
  auto& stored = define(9, 0, 6, 2, 77);  // offset 2: channels 0-1 become 77
  auto& hits = define(0, 0, 1024);
  // Single value (group 5 item 2 = 9, beyond: channel 0); a list of two
  // for group 7 with its pad; a stored record of 3 values for group 9.
  groups({hw(0x0205, 3), hw(0x0205, 9), hw(0x4207, 4), hw(5, 0xAAAA), hw(0x8003, 9), hw(1, 2), hw(3, 0x0205),
          hw(6, 0)});
  EXPECT_EQ(a[3], 1u);
  EXPECT_EQ(a[0], 1u);  // 9 is beyond 8 channels: channel 0 for group records
  EXPECT_EQ(b0[4], 1u);
  EXPECT_EQ(b1[5], 1u);
  EXPECT_EQ(stored, (std::vector<uint32_t>{77, 77, 3, 0, 0, 0}));
  EXPECT_EQ(hits[5 * 64 + 2], 3u);  // the last record (0x0205, 6)
  EXPECT_EQ(a[6], 1u);
  EXPECT_EQ(stats_.value(0, kOutsideSpectrum), 1u);
  EXPECT_EQ(stats_.value(1, kSpectrumIncrements), 0u);  // the total only

  // A stored record longer than its spectrum, and one beyond the event.
  stored.assign(6, 0);
  groups({hw(0x8007, 9), hw(1, 2), hw(3, 4), hw(5, 6), hw(7, 0)});
  EXPECT_EQ(stored, (std::vector<uint32_t>(6, 0)));
  groups({hw(0xBFFF, 9)});
  // An offset beyond the spectrum sets no channel past its end.
  auto& small = define(10, 0, 2, 50, 9);
  groups({hw(0x8001, 10), hw(4, 0)});
  EXPECT_EQ(small, (std::vector<uint32_t>{9, 9}));
  testing::internal::CaptureStdout();
  groups({hw(0xC000, 0), hw(0x0205, 3)});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "bad event data - histogramming aborted (c000)\n");
}

// A reader keeps histogramming while the entry is withdrawn and published
// again: the withdrawn memory is written no more once withdraw returns.
TEST_F(Spectra, WithdrawWaitsForReaders) {
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    const std::vector<uint32_t> words = {data_label(1, false, false, 0, 1), 0};
    while (!stop.load()) items(1, words);
  });
  for (int round = 0; round < 200; ++round) {
    auto* counts = new std::vector<uint32_t>(4, 0);
    table_->publish(1, 0, counts->data(), 4, 0, 0, "e0");
    std::this_thread::yield();
    ASSERT_EQ(table_->withdraw(1, 0), counts->data());
    const uint32_t seen = std::atomic_ref<uint32_t>((*counts)[1]).load();
    std::this_thread::yield();
    EXPECT_EQ(std::atomic_ref<uint32_t>((*counts)[1]).load(), seen);
    std::fill(counts->begin(), counts->end(), 0xDEAD);  // as good as unmapped
    delete counts;
  }
  stop = true;
  reader.join();
  EXPECT_EQ(table_->withdraw(1, 0), nullptr);
}
