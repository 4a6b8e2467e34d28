// VKNmain's statistics spectra in a real Pellorin store: the stub event
// search declares two spectra, the master creates them through libqx in the
// default experiment (claiming "vkneb.localhost" for the test account
// sasuser it runs as), the stub adds counts on GO, and the counts are read
// back through the spectrum access protocol (sasclient) and in the store's
// objects.  Runs once with a plain store and once with Pellorin's 512-byte
// lead before every area.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ebpellorin.h"
#include "shared.h"
#include "shm_records.h"
#include "soapclient.h"
#include "testsupport.h"

using namespace plosk::test;
using ebtest::command;
using ebtest::state_is;

namespace {

constexpr uid_t kUid = ebtest::kSasUser;
const std::string kWork = "/tmp/ebstore";
const std::string kBase = kWork + "/base";
const std::string kSpec = kWork + "/spec";
const char* const kWorkers[] = {"VKNinput", "VKNoutput", "VKNprefilter", "VKNcluster", "VKNeventsearch"};

// Fields of a sasclient reply: first word of a line -> the rest.
std::map<std::string, std::string> sas(std::vector<std::string> args) {
  args.insert(args.begin(), bin_path("sasclient"));
  RunResult r = run(args);
  std::map<std::string, std::string> field;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    auto sp = line.find(' ');
    std::string key = line.substr(0, sp);
    if (!field.count(key)) field[key] = sp == std::string::npos ? "" : line.substr(sp + 1);
  }
  field["all"] = r.out + r.err;
  return field;
}

std::string srv(const std::string& name) { return kSpec + "/" + name; }

// The record of a spectrum in the store's user object.
bool record_of(int key, const std::string& name, SHM_SPEC_DESC* out) {
  std::string user = read_file("/dev/shm/shmuser." + std::to_string(key));
  for (int i = 0; i < plosk::shm::kRecords; ++i) {
    if (!plosk::shm::read_record(user.data(), static_cast<uint32_t>(user.size()), i, out)) return false;
    if (out->chars == name.size() && std::strncmp(out->name, name.c_str(), name.size()) == 0) return true;
  }
  return false;
}

template <class T>
T count_at(int key, size_t offset) {
  std::string data = read_file("/dev/shm/shmspectra." + std::to_string(key));
  T v{};
  if (data.size() >= offset + sizeof v) std::memcpy(&v, data.data() + offset, sizeof v);
  return v;
}

// Waits for the count of type T at `offset` to become `want`.
template <class T>
bool count_becomes(int key, size_t offset, T want) {
  return eventually([&] { return count_at<T>(key, offset) == want; }, std::chrono::seconds(10));
}

void poke(int key, size_t offset, const std::string& bytes) {
  std::fstream f("/dev/shm/shmspectra." + std::to_string(key), std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class Store : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(mount_hosts(kWork)); }
  static void TearDownTestSuite() { unmount_hosts(); }

  std::unique_ptr<Background> pellorin, master;

  void SetUp() override {
    std::filesystem::remove_all(kBase);
    std::filesystem::remove_all(kSpec);
    std::filesystem::remove_all("/tmp/VKNeb");
    for (const std::string& d : {kBase, kBase + "/config", kSpec}) {
      std::filesystem::create_directories(d);
      ASSERT_EQ(chown(d.c_str(), kUid, kUid), 0);
    }
    write_file(kBase + "/config/Linux64_eb.cf",
               "bindir " + bin_path("ebworker.d") +
                   "\ninputbuffers 8\ninputbuffersize 1024\nprefilterbuffers 8\nprefilterbuffersize 1024\n"
                   "maxclusters 4\nclusterbuffers 16\nclusterbuffersize 256\noutputbuffers 8\n"
                   "outputbuffersize 1024\n");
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

  void start_pellorin(const std::vector<std::string>& options) {
    pellorin = ebtest::start_pellorin(kWork, options);
  }

  // VKNmain as sasuser, with the stubs declaring their spectra unless
  // `spectra` is false.
  void start_master(bool spectra = true) {
    master = std::make_unique<Background>(
        ebtest::as_sasuser({bin_path("VKNmain")}), kWork,
        std::vector<std::string>{"VKNBASE=" + kBase, "VKN_EB_WAIT_DIVISOR=100",
                                 "EBWORKER_SPECTRA=" + std::string(spectra ? "1" : "0"), "QXTIMEOUT=2"});
    ASSERT_TRUE(eventually([&] { return master->out().find("VKN processes ready for Use") != std::string::npos; },
                           std::chrono::seconds(20)))
        << master->out();
    ASSERT_EQ(command("config", "resource", "vkneb"), "");
    ASSERT_EQ(command("config", "specdir", kSpec), "");
  }

  // Sends a state command and waits until the master has carried it out
  // (printed `done` once more), so that the next command is not sent while
  // it is still busy.
  void carry_out(const std::string& state, const std::string& done) {
    auto times = [&] {
      const std::string out = master->out();
      size_t n = 0;
      for (size_t at = out.find(done); at != std::string::npos; at = out.find(done, at + 1)) ++n;
      return n;
    };
    const size_t before = times();
    ASSERT_EQ(command("config", "state", state), "0");
    ASSERT_TRUE(eventually([&] { return times() > before; }, std::chrono::seconds(20))) << master->out();
  }
  void go() { ASSERT_NO_FATAL_FAILURE(carry_out("GO", "Main: Going ...\n")); }
  void stop() { ASSERT_NO_FATAL_FAILURE(carry_out("STOP", "Main: systemState Stopped ...\n")); }

  void run_through(bool lead);
};

void Store::run_through(bool lead) {
  ASSERT_NO_FATAL_FAILURE(start_pellorin(lead ? std::vector<std::string>{"-h"} : std::vector<std::string>{}));
  ASSERT_NO_FATAL_FAILURE(start_master());
  ASSERT_NO_FATAL_FAILURE(carry_out("INITIALISE", "VKN EB: Setup installation completed (ret 0)\n"));
  ASSERT_TRUE(state_is("INITIALISED")) << master->out();
  EXPECT_EQ(master->out().find("can't"), std::string::npos) << master->out();

  // The experiment records the claim of the default apparatus.
  EXPECT_NE(read_file("/tmp/VKNeb/capabilities").find("resource vkneb localhost 10235 "), std::string::npos);

  // Both spectra through the protocol, with their information text.
  const std::string cap = sas({"auth", "sasuser", "spectra1"})["cap"];
  ASSERT_FALSE(cap.empty());
  auto map = sas({"lookup", cap, srv("ebstub_map")});
  EXPECT_EQ(map["dimension"], "2") << map["all"];
  EXPECT_EQ(map["range"], "8 6 -1 -1 -1 -1 -1 -1");
  EXPECT_EQ(map["array"], "1 layout 0 type 3");
  auto hits = sas({"lookup", cap, srv("ebstub_hits")});
  EXPECT_EQ(hits["dimension"], "1") << hits["all"];
  EXPECT_EQ(hits["range"], "64 -1 -1 -1 -1 -1 -1 -1");
  EXPECT_EQ(hits["array"], "1 layout 0 type 5");
  EXPECT_EQ(sas({"rdstr", cap, srv("ebstub_hits"), "0", "1"})["text"], "VKN Event Builder spectrum");
  const int key = static_cast<int>(std::stoul(hits["address"], nullptr, 16) >> 24);
  EXPECT_EQ(key, 0);

  // Their records, and the addresses the master gave them.
  const uint32_t skip = lead ? plosk::shm::kHeaderReserve : 0;
  SHM_SPEC_DESC rmap{}, rhits{};
  ASSERT_TRUE(record_of(key, "ebstub_map", &rmap));
  ASSERT_TRUE(record_of(key, "ebstub_hits", &rhits));
  EXPECT_EQ(rmap.size, 8u * 6u * 2u + skip);
  EXPECT_EQ(rhits.size, 64u * 4u + skip);
  const size_t map_at = rmap.shmdesc_offset + skip, hits_at = rhits.shmdesc_offset + skip;
  std::string listing = read_file(kSpec + "/.shmmain");
  char line[160];
  std::snprintf(line, sizeof line, "  spectrum 0: ebstub_map seg 0 base= %p size=128\n",
                reinterpret_cast<void*>(EB_SPECTRA_ADDRESS + map_at));
  EXPECT_NE(listing.find(line), std::string::npos) << listing;
  std::snprintf(line, sizeof line, "  spectrum 1: ebstub_hits seg 0 base= %p size=256\n",
                reinterpret_cast<void*>(EB_SPECTRA_ADDRESS + hits_at));
  EXPECT_NE(listing.find(line), std::string::npos) << listing;

  // GO: the stub's counts, through the protocol and in the store.
  // (The stub adds them when it sees the request, which the master may have
  // stopped waiting for.)
  ASSERT_NO_FATAL_FAILURE(go());
  ASSERT_TRUE(state_is("GOING"));
  EXPECT_TRUE(count_becomes<uint16_t>(key, map_at + (2 * 6 + 5) * 2, 5));
  EXPECT_EQ(count_at<int32_t>(key, hits_at + 3 * 4), 7);
  EXPECT_EQ(sas({"read", cap, srv("ebstub_hits"), "1", "0", "12", "0", "12", "5"})["values"],
            "0 0 0 7 0 0 0 0 0 0 1 0");
  EXPECT_EQ(sas({"read", cap, srv("ebstub_map"), "1", "0", "6", "2,0", "1,6", "3"})["values"], "0 0 0 0 0 5");

  // Another GO adds to the counts; with zeroing on GO they start again.
  ASSERT_NO_FATAL_FAILURE(stop());
  ASSERT_NO_FATAL_FAILURE(go());
  EXPECT_TRUE(count_becomes<uint16_t>(key, map_at + (2 * 6 + 5) * 2, 10));
  EXPECT_EQ(count_at<int32_t>(key, hits_at + 3 * 4), 14);
  ASSERT_NO_FATAL_FAILURE(stop());
  // Bytes right behind the 2-D spectrum's 96 bytes of counts, inside the
  // table's rounded space of 128: the next area's lead, or the next
  // spectrum's first channels.
  const std::string marker(32, '\x5a');
  poke(key, map_at + 96, marker);
  ASSERT_EQ(command("option", "zerospectraongo", "1"), "0");
  ASSERT_NO_FATAL_FAILURE(go());
  EXPECT_TRUE(count_becomes<uint16_t>(key, map_at + (2 * 6 + 5) * 2, 5));
  EXPECT_EQ(count_at<int32_t>(key, hits_at + 3 * 4), 7);
  EXPECT_EQ(count_at<int32_t>(key, hits_at + 10 * 4), 1);
  EXPECT_EQ(count_at<uint16_t>(key, map_at + (2 * 6 + 5) * 2), 5);
  EXPECT_EQ(count_at<uint16_t>(key, map_at + (2 * 6 + 4) * 2), 0);
  if (lead) {
    EXPECT_EQ(read_file("/dev/shm/shmspectra.0").substr(map_at + 96, 32), marker) << "the next area's lead";
  } else {
    EXPECT_EQ(count_at<int32_t>(key, hits_at), 0) << "the next spectrum's own zeroing";
  }
  EXPECT_EQ(sas({"read", cap, srv("ebstub_hits"), "1", "0", "4", "0", "4", "5"})["values"], "0 0 0 7");

  // A new INITIALISE makes the store again, with the experiment already
  // connected and the apparatus attached.
  ASSERT_NO_FATAL_FAILURE(stop());
  ASSERT_NO_FATAL_FAILURE(carry_out("INITIALISE", "VKN EB: Setup installation completed (ret 0)\n"));
  ASSERT_TRUE(state_is("INITIALISED")) << master->out();
  EXPECT_EQ(master->out().find("can't"), std::string::npos) << master->out();
  EXPECT_EQ(sas({"read", cap, srv("ebstub_hits"), "1", "0", "4", "0", "4", "5"})["values"], "0 0 0 0");
  ASSERT_NO_FATAL_FAILURE(go());
  EXPECT_TRUE(eventually([&] {
    return sas({"read", cap, srv("ebstub_map"), "1", "0", "6", "2,0", "1,6", "3"})["values"] == "0 0 0 0 0 5";
  }));
  EXPECT_EQ(sas({"read", cap, srv("ebstub_hits"), "1", "0", "4", "0", "4", "5"})["values"], "0 0 0 7");

  // EXIT: the master and the stubs are gone; the spectra stay in the store.
  ASSERT_EQ(command("config", "state", "EXIT"), "0");
  ASSERT_TRUE(eventually([&] { return !master->running(); }, std::chrono::seconds(20)));
  EXPECT_EQ(master->stop(), 0);
  for (const char* w : kWorkers) EXPECT_FALSE(std::filesystem::exists("/tmp/.pid_" + std::string(w))) << w;
  EXPECT_FALSE(std::filesystem::exists("/tmp/.pid_VKNmain"));
  EXPECT_EQ(sas({"read", cap, srv("ebstub_hits"), "1", "0", "4", "0", "4", "5"})["values"], "0 0 0 7");
}

TEST_F(Store, StatisticsSpectraLiveInTheStore) { run_through(false); }

TEST_F(Store, StatisticsSpectraBehindTheStoresLead) { run_through(true); }

// Without the server the set-up fails and INITIALISE with it.
TEST_F(Store, WithoutTheServerInitialiseFails) {
  ASSERT_NO_FATAL_FAILURE(start_master());
  ASSERT_EQ(command("config", "trace", "2"), "0");
  ASSERT_EQ(command("config", "debug", "32"), "0");
  ASSERT_EQ(command("config", "state", "INITIALISE"), "0");
  ASSERT_TRUE(eventually([&] { return master->out().find("Main: Post-Initialise error\n") != std::string::npos; },
                         std::chrono::seconds(60)))
      << master->out();
  EXPECT_TRUE(state_is("UNINITIALISED"));
  EXPECT_NE(master->out().find(": Setup exiting due to following error ...\n"), std::string::npos) << master->out();
  EXPECT_NE(master->out().find("Main: Setting spectrum path to /vkneb/" + std::string(kSpec) + "/\n"), std::string::npos)
      << master->out();
}

// With no spectrum declared, INITIALISE still empties and lays out the
// server's directory: without the server it fails, with it the set-up runs
// (and lists the empty table).
TEST_F(Store, WithoutSpectraInitialiseStillNeedsTheServer) {
  ASSERT_NO_FATAL_FAILURE(start_master(false));
  ASSERT_EQ(command("config", "state", "INITIALISE"), "0");
  ASSERT_TRUE(eventually([&] { return master->out().find("Main: Post-Initialise error\n") != std::string::npos; },
                         std::chrono::seconds(60)))
      << master->out();
  EXPECT_TRUE(state_is("UNINITIALISED"));
  EXPECT_EQ(master->out().find("Setup installation completed"), std::string::npos) << master->out();
  ASSERT_EQ(command("config", "state", "EXIT"), "0");
  ASSERT_TRUE(eventually([&] { return !master->running(); }, std::chrono::seconds(20)));

  ASSERT_NO_FATAL_FAILURE(start_pellorin({}));
  ASSERT_NO_FATAL_FAILURE(start_master(false));
  ASSERT_NO_FATAL_FAILURE(carry_out("INITIALISE", "VKN EB: Setup installation completed (ret 0)\n"));
  ASSERT_TRUE(state_is("INITIALISED")) << master->out();
  EXPECT_EQ(master->out().find("can't"), std::string::npos) << master->out();
  EXPECT_EQ(read_file(kSpec + "/.shmmain"), "Base segment 0 userdir " + kSpec + "\n");
}

// A resource name the server name cannot hold is refused before any request.
TEST_F(Store, ResourceNameMustFit) {
  ASSERT_NO_FATAL_FAILURE(start_pellorin({}));
  ASSERT_NO_FATAL_FAILURE(start_master());
  ASSERT_EQ(command("config", "resource", "toolongname"), "");
  ASSERT_EQ(command("config", "state", "INITIALISE"), "0");
  ASSERT_TRUE(eventually([&] { return master->out().find("Main: Post-Initialise error\n") != std::string::npos; },
                         std::chrono::seconds(30)))
      << master->out();
  EXPECT_NE(master->out().find("Main main_postinitialise: spectrum server resource <toolongname> must have 1 to 6 "
                               "characters\n"),
            std::string::npos)
      << master->out();
}

}  // namespace
