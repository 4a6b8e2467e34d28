// The search primitives in this process over the agreed addresses: cluster
// buffers go onto the ready ring as the cluster stage hands them on, a
// chain search calls the primitives as the generated code does, and what
// it finds is compared with a plain model of the search over the same
// records; then the queue rules one by one (window edges, used records,
// wrapped queues, empty buffers, unused clusters, the relief of full
// queues, malformed records, the end of a run).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include "estest.h"

using clustertest::MadeRecord;

namespace {

constexpr ebtest::Sizes kSizes{.raw = 4, .rawsize = 1024, .cluster = 400, .clustersize = 1024, .clusters = 8,
                               .output = 4, .outputsize = 1024};

struct Window {
  long long delay;
  long long width;
};

// The generated code of a chain 1 -> 2 -> ... (node 1 the start):
// connections (1,2), (2,3), ... in one segment; a failed search clears the
// status of every node's current record.
struct ChainSearch {
  std::vector<Window> windows;  // of nodes 2, 3, ...
  long accepted = 0, rejected = 0;

  int run() {
    for (;;) {
      if (set_start_point(1, eb::ebsh->eventsearchdesc[1].cluster_number) == nullptr) return -1;
      bool found = true;
      for (size_t j = 0; j < windows.size() && found; ++j)
        found = checknodes(static_cast<int>(j) + 1, static_cast<int>(j) + 2,
                           static_cast<TimeStamp64>(windows[j].delay), static_cast<TimeStamp64>(windows[j].width)) != 0;
      if (found) {
        ++accepted;
      } else {
        ++rejected;
        for (size_t n = 1; n <= windows.size() + 1; ++n)
          if (ClusterOutput* c = current_clusptr[n]) c->status = 0;
      }
      update_current_startTS();
    }
  }
};

// The plain model of that search over the records' times (per node, in
// order): node j's cursor steps over records before its window and used
// ones; a record inside the window is used; a failed search makes each
// node's current record unused again.
struct ChainModel {
  long accepted = 0, rejected = 0;
  std::vector<std::vector<bool>> used;

  void run(const std::vector<std::vector<uint64_t>>& times, const std::vector<Window>& windows) {
    const size_t n = times.size();
    used.assign(n, {});
    for (size_t j = 0; j < n; ++j) used[j].assign(times[j].size(), false);
    std::vector<size_t> p(n, 0);
    for (uint64_t a : times[0]) {
      bool ok = true;
      for (size_t j = 1; j < n && ok; ++j) {
        const long long lo = static_cast<long long>(a) + windows[j - 1].delay, hi = lo + windows[j - 1].width;
        const uint64_t tstart = lo > 0 ? static_cast<uint64_t>(lo) : 0;
        ok = hi >= 0;
        while (ok && p[j] < times[j].size() && (times[j][p[j]] < tstart || used[j][p[j]])) ++p[j];
        ok = ok && p[j] < times[j].size() && times[j][p[j]] <= static_cast<uint64_t>(hi);
        if (ok) used[j][p[j]] = true;
      }
      if (ok) {
        ++accepted;
      } else {
        ++rejected;
        for (size_t j = 1; j < n; ++j)
          if (p[j] < times[j].size()) used[j][p[j]] = false;
      }
    }
  }
};

class Primitives : public ::testing::Test {
 protected:
  EBshared* b = nullptr;

  void setup(int nclusters, const std::vector<int>& node_clusters, ebtest::Sizes sizes = kSizes) {
    estest::primitives_setup(nclusters, node_clusters, sizes);
    b = eb::ebsh;
  }

  // Runs `search` while the buffers already on the ready ring are taken,
  // then ends the run once the ring is empty.
  template <class Search>
  int run_to_end(Search& search) {
    int ret = 0;
    std::thread t([&] { ret = search.run(); });
    while (eb::sem_value(&b->clusterbufferready_sem_key) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    estest::stop_run();
    t.join();
    return ret;
  }
};

// Random records of every node, cut into buffers of random sizes
// (sometimes empty); the buffers go onto the ring in the order of their
// end times, as the cluster stage hands them on.
struct Fixture {
  std::vector<std::vector<uint64_t>> times;   // per node, in time order
  std::vector<std::vector<void*>> buffers;    // per node
  std::vector<std::vector<std::vector<int>>> in_buffer;  // per node and buffer: record indices

  Fixture(std::mt19937& rng, int nodes, int records, uint64_t gap) {
    times.resize(nodes);
    for (int j = 0; j < nodes; ++j) {
      uint64_t t = 0;
      std::uniform_int_distribution<uint64_t> d(0, 2 * gap);
      for (int r = 0; r < records; ++r) times[j].push_back(t += d(rng));
    }
  }

  void feed(std::mt19937& rng) {
    struct Piece {
      uint64_t end;
      int node;
      std::vector<MadeRecord> records;
      std::vector<int> index;
      uint64_t opened;
    };
    std::vector<Piece> pieces;
    std::uniform_int_distribution<int> size(0, 6);
    for (int j = 0; j < static_cast<int>(times.size()); ++j) {
      size_t r = 0;
      while (r < times[j].size()) {
        Piece p{0, j, {}, {}, times[j][r]};
        const int n = size(rng);
        for (int k = 0; k < n && r < times[j].size(); ++k, ++r) {
          p.records.push_back({times[j][r], 1 + static_cast<int>(r % 3), 0});
          p.index.push_back(static_cast<int>(r));
        }
        p.end = clustertest::cluster_buffer_end(p.records, p.opened);
        pieces.push_back(std::move(p));
      }
    }
    std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& x, const Piece& y) { return x.end < y.end; });
    buffers.assign(times.size(), {});
    in_buffer.assign(times.size(), {});
    for (const Piece& p : pieces) {
      void* buf = estest::feed(eb::ebsh->eventsearchdesc[p.node + 1].cluster_number, p.records, p.opened);
      ASSERT_NE(buf, nullptr);
      buffers[p.node].push_back(buf);
      in_buffer[p.node].push_back(p.index);
    }
  }

  // The records' status words as the search left them.
  std::vector<bool> used(int node) const {
    std::vector<bool> u(times[node].size(), false);
    for (size_t k = 0; k < buffers[node].size(); ++k) {
      const auto* base = static_cast<const unsigned char*>(buffers[node][k]);
      size_t at = sizeof(ClusterHeader);
      for (int r : in_buffer[node][k]) {
        ClusterOutput head;
        std::memcpy(&head, base + at, CLUSTER_RECORD_HEAD);
        u[static_cast<size_t>(r)] = head.status == 1;
        at += static_cast<size_t>(head.length);
      }
    }
    return u;
  }
};

TEST_F(Primitives, ChainSearchesAgreeWithTheModel) {
  struct Case {
    const char* what;
    std::vector<Window> windows;
    uint64_t gap;
    uint32_t seed;
  } cases[] = {
      {"two nodes", {{0, 100}}, 150, 1},
      {"two nodes, negative delay", {{-300, 250}}, 150, 2},
      {"two nodes, narrow", {{20, 4}}, 10, 3},
      {"three nodes", {{0, 200}, {100, 300}}, 150, 4},
      {"four nodes", {{0, 200}, {50, 300}, {0, 100}}, 100, 5},
  };
  for (const Case& c : cases) {
    const int nodes = static_cast<int>(c.windows.size()) + 1;
    std::vector<int> clusters(nodes);
    for (int j = 0; j < nodes; ++j) clusters[j] = j;
    setup(nodes, clusters);
    long long offset = 0;
    for (const Window& w : c.windows) offset = std::min(offset, w.delay);
    earliestTSoffset = static_cast<int>(offset);
    std::mt19937 rng(c.seed);
    Fixture f(rng, nodes, 300 / nodes + 40, c.gap);
    ASSERT_NO_FATAL_FAILURE(f.feed(rng)) << c.what;
    ChainSearch search{c.windows};
    EXPECT_EQ(run_to_end(search), -1) << c.what;
    ChainModel model;
    model.run(f.times, c.windows);
    EXPECT_GT(model.accepted, 10) << c.what;
    EXPECT_GT(model.rejected, 5) << c.what;
    EXPECT_EQ(search.accepted, model.accepted) << c.what;
    EXPECT_EQ(search.rejected, model.rejected) << c.what;
    for (int j = 1; j < nodes; ++j) EXPECT_EQ(f.used(j), model.used[static_cast<size_t>(j)]) << c.what << " node " << j;
    // Every start record found once; every buffer taken once and back.
    EXPECT_EQ(static_cast<long>(b->stats.eventsearch_node_records[1]), search.accepted + search.rejected) << c.what;
    EXPECT_EQ(eventsearch_tidy(), 0);
    size_t fed = 0;
    for (const auto& v : f.buffers) fed += v.size();
    EXPECT_EQ(b->stats.eventsearch_inputblocks_attached, fed) << c.what;
    EXPECT_EQ(b->stats.eventsearch_inputblocks_freed, fed) << c.what;
    EXPECT_EQ(eb::sem_value(&b->clusterbufferfree_sem_key), b->maxclusterbuffers) << c.what;
  }
}

TEST_F(Primitives, WindowEdges) {
  struct Case {
    uint64_t a;
    Window w;
    uint64_t hit;
    bool found;
  } cases[] = {
      {1000, {0, 100}, 1000, true},   {1000, {0, 100}, 1100, true},   {1000, {0, 100}, 999, false},
      {1000, {0, 100}, 1101, false},  {1000, {-50, 10}, 950, true},   {1000, {-50, 10}, 960, true},
      {1000, {-50, 10}, 949, false},  {1000, {-50, 10}, 961, false},
      // A negative delay before the first times of the run: the window
      // starts at 0 instead of wrapping to the end of time.
      {10, {-50, 100}, 5, true},      {10, {-50, 30}, 0, false},
  };
  for (const Case& c : cases) {
    setup(2, {0, 1});
    earliestTSoffset = static_cast<int>(std::min<long long>(0, c.w.delay));
    estest::feed(0, {{c.a}});
    estest::feed(1, {{c.hit}, {c.hit + 10000}});
    ChainSearch search{{c.w}};
    run_to_end(search);
    EXPECT_EQ(search.accepted, c.found ? 1 : 0) << c.a << " " << c.w.delay << " " << c.hit;
  }
}

TEST_F(Primitives, UsedRecordsAndTheFirstRecordPastTheWindow) {
  setup(2, {0, 1});
  // B at 1010 is used already; 1020 is the next one in the window.
  estest::feed(0, {{1000}});
  estest::feed(1, {{1010, 1, 1}, {1020}});
  ChainSearch search{{{0, 100}}};
  run_to_end(search);
  EXPECT_EQ(search.accepted, 1);
  EXPECT_EQ(current_clusptr[2]->startTS, 1020u);
  EXPECT_EQ(current_clusptr[2]->status, 1);

  // The first record beyond the window ends the scan, though a later
  // buffer (out of time order) holds an unused record inside the window.
  setup(2, {0, 1});
  estest::feed(0, {{1000}});
  estest::feed(1, {{1200}});
  estest::feed(1, {{1050}});
  ChainSearch second{{{0, 100}}};
  run_to_end(second);
  EXPECT_EQ(second.accepted, 0);
  EXPECT_EQ(second.rejected, 1);
}

TEST_F(Primitives, QueuesThatWrap) {
  setup(3, {0, 1});
  clusters_tobeused[2] = 0;
  // Queues whose next slots are the last of the 32769: they wrap during
  // the run (32768 is followed by 0).
  for (int k : {0, 1, 2}) {
    b->ClusterQ_slot_start[k] = 32767;
    b->ClusterQ_slot_end[k] = 32767;
  }
  for (uint64_t t : {100, 200, 300}) estest::feed(2, {{t}});
  for (int i = 0; i < 8; ++i) {
    const uint64_t t = 1000 * (i + 1);
    estest::feed(0, {{t}});
    estest::feed(1, {{t + 5}});
  }
  ChainSearch search{{{0, 10}}};
  run_to_end(search);
  EXPECT_EQ(search.accepted, 8);
  // The unused cluster's three buffers (slots 32767, 32768 and 0) were
  // counted as three across the wrap and drained to the newest.
  EXPECT_EQ(b->ClusterQ_slot_start[2], 0);
  EXPECT_EQ(b->ClusterQ_slot_end[2], 1);
  eventsearch_tidy();
  EXPECT_EQ(b->stats.eventsearch_inputblocks_attached, 19u);
  EXPECT_EQ(b->stats.eventsearch_inputblocks_freed, 19u);
  for (int k : {0, 1, 2}) EXPECT_EQ(b->ClusterQ_slot_start[k], b->ClusterQ_slot_end[k]);
}

TEST_F(Primitives, EmptyBuffersAndUnusedClusters) {
  setup(3, {0, 1});
  clusters_tobeused[2] = 0;  // cluster 2: no node watches it
  estest::feed(0, {{1000}});
  estest::feed(1, {{1050}});
  estest::feed(1, {{2000}});
  for (uint64_t t : {1100, 1200, 1300}) estest::feed(2, {{t}});
  estest::feed(0, {}, 4000);  // empty: its opening time moves the search start
  estest::feed(0, {{6000}});
  ASSERT_EQ(set_start_point(1, 0)->startTS, 1000u);
  ASSERT_EQ(checknodes(1, 2, 0, 100), 1);
  update_current_startTS();
  // The unused cluster's queue is drained to its newest buffer whatever
  // the times (it has been taken up to its third buffer by now).
  const Stat freed_before = b->stats.eventsearch_inputblocks_freed;
  ClusterOutput* next = set_start_point(1, 0);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->startTS, 6000u);
  EXPECT_EQ(current_startTS, 6000u);
  // Passing the empty buffer (start 4000) released the first cluster-0
  // buffer and the cluster-1 buffer that ended at 1051.
  EXPECT_GE(b->stats.eventsearch_inputblocks_freed - freed_before, 2u);
  EXPECT_EQ(b->ClusterQ_slot_end[1] - b->ClusterQ_slot_start[1], 1);
  EXPECT_EQ(b->ClusterQ_slot_end[2] - b->ClusterQ_slot_start[2], 1);
  EXPECT_EQ(b->stats.eventsearch_node_records[1], 2u);
}

TEST_F(Primitives, ReliefOfNearlyFullQueues) {
  ebtest::Sizes sizes = kSizes;
  sizes.cluster = 150;
  setup(2, {0, 1}, sizes);
  // 140 buffers of cluster 1 while the start node waits for cluster 0.
  for (int i = 0; i < 140; ++i) estest::feed(1, {{static_cast<uint64_t>(100 + i)}});
  estest::feed(0, {{5000}});
  ClusterOutput* c = set_start_point(1, 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->startTS, 5000u);
  // After 101 buffers without the wanted cluster the oldest head went back
  // and the search start moved to its end time.
  EXPECT_EQ(b->stats.eventsearch_inputblocks_freed, 1u);
  EXPECT_EQ(previous_startTS, 101u);
  EXPECT_EQ(b->stats.eventsearch_inputblocks_attached, 141u);
}

TEST_F(Primitives, BadBuffersAndRecords) {
  setup(2, {0, 1});
  // A buffer of a cluster without a description goes straight back.
  estest::feed(5, {{500}});
  // A record whose length leads out of its buffer ends the buffer's walk.
  void* bad = estest::feed(0, {{1000}, {1010}, {1020}});
  ASSERT_NE(bad, nullptr);
  auto* second = reinterpret_cast<ClusterOutput*>(static_cast<char*>(bad) + sizeof(ClusterHeader) +
                                                  cluster_record_bytes(1));
  second->length = 7;
  estest::feed(0, {{2000}});
  estest::feed(1, {{1005}, {1015}, {2005}});
  ChainSearch search{{{0, 10}}};
  run_to_end(search);
  // 1000 and 2000: the record of length 7 and what follows it are not read.
  EXPECT_EQ(search.accepted + search.rejected, 2);
  EXPECT_EQ(b->stats.eventsearch_node_records[1], 2u);
  eventsearch_tidy();
  EXPECT_EQ(b->stats.eventsearch_inputblocks_attached, 4u);
  EXPECT_EQ(b->stats.eventsearch_inputblocks_freed, 4u);
}

TEST_F(Primitives, TheEndOfARun) {
  setup(2, {0, 1});
  // With nothing queued and nothing on the ring the start point answers
  // null at once while the run stops.
  estest::stop_run();
  EXPECT_EQ(set_start_point(1, 0), nullptr);
  EXPECT_EQ(checknodes(1, 2, 0, 10), 0);
  // The tidy of empty queues clears the cursors only.
  current_clusptr[3] = reinterpret_cast<ClusterOutput*>(b->clusterbuffers[0]);
  current_clusqentry[3] = 7;
  EXPECT_EQ(eventsearch_tidy(), 0);
  EXPECT_EQ(current_clusptr[3], nullptr);
  EXPECT_EQ(current_clusqentry[3], 0);
  EXPECT_EQ(b->stats.eventsearch_inputblocks_freed, 0u);
  // Buffers handed on while the run stops are still searched.
  setup(2, {0, 1});
  estest::stop_run();
  estest::feed(0, {{1000}});
  estest::feed(1, {{1005}});
  ChainSearch search{{{0, 10}}};
  EXPECT_EQ(search.run(), -1);
  EXPECT_EQ(search.accepted, 1);
  // Node counters stop at their eighth node: node 8 would count into the
  // word after the array.
  setup(2, {0, 1});
  estest::feed(0, {{1000}});
  const Stat before = b->stats.eventsearch_searches_rejected;
  ASSERT_NE(set_start_point(8, 0), nullptr);
  EXPECT_EQ(b->stats.eventsearch_searches_rejected, before);
}

}  // namespace
