// Items clustered per second by the cluster stage's engine from the
// raw-data ring to the cluster ring, beside a plain copy of the same
// buffers between the same rings, both measured in the same run: a
// producer thread fills raw-data buffers from generated data, the engine
// (or the copy loop) takes them, and a consumer thread returns the cluster
// buffers as the event search would.  Figures are ratios to the copy.
//
//   cluster_bench [blocks]     (default 1500 blocks of 1024 words)
//
// It maps the event builder's agreed addresses, so run it in private
// namespaces:
//   tests/support/isolate --keep build -- build/bin/cluster_bench
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "clusterhost.h"
#include "clusterrecords.h"
#include "ebexports.h"
#include "ebsetup.h"
#include "ebtest.h"
#include "engine.h"
#include "vkndata.h"
#include "vkngen.h"

namespace {

using Clock = std::chrono::steady_clock;
using Blocks = std::vector<std::vector<uint64_t>>;

constexpr int kRaw = 64, kRawSize = 8192, kClusterBuffers = 512, kClusterSize = 8192;

using clustertest::chan;

// Clusters over labels 1..40, 41..60 (two groups) and 100..103 of the 300
// generated channels.
std::string setup_file() {
  std::string s = "cluster test ge\nwidth 50\nmaxinstances 40 ge\n";
  for (int i = 0; i < 40; ++i)
    s += "instance " + std::to_string(i) + "\nparam e " + chan(1 + i) + " req=Y hist=Y dts=0\n";
  s += "cluster test pair\nwidth 60\nmaxinstances 10 x\n";
  for (int i = 0; i < 10; ++i)
    s += "instance " + std::to_string(i) + "\nparam e " + chan(41 + i) + " req=Y hist=N dts=0\n";
  s += "maxinstances 10 y\n";
  for (int i = 0; i < 10; ++i)
    s += "instance " + std::to_string(i) + "\nparam f " + chan(51 + i) + " req=N hist=N dts=0\n";
  s += "cluster test few\nwidth 200\nmaxinstances 4 few\n";
  for (int i = 0; i < 4; ++i)
    s += "instance " + std::to_string(i) + "\nparam e " + chan(100 + i) + " req=Y hist=Y dts=0\n";
  s += "action histogram sum 0 &e 0 0\n";
  return s;
}

void rings_for_a_run() {
  EBshared* b = eb::ebsh;
  b->systemState = GOING;
  b->inputState = GOING;
  b->clusterState = GOING;
  b->eventState = GOING;
  eb::rawdata_buffers_init();
}

// Fills raw-data buffers with the blocks, then ends the input.
void produce(const Blocks& blocks) {
  for (const auto& w : blocks) {
    void* buf = eb::rawdata_free_buffer_get();
    std::memcpy(buf, w.data(), w.size() * 8);
    eb::rawdata_ready_buffer_put(buf, static_cast<int>(w.size() * 8));
  }
  eb::state_write(eb::ebsh->systemState, FLUSHING);
  eb::state_write(eb::ebsh->inputState, FLUSHED);
}

// Returns cluster buffers until told to stop; counts them.
void consume(std::atomic<bool>& stop, long& buffers) {
  while (!stop.load()) {
    int cl = 0;
    TimeStamp64 end = 0;
    void* b = eb::cluster_ready_buffer_get(&cl, &end);
    if (b == nullptr || b == eb::EB_NO_BUFFER) continue;
    ++buffers;
    eb::cluster_free_buffer_put(b);
  }
}

struct Result {
  double seconds;
  long buffers;
};

template <class Work, class After>
Result timed(const Blocks& blocks, Work work, After after) {
  rings_for_a_run();
  std::atomic<bool> stop{false};
  long buffers = 0;
  std::thread consumer(consume, std::ref(stop), std::ref(buffers));
  const auto t0 = Clock::now();
  std::thread producer(produce, std::cref(blocks));
  work();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  producer.join();
  // The last buffers handed on are taken before the consumer stops.
  while (eb::sem_value(&eb::ebsh->clusterbufferready_sem_key) > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop = true;
  consumer.join();
  after();
  return {s, buffers};
}

// The engine: the run loop and the flush.
void cluster_run() {
  paramcheck();
  eb::state_write(eb::ebsh->clusterState, FLUSHING);
  cluster_tidy(0);
}

// The stage made ready for the next run, as at STOPPED.
void cluster_reset_run() {
  eb::cluster_buffers_init();
  clusterstage::forget_cluster_buffers();
  param_reinit();
  eb::state_write(eb::ebsh->clusterState, GOING);
  cluster_init();
}

// The plain copy of every raw-data buffer into a cluster buffer.
void copy_run() {
  int len = 0;
  while (void* raw = eb::rawdata_ready_buffer_get(&len)) {
    void* cb = eb::cluster_free_buffer_get();
    std::memcpy(cb, raw, static_cast<size_t>(len < kClusterSize ? len : kClusterSize));
    eb::cluster_ready_buffer_put(0, cb, 0);
    eb::rawdata_free_buffer_put(raw);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int nblocks = argc > 1 ? std::atoi(argv[1]) : 1500;
  ebtest::master_setup({.raw = kRaw,
                        .rawsize = kRawSize,
                        .cluster = kClusterBuffers,
                        .clustersize = kClusterSize,
                        .clusters = 32,
                        .output = 4,
                        .outputsize = 4096});
  ebsh = eb::ebsh;
  stats = &ebsh->stats;
  plosk::test::TempDir dir;
  clustertest::stage_directories(ebsh, dir.path());
  ebsh->transmit_state_event = 1;
  ebsh->transmit_state_cluster = 1;
  plosk::test::write_file(dir.file("currentsetup.cdef"), setup_file());
  ebtest::LaidOutStore store;
  eb::set_spectrum_store(&store);
  eb::shmhist_reset_spectable();
  clustersetup::diagnostics = {"Cluster", &ebsh->trace, &ebsh->debug, 0x2};
  param_reinit();
  // The stage's preparation lines are not part of the figures.
  std::fflush(stdout);
  const int saved = dup(1), saved_err = dup(2);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  dup2(null, 2);
  const bool ready = cluster_preinitialise() == 0 && eb::shmhist_setup() == 0 && cluster_postinitialise() == 0;
  if (ready) cluster_init();
  std::fflush(stdout);
  dup2(saved, 1);
  dup2(saved_err, 2);
  close(saved);
  close(saved_err);
  close(null);
  if (!ready) {
    std::fprintf(stderr, "cluster_bench: the stage could not be prepared\n");
    return 1;
  }

  vkngen::Options o;
  o.seed = 3;
  o.channels = 300;
  o.mean_gap = 300;
  vkngen::Generator gen(o);
  Blocks blocks;
  for (int k = 0; k < nblocks; ++k) blocks.push_back(gen.block(kRawSize / 8));
  long long words = 0;
  for (const auto& b : blocks) words += static_cast<long long>(b.size());

  // Alternating runs; the best of each.
  double best_cluster = 1e30, best_copy = 1e30;
  Stat items = 0, found = 0;
  for (int round = 0; round < 3; ++round) {
    std::memset(&ebsh->stats, 0, sizeof ebsh->stats);
    Result c = timed(blocks, cluster_run, cluster_reset_run);
    items = stats->cluster_params_incoming;
    found = stats->clusters_found;
    Result p = timed(blocks, copy_run, cluster_reset_run);
    best_cluster = std::min(best_cluster, c.seconds);
    best_copy = std::min(best_copy, p.seconds);
  }
  std::printf("cluster_bench: %d blocks, %lld words, %llu data items, %llu clusters\n", nblocks, words,
              static_cast<unsigned long long>(items), static_cast<unsigned long long>(found));
  std::printf("  clustering  %.3g items/s (%.3g words/s)\n", static_cast<double>(items) / best_cluster,
              static_cast<double>(words) / best_cluster);
  std::printf("  plain copy  %.3g items/s (%.3g words/s)\n", static_cast<double>(items) / best_copy,
              static_cast<double>(words) / best_copy);
  std::printf("  clustering / plain copy = %.3f\n", best_copy / best_cluster);
  return 0;
}
