// Fuzz entry point of the cluster stage's run loop: the input is a stream
// of 64-bit VKN words (little-endian), fed as one raw-data buffer to the
// engine prepared with a set-up of every kind of entry and action; after
// the flush every item must be counted once, as an independent model of
// the word format gives them.  It maps the agreed addresses, so it runs in
// private namespaces.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "clusterrecords.h"
#include "ebsetup.h"
#include "ebtest.h"
#include "engine.h"
#include "fuzz_support.h"

namespace {

using clustertest::chan;

// Builds the set-up once and keeps it in a static string, so the returned pointer stays valid. The
// three tests differ in width (100, 20 and 7) and use separate channels; the last line is an
// action with a name and nothing else.
const char* setup_text() {
  static std::string s = [] {
    std::string t = "cluster test ge\nwidth 100\nmaxinstances 4 ge\nhistparams 64 0\n";
    // Gives the four instances different time offsets for e: -4, -1, 2 and 5.
    for (int i = 0; i < 4; ++i)
      t += "instance " + std::to_string(i) + "\nparam e " + chan(1 + i) +
           " req=Y hist=Y dts=" + std::to_string(i * 3 - 4) + "\nparam f " + chan(10 + i) + " req=N hist=Y dts=0\n";
    t += "action tac t 0 ge.e ge.f 100 0 16383 0\naction histogram h 0 &e 16 0 f 16 4\n"
         "cluster test bp\nwidth 20\nbgocluster pattern\nmaxinstances 1\nparam bgo " +
         chan(20) + " req=N hist=N dts=0\nmaxinstances 2 g\ninstance 0\nparam e " + chan(21) +
         " req=Y hist=N dts=0\n"
         "param x " +
         chan(22) +
         " req=N hist=N dts=0\npattern bgo b 3\n"
         "cluster test few\nwidth 7\nmaxinstances 1\nparam only " +
         chan(30) +
         " req=Y hist=N dts=0\n"
         "action tac t2 1 only only 0 0 0 0\naction x\n";
    return t;
  }();
  return s.c_str();
}

bool prepared = false;
// Never deleted, so the directory stays in place for as long as the process runs.
plosk::test::TempDir* dir = nullptr;

// Runs once per process. The shared memory must exist before ebsh and stats can point into it, and
// the set-up and gains files must be written before the initialise calls at the end. Any of those
// that fails aborts, since no input could then be judged.
void prepare() {
  ebtest::master_setup({.raw = 4,
                        .rawsize = 65536,
                        .cluster = 64,
                        .clustersize = 8192,
                        .clusters = 32,
                        .output = 8,
                        .outputsize = 65536});
  ebsh = eb::ebsh;
  stats = &ebsh->stats;
  dir = new plosk::test::TempDir;
  clustertest::stage_directories(ebsh, dir->path());
  plosk::test::write_file(dir->file("currentsetup.cdef"), setup_text());
  plosk::test::write_file(dir->file("gains"), "2 0.5 1.1 0.0001\n11 -20 1 0\n");
  ebsh->transmit_state_event = 0;
  ebsh->transmit_state_cluster = 1;
  ebsh->OutModeEnable[CLUSTERS_CHANNEL] = 1;
  ebsh->outputblocksize = 65536;
  static ebtest::LaidOutStore store;
  eb::set_spectrum_store(&store);
  eb::shmhist_reset_spectable();
  clustersetup::diagnostics = {"Cluster", &ebsh->trace, &ebsh->debug, 0x2};
  param_reinit();
  ebsh->clusterState = INITIALISEREADY;
  if (cluster_preinitialise() != 0 || eb::shmhist_setup() != 0 || cluster_postinitialise() != 0) std::abort();
  cluster_init();
  prepared = true;
}

// Takes each finished output buffer and returns it at once. The contents are not looked at;
// without this the pool of 8 buffers would fill up over successive inputs.
void drain_stream() {
  ebsh->outputState = FLUSHED;
  int len = 0, s = 0;
  while (void* b = eb::output_ready_buffer_get(&len, &s)) eb::output_free_buffer_put(b, s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!prepared) {
    std::fflush(stdout);
    prepare();
  }
  // At most 8192 words, which is exactly the 65536 bytes of one raw buffer. Bytes after the last
  // whole word are dropped: 20 bytes give 2 words.
  std::vector<uint64_t> words(std::min<size_t>(size, 65536) / 8);
  if (!words.empty()) std::memcpy(words.data(), data, words.size() * 8);
  // The counters must start from zero, as they are compared with the model of this input alone.
  std::memset(&ebsh->stats, 0, sizeof ebsh->stats);
  ebsh->systemState = GOING;
  ebsh->inputState = GOING;
  ebsh->clusterState = GOING;
  ebsh->outputState = GOING;
  void* buf = eb::rawdata_free_buffer_get();
  if (!words.empty()) std::memcpy(buf, words.data(), words.size() * 8);
  eb::rawdata_ready_buffer_put(buf, static_cast<int>(words.size() * 8));
  // Set only after the buffer is queued: the input counts as finished, and what is queued is all
  // there will be.
  ebsh->systemState = FLUSHING;
  ebsh->inputState = FLUSHED;
  {
    plosk::fuzz::QuietStdout quiet;  // the stage's lines
    paramcheck();
    ebsh->clusterState = FLUSHING;
    cluster_tidy(0);
  }
  drain_stream();
  // Ready for the next input, as at STOPPED.
  eb::state_write(ebsh->clusterState, STOPPED);
  // The stage has to forget the buffers it held once their pool is set up afresh, or it would
  // carry them into the next input.
  eb::cluster_buffers_init();
  clusterstage::forget_cluster_buffers();
  param_reinit();
  eb::state_write(ebsh->clusterState, GOING);
  cluster_init();
  eb::rawdata_buffers_init();
  // The model works from the local copy of the words, since the raw buffers have been set up again
  // by now. The counters are also read only here, so none of the calls above may clear them.
  const clustertest::InputModel m = clustertest::model_input({words});
  const statistics_record& st = ebsh->stats;
  // Items before the first sync are missing from the incoming count but are still accepted or
  // rejected. With 10 items and 2 before sync, incoming must be 10 and the other two counters must
  // add up to 12.
  if (st.cluster_params_incoming != m.items.size() ||
      st.cluster_params_accepted + st.cluster_params_rejected != m.items.size() + static_cast<size_t>(m.presync)) {
    std::fprintf(stderr,
                 "cluster_engine_fuzz: incoming %llu accepted %llu rejected %llu for %zu items, %ld before sync\n",
                 static_cast<unsigned long long>(st.cluster_params_incoming),
                 static_cast<unsigned long long>(st.cluster_params_accepted),
                 static_cast<unsigned long long>(st.cluster_params_rejected), m.items.size(), m.presync);
    std::abort();
  }
  return 0;
}
