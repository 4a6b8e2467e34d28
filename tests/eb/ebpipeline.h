// A whole event builder for tests: VKNmain (as the test account sasuser)
// with the workers of bin/vkneb.d (VKNcluster, VKNeventsearch, vkn-feed and
// vkn-drain in place of the outside input and output workers, the stub for
// the stages not built yet), Pellorin for the spectra, driven over the
// master's control service.  A test derives its fixture from Pipeline,
// mounts the test hosts file for its work directory in SetUpTestSuite and
// runs inside the isolation with the test accounts.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "blockfile.h"
#include "shared.h"
#include "shm_records.h"
#include "soapclient.h"
#include "testsupport.h"
#include "vkndata.h"

namespace ebpipeline {

using plosk::test::Background;
using plosk::test::bin_path;
using plosk::test::eventually;
using plosk::test::lib_path;
using plosk::test::read_file;
using plosk::test::write_file;

inline constexpr uid_t kUid = 2001;  // sasuser of the test accounts
inline const char* const kWorkers[] = {"VKNinput", "VKNoutput", "VKNprefilter", "VKNcluster", "VKNeventsearch"};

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
#define EB_FIELD(type, member) ebpipeline::field<type>(offsetof(ebshared, member))
#define EB_STAT(member) ebpipeline::field<Stat>(offsetof(ebshared, stats) + offsetof(statistics_record, member))

// The counts of a spectrum in the store, by its record.
inline std::vector<int32_t> store_counts(const std::string& name, uint32_t* size = nullptr) {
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

// A block file of the blocks (VKN words), for vkn-feed.
inline void write_feed(const std::string& path, const std::vector<std::vector<uint64_t>>& blocks) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  blockfile::Writer w(fd, 16384);
  int32_t n = 0;
  for (const auto& b : blocks) {
    std::vector<unsigned char> bytes(b.size() * 8);
    std::memcpy(bytes.data(), b.data(), bytes.size());
    EXPECT_TRUE(w.write_block(bytes, ++n)) << w.error();
  }
  close(fd);
}

// The clusters stream drained into `drain`/stream2.blk: its data items,
// every block checked to carry the clusters channel.
inline std::vector<uint64_t> drained_stream(const std::string& drain) {
  std::vector<uint64_t> items;
  int fd = open((drain + "/stream2.blk").c_str(), O_RDONLY | O_CLOEXEC);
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

class Pipeline : public ::testing::Test {
 protected:
  // The work directory holds base/ (with the configuration), spec/,
  // setup/ and drain/.
  explicit Pipeline(std::string work, int cluster_buffers = 64)
      : work_(std::move(work)),
        base_(work_ + "/base"),
        spec_(work_ + "/spec"),
        setup_(work_ + "/setup"),
        drain_(work_ + "/drain"),
        cluster_buffers_(cluster_buffers) {}

  const std::string work_, base_, spec_, setup_, drain_;
  const int cluster_buffers_;
  std::unique_ptr<Background> pellorin, master;

  void SetUp() override {
    for (const std::string& d : {base_, spec_, setup_, drain_}) std::filesystem::remove_all(d);
    std::filesystem::remove_all("/tmp/VKNeb");
    for (const std::string& d : {base_, base_ + "/config", spec_, setup_, drain_}) {
      std::filesystem::create_directories(d);
      ASSERT_EQ(chown(d.c_str(), kUid, kUid), 0);
    }
    write_file(base_ + "/config/Linux64_eb.cf",
               "bindir " + bin_path("vkneb.d") +
                   "\ninputbuffers 16\ninputbuffersize 8192\nprefilterbuffers 8\nprefilterbuffersize 1024\n"
                   "maxclusters 32\nclusterbuffers " +
                   std::to_string(cluster_buffers_) +
                   "\nclusterbuffersize 8192\noutputbuffers 16\n"
                   "outputbuffersize 65536\n");
    pellorin = std::make_unique<Background>(std::vector<std::string>{bin_path("Pellorin"), "-f"}, work_);
    ASSERT_TRUE(plosk::test::wait_udp_bound(10235));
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

  // VKNmain with the pipeline's workers, feeding `feed`; the event search
  // runs when `eventsearch` is set.
  void start(const std::string& feed, bool eventsearch = false) {
    master = std::make_unique<Background>(
        std::vector<std::string>{"/usr/bin/setpriv", "--reuid=2001", "--regid=2001", "--clear-groups",
                                 bin_path("VKNmain")},
        work_,
        std::vector<std::string>{"VKNBASE=" + base_, "VKN_EB_WAIT_DIVISOR=10", "QXTIMEOUT=2", "VKN_FEED=" + feed,
                                 "VKN_DRAIN_DIR=" + drain_});
    ASSERT_TRUE(eventually([&] { return out().find("VKN processes ready for Use") != std::string::npos; },
                           std::chrono::seconds(30)))
        << out();
    for (auto [cls, cmd, value] :
         std::vector<std::tuple<std::string, std::string, std::string>>{{"config", "resource", "vkneb"},
                                                                        {"config", "specdir", spec_},
                                                                        {"config", "setupdir", setup_},
                                                                        {"config", "libdir", lib_path("clusterhooks")},
                                                                        {"ebio", "outputenable2", "5"}})
      ASSERT_EQ(ebtest::command(cls, cmd, value), "") << cls << " " << cmd;
    ASSERT_EQ(ebtest::command("option", "eventsearch", eventsearch ? "1" : "0"), "0");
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
    ASSERT_EQ(ebtest::command("config", "state", state), "0");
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
    ASSERT_EQ(ebtest::command("config", "state", "EXIT"), "0");
    ASSERT_TRUE(eventually([&] { return !master->running(); }, std::chrono::seconds(30)));
    EXPECT_EQ(master->stop(), 0);
  }
};

}  // namespace ebpipeline
