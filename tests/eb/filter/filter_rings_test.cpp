// VKNFilter's buffer rings in this process: wrap points, entry counts after
// a wrap, the order of the two output queues, the ends of the waits, and
// every buffer handed on once when threads pass them round.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "after_empty_wait.h"
#include "filtertest.h"

namespace {

using namespace vknfilter;

class Rings : public ::testing::Test {
 protected:
  Serverdata* b = nullptr;
  void SetUp() override {
    b = filtertest::filter_setup();
    b->systemState = GOING;
    b->inputState = GOING;
    b->outputState = GOING;
  }
};

TEST_F(Rings, StartWithEveryBufferFreeAndTheirCountsCut) {
  // 8 input buffers, 4 per output queue, the queues in the halves of the pool.
  EXPECT_EQ(input_freebuffers(), 8);
  EXPECT_EQ(semaphore_value(&b->inputbufferfree_sem_key), 8);
  EXPECT_EQ(semaphore_value(&b->inputbufferready_sem_key), 0);
  EXPECT_EQ(b->inputfreebuffers[0], b->inputbuffers[0]);
  EXPECT_EQ(b->inputfreebuffers[8], nullptr);
  EXPECT_EQ(b->outputfreebuffers[1][0], b->outputbuffers[4]);
  EXPECT_EQ(b->outputfree[1].end, 4);
  EXPECT_EQ(semaphore_value(&b->outputbufferfree_sem_key[1]), 4);
  EXPECT_EQ(b->filter2TS_queue_end, 7);
  EXPECT_EQ(semaphore_value(&b->bufferaccess_sem_key), 1);
  // The rings hold one buffer less than the tables.
  b->maxinputbuffers = 32768;
  b->maxoutputbuffers = 256;
  input_buffers_init();
  output_buffers_init();
  EXPECT_EQ(b->maxinputbuffers, 32767);
  EXPECT_EQ(b->maxoutputbuffers, 255);
  filtertest::filter_setup();
}

TEST_F(Rings, OutputIndicesWrapAfterTheLastBuffer) {
  // 4 buffers a queue: the indices run 0..4 and wrap from 4 to 0.
  std::vector<int> starts;
  for (int k = 0; k < 7; ++k) {
    void* buf = output_free_buffer_get(1);
    ASSERT_NE(buf, nullptr);
    starts.push_back(get(b->outputfree[1].start));
    output_free_buffer_put(buf, 1);
  }
  EXPECT_EQ(starts, (std::vector<int>{1, 2, 3, 4, 0, 1, 2}));
  EXPECT_EQ(b->outputfree[1].end, (4 + 7) % 5);
  EXPECT_EQ(entries(b->outputfree[1], b->maxoutputbuffers + 1), 4);
}

TEST_F(Rings, InputFreeCountSurvivesTheWrap) {
  std::vector<void*> all;
  for (int k = 0; k < 8; ++k) all.push_back(input_free_buffer_get());
  b->inputfree.start = 32765;  // the ring empty near its last slot
  b->inputfree.end = 32765;
  for (void* buf : all) input_free_buffer_put(buf);
  EXPECT_EQ(get(b->inputfree.end), 32765 + 8 - FILTER_INPUT_SLOTS);
  EXPECT_EQ(input_freebuffers(), 8);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(input_free_buffer_get(), all[k]);
  EXPECT_EQ(input_freebuffers(), 0);
}

TEST_F(Rings, ReadyBuffersKeepTheirLengthsAndQueueZeroComesFirst) {
  void* one = output_free_buffer_get(1);
  void* zero = output_free_buffer_get(0);
  output_ready_buffer_put(one, 100, 1);
  output_ready_buffer_put(zero, 200, 0);
  int len = 0, queue = -1;
  EXPECT_EQ(output_ready_buffer_get(&len, &queue), zero);
  EXPECT_EQ(len, 200);
  EXPECT_EQ(queue, 0);
  EXPECT_EQ(output_ready_buffer_get(&len, &queue), one);
  EXPECT_EQ(len, 100);
  EXPECT_EQ(queue, 1);
  // Queues that do not exist take nothing.
  EXPECT_EQ(output_ready_buffer_put(one, 1, 2), 0);
  EXPECT_EQ(output_free_buffer_get(-1), nullptr);

  void* in = input_free_buffer_get();
  input_ready_buffer_put(in, 333);
  EXPECT_EQ(input_ready_buffer_get(&len), in);
  EXPECT_EQ(len, 333);
}

TEST_F(Rings, GetsEndWithTheirRuns) {
  // What is queued after the output left GOING is still delivered, then none.
  void* a = output_free_buffer_get(0);
  void* c = output_free_buffer_get(1);
  output_ready_buffer_put(a, 8, 0);
  output_ready_buffer_put(c, 8, 1);
  b->outputState = FLUSHING;
  int len = 0, queue = 0;
  EXPECT_EQ(output_ready_buffer_get(&len, &queue), a);
  EXPECT_EQ(output_ready_buffer_get(&len, &queue), c);
  EXPECT_EQ(output_ready_buffer_get(&len, &queue), nullptr);
  output_free_buffer_put(a, 0);
  output_free_buffer_put(c, 1);
  // The input ready ring: empty and the input FLUSHED.
  b->inputState = FLUSHED;
  EXPECT_EQ(input_ready_buffer_get(&len), nullptr);
  // No free input buffer once the input is no longer running.
  std::vector<void*> all;
  b->inputState = GOING;
  for (int k = 0; k < 8; ++k) all.push_back(input_free_buffer_get());
  b->inputState = FLUSHING;
  EXPECT_EQ(input_free_buffer_get(), nullptr);
  // Nor a free output buffer once the process ends.
  for (int k = 0; k < 4; ++k) ASSERT_NE(output_free_buffer_get(1), nullptr);
  b->systemState = EXITING;
  EXPECT_EQ(output_free_buffer_get(1), nullptr);
}

// The input queues its last block and reports FLUSHED just after stage 1
// found the ring empty: stage 1 still takes the block.
TEST_F(Rings, TheLastInputBlockQueuedBeforeTheEndIsTaken) {
  void* last = input_free_buffer_get();
  ASSERT_NE(last, nullptr);
  after_empty_wait_sem = &b->inputbufferready_sem_key;
  after_empty_wait = [&] {
    input_ready_buffer_put(last, 40);
    b->inputState = FLUSHED;
  };
  int len = 0;
  EXPECT_EQ(input_ready_buffer_get(&len), last);
  EXPECT_EQ(len, 40);
  EXPECT_FALSE(after_empty_wait) << "the hook did not run";
  EXPECT_EQ(input_ready_buffer_get(&len), nullptr);
  after_empty_wait_sem = nullptr;
  input_free_buffer_put(last);
}

// Producer, filter and output threads pass every buffer on once: each block
// numbered by the producer reaches the far end once, and every buffer is
// back on its free ring at the end.
TEST_F(Rings, EveryBlockArrivesOnce) {
  constexpr int kBlocks = 3000;
  std::thread producer([] {
    for (int n = 0; n < kBlocks; ++n) {
      auto* buf = static_cast<int*>(input_free_buffer_get());
      ASSERT_NE(buf, nullptr);
      buf[0] = n;
      input_ready_buffer_put(buf, 4);
    }
  });
  // The filter: each input block to queue n % 2 of the output.
  std::thread filter([] {
    for (int n = 0; n < kBlocks; ++n) {
      int len = 0;
      auto* in = static_cast<int*>(input_ready_buffer_get(&len));
      ASSERT_NE(in, nullptr);
      const int q = in[0] % 2;
      auto* out = static_cast<int*>(output_free_buffer_get(q));
      ASSERT_NE(out, nullptr);
      out[8] = in[0];
      input_free_buffer_put(in);
      output_ready_buffer_put(out, len, q);
    }
  });
  std::set<int> seen;
  int duplicates = 0;
  for (int n = 0; n < kBlocks; ++n) {
    int len = 0, q = 0;
    auto* out = static_cast<int*>(output_ready_buffer_get(&len, &q));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(q, out[8] % 2);
    if (!seen.insert(out[8]).second) ++duplicates;
    output_free_buffer_put(out, q);
  }
  producer.join();
  filter.join();
  EXPECT_EQ(static_cast<int>(seen.size()), kBlocks);
  EXPECT_EQ(duplicates, 0);
  EXPECT_EQ(input_freebuffers(), 8);
  EXPECT_EQ(semaphore_value(&b->inputbufferfree_sem_key), 8);
  EXPECT_EQ(semaphore_value(&b->outputbufferfree_sem_key[0]), 4);
  EXPECT_EQ(semaphore_value(&b->outputbufferfree_sem_key[1]), 4);
  EXPECT_EQ(semaphore_value(&b->outputbufferready_sem_key), 0);
}

TEST_F(Rings, ReportsShowIndicesCountsAndSemaphores) {
  void* in = input_free_buffer_get();
  input_ready_buffer_put(in, 16);
  const std::string text = plosk::test::capture_stdout([] { put_buffer_info(); });
  EXPECT_NE(text.find(" InputBuffers: Free start    1 end    8 (   7/   7) : Ready start    0 end    1 (   1/   1)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" Prefilter1Buffers: start    0 end    0 (   0/   8)\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" Prefilter2Buffers: start    0 end    0 (   0/   0)\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" OutputBuffers:  Free start    0 end    4 (   4/   4) : Ready start    0 end    0 (   0/   0)\n"),
            std::string::npos)
      << text;
}

}  // namespace
