// The event output of the event search over the agreed addresses: events
// written by the output primitives into buffers of output ring 3, read
// back as VKNoutput would take them, in both formats.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "clusterrecords.h"
#include "estest.h"
#include "testsupport.h"

using plosk::test::capture_stdout;

namespace {

using estest::Entry;
using estest::item;
using estest::Record;

struct Handed {
  std::vector<unsigned char> bytes;  // the whole buffer
  int length = 0;
  int stream = 0;
  uint64_t mode() const {
    uint64_t m;
    std::memcpy(&m, bytes.data(), 8);
    return m;
  }
  uint16_t word(size_t k) const {
    uint16_t w;
    std::memcpy(&w, bytes.data() + 32 + 2 * k, 2);
    return w;
  }
  uint64_t item64(size_t k) const {
    uint64_t w;
    std::memcpy(&w, bytes.data() + 32 + 8 * k, 8);
    return w;
  }
};

class EventOutput : public ::testing::Test {
 protected:
  EBshared* b = nullptr;

  void SetUp() override {
    ebtest::Sizes sizes;
    sizes.output = 6;
    sizes.outputsize = 1024;
    sizes.clustersize = 4096;
    estest::primitives_setup(1, {0}, sizes);
    b = eb::ebsh;
    b->outputblocksize = 1024;
    b->OutModeEnable[EVENT1_CHANNEL] = 1;
    b->OutModeEnable[EVENT2_CHANNEL] = 1;
    // Cluster 0: group 0 one instance of (e, t), group 1 four instances of
    // (e) from group id 20.
    estest::add_group(b, 0, "a", 1, {"e", "t"});
    estest::add_group(b, 0, "b", 4, {"e"});
    b->clusterdesc[0].group[0].qxgroupbase = 5;
    b->clusterdesc[0].group[1].qxgroupbase = 20;
    for (int n = 0; n < ES_NODES; ++n) current_clusptr[n] = nullptr;
  }

  int ready() { return eb::sem_value(&b->outputbufferready_sem_key); }
  Handed take() {
    Handed h;
    void* buf = eb::output_ready_buffer_get(&h.length, &h.stream);
    EXPECT_NE(buf, nullptr);
    if (buf == nullptr) return h;
    const unsigned char* p = static_cast<const unsigned char*>(buf);
    h.bytes.assign(p, p + b->maxoutputbuffersize);
    eb::output_free_buffer_put(buf, h.stream);
    return h;
  }
};

TEST_F(EventOutput, TarquenEvents) {
  Record one(0x123450000000ull + 100);
  one.group(0, {{0, item(100, 0x11)}, {0, item(104, 0x22)}}).group(1, {{2, item(101, 7)}});
  Record two(0x123450000000ull + 120);
  two.group(0, {{0, item(120, 0x0F)}, {0, 0}});
  b->clusterdesc[0].group[0].outputmode = 1;  // OR the words of one group id
  b->eventsearchdesc[2].cluster_number = 0;
  estest::stop_run();  // a fetch finds nothing more
  current_clusptr[1] = &one.r;
  current_clusptr[2] = &two.r;
  ASSERT_EQ(ESoutputQXStart(1), 1);
  ESoutputQXevent(1, 1, 0);
  b->eventsearchdesc[2].cluster_number = 0;
  ESoutputQXclusters(1, 2);
  ESoutputQXend(1);
  EXPECT_EQ(ready(), 0);  // the buffer stays until it is full or flushed
  ASSERT_EQ(ESoutputQXFlush(1), 1);
  ASSERT_EQ(ready(), 1);
  const Handed h = take();
  EXPECT_EQ(h.mode(), 3u);
  EXPECT_EQ(h.length, 1024 - 32);
  // Header, group 5 (n 2: fill word), group 22 (n 1: none), the
  // time-stamp group of the three parameters that created groups.
  const std::vector<uint16_t> expect = {
      0xFFFF, 2 * (2 + 4 + 2 + 2 + 12), 0x4000 | (2 << 8) | 5, 0x11 | 0x0F, 0x22, 0, 0x4000 | (1 << 8) | 22, 7,
      0x8000 | 12, 9999, (0 << 11) | 5, 0x1234, 0x5000, 100, (1 << 11) | 5, 0x1234, 0x5000, 104, (0 << 11) | 22,
      0x1234, 0x5000, 101, 0xFFFF, 0x0000};
  for (size_t k = 0; k < expect.size(); ++k) EXPECT_EQ(h.word(k), expect[k]) << k;
  EXPECT_EQ(b->stats.eventsearch_events1_found, 0u);  // the generated code counts

  // Output mode 0: the later record's word replaces the earlier one.
  b->clusterdesc[0].group[0].outputmode = 0;
  ASSERT_EQ(ESoutputQXStart(1), 1);
  ESoutputQXevent(1, 1, 0);
  ESoutputQXcluster(1, 2, 0);  // no further record within 50: returns on the first fetch
  ESoutputQXend(1);
  ESoutputQXFlush(1);
  const Handed r = take();
  EXPECT_EQ(r.word(3), 0x0F);

  // An event of 8 bytes or less is not written; a flush of a channel that
  // wrote nothing keeps its buffer and answers 1.
  Record empty(50);
  current_clusptr[1] = &empty.r;
  ASSERT_EQ(ESoutputQXStart(1), 1);
  ESoutputQXevent(1, 1, 0);
  ESoutputQXend(1);
  EXPECT_EQ(ESoutputQXFlush(1), 1);
  EXPECT_EQ(ready(), 0);
  // A channel that is not enabled writes nothing.
  b->OutModeEnable[EVENT1_CHANNEL] = 0;
  EXPECT_EQ(ESoutputQXStart(1), 0);
  EXPECT_EQ(ESoutputQXFlush(1), 0);
}

TEST_F(EventOutput, SixtyFourBitEvents) {
  Record one(0x0000ABCD00001000ull);
  one.group(0, {{0, item(0x1000, 3)}, {0, 0}}).group(1, {{1, item(0x1001, 4)}});
  Record two(0x0000ABCD00001010ull);
  two.group(0, {{0, item(0x1010, 9)}});
  current_clusptr[1] = &one.r;
  current_clusptr[2] = &two.r;
  ASSERT_EQ(ESoutputStart(2), 1);
  ESoutputevent(2, 1, 3);
  ESoutputcluster(2, 2, 1);
  ESoutputEnd(2);
  ASSERT_EQ(ESoutputFlush(2), 1);
  const Handed h = take();
  EXPECT_EQ(h.mode(), 4u);
  EXPECT_EQ(h.length, 1024 - 32);
  const uint64_t start = h.item64(0);
  EXPECT_EQ(start >> 62, 2u);
  EXPECT_EQ(start >> 56 & 0x3F, 3u);
  EXPECT_EQ(start >> 52 & 0xF, 0xFu);
  EXPECT_EQ(start >> 48 & 0xF, 0u);
  EXPECT_EQ(start & 0xFFFFFFFFFFFFull, 0xABCD00001000ull);
  EXPECT_EQ(h.item64(1), item(0x1000, 3));  // the zero word is skipped
  EXPECT_EQ(h.item64(2), item(0x1001, 4));
  const uint64_t further = h.item64(3);
  EXPECT_EQ(further >> 52 & 0xF, 0xEu);
  EXPECT_EQ(further >> 56 & 0x3F, 1u);
  EXPECT_EQ(further & 0xFFFFFFFFFFFFull, 0xABCD00001000ull);  // the event's start time
  EXPECT_EQ(h.item64(4), item(0x1010, 9));
  for (size_t k = 5; k < (1024 - 32) / 8; ++k) EXPECT_EQ(h.item64(k), 0u) << k;

  // A 64-bit flush hands on a buffer that holds only the end word.
  ASSERT_EQ(ESoutputStart(2), 1);
  ASSERT_EQ(ESoutputFlush(2), 1);
  const Handed e = take();
  EXPECT_EQ(e.length, 1024 - 32);
  EXPECT_EQ(e.item64(0), 0u);

  // Less room than eight times the largest event: the buffer goes on with
  // its used length (event and end word) and the next event starts anew.
  ASSERT_EQ(ESoutputStart(2), 1);
  ESoutputevent(2, 2, 0);
  ESoutputEnd(2);
  ASSERT_EQ(ESoutputStart(2), 1);
  ASSERT_EQ(ready(), 1);
  const Handed part = take();
  EXPECT_EQ(part.length, 16 + 8);
  EXPECT_EQ(part.item64(2), 0u);
  ESoutputEnd(2);
  ESoutputFlush(2);
  take();
}

TEST_F(EventOutput, FoldKeepsOrDiscardsTheEvent) {
  estest::feed(0, {{1000, 1}, {1040, 1}, {1090, 1}, {1200, 1}, {5000, 1}});
  estest::stop_run();
  ASSERT_NE(set_start_point(1, 0), nullptr);
  clusters_fold[1] = 2;
  // Records at 1000 and 1040 (within 50): kept; the fetch of 1090 ends it.
  ASSERT_EQ(ESoutputQXStart(1), 1);
  EXPECT_EQ(ESoutputQXcluster(1, 1, 0), 0);
  ESoutputQXend(1);
  // The cursor is on 1090: a lone record, discarded with fold 2.
  ASSERT_EQ(ESoutputQXStart(1), 1);
  EXPECT_EQ(ESoutputQXcluster(1, 1, 0), 1);
  // 1200 with fold 1 is kept.
  clusters_fold[1] = 1;
  ASSERT_EQ(ESoutputQXStart(1), 1);
  EXPECT_EQ(ESoutputQXcluster(1, 1, 0), 0);
  ESoutputQXend(1);
  ASSERT_EQ(ESoutputQXFlush(1), 1);
  const Handed h = take();
  // Two events: 1000+1040 (one group id, time entries of the first only)
  // and 1200.
  ASSERT_EQ(h.word(0), 0xFFFF);
  const uint16_t first = h.word(1);
  ASSERT_EQ(h.word(first / 2), 0xFFFF);
  const uint16_t second = h.word(first / 2 + 1);
  EXPECT_GT(second, 8);
  EXPECT_EQ(h.word(first / 2 + second / 2), 0xFFFF);
  EXPECT_EQ(h.word(first / 2 + second / 2 + 1), 0x0000);
  // At the end of the data the collection answers -1.
  clusters_fold[1] = 0;
  ASSERT_EQ(ESoutputQXStart(1), 1);
  EXPECT_EQ(ESoutputQXcluster(1, 1, 0), -1);
}

// Last: the dropped event raises the largest event length for the process.
TEST_F(EventOutput, EventsThatDoNotFitAreDropped) {
  Record big(0x2000);
  std::vector<Entry> entries;
  for (int k = 0; k < 200; ++k) entries.push_back({0, item(0x2000 + k, static_cast<uint16_t>(k + 1))});
  big.group(0, entries);
  current_clusptr[1] = &big.r;
  ASSERT_EQ(ESoutputStart(1), 1);
  std::string out = capture_stdout([&] {
    ESoutputevent(1, 1, 0);
    ESoutputEnd(1);
  });
  EXPECT_NE(out.find("an event of 1608 bytes does not fit an output buffer, dropped (1 so far)"), std::string::npos)
      << out;
  ASSERT_EQ(ESoutputFlush(1), 1);
  const Handed h = take();
  EXPECT_EQ(h.item64(0), 0u);  // nothing of the event was kept
}

}  // namespace
