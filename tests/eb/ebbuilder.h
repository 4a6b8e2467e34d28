// A whole event builder for the stage tests: VKNmain (as the test account
// sasuser) with the workers of build/bin/vkneb.d (the stages, with vkn-feed
// and vkn-drain in place of the outside input and output workers),
// Pellorin for the statistics spectra, and the test's view of what comes
// out: fields of the control block, the counts of a spectrum in the store,
// and the drained output streams.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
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

namespace ebtest {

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
#define EB_FIELD(type, member) ebtest::field<type>(offsetof(ebshared, member))
#define EB_STAT(member) ebtest::field<Stat>(offsetof(ebshared, stats) + offsetof(statistics_record, member))
inline int label_table(size_t table, int label) { return field<int>(table + sizeof(int) * static_cast<size_t>(label)); }

// The counts of a spectrum in the store, by its record.
inline std::vector<int32_t> store_counts(const std::string& name, uint32_t* size = nullptr) {
  std::string user = plosk::test::read_file("/dev/shm/shmuser.0");
  std::string data = plosk::test::read_file("/dev/shm/shmspectra.0");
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

inline long long sum(const std::vector<int32_t>& v) {
  long long s = 0;
  for (int32_t x : v) s += x;
  return s;
}

// The fixture.  A test's own directory `work` holds the base directory
// (with the master's configuration), the spectrum, set-up and drain
// directories; the derived fixture mounts the hosts file of `work` for its
// suite (mount_hosts) and names the directory.
class Builder : public ::testing::Test {
 public:
  static constexpr uid_t kUid = 2001;  // sasuser of the test accounts
  static constexpr int kClusterBuffers = 64;

 protected:
  explicit Builder(std::string work)
      : work(work), base(work + "/base"), spec(work + "/spec"), setup(work + "/setup"), drain(work + "/drain") {}

  const std::string work, base, spec, setup, drain;
  bool eventsearch = false;  // the cluster stage hands its buffers to the event search
  std::string bindir = plosk::test::bin_path("vkneb.d");  // the workers VKNmain starts
  std::unique_ptr<plosk::test::Background> pellorin, master;

  void SetUp() override {
    for (const std::string& d : {base, spec, setup, drain}) std::filesystem::remove_all(d);
    std::filesystem::remove_all("/tmp/VKNeb");
    for (const std::string& d : {base, base + "/config", spec, setup, drain}) {
      std::filesystem::create_directories(d);
      ASSERT_EQ(chown(d.c_str(), kUid, kUid), 0);
    }
    plosk::test::write_file(base + "/config/Linux64_eb.cf",
                            "bindir " + bindir +
                                "\ninputbuffers 16\ninputbuffersize 8192\nprefilterbuffers 8\nprefilterbuffersize "
                                "8192\nmaxclusters 32\nclusterbuffers " +
                                std::to_string(kClusterBuffers) +
                                "\nclusterbuffersize 8192\noutputbuffers 16\n"
                                "outputbuffersize 65536\n");
    // The event search with no search node: it prepares and hands the
    // cluster buffers straight back.  A test of the search writes its own.
    plosk::test::write_file(setup + "/currentsetup.ndef", "node nodebase\n");
    pellorin = std::make_unique<plosk::test::Background>(
        std::vector<std::string>{plosk::test::bin_path("Pellorin"), "-f"}, work);
    ASSERT_TRUE(plosk::test::wait_udp_bound(10235));
  }
  void TearDown() override {
    master.reset();
    pellorin.reset();
    for (const char* w : {"VKNinput", "VKNoutput", "VKNprefilter", "VKNcluster", "VKNeventsearch", "VKNmain"})
      unlink(("/tmp/.pid_" + std::string(w)).c_str());
    for (const char* o : {"/shmcontrol", "/shmuser.0", "/shmspectra.0", "/vkncontrol", "/vknrawdatabuffers",
                          "/vknprefilterbuffers", "/vknclusterbuffers", "/vknoutputbuffers"})
      unlink(("/dev/shm" + std::string(o)).c_str());
  }

  // VKNmain with the pipeline's workers, feeding `feed`, with `settings`
  // (class, command, value) sent before anything else.
  void start(const std::string& feed,
             const std::vector<std::tuple<std::string, std::string, std::string>>& settings = {}) {
    master = std::make_unique<plosk::test::Background>(
        std::vector<std::string>{"/usr/bin/setpriv", "--reuid=2001", "--regid=2001", "--clear-groups",
                                 plosk::test::bin_path("VKNmain")},
        work,
        std::vector<std::string>{"VKNBASE=" + base, "VKN_EB_WAIT_DIVISOR=10", "QXTIMEOUT=2", "VKN_FEED=" + feed,
                                 "VKN_DRAIN_DIR=" + drain});
    ASSERT_TRUE(plosk::test::eventually([&] { return out().find("VKN processes ready for Use") != std::string::npos; },
                                        std::chrono::seconds(30)))
        << out();
    for (auto [cls, cmd, value] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"config", "resource", "vkneb"},
             {"config", "specdir", spec},
             {"config", "setupdir", setup},
             {"config", "libdir", plosk::test::lib_path("clusterhooks")}})
      ASSERT_EQ(command(cls, cmd, value), "") << cls << " " << cmd;
    for (auto [cls, cmd, value] : settings) ASSERT_NE(command(cls, cmd, value), "FAULT:") << cls << " " << cmd;
    // The cluster buffers go to the event search only when `eventsearch`
    // is set; otherwise the cluster stage takes them back at once.
    ASSERT_EQ(command("option", "eventsearch", eventsearch ? "1" : "0"), "0");
  }

  // Writes `blocks` as a block file of `block_size` bytes a block into
  // `work`/feed.blk (for VKN_FEED).
  void write_feed(const std::vector<std::vector<uint64_t>>& blocks, int block_size) {
    int fd = open((work + "/feed.blk").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    blockfile::Writer w(fd, block_size);
    int32_t n = 0;
    for (const auto& b : blocks) {
      std::vector<unsigned char> bytes(b.size() * 8);
      std::memcpy(bytes.data(), b.data(), bytes.size());
      ASSERT_TRUE(w.write_block(bytes, ++n)) << w.error();
    }
    close(fd);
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
    ASSERT_TRUE(plosk::test::eventually([&] { return times(done) > before; }, std::chrono::seconds(60))) << out();
  }
  void initialise() {
    ASSERT_NO_FATAL_FAILURE(carry_out("INITIALISE", "VKN EB: Setup installation completed (ret 0)\n"));
  }
  // GO until `through` holds (every buffer fed is through the stages that
  // matter), then STOP until the drain has written all.
  void run_once(const std::function<bool()>& through) {
    const size_t drained = times("vkn-drain: drained\n");
    ASSERT_NO_FATAL_FAILURE(carry_out("GO", "vkn-feed: input done: "));
    ASSERT_TRUE(plosk::test::eventually(through, std::chrono::seconds(60))) << out();
    ASSERT_NO_FATAL_FAILURE(carry_out("STOP", "Main: systemState Stopped ...\n"));
    ASSERT_TRUE(
        plosk::test::eventually([&] { return times("vkn-drain: drained\n") > drained; }, std::chrono::seconds(30)))
        << out();
  }
  void exit_cleanly() {
    ASSERT_EQ(command("config", "state", "EXIT"), "0");
    ASSERT_TRUE(plosk::test::eventually([&] { return !master->running(); }, std::chrono::seconds(30)));
    EXPECT_EQ(master->stop(), 0);
  }

  // The drained output stream `stream`: its data items, every block checked
  // to carry output mode `mode`.
  std::vector<uint64_t> drained_stream(int stream, int mode) const {
    std::vector<uint64_t> items;
    int fd = open((drain + "/stream" + std::to_string(stream) + ".blk").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    if (fd < 0) return items;
    blockfile::Reader r(fd);
    blockfile::Block b;
    blockfile::Status s;
    while ((s = r.next(b)) == blockfile::Status::kBlock) {
      EXPECT_EQ(b.header.streamno, mode);
      EXPECT_EQ(b.header.QXdatastreamno, stream);
      for (size_t k = 0; k + 8 <= b.data.size(); k += 8) items.push_back(vkn::load_word(b.data.data() + k));
    }
    EXPECT_EQ(s, blockfile::Status::kEnd) << r.message();
    close(fd);
    return items;
  }
};

}  // namespace ebtest
