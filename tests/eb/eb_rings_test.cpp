// Buffer rings and pools: clamping of the configured counts, hand-over
// between processes in order with wrap-around, return of every buffer to
// the ring it came from, and each ring's stop condition.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "after_empty_wait.h"
#include "ebtest.h"

namespace {

EBshared*& b = eb::ebsh;

class Rings : public ::testing::Test {
 protected:
  void SetUp() override { ebtest::master_setup(); }
  void TearDown() override {
    b->trace = 0;
    b->debug = 0;
  }
};

TEST(Clamping, ConfiguredCountsNeverWritePastATable) {
  ebtest::Sizes s;
  s.raw = 2000;
  s.rawsize = 100000;
  s.prefilter = 256;
  s.prefiltersize = 64;
  s.cluster = 40000;
  s.clustersize = 16;
  s.clusters = 100;
  s.output = 256;
  s.outputsize = 64;
  std::string out = ebtest::capture_stdout([&] { ebtest::master_setup(s); });
  EXPECT_NE(out.find("maxrawdatabuffers 2000 out of range, using 1023"), std::string::npos) << out;
  EXPECT_EQ(b->maxrawdatabuffers, 1023);
  EXPECT_EQ(b->maxrawdatabuffersize, 65536);
  EXPECT_EQ(b->maxprefilterbuffers, 128);
  EXPECT_EQ(b->maxclusterbuffers, 32767);
  EXPECT_EQ(b->maxclusters, 32);
  EXPECT_EQ(b->maxoutputbuffers, 64);
  // The rings right after the tables are intact and hold the clamped counts.
  EXPECT_EQ(b->rawdatafree.start, 0);
  EXPECT_EQ(b->rawdatafree.end, 1023);
  EXPECT_EQ(b->rawdatafreebuffers[1022], b->rawdatabuffers[1022]);
  EXPECT_EQ(b->rawdatafreebuffers[1023], nullptr);
  EXPECT_EQ(b->prefilter1free.start, 0);
  EXPECT_EQ(b->prefilter1free.end, 128);
  EXPECT_EQ(b->prefilter2freebuffers[127], b->prefilterbuffers[255]);
  EXPECT_EQ(b->clusterfree.end, 32767);
  for (int s2 = 0; s2 < MAX_OUTPUT_QUEUES; ++s2) {
    EXPECT_EQ(b->outputfree[s2].start, 0);
    EXPECT_EQ(b->outputfree[s2].end, 64);
    EXPECT_EQ(b->outputfreebuffers[s2][63], b->outputbuffers[s2 * 64 + 63]);
  }
  // Address tables follow the pools; the last entry of each lies inside its pool.
  EXPECT_EQ(static_cast<char*>(b->rawdatabuffers[1022]),
            static_cast<char*>(b->rawdatabufferspace) + 1022 * 65536);
  struct stat st{};
  ASSERT_EQ(stat("/dev/shm/vknrawdatabuffers", &st), 0);
  EXPECT_GE(st.st_size, 1023 * 65536);
  ASSERT_EQ(stat("/dev/shm/vknoutputbuffers", &st), 0);
  EXPECT_GE(st.st_size, 64 * 64 * 4);
  // The semaphores count what was placed.
  int v = 0;
  sem_getvalue(&b->rawdatabufferfree_sem_key, &v);
  EXPECT_EQ(v, 1023);
  sem_getvalue(&b->outputbufferfree_sem_key[3], &v);
  EXPECT_EQ(v, 64);
  // Negative counts are no counts.
  b->maxprefilterbuffers = -5;
  eb::prefilter_buffers_init();
  EXPECT_EQ(b->maxprefilterbuffers, 0);
  EXPECT_EQ(b->prefilter1free.end, 0);
}

// Producer and consumer in two processes through the raw-data rings: every
// buffer taken from the free ring comes back to it, in order, with its
// length, across several wraps of the 1025 slots.
TEST_F(Rings, RawDataBetweenTwoProcessesInOrderWithWrap) {
  const int total = 3000;
  std::set<void*> pool;
  for (int i = 0; i < b->maxrawdatabuffers; ++i) pool.insert(b->rawdatabuffers[i]);

  int consumer = fork();
  if (consumer == 0) {
    // Consumer: every buffer carries its sequence number in its first word.
    int expect = 0;
    for (;;) {
      int len = -1;
      void* buf = eb::rawdata_ready_buffer_get(&len);
      if (buf == nullptr) break;
      int seq = *static_cast<int*>(buf);
      if (seq != expect || len != seq % 997) _exit(10);
      ++expect;
      eb::rawdata_free_buffer_put(buf);
    }
    _exit(expect == total ? 0 : 11);
  }
  bool wrapped = false;
  for (int seq = 0; seq < total; ++seq) {
    void* buf = eb::rawdata_free_buffer_get();
    ASSERT_NE(buf, nullptr);
    ASSERT_EQ(pool.count(buf), 1u) << "not a raw-data buffer";
    *static_cast<int*>(buf) = seq;
    int before = b->rawdataready.end;
    eb::rawdata_ready_buffer_put(buf, seq % 997);
    if (before == 1024) {
      EXPECT_EQ(b->rawdataready.end, 0);
      wrapped = true;
    }
  }
  EXPECT_TRUE(wrapped);
  // The run ends: the consumer drains what is queued, then stops.
  b->systemState = STOPPED;
  b->inputState = FLUSHED;
  int status = 0;
  waitpid(consumer, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Every buffer is back in the free ring.
  int v = 0;
  sem_getvalue(&b->rawdatabufferfree_sem_key, &v);
  EXPECT_EQ(v, b->maxrawdatabuffers);
  std::set<void*> back;
  for (int k = 0, i = b->rawdatafree.start; k < v; ++k, i = (i + 1) % 1025)
    back.insert(b->rawdatafreebuffers[i]);
  EXPECT_EQ(back, pool);
}

// Every ready ring with the free ring its buffers return to, driven by a
// producer and a consumer process: entries arrive in order with their
// lengths, the indices wrap, and every buffer ends up in its free ring.
TEST_F(Rings, EveryRingBetweenTwoProcesses) {
  struct Pair {
    const char* name;
    std::function<void*()> free_get;
    std::function<void(void*)> free_put;
    std::function<void(void*, int)> ready_put;
    std::function<void*(int*)> ready_get;
    int buffers;
    sem_t* free_sem;
  };
  auto cluster_get = [](int* len) -> void* {
    int cluster = 0;
    TimeStamp64 ts = 0;
    void* buf = eb::cluster_ready_buffer_get(&cluster, &ts);
    if (buf == nullptr || buf == eb::EB_NO_BUFFER) return nullptr;
    if (static_cast<TimeStamp64>(cluster) * 3 != ts) return nullptr;
    *len = cluster;
    return buf;
  };
  auto output_get = [](int s) {
    return [s](int* len) -> void* {
      int stream = -1;
      void* buf = eb::output_ready_buffer_get(len, &stream);
      return stream == s ? buf : nullptr;
    };
  };
  std::vector<Pair> pairs = {
      {"raw data", eb::rawdata_free_buffer_get, [](void* p) { eb::rawdata_free_buffer_put(p); },
       [](void* p, int l) { eb::rawdata_ready_buffer_put(p, l); }, eb::rawdata_ready_buffer_get,
       b->maxrawdatabuffers, &b->rawdatabufferfree_sem_key},
      {"prefilter 1", eb::prefilter1_free_buffer_get, [](void* p) { eb::prefilter1_free_buffer_put(p); },
       [](void* p, int l) { eb::prefilter1_ready_buffer_put(p, l); }, eb::prefilter1_ready_buffer_get,
       b->maxprefilterbuffers, &b->prefilter1bufferfree_sem_key},
      {"prefilter 2", eb::prefilter2_free_buffer_get, [](void* p) { eb::prefilter2_free_buffer_put(p); },
       [](void* p, int l) { eb::prefilter2_ready_buffer_put(p, l); }, eb::prefilter2_ready_buffer_get,
       b->maxprefilterbuffers, &b->prefilter2bufferfree_sem_key},
      {"prefilter merged", eb::prefilter1_free_buffer_get, [](void* p) { eb::prefilter1_free_buffer_put(p); },
       [](void* p, int l) { eb::prefilter_ready_buffer_put(p, l); }, eb::prefilter_ready_buffer_get,
       b->maxprefilterbuffers, &b->prefilter1bufferfree_sem_key},
      {"cluster", eb::cluster_free_buffer_get, [](void* p) { eb::cluster_free_buffer_put(p); },
       [](void* p, int l) { eb::cluster_ready_buffer_put(l, p, static_cast<TimeStamp64>(l) * 3); }, cluster_get,
       b->maxclusterbuffers, &b->clusterbufferfree_sem_key},
  };
  for (int s = 0; s < MAX_OUTPUT_QUEUES; ++s)
    pairs.push_back({"output", [s] { return eb::output_free_buffer_get(s); },
                     [s](void* p) { eb::output_free_buffer_put(p, s); },
                     [s](void* p, int l) { eb::output_ready_buffer_put(p, l, s); }, output_get(s),
                     b->maxoutputbuffers, &b->outputbufferfree_sem_key[s]});
  for (const Pair& pair : pairs) {
    SCOPED_TRACE(pair.name);
    const int total = 3 * 1025 + 5;  // wraps every ring at least three times
    pid_t consumer = fork();
    if (consumer == 0) {
      for (int seq = 0; seq < total; ++seq) {
        int len = -1;
        void* buf = pair.ready_get(&len);
        if (buf == nullptr || *static_cast<int*>(buf) != seq || len != seq) _exit(10);
        pair.free_put(buf);
      }
      _exit(0);
    }
    for (int seq = 0; seq < total; ++seq) {
      void* buf = pair.free_get();
      ASSERT_NE(buf, nullptr);
      *static_cast<int*>(buf) = seq;
      pair.ready_put(buf, seq);
    }
    int status = 0;
    waitpid(consumer, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    int v = 0;
    sem_getvalue(pair.free_sem, &v);
    EXPECT_EQ(v, pair.buffers);
  }
}

TEST_F(Rings, ReadyConsumerDrainsBeforeItStops) {
  b->systemState = STOPPED;
  b->inputState = FLUSHED;
  for (int i = 0; i < 3; ++i) eb::rawdata_ready_buffer_put(b->rawdatabuffers[i], 100 + i);
  for (int i = 0; i < 3; ++i) {
    int len = 0;
    EXPECT_EQ(eb::rawdata_ready_buffer_get(&len), b->rawdatabuffers[i]);
    EXPECT_EQ(len, 100 + i);
  }
  b->trace = 1;
  b->debug = 0x40;
  void* got = &got;
  std::string out = ebtest::capture_stdout([&] {
    int len = 0;
    got = eb::rawdata_ready_buffer_get(&len);
  });
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(out, "Rawdata_ready_buffer_get: Not going!\n");
  // Not stopped while the input stage is still running.
  b->inputState = GOING;
  b->trace = 0;
  std::thread late([] {
    eb::wait_msecs(50);
    eb::rawdata_ready_buffer_put(eb::ebsh->rawdatabuffers[5], 7);
  });
  int len = 0;
  EXPECT_EQ(eb::rawdata_ready_buffer_get(&len), b->rawdatabuffers[5]);
  late.join();
}

// The producer queues its last block and ends its run just after the
// consumer found the ring empty: the consumer still takes the block.
TEST_F(Rings, ReadyConsumerTakesTheLastBlockQueuedBeforeTheEnd) {
  b->systemState = GOING;
  b->inputState = GOING;
  after_empty_wait_sem = &b->rawdatabufferready_sem_key;
  after_empty_wait = [] {
    eb::rawdata_ready_buffer_put(b->rawdatabuffers[2], 64);
    b->systemState = FLUSHING;
    b->inputState = FLUSHED;
  };
  int len = 0;
  EXPECT_EQ(eb::rawdata_ready_buffer_get(&len), b->rawdatabuffers[2]);
  EXPECT_EQ(len, 64);
  EXPECT_FALSE(after_empty_wait) << "the hook did not run";
  EXPECT_EQ(eb::rawdata_ready_buffer_get(&len), nullptr);
  after_empty_wait_sem = nullptr;
}

TEST_F(Rings, FreeRingGetsStopAtOnceWhileFlushedOrStopping) {
  for (int state : {FLUSHED, STOPPING}) {
    b->systemState = state;
    void* got = &got;
    std::string out = ebtest::capture_stdout([&] { got = eb::rawdata_free_buffer_get(); });
    EXPECT_EQ(got, nullptr);  // although free buffers are queued
    EXPECT_EQ(out, "Rawdata_free_buffer_get: systemState > FLUSHING = " + std::to_string(state) + "\n");
    EXPECT_EQ(eb::cluster_free_buffer_get(), nullptr);
    EXPECT_EQ(eb::output_free_buffer_get(RAWDATA_QUEUE), nullptr);
  }
  b->systemState = STOPPED;  // free buffers are handed out again
  EXPECT_EQ(eb::rawdata_free_buffer_get(), b->rawdatabuffers[0]);
  // A producer waiting on an empty free ring gives up once the run flushes.
  for (int i = 1; i < b->maxrawdatabuffers; ++i) ASSERT_NE(eb::rawdata_free_buffer_get(), nullptr);
  std::thread flush([] {
    eb::wait_msecs(50);
    eb::state_write(eb::ebsh->systemState, FLUSHED);
  });
  void* waited = &waited;
  ebtest::capture_stdout([&] { waited = eb::rawdata_free_buffer_get(); });
  EXPECT_EQ(waited, nullptr);
  flush.join();
  b->systemState = STOPPED;
  EXPECT_NE(eb::cluster_free_buffer_get(), nullptr);
  EXPECT_EQ(eb::output_free_buffer_get(EVENTS_QUEUE), b->outputbuffers[3 * b->maxoutputbuffers]);
}

TEST_F(Rings, PrefilterRingsWrapAfterTheConfiguredCount) {
  // 10 buffers: indices run 0..10 and wrap to 0 (11 slots).  Never more
  // than the 10 buffers are in the ring at once.
  std::vector<int> ends;
  int len = -1;
  for (int i = 0; i < 12; ++i) {
    eb::prefilter_ready_buffer_put(b->prefilterbuffers[i % 10], i);
    ends.push_back(int{b->prefilterready.end});
    if (i >= 7) {
      EXPECT_EQ(eb::prefilter_ready_buffer_get(&len), b->prefilterbuffers[(i - 7) % 10]);
      EXPECT_EQ(len, i - 7);
    }
  }
  EXPECT_EQ(ends, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 1}));
  for (int i = 5; i < 12; ++i) {
    EXPECT_EQ(eb::prefilter_ready_buffer_get(&len), b->prefilterbuffers[i % 10]);
    EXPECT_EQ(len, i);
  }
  EXPECT_EQ(b->prefilterready.start, 1);
  // Thread 2's free ring holds the second half of the table.
  EXPECT_EQ(eb::prefilter2_free_buffer_get(), b->prefilterbuffers[10]);
  EXPECT_EQ(eb::prefilter1_free_buffer_get(), b->prefilterbuffers[0]);
}

TEST_F(Rings, PrefilterStopConditions) {
  b->systemState = STOPPED;
  b->prefilterState = FLUSHED;
  // Thread 2 and merged free rings stop before waiting, even with buffers queued.
  EXPECT_EQ(eb::prefilter2_free_buffer_get(), nullptr);
  eb::prefilter_free_buffer_put(b->prefilterbuffers[0]);
  EXPECT_EQ(eb::prefilter_free_buffer_get(), nullptr);
  // Thread 1's free ring has no stop: it waits for a buffer.
  std::thread giver([] {
    eb::wait_msecs(50);
    eb::prefilter1_free_buffer_put(eb::ebsh->prefilterbuffers[3]);
  });
  for (int i = 0; i < 10; ++i) EXPECT_EQ(eb::prefilter1_free_buffer_get(), b->prefilterbuffers[i]);
  EXPECT_EQ(eb::prefilter1_free_buffer_get(), b->prefilterbuffers[3]);
  giver.join();
  // The merged ready ring drains, then stops.
  eb::prefilter_ready_buffer_put(b->prefilterbuffers[4], 44);
  int len = 0;
  EXPECT_EQ(eb::prefilter_ready_buffer_get(&len), b->prefilterbuffers[4]);
  EXPECT_EQ(len, 44);
  EXPECT_EQ(eb::prefilter_ready_buffer_get(&len), nullptr);
}

TEST_F(Rings, FilterThreadReadyRingsFollowTheThreadStates) {
  b->systemState = STOPPED;
  eb::prefilter1State = FLUSHED;
  eb::prefilter2State = GOING;
  eb::prefilter1_ready_buffer_put(b->prefilterbuffers[1], 11);
  eb::prefilter2_ready_buffer_put(b->prefilterbuffers[12], 22);
  int len = 0;
  EXPECT_EQ(eb::prefilter1_ready_buffer_get(&len), b->prefilterbuffers[1]);
  EXPECT_EQ(len, 11);
  EXPECT_EQ(eb::prefilter1_ready_buffer_get(&len), nullptr);
  EXPECT_EQ(eb::prefilter2_ready_buffer_get(&len), b->prefilterbuffers[12]);
  EXPECT_EQ(len, 22);
  // Thread 2 still running: its consumer waits until the thread has flushed.
  std::thread flusher([] {
    eb::wait_msecs(50);
    eb::state_write(eb::prefilter2State, FLUSHED);
  });
  EXPECT_EQ(eb::prefilter2_ready_buffer_get(&len), nullptr);
  flusher.join();
}

TEST_F(Rings, ClusterRings) {
  // A null buffer is refused; a put marks the buffer's first word.
  EXPECT_EQ(eb::cluster_free_buffer_put(nullptr), 0);
  EXPECT_EQ(b->clusterfree.end, b->maxclusterbuffers);
  for (int i = 0; i < b->maxclusterbuffers; ++i) EXPECT_EQ(*static_cast<int32_t*>(b->clusterbuffers[i]), -1);
  void* buf = eb::cluster_free_buffer_get();
  ASSERT_EQ(buf, b->clusterbuffers[0]);
  *static_cast<int32_t*>(buf) = 1234;
  EXPECT_EQ(eb::cluster_free_buffer_put(buf), 1);
  EXPECT_EQ(*static_cast<int32_t*>(buf), -1);

  // Ready ring: cluster number, buffer and end timestamp travel together.
  eb::cluster_ready_buffer_put(3, b->clusterbuffers[1], 0x123456789abULL);
  eb::cluster_ready_buffer_put(0, b->clusterbuffers[2], 7);
  int cluster = 99;
  TimeStamp64 ts = 0;
  EXPECT_EQ(eb::cluster_ready_buffer_get(&cluster, &ts), b->clusterbuffers[1]);
  EXPECT_EQ(cluster, 3);
  EXPECT_EQ(ts, 0x123456789abULL);
  EXPECT_EQ(eb::cluster_ready_buffer_get(&cluster, &ts), b->clusterbuffers[2]);
  EXPECT_EQ(cluster, 0);
  // Nothing queued while GOING: two slices, then null with -2.
  cluster = 99;
  EXPECT_EQ(eb::cluster_ready_buffer_get(&cluster, &ts), nullptr);
  EXPECT_EQ(cluster, -2);
  // Not going and the event search flushed: -1 and the all-ones address.
  b->systemState = STOPPED;
  b->eventState = FLUSHED;
  eb::cluster_ready_buffer_put(5, b->clusterbuffers[3], 1);
  cluster = 99;
  EXPECT_EQ(eb::cluster_ready_buffer_get(&cluster, &ts), eb::EB_NO_BUFFER);
  EXPECT_EQ(cluster, -1);
  // The event search still running: the queued entry is taken.
  b->eventState = GOING;
  EXPECT_EQ(eb::cluster_ready_buffer_get(&cluster, &ts), b->clusterbuffers[3]);
  EXPECT_EQ(cluster, 5);
}

TEST_F(Rings, ClusterReadyRingWrapsAt32769Slots) {
  b->clusterready.start = 32767;
  b->clusterready.end = 32767;
  for (int i = 0; i < 3; ++i) eb::cluster_ready_buffer_put(i, b->clusterbuffers[i], i);
  EXPECT_EQ(b->clusterready.end, 1);
  int cluster = 0;
  TimeStamp64 ts = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(eb::cluster_ready_buffer_get(&cluster, &ts), b->clusterbuffers[i]);
    EXPECT_EQ(cluster, i);
  }
  EXPECT_EQ(b->clusterready.start, 1);
}

TEST_F(Rings, OutputReadyServesLowerStreamsFirstAndDrains) {
  int m = b->maxoutputbuffers;
  void* s2 = eb::output_free_buffer_get(CLUSTERS_QUEUE);
  void* s0 = eb::output_free_buffer_get(RAWDATA_QUEUE);
  EXPECT_EQ(s2, b->outputbuffers[2 * m]);
  EXPECT_EQ(s0, b->outputbuffers[0]);
  eb::output_ready_buffer_put(s2, 200, CLUSTERS_QUEUE);
  eb::output_ready_buffer_put(s0, 100, RAWDATA_QUEUE);
  int len = 0, stream = -1;
  EXPECT_EQ(eb::output_ready_buffer_get(&len, &stream), s0);
  EXPECT_EQ(stream, 0);
  EXPECT_EQ(len, 100);
  // Stopped and the output stage past GOING: the queued entry still comes, then null.
  b->systemState = STOPPED;
  b->outputState = FLUSHING;
  EXPECT_EQ(eb::output_ready_buffer_get(&len, &stream), s2);
  EXPECT_EQ(stream, 2);
  EXPECT_EQ(len, 200);
  EXPECT_EQ(eb::output_ready_buffer_get(&len, &stream), nullptr);
  // Every buffer goes back to its stream's free ring.
  eb::output_free_buffer_put(s0, RAWDATA_QUEUE);
  eb::output_free_buffer_put(s2, CLUSTERS_QUEUE);
  EXPECT_EQ(b->outputfreebuffers[2][m], s2);
  EXPECT_EQ(eb::output_free_buffer_put(s0, 4), 0);
  EXPECT_EQ(eb::output_free_buffer_get(-1), nullptr);
}

TEST_F(Rings, OutputReadyRingWrapsAfterTheConfiguredCount) {
  int m = b->maxoutputbuffers;  // 6: 7 slots
  int len = 0, stream = -1;
  for (int i = 0; i < 2 * m + 3; ++i) {
    eb::output_ready_buffer_put(b->outputbuffers[3 * m + i % m], i, EVENTS_QUEUE);
    EXPECT_EQ(eb::output_ready_buffer_get(&len, &stream), b->outputbuffers[3 * m + i % m]);
    EXPECT_EQ(len, i);
    EXPECT_EQ(stream, 3);
    EXPECT_EQ(b->outputready[3].start, (i + 1) % (m + 1));
  }
}

TEST_F(Rings, ResetAtStopPutsEveryRawBufferBack) {
  for (int i = 0; i < 5; ++i) eb::rawdata_free_buffer_get();
  eb::rawdata_ready_buffer_put(b->rawdatabuffers[0], 1);
  eb::rawdata_buffers_init();
  int v = 0;
  sem_getvalue(&b->rawdatabufferfree_sem_key, &v);
  EXPECT_EQ(v, b->maxrawdatabuffers);
  sem_getvalue(&b->rawdatabufferready_sem_key, &v);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(b->rawdatafree.start, 0);
  EXPECT_EQ(b->rawdatafree.end, b->maxrawdatabuffers);
  EXPECT_EQ(b->rawdataready.start, b->rawdataready.end);
}

TEST_F(Rings, EventSearchQueuesAreCleared) {
  b->ClusterQ_slot_current[1] = 7;
  b->ClusterQ_slot_end[1] = 9;
  b->ClusterQ[1].slot_buffers[100] = b;
  b->ClusterQ[1].slot_nentries[32768] = 3;
  b->ClusterQ_slot_cluster[5] = 2;
  eb::eventsearch_buffers_init();
  EXPECT_EQ(b->ClusterQ_slot_current[1], -1);
  EXPECT_EQ(b->ClusterQ_slot_end[1], 0);
  EXPECT_EQ(b->ClusterQ[1].slot_buffers[100], nullptr);
  EXPECT_EQ(b->ClusterQ[1].slot_nentries[32768], 0);
  EXPECT_EQ(b->ClusterQ_slot_cluster[5], 0);
}

TEST_F(Rings, RingReportAndTraceLines) {
  b->trace = 1;
  b->debug = 0x40;
  std::string out = ebtest::capture_stdout([] { eb::put_buffer_info(); });
  EXPECT_EQ(out,
            " RawDataBuffers: Free start    0 end    8 (   8/   8) : Ready start    0 end    0 (   0/   0)\n"
            " Prefilter1Buffers: Free start    0 end   10 (  10/  10) : Ready start    0 end    0 (   0/   0)\n");
  out = ebtest::capture_stdout([] {
    void* buf = eb::rawdata_free_buffer_get();
    eb::rawdata_ready_buffer_put(buf, 5);
  });
  char want[256];
  std::snprintf(want, sizeof want,
                "Rawdata_free_buffer_get: i 1 addr %p ready\nRawdata_ready_buffer_put: ret 0 i 1 addr %p\n",
                b->rawdatabuffers[0], b->rawdatabuffers[0]);
  EXPECT_EQ(out, want);
  // Trace off: the rings are silent.
  b->debug = 0x1;
  out = ebtest::capture_stdout([] {
    int len = 0;
    eb::rawdata_ready_buffer_get(&len);
  });
  EXPECT_EQ(out, "");
}

}  // namespace
