// The generated search code compiled by the build script and run: this
// test process is the stage (it exports the primitives, as VKNeventsearch
// does), prepares a run from a node set-up file (spectra, source, build,
// load, the generated pre- and post-initialise), feeds cluster buffers as
// the cluster stage would and runs the loaded search; what it finds is
// compared with a plain model of the graph's search.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "codegen.h"
#include "ebexports.h"
#include "estest.h"
#include "nodesetup.h"
#include "searchmodel.h"

using clustertest::MadeRecord;
using plosk::test::bin_path;
using plosk::test::capture_stdout;
using plosk::test::read_file;
using plosk::test::TempDir;
using plosk::test::write_file;

namespace {

constexpr ebtest::Sizes kSizes{.raw = 4, .rawsize = 1024, .cluster = 600, .clustersize = 1024, .clusters = 8,
                               .output = 4, .outputsize = 1024};

class Generated : public ::testing::Test {
 protected:
  TempDir dir;
  ebtest::LaidOutStore store;
  EBshared* b = nullptr;
  std::string out;

  void SetUp() override {
    estest::primitives_setup(4, {}, kSizes);
    b = eb::ebsh;
    auto set = [](auto& field, const std::string& v) { std::snprintf(field, sizeof field, "%s", v.c_str()); };
    const std::string bin = bin_path("");
    set(b->bindir, bin.substr(0, bin.size() - 1));
    set(b->setupdir, dir.path());
    set(b->specdir, dir.path());
    set(b->resource_name, "eb");
    set(b->eventsearch_setup_filename, dir.file("currentsetup.ndef"));
    eb::set_spectrum_store(&store);
  }

  // The preparation of a run for `setup`, as the stage answers INITIALISE.
  bool prepare(const std::string& setup) {
    write_file(dir.file("currentsetup.ndef"), setup);
    eb::shmhist_reset_spectable();
    int pre = -1, post = -1;
    out = capture_stdout([&] {
      pre = eventsearch_preinitialise();
      if (pre == 0 && eb::shmhist_setup() == 0) post = eventsearch_postinitialise();
    });
    return pre == 0 && post == 0;
  }

  // Runs the loaded search over what is on the ready ring, to the end.
  int run() {
    int ret = 0;
    std::thread t([&] { ret = eventsearch_ptr(); });
    while (eb::sem_value(&b->clusterbufferready_sem_key) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    estest::stop_run();
    t.join();
    eventsearch_tidy();
    return ret;
  }

  // Random records of cluster k with a mean gap, one buffer each up to
  // `per_buffer` records, onto the ring in end-time order over all clusters.
  static void feed_random(std::mt19937& rng, const std::vector<std::vector<uint64_t>>& times, int per_buffer) {
    struct Piece {
      uint64_t end;
      int k;
      std::vector<MadeRecord> r;
    };
    std::vector<Piece> pieces;
    for (int k = 0; k < static_cast<int>(times.size()); ++k)
      for (size_t i = 0; i < times[k].size();) {
        Piece p{0, k, {}};
        const int n = std::uniform_int_distribution<int>(1, per_buffer)(rng);
        for (int j = 0; j < n && i < times[k].size(); ++j) p.r.push_back({times[k][i++]});
        p.end = clustertest::cluster_buffer_end(p.r);
        pieces.push_back(std::move(p));
      }
    std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& x, const Piece& y) { return x.end < y.end; });
    for (const Piece& p : pieces) ASSERT_NE(estest::feed(p.k, p.r), nullptr);
  }

  static std::vector<uint64_t> random_times(std::mt19937& rng, int n, uint64_t gap) {
    std::vector<uint64_t> v;
    uint64_t t = 0;
    for (int i = 0; i < n; ++i) v.push_back(t += std::uniform_int_distribution<uint64_t>(0, 2 * gap)(rng));
    return v;
  }
};

using Node = estest::ModelNode;

TEST_F(Generated, ChainOfTwoNodes) {
  ASSERT_TRUE(prepare("node nodebase\nup node1\nnode node1\nname start\ndetectors C0\nup node2\n"
                      "node node2\nname stop\ndetectors C2\ndown node1\ndelay -40\nwidth 100\n"))
      << out;
  EXPECT_NE(out.find("eventsearch_preinit entered ...\n"), std::string::npos) << out;
  EXPECT_NE(out.find("eventsearch_postinit entered ...\n"), std::string::npos) << out;
  EXPECT_TRUE(std::filesystem::exists(dir.file("eventsearch.so")));
  // The generated pre-initialise named the clusters of its list.
  EXPECT_EQ(maxdefinedclusters, 2);
  EXPECT_EQ(maxdefinednodes, 3);
  EXPECT_EQ(definedclusters[1], 2);
  EXPECT_EQ(nclusters_defined, 4);
  EXPECT_EQ(clusters_tobeused[0] + clusters_tobeused[1] + clusters_tobeused[2] + clusters_tobeused[3], 2);
  EXPECT_EQ(clusters_tobeused[2], 1);

  std::mt19937 rng(7);
  Node A(random_times(rng, 400, 120)), B(random_times(rng, 400, 120));
  // Cluster 1 is in no node: its buffers are drained as they come.
  ASSERT_NO_FATAL_FAILURE(feed_random(rng, {A.t, random_times(rng, 100, 500), B.t}, 5));
  EXPECT_EQ(run(), -1);
  long accepted = 0, rejected = 0;
  for (uint64_t a : A.t) {
    if (B.check(a, -40, 100)) {
      ++accepted;
    } else {
      ++rejected;
      B.clear();
    }
  }
  ASSERT_GT(accepted, 50);
  ASSERT_GT(rejected, 50);
  EXPECT_EQ(b->stats.eventsearch_searches_accepted, static_cast<Stat>(accepted));
  EXPECT_EQ(b->stats.eventsearch_searches_rejected, static_cast<Stat>(rejected));
  EXPECT_EQ(b->stats.eventsearch_node_records[1], A.t.size());
  EXPECT_EQ(b->stats.eventsearch_node_records[2], static_cast<Stat>(accepted));
  EXPECT_EQ(b->stats.eventsearch_inputblocks_attached, b->stats.eventsearch_inputblocks_freed);
  EXPECT_EQ(eb::sem_value(&b->clusterbufferfree_sem_key), b->maxclusterbuffers);
}

TEST_F(Generated, BranchedSearch) {
  // node1 (C0) up node2 (C1), node2 up node3 (C2) and node4 (C3): the
  // search holds when C1 is found and C2 or C3 is.
  ASSERT_TRUE(prepare("node nodebase\nup node1\nnode node1\ndetectors C0\nup node2\n"
                      "node node2\ndetectors C1\ndown node1\nup node3 node4\ndelay 0\nwidth 50\n"
                      "node node3\ndetectors C2\ndown node2\ndelay 20\nwidth 60\n"
                      "node node4\ndetectors C3\ndown node2\ndelay 0\nwidth 30\n"))
      << out;
  const std::string source = read_file(dir.file("eventsearch.c"));
  EXPECT_NE(source.find("  search0= path0 || path1;\n"), std::string::npos) << source;

  std::mt19937 rng(11);
  Node n1(random_times(rng, 300, 100));
  Node n2(random_times(rng, 300, 100)), n3(random_times(rng, 300, 100)), n4(random_times(rng, 300, 100));
  ASSERT_NO_FATAL_FAILURE(feed_random(rng, {n1.t, n2.t, n3.t, n4.t}, 4));
  EXPECT_EQ(run(), -1);
  // The generated code's counts: each failed connection is a rejection,
  // and so is a search that no route holds.
  long accepted = 0, rejected = 0;
  for (uint64_t a : n1.t) {
    bool found = false;
    if (!n2.check(a, 0, 50)) {
      ++rejected;
    } else {
      const bool s1 = n3.check(a, 20, 60);
      if (!s1) ++rejected;
      const bool s2 = n4.check(a, 0, 30);
      if (!s2) ++rejected;
      found = s1 || s2;
      if (!found) ++rejected;
    }
    if (found) {
      ++accepted;
    } else {
      for (Node* n : {&n2, &n3, &n4}) n->clear();
    }
  }
  ASSERT_GT(accepted, 30);
  EXPECT_EQ(b->stats.eventsearch_searches_accepted, static_cast<Stat>(accepted));
  EXPECT_EQ(b->stats.eventsearch_searches_rejected, static_cast<Stat>(rejected));
  EXPECT_EQ(b->stats.eventsearch_node_records[1], n1.t.size());
  EXPECT_EQ(b->stats.eventsearch_inputblocks_attached, b->stats.eventsearch_inputblocks_freed);
}

TEST_F(Generated, RebuildAndLoad) {
  const std::string two = "node nodebase\nup node1\nnode node1\ndetectors C0\nup node2\nnode node2\ndetectors C1\n";
  ASSERT_TRUE(prepare(two)) << out;
  eventsearch_fn first = eventsearch_ptr;
  // A second preparation tidies the loaded object first, then builds and
  // loads the new one over it.
  ASSERT_TRUE(prepare("node nodebase\nup node1\nnode node1\ndetectors C3\n")) << out;
  EXPECT_NE(out.find("eventsearch_tidy entered ...\n"), std::string::npos) << out;
  EXPECT_EQ(definedclusters[0], 3);
  EXPECT_NE(eventsearch_ptr, nullptr);
  (void)first;
  // The search's own eventsearch_tidy is the object's, not the stage's.
  EXPECT_NE(reinterpret_cast<void*>(eventsearch_tidy_ptr), reinterpret_cast<void*>(&eventsearch_tidy));
  // A graph that is refused builds nothing and leaves the last source.
  std::filesystem::remove(dir.file("eventsearch.so"));
  EXPECT_FALSE(prepare(two + "name x\");system(\"touch " + dir.file("owned") + "\n"));
  EXPECT_NE(out.find("EventSearch eventsearchsetup: " + dir.path() + " Return -1\n"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(dir.file("eventsearch.so")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("owned")));
  // A set-up directory with blanks and shell characters builds as it is.
  const std::string odd = dir.file("a b;$(touch owned)");
  std::filesystem::create_directories(odd);
  std::snprintf(b->setupdir, sizeof b->setupdir, "%s", odd.c_str());
  std::snprintf(b->eventsearch_setup_filename, sizeof b->eventsearch_setup_filename, "%s/currentsetup.ndef",
                odd.c_str());
  write_file(odd + "/currentsetup.ndef", two);
  eb::shmhist_reset_spectable();
  out = capture_stdout([&] { EXPECT_EQ(eventsearch_preinitialise(), 0); });
  EXPECT_TRUE(std::filesystem::exists(odd + "/eventsearch.so")) << out;
  EXPECT_FALSE(std::filesystem::exists(dir.file("owned")));
  EXPECT_FALSE(std::filesystem::exists("owned"));
}

TEST_F(Generated, NoSearch) {
  // Only the base node: the search function returns at once.
  ASSERT_TRUE(prepare("node nodebase\n")) << out;
  EXPECT_EQ(es::nsearches, 0);
  EXPECT_EQ(eventsearch_ptr(), 0);
}

}  // namespace

// Actions and an event output in the generated search, compiled and run:
// the spectrum of the last node counts every accepted search once, and
// every accepted search is one event on output ring 3, drained as
// VKNoutput would take it.
TEST_F(Generated, ActionsAndEventsCountEveryAcceptedSearch) {
  estest::add_group(b, 0, "a", 1, {"e"});
  estest::add_group(b, 2, "b", 1, {"f"});
  b->outputblocksize = 1024;
  b->OutModeEnable[EVENT1_CHANNEL] = 1;
  ASSERT_TRUE(prepare("node nodebase\nup node1\nnode node1\nname start\ndetectors C0\nup node2\n"
                      "node node2\nname stop\ndetectors C2\ndown node1\ndelay 0\nwidth 100\n"
                      "action histogram h f 16 0\naction tac t start:e f 64 0 -1000000 1000000 0\n"
                      "action output ev 1 Events\n"))
      << out << read_file(dir.file("eventsearch.c"));
  long events = 0, starts = 0, further = 0;
  std::atomic<bool> done{false};
  std::thread drain([&] {
    for (;;) {
      if (done && eb::sem_value(&b->outputbufferready_sem_key) == 0) return;
      if (eb::sem_value(&b->outputbufferready_sem_key) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      int length = 0, stream = 0;
      void* buf = eb::output_ready_buffer_get(&length, &stream);
      if (buf == nullptr) continue;
      const char* p = static_cast<const char*>(buf);
      uint64_t mode;
      std::memcpy(&mode, p, 8);
      EXPECT_EQ(mode, 3u);
      for (int k = 0; k + 8 <= length; k += 8) {
        uint64_t w;
        std::memcpy(&w, p + 32 + k, 8);
        if (w >> 62 == 2 && (w >> 52 & 0xF) == 0xF) ++starts;
        if (w >> 62 == 2 && (w >> 52 & 0xF) == 0xE) ++further;
      }
      ++events;
      eb::output_free_buffer_put(buf, stream);
    }
  });
  std::mt19937 rng(11);
  Node A(random_times(rng, 300, 150)), B(random_times(rng, 300, 150));
  ASSERT_NO_FATAL_FAILURE(feed_random(rng, {A.t, {}, B.t}, 4));
  EXPECT_EQ(run(), -1);
  ASSERT_EQ(eventsearch_flush_ptr(), 0);
  done = true;
  drain.join();
  long accepted = 0;
  for (uint64_t a : A.t) {
    if (B.check(a, 0, 100))
      ++accepted;
    else
      B.clear();
  }
  ASSERT_GT(accepted, 30);
  EXPECT_EQ(b->stats.eventsearch_searches_accepted, static_cast<Stat>(accepted));
  EXPECT_EQ(b->stats.eventsearch_events1_found, static_cast<Stat>(accepted));
  EXPECT_EQ(starts, accepted);
  EXPECT_EQ(further, accepted);  // the start node's record of each event
  EXPECT_GT(events, 0);
  auto total = [&](const char* name) {
    for (int i = 0; i < b->nspectra; ++i)
      if (std::strcmp(b->spectable[i].name, name) == 0) {
        const int32_t* c = static_cast<const int32_t*>(b->spectable[i].address);
        long t = 0;
        for (int k = 0; k < b->spectable[i].ranges[0]; ++k) t += c[k];
        return t;
      }
    return -1L;
  };
  EXPECT_EQ(total("stop.h"), accepted);
  EXPECT_EQ(total("stop.t"), accepted);
}
