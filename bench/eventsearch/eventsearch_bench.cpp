// Cluster buffers searched per second by the event search's generated code
// for a two-node chain and a four-node branched graph, beside the stage's
// pass-through (every buffer taken from the cluster ready ring and handed
// back unsearched), all measured in the same run over the same buffers, and
// the floor of each search: the pass-through reading the head of every
// record of the clusters the search looks at.
// The cluster buffers of a generated run (records of four clusters at
// random times) are put onto the ready ring first, as the cluster stage
// hands them on; then the search (or the pass-through) takes them from the
// ring and hands them back, and the time runs until the ring is empty.
// The search code is generated, built by bin/ESsetupscript and loaded as
// VKNeventsearch does.  Figures are ratios to the pass-through.
//
//   eventsearch_bench [records]   (default 100000 records a cluster)
//
// It maps the event builder's agreed addresses, so run it in private
// namespaces:
//   tests/support/isolate --keep build --keep $PWD -- build/bin/eventsearch_bench
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "clusterrecords.h"
#include "ebexports.h"
#include "ebtest.h"
#include "eshost.h"
#include "testsupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using clustertest::MadeRecord;

constexpr int kClusterSize = 8192, kClusters = 4;
constexpr int kMaxClusterBuffers = 30000;  // the pool holds the whole run
constexpr int kRecordsPerBuffer = 48;  // of two data slots: about 6 KiB of a buffer

struct Piece {
  uint64_t end;
  int cluster;
  std::vector<MadeRecord> records;
};

// The generated run: for each cluster, records at random gaps (mean
// `gap`), cut into buffers of up to kRecordsPerBuffer records, in the
// order of their end times over all clusters.
std::vector<Piece> generated_run(int records, uint64_t gap) {
  std::mt19937_64 rng(17);
  std::vector<Piece> pieces;
  for (int k = 0; k < kClusters; ++k) {
    uint64_t t = 1000;
    std::uniform_int_distribution<uint64_t> step(0, 2 * gap);
    std::uniform_int_distribution<int> fill(kRecordsPerBuffer / 2, kRecordsPerBuffer);
    for (int i = 0; i < records;) {
      Piece p{0, k, {}};
      for (int n = fill(rng); n > 0 && i < records; --n, ++i) p.records.push_back({t += step(rng), 2, 0});
      p.end = clustertest::cluster_buffer_end(p.records);
      pieces.push_back(std::move(p));
    }
  }
  std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& x, const Piece& y) { return x.end < y.end; });
  return pieces;
}

// The rings and the stage made ready for a run.
void ready_for_a_run() {
  EBshared* b = eb::ebsh;
  eb::cluster_buffers_init();
  eb::eventsearch_buffers_init();
  eventsearch_initialise();
  std::memset(&b->stats, 0, sizeof b->stats);
  b->systemState = GOING;
  b->clusterState = GOING;
  b->eventState = GOING;
}

// The whole run onto the ready ring.
bool produce(const std::vector<Piece>& pieces) {
  for (const Piece& p : pieces) {
    void* b = eb::cluster_free_buffer_get();
    if (b == nullptr) return false;
    clustertest::write_cluster_buffer(b, kClusterSize, p.cluster, p.records);
    eb::cluster_ready_buffer_put(p.cluster, b, p.end);
  }
  return true;
}

struct Result {
  double seconds = 1e30;
  Stat buffers = 0, accepted = 0, rejected = 0;
};

// One run of `stage` over the pieces: the time until it has taken every
// buffer from the ring, and its counts.  Then the run ends as the master
// ends it.
template <class Stage>
Result timed(const std::vector<Piece>& pieces, Stage stage) {
  ready_for_a_run();
  if (!produce(pieces)) return {};
  const auto t0 = Clock::now();
  double seconds = 0;
  std::thread watch([&] {
    while (eb::sem_value(&eb::ebsh->clusterbufferready_sem_key) > 0)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    eb::state_write(eb::ebsh->systemState, FLUSHING);
    eb::state_write(*const_cast<volatile int*>(&eb::ebsh->eventState), FLUSHING);
  });
  stage();
  watch.join();
  eventsearch_tidy();
  const statistics_record& st = eb::ebsh->stats;
  return {seconds, st.eventsearch_inputblocks_attached, st.eventsearch_searches_accepted,
          st.eventsearch_searches_rejected};
}

// Prepares the stage for a node set-up as INITIALISE does (source, build,
// load, the generated pre- and post-initialise), its lines not printed.
bool prepare(const plosk::test::TempDir& dir, const std::string& setup) {
  plosk::test::write_file(dir.file("currentsetup.ndef"), setup);
  eb::shmhist_reset_spectable();
  std::fflush(stdout);
  const int saved = dup(1), null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  const bool ok = eventsearch_preinitialise() == 0 && eb::shmhist_setup() == 0 && eventsearch_postinitialise() == 0;
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(null);
  return ok;
}

// The floor of a search: the pass-through that also reads every record's
// head (its separator, length and time) of the buffers of the clusters
// `wanted` (a mask), as any search over those clusters must.
std::atomic<uint64_t> floor_sum{0};
void read_every_record(unsigned wanted) {
  EBshared* b = eb::ebsh;
  uint64_t sum = 0;
  while (eb::state_read(*const_cast<volatile int*>(&b->eventState)) == GOING) {
    int k = 0;
    TimeStamp64 endTS = 0;
    void* buf = eb::cluster_ready_buffer_get(&k, &endTS);
    if (buf == eb::EB_NO_BUFFER) break;
    if (buf == nullptr) continue;
    stats->eventsearch_inputblocks_attached += 1;
    if (k >= 0 && k < 32 && ((wanted >> k) & 1) != 0) {
      const auto* h = static_cast<const ClusterHeader*>(buf);
      const char* at = reinterpret_cast<const char*>(h + 1);
      const char* end = static_cast<const char*>(buf) + b->maxclusterbuffersize;
      for (int n = 0; n < h->nitems && at + CLUSTER_RECORD_HEAD <= end; ++n) {
        const auto* r = reinterpret_cast<const ClusterOutput*>(at);
        if (r->separator != CLUSTER_RECORD_COMPLETE || r->length < CLUSTER_RECORD_HEAD) break;
        sum += r->startTS;
        at += r->length;
      }
    }
    if (eb::cluster_free_buffer_put(buf) == 0) break;
    stats->eventsearch_inputblocks_freed += 1;
  }
  floor_sum += sum;
}

const char* const kTwoNodes =
    "node nodebase\nup node1\nnode node1\ndetectors C0\nup node2\n"
    "node node2\ndetectors C1\ndown node1\ndelay -40\nwidth 100\n";
const char* const kFourNodes =
    "node nodebase\nup node1\nnode node1\ndetectors C0\nup node2\n"
    "node node2\ndetectors C1\ndown node1\nup node3 node4\ndelay -40\nwidth 100\n"
    "node node3\ndetectors C2\ndown node2\ndelay 20\nwidth 60\n"
    "node node4\ndetectors C3\ndown node2\ndelay -30\nwidth 50\n";

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::atoi(argv[1]) : 100000;
  const std::vector<Piece> pieces = generated_run(records, 150);
  if (pieces.size() > static_cast<size_t>(kMaxClusterBuffers)) {
    std::fprintf(stderr, "eventsearch_bench: %zu buffers do not fit the pool of %d\n", pieces.size(),
                 kMaxClusterBuffers);
    return 1;
  }
  ebtest::master_setup({.raw = 4,
                        .rawsize = 1024,
                        .cluster = static_cast<int>(pieces.size()),
                        .clustersize = kClusterSize,
                        .clusters = 32,
                        .output = 4,
                        .outputsize = 1024});
  EBshared* b = eb::ebsh;
  stats = &b->stats;
  plosk::test::TempDir dir;
  auto set = [](auto& field, const std::string& v) { std::snprintf(field, sizeof field, "%s", v.c_str()); };
  const std::string bin = plosk::test::bin_path("");
  set(b->bindir, bin.substr(0, bin.size() - 1));
  set(b->setupdir, dir.path());
  set(b->specdir, dir.path());
  set(b->resource_name, "eb");
  set(b->eventsearch_setup_filename, dir.file("currentsetup.ndef"));
  b->nclusters = 0;
  for (int k = 0; k < kClusters; ++k) {
    ClusterDesc& d = b->clusterdesc[b->nclusters++];
    set(d.cluster_type, "t");
    set(d.cluster_name, "C" + std::to_string(k));
  }
  ebtest::LaidOutStore store;
  eb::set_spectrum_store(&store);

  std::printf("eventsearch_bench: %zu cluster buffers, %d records of each of %d clusters\n", pieces.size(), records,
              kClusters);

  struct Graph {
    const char* name;
    const char* setup;
    unsigned clusters;  // the clusters its nodes search
    Result best, floor;
  } graphs[] = {{"two nodes ", kTwoNodes, 0x3, {}, {}}, {"four nodes", kFourNodes, 0xF, {}, {}}};
  Result pass;
  // Alternating runs; the best of each.
  for (int round = 0; round < 5; ++round) {
    for (Graph& g : graphs) {
      if (!prepare(dir, g.setup)) {
        std::fprintf(stderr, "eventsearch_bench: the stage could not be prepared for %s\n", g.name);
        return 1;
      }
      Result r = timed(pieces, [] { eventsearch_ptr(); });
      if (r.seconds < g.best.seconds) g.best = r;
      Result p = timed(pieces, [] { eventsearch_dummy(); });
      if (p.seconds < pass.seconds) pass = p;
      Result f = timed(pieces, [&g] { read_every_record(g.clusters); });
      if (f.seconds < g.floor.seconds) g.floor = f;
    }
  }
  const double base = static_cast<double>(pass.buffers) / pass.seconds;
  std::printf("  pass-through  %.3g buffers/s\n", base);
  for (const Graph& g : graphs) {
    std::printf("  %s    %.3g buffers/s (%llu accepted, %llu rejected); / pass-through = %.3f\n", g.name,
                static_cast<double>(g.best.buffers) / g.best.seconds,
                static_cast<unsigned long long>(g.best.accepted), static_cast<unsigned long long>(g.best.rejected),
                static_cast<double>(g.best.buffers) / g.best.seconds / base);
    std::printf("    floor: the pass-through reading each record's head of its clusters %.3g buffers/s; / pass-through = %.3f\n",
                static_cast<double>(g.floor.buffers) / g.floor.seconds,
                static_cast<double>(g.floor.buffers) / g.floor.seconds / base);
  }
  return 0;
}
