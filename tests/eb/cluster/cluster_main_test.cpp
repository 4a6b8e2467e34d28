// The cluster stage in a whole event builder: VKNmain (as the test account
// sasuser) starts VKNcluster, vkn-feed and vkn-drain in place of the outside
// input and output workers, and the stub for the stages not built yet; the
// test drives it over SOAP, and the statistics spectra land in Pellorin.
// What comes out at the far end (the clusters stream, drained into a block
// file; the counters in the control block; the spectra in the store) is
// checked against what was fed in.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "blockfile.h"
#include "clusterrecords.h"
#include "shared.h"
#include "shm_records.h"
#include "soapclient.h"
#include "testsupport.h"
#include "vkndata.h"
#include "vkngen.h"

using namespace plosk::test;
using ebtest::command;
using ebtest::state_is;

namespace {

constexpr uid_t kUid = 2001;  // sasuser of the test accounts
const std::string kWork = "/tmp/ebcluster";
const std::string kBase = kWork + "/base";
const std::string kSpec = kWork + "/spec";
const std::string kSetup = kWork + "/setup";
const std::string kDrain = kWork + "/drain";
const char* const kWorkers[] = {"VKNinput", "VKNoutput", "VKNprefilter", "VKNcluster", "VKNeventsearch"};
constexpr int kClusterBuffers = 64;

using clustertest::chan;

// A field of the control block, read from its object.
template <class T>
T field(size_t offset) {
  T v{};
  int fd = open("/dev/shm/vkncontrol", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (pread(fd, &v, sizeof v, static_cast<off_t>(offset)) != static_cast<ssize_t>(sizeof v)) v = T{};
    close(fd);
  }
  return v;
}
#define EB_FIELD(type, member) field<type>(offsetof(ebshared, member))
#define EB_STAT(member) field<Stat>(offsetof(ebshared, stats) + offsetof(statistics_record, member))
int label_table(size_t table, int label) { return field<int>(table + sizeof(int) * static_cast<size_t>(label)); }

// The counts of a spectrum in the store, by its record.
std::vector<int32_t> store_counts(const std::string& name, uint32_t* size = nullptr) {
  std::string user = read_file("/dev/shm/shmuser.0");
  std::string data = read_file("/dev/shm/shmspectra.0");
  SHM_SPEC_DESC r{};
  for (int i = 0; i < plosk::shm::kRecords; ++i) {
    if (!plosk::shm::read_record(user.data(), static_cast<uint32_t>(user.size()), i, &r)) break;
    if (r.chars == name.size() && std::strncmp(r.name, name.c_str(), name.size()) == 0) {
      if (size != nullptr) *size = r.size;
      std::vector<int32_t> v(r.size / 4);
      if (r.shmdesc_offset + r.size <= data.size()) std::memcpy(v.data(), data.data() + r.shmdesc_offset, r.size);
      return v;
    }
  }
  return {};
}

long long sum(const std::vector<int32_t>& v) {
  long long s = 0;
  for (int32_t x : v) s += x;
  return s;
}

struct Hit {
  unsigned label;
  uint16_t data;
  uint64_t time;
  bool operator<(const Hit& o) const { return std::tie(label, data, time) < std::tie(o.label, o.data, o.time); }
};

class Builder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(mount_hosts(kWork)); }
  static void TearDownTestSuite() { unmount_hosts(); }

  std::unique_ptr<Background> pellorin, master;

  void SetUp() override {
    for (const std::string& d : {kBase, kSpec, kSetup, kDrain}) std::filesystem::remove_all(d);
    std::filesystem::remove_all("/tmp/VKNeb");
    for (const std::string& d : {kBase, kBase + "/config", kSpec, kSetup, kDrain}) {
      std::filesystem::create_directories(d);
      ASSERT_EQ(chown(d.c_str(), kUid, kUid), 0);
    }
    write_file(kBase + "/config/Linux64_eb.cf",
               "bindir " + bin_path("vkneb.d") +
                   "\ninputbuffers 16\ninputbuffersize 8192\nprefilterbuffers 8\nprefilterbuffersize 1024\n"
                   "maxclusters 32\nclusterbuffers " +
                   std::to_string(kClusterBuffers) +
                   "\nclusterbuffersize 8192\noutputbuffers 16\n"
                   "outputbuffersize 65536\n");
    pellorin = std::make_unique<Background>(std::vector<std::string>{bin_path("Pellorin"), "-f"}, kWork);
    ASSERT_TRUE(wait_udp_bound(10235));
  }
  void TearDown() override {
    master.reset();
    pellorin.reset();
    for (const char* w : kWorkers) unlink(("/tmp/.pid_" + std::string(w)).c_str());
    unlink("/tmp/.pid_VKNmain");
    for (const char* o : {"/shmcontrol", "/shmuser.0", "/shmspectra.0", "/vkncontrol", "/vknrawdatabuffers",
                          "/vknprefilterbuffers", "/vknclusterbuffers", "/vknoutputbuffers"})
      unlink(("/dev/shm" + std::string(o)).c_str());
  }

  // VKNmain with the pipeline's workers, feeding `feed`.
  void start(const std::string& feed) {
    master = std::make_unique<Background>(
        std::vector<std::string>{"/usr/bin/setpriv", "--reuid=2001", "--regid=2001", "--clear-groups",
                                 bin_path("VKNmain")},
        kWork,
        std::vector<std::string>{"VKNBASE=" + kBase, "VKN_EB_WAIT_DIVISOR=10", "QXTIMEOUT=2", "VKN_FEED=" + feed,
                                 "VKN_DRAIN_DIR=" + kDrain});
    ASSERT_TRUE(eventually([&] { return out().find("VKN processes ready for Use") != std::string::npos; },
                           std::chrono::seconds(30)))
        << out();
    for (auto [cls, cmd, value] :
         std::vector<std::tuple<std::string, std::string, std::string>>{{"config", "resource", "vkneb"},
                                                                        {"config", "specdir", kSpec},
                                                                        {"config", "setupdir", kSetup},
                                                                        {"config", "libdir", lib_path("clusterhooks")},
                                                                        {"ebio", "outputenable2", "5"}})
      ASSERT_EQ(command(cls, cmd, value), "") << cls << " " << cmd;
    // The event search is a stub: the cluster buffers go back at once.
    ASSERT_EQ(command("option", "eventsearch", "0"), "0");
  }

  std::string out() const { return master->out(); }
  size_t times(const std::string& text) const {
    const std::string o = out();
    size_t n = 0;
    for (size_t at = o.find(text); at != std::string::npos; at = o.find(text, at + 1)) ++n;
    return n;
  }
  // Sends a state command and waits until `done` is printed once more.
  void carry_out(const std::string& state, const std::string& done) {
    const size_t before = times(done);
    ASSERT_EQ(command("config", "state", state), "0");
    ASSERT_TRUE(eventually([&] { return times(done) > before; }, std::chrono::seconds(60))) << out();
  }
  void initialise() {
    ASSERT_NO_FATAL_FAILURE(carry_out("INITIALISE", "VKN EB: Setup installation completed (ret 0)\n"));
  }
  // GO until every buffer fed is through the cluster stage, then STOP until
  // the drain has written all.
  void run_once(size_t buffers) {
    const size_t drained = times("vkn-drain: drained\n");
    ASSERT_NO_FATAL_FAILURE(carry_out("GO", "vkn-feed: input done: "));
    ASSERT_TRUE(eventually([&] { return EB_STAT(cluster_inputblocks_attached) >= buffers; }, std::chrono::seconds(60)))
        << out();
    ASSERT_NO_FATAL_FAILURE(carry_out("STOP", "Main: systemState Stopped ...\n"));
    ASSERT_TRUE(eventually([&] { return times("vkn-drain: drained\n") > drained; }, std::chrono::seconds(30))) << out();
  }
  void exit_cleanly() {
    ASSERT_EQ(command("config", "state", "EXIT"), "0");
    ASSERT_TRUE(eventually([&] { return !master->running(); }, std::chrono::seconds(30)));
    EXPECT_EQ(master->stop(), 0);
  }

  // The drained clusters stream: its data items, every block checked to
  // carry the clusters channel.
  static std::vector<uint64_t> drained_stream() {
    std::vector<uint64_t> items;
    int fd = open((kDrain + "/stream2.blk").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    if (fd < 0) return items;
    blockfile::Reader r(fd);
    blockfile::Block b;
    blockfile::Status s;
    while ((s = r.next(b)) == blockfile::Status::kBlock) {
      EXPECT_EQ(b.header.streamno, CLUSTERS_CHANNEL);
      EXPECT_EQ(b.header.QXdatastreamno, CLUSTERS_QUEUE);
      for (size_t k = 0; k + 8 <= b.data.size(); k += 8) items.push_back(vkn::load_word(b.data.data() + k));
    }
    EXPECT_EQ(s, blockfile::Status::kEnd) << r.message();
    close(fd);
    return items;
  }
};

TEST_F(Builder, SetUpRecordsGainsAndBuffersThroughTheMaster) {
  std::string cdef = "# two clusters\ncluster test ge\nwidth 100\nmaxinstances 4 ge\nhistparams 4096 0\n";
  for (int i = 0; i < 4; ++i)
    cdef += "instance " + std::to_string(i) + "\nparam e " + chan(1 + i) + " req=Y hist=Y dts=0\n";
  cdef += "cluster test g\nmaxinstances 1\nparam e " + chan(12) + " req=Y hist=Y dts=0\n";
  write_file(kSetup + "/currentsetup.cdef", cdef);
  write_file(kSetup + "/gains", "12 1.5 2.0 0.001\n");
  write_file(kWork + "/feed.txt", "info 4 0 3 100\nadc 1 500 1000\nadc 2 600 1050\nadc 3 700 1250\nadc 12 100 5000\n");
  ASSERT_NO_FATAL_FAILURE(start(kWork + "/feed.txt"));
  ASSERT_NO_FATAL_FAILURE(initialise());
  ASSERT_TRUE(state_is("INITIALISED")) << out();
  EXPECT_EQ(EB_FIELD(int, clusterState), INITIALISED);
  // The label tables in the control block.
  EXPECT_EQ(label_table(offsetof(ebshared, clusterfromparam), 3), 0);
  EXPECT_EQ(label_table(offsetof(ebshared, clusterinstancefromparam), 3), 2);
  EXPECT_EQ(label_table(offsetof(ebshared, clusterfromparam), 12), 1);
  EXPECT_EQ(label_table(offsetof(ebshared, clusterfromparam), 5), -1);
  // The stage's spectra in the store.
  for (auto [name, channels] : std::vector<std::pair<std::string, uint32_t>>{{"cluster.params.incoming", 4096},
                                                                             {"cluster.params.pileupdiff", 16384},
                                                                             {"clusters.found", 32},
                                                                             {"bgofilter.params.incoming", 4096},
                                                                             {"ge.2.e", 4096},
                                                                             {"g.e", 4096}}) {
    uint32_t size = 0;
    store_counts(name, &size);
    EXPECT_EQ(size, channels * 4) << name;
  }

  ASSERT_NO_FATAL_FAILURE(run_once(1));
  EXPECT_EQ(EB_STAT(clusters_found), 3u);
  std::string error;
  const auto records = clustertest::read_cluster_stream(drained_stream(), &error);
  EXPECT_EQ(error, "");
  ASSERT_EQ(records.size(), 3u);
  const uint64_t H = uint64_t{3} << 28;
  EXPECT_EQ(records[0].cluster, 0);
  EXPECT_EQ(records[0].startTS, H + 1000);
  ASSERT_EQ(records[0].params.size(), 2u);
  EXPECT_EQ(static_cast<uint32_t>(records[0].params[1]), 50u);
  EXPECT_EQ(records[1].startTS, H + 1250);
  EXPECT_EQ(records[2].cluster, 1);
  ASSERT_EQ(records[2].params.size(), 1u);
  EXPECT_EQ(vkn::word_data(records[2].params[0]), 211);  // the gain of label 12 applied
  // The counts in the store.
  const auto found = store_counts("clusters.found");
  ASSERT_EQ(found.size(), 32u);
  EXPECT_EQ(found[0], 2);
  EXPECT_EQ(found[1], 1);
  const auto ge2 = store_counts("ge.2.e");
  ASSERT_EQ(ge2.size(), 4096u);
  EXPECT_EQ(ge2[700], 1);
  // Every cluster buffer back in the free ring but the one each cluster
  // holds for the next run.
  std::istringstream info(command("io", "clusterbufferinfo", "?"));
  std::string w[5];
  for (auto& x : w) info >> x;
  EXPECT_EQ(w[4], std::to_string(kClusterBuffers - 2)) << info.str();
  // A second run gives the same again.
  ASSERT_NO_FATAL_FAILURE(run_once(2));
  EXPECT_EQ(EB_STAT(clusters_found), 6u);
  EXPECT_EQ(store_counts("clusters.found")[1], 2);
  ASSERT_NO_FATAL_FAILURE(exit_cleanly());
}

TEST_F(Builder, BadSetUpsFailTheInitialise) {
  const std::string good = "cluster test a\nmaxinstances 1\nparam e " + chan(1) + " req=Y hist=N dts=0\n";
  write_file(kSetup + "/currentsetup.cdef", good + "bogus line\n");
  write_file(kWork + "/feed.txt", "info 4 0 3 100\n");
  ASSERT_NO_FATAL_FAILURE(start(kWork + "/feed.txt"));
  ASSERT_NO_FATAL_FAILURE(carry_out("INITIALISE", "Main: Pre-Initialise failed"));
  EXPECT_NE(out().find("Cluster: Read setupfile line 4: Error at bogus line\n, no setup function\n"), std::string::npos)
      << out();
  EXPECT_TRUE(state_is("UNINITIALISED"));
  EXPECT_EQ(EB_FIELD(int, clusterState), UNINITIALISED);
  write_file(kSetup + "/currentsetup.cdef",
             "cluster nolib a\nmaxinstances 1\nparam e " + chan(1) + " req=Y hist=N dts=0\n");
  ASSERT_NO_FATAL_FAILURE(carry_out("INITIALISE", "Main: Pre-Initialise failed"));
  EXPECT_NE(out().find("Cluster Dynload: "), std::string::npos) << out();
  EXPECT_EQ(EB_FIELD(int, clusterState), UNINITIALISED);
  write_file(kSetup + "/currentsetup.cdef", good);
  ASSERT_NO_FATAL_FAILURE(initialise());
  EXPECT_TRUE(state_is("INITIALISED"));
  ASSERT_NO_FATAL_FAILURE(exit_cleanly());
}

TEST_F(Builder, EveryItemFedIsCountedOnceAtTheFarEnd) {
  // Generated data of 300 channels: clusters over labels 1..40, 41..60 (two
  // groups) and 100..103; the rest belongs to no cluster.
  std::string cdef = "cluster test ge\nwidth 50\nmaxinstances 40 ge\n";
  for (int i = 0; i < 40; ++i)
    cdef += "instance " + std::to_string(i) + "\nparam e " + chan(1 + i) + " req=Y hist=N dts=0\n";
  cdef += "cluster test pair\nwidth 60\nmaxinstances 10 x\n";
  for (int i = 0; i < 10; ++i)
    cdef += "instance " + std::to_string(i) + "\nparam e " + chan(41 + i) + " req=Y hist=N dts=0\n";
  cdef += "maxinstances 10 y\n";
  for (int i = 0; i < 10; ++i)
    cdef += "instance " + std::to_string(i) + "\nparam f " + chan(51 + i) + " req=N hist=N dts=0\n";
  cdef += "cluster test few\nwidth 200\nmaxinstances 4 few\n";
  for (int i = 0; i < 4; ++i)
    cdef += "instance " + std::to_string(i) + "\nparam e " + chan(100 + i) + " req=Y hist=Y dts=0\n";
  write_file(kSetup + "/currentsetup.cdef", cdef);

  vkngen::Options o;
  o.seed = 11;
  o.channels = 300;
  o.mean_gap = 300;
  vkngen::Generator gen(o);
  std::vector<std::vector<uint64_t>> blocks = {{vkn::make_adc(1, 1, 1), vkn::make_adc(2, 2, 2)}};  // before any sync
  for (int k = 0; k < 150; ++k) blocks.push_back(gen.block(1024));
  {
    int fd = open((kWork + "/feed.blk").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    blockfile::Writer w(fd, 16384);
    int32_t n = 0;
    for (const auto& b : blocks) {
      std::vector<unsigned char> bytes(b.size() * 8);
      std::memcpy(bytes.data(), b.data(), bytes.size());
      ASSERT_TRUE(w.write_block(bytes, ++n)) << w.error();
    }
    close(fd);
  }
  ASSERT_NO_FATAL_FAILURE(start(kWork + "/feed.blk"));
  ASSERT_NO_FATAL_FAILURE(initialise());
  ASSERT_NO_FATAL_FAILURE(run_once(blocks.size()));
  EXPECT_EQ(EB_STAT(cluster_inputblocks_attached), blocks.size());
  EXPECT_EQ(EB_STAT(cluster_inputblocks_freed), blocks.size());

  const clustertest::InputModel m = clustertest::model_input(blocks);
  ASSERT_GT(m.items.size(), 100000u);
  const Stat incoming = EB_STAT(cluster_params_incoming), accepted = EB_STAT(cluster_params_accepted),
             rejected = EB_STAT(cluster_params_rejected);
  EXPECT_EQ(incoming, m.items.size());
  EXPECT_EQ(accepted + rejected, m.items.size() + static_cast<size_t>(m.presync));
  EXPECT_EQ(EB_STAT(cluster_tokens_incoming), static_cast<Stat>(m.tokens));
  EXPECT_EQ(EB_STAT(cluster_params_defined) + EB_STAT(cluster_params_undefined), incoming);

  // At the far end: every record of the stream, every parameter one of the
  // items fed, none twice.
  std::string error;
  const auto records = clustertest::read_cluster_stream(drained_stream(), &error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(records.size(), EB_STAT(clusters_found));
  std::multiset<Hit> fed;
  for (const auto& it : m.items) fed.insert({it.label, it.data, it.time});
  size_t params = 0, unknown = 0;
  for (const auto& r : records)
    for (uint64_t p : r.params) {
      ++params;
      auto f = fed.find({vkn::word_label(p), static_cast<uint16_t>(vkn::word_data(p) & ~vkn::kPileupMark),
                         r.startTS + static_cast<uint32_t>(p)});
      if (f == fed.end())
        ++unknown;
      else
        fed.erase(f);
    }
  EXPECT_EQ(params, accepted);
  EXPECT_EQ(unknown, 0u);

  // The spectra in Pellorin hold the same counts.
  EXPECT_EQ(sum(store_counts("cluster.params.incoming")), static_cast<long long>(incoming));
  EXPECT_EQ(sum(store_counts("cluster.params.accepted")), static_cast<long long>(accepted));
  EXPECT_EQ(sum(store_counts("cluster.params.rejected")), static_cast<long long>(rejected) - m.presync);
  EXPECT_EQ(sum(store_counts("clusters.found")), static_cast<long long>(EB_STAT(clusters_found)));
  EXPECT_EQ(sum(store_counts("clusters.rejected")), static_cast<long long>(EB_STAT(clusters_rejected)));
  ASSERT_NO_FATAL_FAILURE(exit_cleanly());
}

}  // namespace
