// VKNmain with the stub workers, driven over its control service with curl
// and hand-written SOAP envelopes.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ebpellorin.h"
#include "shared.h"
#include "slow_clients.h"
#include "soapclient.h"
#include "testsupport.h"

using plosk::test::Background;
using plosk::test::bin_path;
using plosk::test::eventually;
using plosk::test::run;
using plosk::test::TempDir;
using plosk::test::write_file;
using ebtest::between;
using ebtest::command;
using ebtest::envelope;
using ebtest::ping;
using ebtest::post;

namespace {

const char* const kWorkers[] = {"VKNinput", "VKNoutput", "VKNprefilter", "VKNcluster", "VKNeventsearch"};
const char* const kObjects[] = {"/vkncontrol", "/vknrawdatabuffers", "/vknprefilterbuffers", "/vknclusterbuffers",
                                "/vknoutputbuffers"};

bool exists(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0;
}

// A process that is gone or only waits to be reaped.
bool gone(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  if (!std::getline(f, all)) return true;
  size_t p = all.rfind(')');
  return p != std::string::npos && p + 2 < all.size() && all[p + 2] == 'Z';
}

int pid_in(const std::string& path) {
  std::ifstream f(path);
  int pid = 0;
  f >> pid;
  return pid;
}

const char* kSizes =
    "inputbuffers 8\ninputbuffersize 1024\nprefilterbuffers 8\nprefilterbuffersize 1024\n"
    "maxclusters 4\nclusterbuffers 16\nclusterbuffersize 256\noutputbuffers 8\noutputbuffersize 1024\n";

class Master : public ::testing::Test {
 protected:
  TempDir base;
  std::unique_ptr<Background> pellorin;
  bool store = false;

  static void SetUpTestSuite() { ASSERT_TRUE(plosk::test::mount_hosts("/tmp/ebmain")); }
  static void TearDownTestSuite() { plosk::test::unmount_hosts(); }

  void SetUp() override {
    std::filesystem::create_directories(base.file("config"));
    for (const char* dir : {"/run/plosk", "/tmp"}) {
      for (const char* w : kWorkers) unlink((dir + std::string("/.pid_") + w).c_str());
      unlink((dir + std::string("/.pid_VKNmain")).c_str());
    }
    std::filesystem::remove_all("/run/plosk/VKNeb");
    // Each test starts without the event builder's objects (a master of
    // another account could not attach those of an earlier test).
    for (const char* o : kObjects) unlink(("/dev/shm" + std::string(o)).c_str());
  }

  // An INITIALISE needs the spectrum server, also when no stage declares a
  // spectrum: Pellorin, and the master as the account it trusts.
  void with_store() {
    store = true;
    std::filesystem::create_directories(base.file("spec"));
    pellorin = ebtest::start_pellorin(base.path());
  }

  void configure(const std::string& text) { write_file(base.file("config/Linux64_eb.cf"), text); }
  void configure_workers(const std::string& extra = "") {
    configure("# stub workers\nbindir " + bin_path("ebworker.d") + "\n" + kSizes + extra);
  }

  // The master with short waits, unless `env` sets the wait divisor.
  std::unique_ptr<Background> start(const std::vector<std::string>& env = {}) {
    std::vector<std::string> e = {"VKNBASE=" + base.path()};
    auto sets_divisor = [](const std::string& v) { return v.starts_with("VKN_EB_WAIT_DIVISOR="); };
    if (std::none_of(env.begin(), env.end(), sets_divisor)) e.push_back("VKN_EB_WAIT_DIVISOR=100");
    e.insert(e.end(), env.begin(), env.end());
    std::vector<std::string> argv = {bin_path("VKNmain")};
    if (store) {
      ebtest::give_to_sasuser(base.path());
      argv = ebtest::as_sasuser(argv);
    }
    auto m = std::make_unique<Background>(argv, base.path(), e);
    return m;
  }

  // Ready for commands; with the store, its resource and directory set.
  bool ready(Background& m) {
    if (!eventually([&] { return m.out().find("VKN processes ready for Use") != std::string::npos; },
                    std::chrono::seconds(20)))
      return false;
    return !store || (command("config", "resource", "vkneb").empty() &&
                      command("config", "specdir", base.file("spec")).empty());
  }
  static bool printed(Background& m, const std::string& text) {
    return eventually([&] { return m.out().find(text) != std::string::npos; }, std::chrono::seconds(20));
  }
  static bool state_is(const std::string& s) { return ebtest::state_is(s); }
};

// The master's control block, mapped read-only wherever it lands: the test
// watches the state words without touching them.
class BlockView {
 public:
  BlockView() {
    int fd = open("/dev/shm/vkncontrol", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      void* p = mmap(nullptr, sizeof(EBshared), PROT_READ, MAP_SHARED, fd, 0);
      close(fd);
      if (p != MAP_FAILED) base_ = static_cast<const char*>(p);
    }
  }
  ~BlockView() {
    if (base_ != nullptr) munmap(const_cast<char*>(base_), sizeof(EBshared));
  }
  BlockView(const BlockView&) = delete;
  BlockView& operator=(const BlockView&) = delete;
  bool mapped() const { return base_ != nullptr; }
  int word(size_t offset) const {
    return __atomic_load_n(reinterpret_cast<const int*>(base_ + offset), __ATOMIC_ACQUIRE);
  }

 private:
  const char* base_ = nullptr;
};

TEST_F(Master, RunsThroughItsStatesAndExitsCleanly) {
  with_store();
  configure_workers("InputBuffers 2000\ninputhandler disc\noutputhandler Disc\n\n#maxclusters 9\n"
                    "maxclusters x1\nlibdir\nnosuchkey 5\n   \tOUTPUTBUFFERSIZE\t1024 more\nlibdir /" +
                    std::string(200, 'l') + "\n");
  auto m = start();
  ASSERT_TRUE(ready(*m)) << m->out();
  ASSERT_TRUE(plosk::test::wait_tcp_listening(15560));
  EXPECT_NE(m->out().find("Read configfile: " + base.file("config/Linux64_eb.cf") + "\n"), std::string::npos);
  EXPECT_NE(m->out().find("VKNEB Version 3.1 for Linux64 made on "), std::string::npos) << m->out();
  EXPECT_EQ(ping(), "0");
  EXPECT_EQ(command("config", "state", "?"), "INITIALISEREADY");
  // Keys are case-insensitive, limits apply, handler names are exact.
  EXPECT_EQ(command("io", "rawbufferinfo", "?"), "0 1023 1024 nq=1023 1023 : 0 0 1024 nq=0 sval 0");
  EXPECT_EQ(command("ebio", "inputhandler", "?"), "2");
  EXPECT_EQ(command("ebio", "outputhandler0", "?"), "1");
  EXPECT_EQ(command("option", "outputblocksize", "?"), "1024");
  EXPECT_NE(m->out().find("Error decoding parameter maxclusters x1\n"), std::string::npos) << m->out();
  EXPECT_NE(m->out().find("Error decoding parameter libdir\n"), std::string::npos);
  EXPECT_EQ(command("config", "libdir", "?"), "");

  EXPECT_EQ(command("config", "state", "GO"), "FAULT:Invalid State Change");
  EXPECT_EQ(command("config", "state", "STOP"), "FAULT:Invalid State Change");
  EXPECT_EQ(command("config", "state", "FLUSH"), "FAULT:Invalid State Change");

  EXPECT_EQ(command("config", "state", "INITIALISE"), "0");
  ASSERT_TRUE(state_is("INITIALISED")) << m->out();
  EXPECT_NE(m->out().find("Main: Pre-Initialise done\n"), std::string::npos);
  EXPECT_NE(m->out().find("VKN EB: Setup installation completed (ret 0)\n"), std::string::npos);

  EXPECT_EQ(command("config", "state", "GO"), "0");
  ASSERT_TRUE(state_is("GOING")) << m->out();
  EXPECT_TRUE(printed(*m, "Main: Going ...\n"));
  EXPECT_EQ(command("config", "state", "GO"), "FAULT:Invalid State Change");
  EXPECT_EQ(command("config", "state", "INITIALISE"), "FAULT:Invalid State Change");

  EXPECT_EQ(command("config", "state", "STOP"), "0");
  ASSERT_TRUE(state_is("STOPPED")) << m->out();
  ASSERT_TRUE(printed(*m, "Main: systemState Stopped ...\n"));
  std::string out = m->out();
  for (const char* line : {"Main: systemState now FLUSHING\n", "Main: PreFilter FLUSHED after ",
                           "Main: Cluster FLUSHED after ", "Main: EventSearch FLUSHED after ",
                           " RawDataBuffers: Free start    0 end 1023 (1023/1023) : Ready start    0 end    0 (   0/   0)\n",
                           "Main: systemState Stopped ...\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;

  // A STOP while STOPPED is accepted and ignored: no second stop sequence.
  {
    BlockView v;
    ASSERT_TRUE(v.mapped());
    EXPECT_EQ(command("config", "state", "STOP"), "0");
    ASSERT_TRUE(eventually([&] { return v.word(offsetof(EBshared, new_state)) == NOACTION; })) << m->out();
    EXPECT_EQ(v.word(offsetof(EBshared, systemState)), STOPPED);
  }
  out = m->out();
  EXPECT_EQ(out.find("Main: systemState now FLUSHING\n"), out.rfind("Main: systemState now FLUSHING\n")) << out;

  // GO again from STOPPED.
  EXPECT_EQ(command("config", "state", "GO"), "0");
  ASSERT_TRUE(state_is("GOING"));

  // The master runs as sasuser here: its pid files are in /tmp.
  std::vector<int> pids;
  for (const char* w : kWorkers) {
    ASSERT_TRUE(exists("/tmp/.pid_" + std::string(w))) << w;
    pids.push_back(pid_in("/tmp/.pid_" + std::string(w)));
  }
  ASSERT_TRUE(exists("/tmp/.pid_VKNmain"));
  EXPECT_EQ(command("config", "state", "EXIT"), "0");
  ASSERT_TRUE(eventually([&] { return !m->running(); }, std::chrono::seconds(20)));
  EXPECT_EQ(m->stop(), 0);
  out = m->out();
  EXPECT_NE(out.find("Main: Exiting ...\n"), std::string::npos) << out;
  EXPECT_NE(out.find("PloskEB Main: task exit\n"), out.npos) << out;
  for (int pid : pids) EXPECT_TRUE(eventually([&] { return gone(pid); })) << pid;
  for (const char* w : kWorkers) EXPECT_FALSE(exists("/tmp/.pid_" + std::string(w))) << w;
  EXPECT_FALSE(exists("/tmp/.pid_VKNmain"));
}

TEST_F(Master, BadRequestsGetTheirAnswersAndNeverStopTheService) {
  configure_workers();
  auto m = start();
  ASSERT_TRUE(ready(*m)) << m->out();
  struct Case {
    const char *cls, *cmd, *value, *answer;
  } cases[] = {
      {"foo", "state", "?", "Unknown register class"},
      {"", "", "", "Unknown register class"},
      {"config", "nosuch", "?", "Unknown register class"},
      {"option", "nosuch", "1", "Unknown register class"},
      {"io", "nosuch", "?", "Unknown register class"},
      {"ebio", "inputnosuch", "?", "Unknown register class"},
      {"ebio", "xyz", "?", "FAULT:Invalid IO option"},
      {"config", "state", "NOSUCH", "FAULT:Invalid State Change"},
      {"ebio", "outputenable7", "1", "-1"},
      {"ebio", "outputenable2", "6", "-1"},
      {"ebio", "outputdevice2", "0123456789abcdef", "-1"},
      {"statistics", "event count97", "?", "-1"},
      {"statistics", "event count0", "1", "-1"},
      {"statistics", "event", "?", "-1"},
      {"statistics", "clnames index33", "?", "-1"},
      {"statistics", "esnames index65", "?", "-1"},
      {"io", "index", "200", "-1"},
      {"io", "index", "?", "127"},
      {"io", "index", "-5", "-1"},
      {"ebio", "inputdata", "129 VOL x 1 2", "-1"},
      {"option", "inputbuffersize", "2048", "-1"},
      {"option", "outputblocksize", "32", "-1"},
      {"config", "resource", "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr", "-1"},
      {"statistics", "event count33", "-7", ""},
      {"statistics", "event count33", "?", "-7"},
      {"ebio", "outputenable2", "3", ""},
      {"ebio", "outputenable2", "?", "3"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(command(c.cls, c.cmd, c.value), c.answer) << c.cls << " " << c.cmd << " " << c.value;
  // A request that is no SOAP at all, and an oversized one.
  post("this is not xml");
  post(envelope("<ns:command><classname>" + std::string(200000, 'x') + "</classname></ns:command>"));
  EXPECT_EQ(ping(), "0");
  EXPECT_TRUE(m->running());
}

TEST_F(Master, WorkersThatDoNotAnswerGiveTheirForcedStates) {
  with_store();
  configure_workers();
  // Nobody answers a flush, and the initialisations fail.
  auto m = start({"EBWORKER_IGNORE=6"});
  ASSERT_TRUE(ready(*m)) << m->out();
  EXPECT_EQ(command("config", "state", "INITIALISE"), "0");
  ASSERT_TRUE(state_is("INITIALISED")) << m->out();
  EXPECT_EQ(command("config", "state", "GO"), "0");
  ASSERT_TRUE(state_is("GOING"));
  EXPECT_EQ(command("config", "state", "STOP"), "0");
  ASSERT_TRUE(state_is("STOPPED")) << m->out();
  ASSERT_TRUE(printed(*m, "Main: systemState Stopped ...\n"));
  std::string out = m->out();
  EXPECT_NE(out.find("Main: PreFilter FLUSHED after 25 loops: 0 buffers queued\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Main: Cluster FLUSHED after 20 loops: 0 buffers queued\n"), std::string::npos);
  EXPECT_NE(out.find("Main: EventSearch FLUSHED after 100 loops\n"), std::string::npos);
  EXPECT_NE(out.find("Main: systemState Stopped ...\n"), std::string::npos);
}

// A STOP sent while the GO sequence still polls its workers is carried out
// once the sequence ends, not lost.  The stubs hold their GO answer until
// the test releases it, so the master waits out its first poll of the
// stages; it asks the input to start only after that poll, so an input
// word not yet asked shows that the STOP came while the sequence ran.
TEST_F(Master, CommandSentDuringASequenceIsNotLost) {
  with_store();
  configure_workers();
  const std::string release = base.file("release");
  // Polls of 5 ms: 250 ms for the first poll of the stages.
  auto m = start({"EBWORKER_HOLD=4", "EBWORKER_RELEASE=" + release, "VKN_EB_WAIT_DIVISOR=2"});
  ASSERT_TRUE(ready(*m)) << m->out();
  EXPECT_EQ(command("config", "state", "INITIALISE"), "0");
  ASSERT_TRUE(state_is("INITIALISED")) << m->out();
  BlockView block;
  ASSERT_TRUE(block.mapped());
  EXPECT_EQ(command("config", "state", "GO"), "0");
  ASSERT_TRUE(eventually([&] { return block.word(offsetof(EBshared, prefilterState)) == GOINGREADY; }));
  EXPECT_EQ(command("config", "state", "STOP"), "0");
  ASSERT_NE(block.word(offsetof(EBshared, inputState)), GOINGREADY)
      << "the STOP came only after the GO sequence's first poll; the test proves nothing";
  write_file(release, "");
  ASSERT_TRUE(state_is("STOPPED")) << m->out();
  EXPECT_TRUE(printed(*m, "Main: Going ...\n"));
  EXPECT_TRUE(printed(*m, "Main: systemState Stopped ...\n"));
}

TEST_F(Master, FailedInitialisationLeavesTheSystemUninitialised) {
  configure_workers();
  auto m = start({"EBWORKER_INIT_FAIL=1"});
  ASSERT_TRUE(ready(*m)) << m->out();
  EXPECT_EQ(command("config", "state", "INITIALISE"), "0");
  ASSERT_TRUE(state_is("UNINITIALISED")) << m->out();
  EXPECT_NE(m->out().find("Main: Pre-Initialise failed I=0 C=0 E=0 O=0\n"), std::string::npos) << m->out();
  EXPECT_EQ(command("config", "state", "GO"), "FAULT:Invalid State Change");
}

TEST_F(Master, SecondMasterRefusesToStart) {
  configure_workers();
  auto m = start();
  ASSERT_TRUE(ready(*m));
  auto r = run({bin_path("VKNmain")}, "", std::chrono::seconds(20), {"VKNBASE=" + base.path()});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.out, "VKN process startup failure - already running?\n");
  EXPECT_EQ(ping(), "0");
  // A file left by a process that has ended refuses the start as well.
  m.reset();
  write_file("/run/plosk/.pid_VKNmain", "999999\n");
  r = run({bin_path("VKNmain")}, "", std::chrono::seconds(20), {"VKNBASE=" + base.path()});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.out, "VKN process startup failure - already running?\n");
  unlink("/run/plosk/.pid_VKNmain");
}

// Another user's pid file planted at the old place: root's pid files are in
// /run/plosk, so it keeps nothing from starting; with the old place set
// (PLOSK_RUNTIME_DIR=/tmp) the refusal names its owner.
TEST_F(Master, APidFilePlantedByAnotherUserIsNamedOrOutOfTheWay) {
  configure_workers();
  write_file("/tmp/.pid_VKNmain", "1\n");
  ASSERT_EQ(chown("/tmp/.pid_VKNmain", plosk::test::kOtherUid, plosk::test::kOtherUid), 0);
  {
    auto m = start();
    ASSERT_TRUE(ready(*m)) << m->out();
    EXPECT_TRUE(exists("/run/plosk/.pid_VKNmain"));
    EXPECT_EQ(command("config", "state", "EXIT"), "0");
    EXPECT_TRUE(eventually([&] { return !m->running(); }));
  }
  auto r = run({bin_path("VKNmain")}, "", std::chrono::seconds(20),
               {"VKNBASE=" + base.path(), "PLOSK_RUNTIME_DIR=/tmp"});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.out,
            "Pid file /tmp/.pid_VKNmain belongs to user sasother (uid 2002): a program of that user runs or left it; "
            "remove it as that user or root\nVKN process startup failure - already running?\n");
  EXPECT_EQ(plosk::test::read_file("/tmp/.pid_VKNmain"), "1\n");
  unlink("/tmp/.pid_VKNmain");
}

// A start that fails leaves nothing behind that it made: no pid file, no
// control block, no pool.  A block an earlier master made stays as it was.
TEST_F(Master, StartUpFailures) {
  auto nothing_left = [&](const std::string& what) {
    EXPECT_FALSE(exists("/run/plosk/.pid_VKNmain")) << what;
    for (const char* o : kObjects) EXPECT_FALSE(exists("/dev/shm" + std::string(o))) << what << " " << o;
  };
  struct Case {
    std::string config, line;
  } cases[] = {
      {"", "VKN process configfile read failure\n"},
      {"bindir /nonexistent\ninputbuffers 8\ninputbuffersize 1024\n",
       "VKN process buffer space allocation failure\n"},
  };
  for (const Case& c : cases) {
    if (c.config.empty())
      std::filesystem::remove(base.file("config/Linux64_eb.cf"));
    else
      configure(c.config);
    auto r = run({bin_path("VKNmain")}, "", std::chrono::seconds(20), {"VKNBASE=" + base.path()});
    EXPECT_EQ(r.status, 8) << r.out;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    nothing_left(c.line);
  }

  // Bad arguments are refused before anything is made.
  configure_workers();
  struct Bad {
    std::vector<std::string> args;
    std::string line;
  } bad[] = {
      {{"-x"}, "Unknown argument -x specified\n"},
      {{"-p", "abc"}, "Invalid port \"abc\" for -p\n"},
      {{"-p70000"}, "Invalid port \"70000\" for -p\n"},
      {{"-p"}, "Invalid port \"\" for -p\n"},
  };
  const std::string usage = run({bin_path("VKNmain"), "--help"}).out;
  ASSERT_EQ(usage.rfind("usage: VKNmain [-p<port>]", 0), 0u) << usage;
  for (const Bad& b : bad) {
    std::vector<std::string> argv = {bin_path("VKNmain")};
    argv.insert(argv.end(), b.args.begin(), b.args.end());
    auto r = run(argv, "", std::chrono::seconds(20), {"VKNBASE=" + base.path()});
    EXPECT_EQ(r.status, 8) << b.line;
    EXPECT_EQ(r.out, "VKN process decode arg failure\n");
    EXPECT_EQ(r.err, b.line + usage);
    nothing_left(b.line);
  }

  // Objects another user's event builder left: named with their owner and
  // how to remove them, and left alone.
  for (const char* o : {"/vkncontrol", "/vknrawdatabuffers"}) {
    const int f = shm_open(o, O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(f, 0);
    ASSERT_EQ(fchown(f, 2001, 2001), 0);
    close(f);
  }
  auto foreign = run({bin_path("VKNmain")}, "", std::chrono::seconds(20), {"VKNBASE=" + base.path()});
  EXPECT_EQ(foreign.status, 8) << foreign.out;
  EXPECT_NE(foreign.out.find("Unable to create memory /vkncontrol (Operation not permitted)\n"), std::string::npos)
      << foreign.out;
  EXPECT_NE(foreign.out.find("/dev/shm/vkncontrol belongs to user sasuser (uid 2001)"), std::string::npos)
      << foreign.out;
  EXPECT_NE(foreign.out.find("rm /dev/shm/vkncontrol /dev/shm/vknrawdatabuffers\n"), std::string::npos)
      << foreign.out;
  EXPECT_TRUE(exists("/dev/shm/vkncontrol"));
  shm_unlink("/vkncontrol");
  shm_unlink("/vknrawdatabuffers");
  EXPECT_FALSE(exists("/run/plosk/.pid_VKNmain"));

  // An existing block keeps its contents through a failed start.
  int fd = shm_open("/vkncontrol", O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, sizeof(EBshared)), 0);
  ASSERT_EQ(pwrite(fd, "kept", 4, offsetof(EBshared, experiment)), 4);
  close(fd);
  std::filesystem::remove(base.file("config/Linux64_eb.cf"));
  auto r = run({bin_path("VKNmain")}, "", std::chrono::seconds(20), {"VKNBASE=" + base.path()});
  EXPECT_EQ(r.status, 8) << r.out;
  ASSERT_TRUE(exists("/dev/shm/vkncontrol"));
  std::string block = plosk::test::read_file("/dev/shm/vkncontrol");
  EXPECT_EQ(block.substr(offsetof(EBshared, experiment), 4), "kept");
}

TEST_F(Master, WithoutWorkersItGivesUpAfterElevenChecks) {
  std::filesystem::create_directories(base.file("empty"));
  configure("bindir " + base.file("empty") + "\n" + kSizes);
  auto r = run({bin_path("VKNmain")}, "", std::chrono::seconds(30),
               {"VKNBASE=" + base.path(), "VKN_EB_WAIT_DIVISOR=100"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Main: Exiting ...\nPloskEB Main: task exit\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("VKN processes ready for Use"), std::string::npos);
  EXPECT_FALSE(exists("/run/plosk/.pid_VKNmain"));
}

// Workers that another user could have put in the bindir or changed are
// not started: the master says why and gives up as without workers.
TEST_F(Master, WorkersOfAnotherUserAreNotStarted) {
  unlink(plosk::test::kPlantedMark);
  const std::string theirs = base.file("theirs");
  for (const char* w : kWorkers) plosk::test::plant_text(theirs, w, plosk::test::kPlantedScript);
  configure("bindir " + theirs + "\n" + kSizes);
  auto r = run({bin_path("VKNmain")}, "", std::chrono::seconds(30),
               {"VKNBASE=" + base.path(), "VKN_EB_WAIT_DIVISOR=100"});
  EXPECT_EQ(r.status, 0);
  for (const char* w : kWorkers) {
    const std::string path = theirs + "/" + w;
    EXPECT_NE(r.out.find("Main: cannot start " + path + " (" + path + ": directory " + theirs + " owned by uid 2002)\n"),
              std::string::npos)
        << r.out;
  }
  EXPECT_NE(r.out.find("Main: Exiting ...\nPloskEB Main: task exit\n"), std::string::npos) << r.out;
  EXPECT_NE(access(plosk::test::kPlantedMark, F_OK), 0) << plosk::test::read_file(plosk::test::kPlantedMark);
}

// The workers come from the configuration's bindir only: the directory a
// block kept from an earlier master is not used.
TEST_F(Master, WorkersStartFromTheConfiguredDirectoryOnly) {
  configure_workers();
  {
    auto m = start();
    ASSERT_TRUE(ready(*m)) << m->out();
    ASSERT_EQ(command("config", "state", "EXIT"), "0");
    ASSERT_TRUE(eventually([&] { return !m->running(); }, std::chrono::seconds(20)));
  }
  configure(kSizes);
  auto r = run({bin_path("VKNmain")}, "", std::chrono::seconds(30),
               {"VKNBASE=" + base.path(), "VKN_EB_WAIT_DIVISOR=100"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("VKN processes ready for Use"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Main: Exiting ...\nPloskEB Main: task exit\n"), std::string::npos) << r.out;
  for (const char* w : kWorkers) EXPECT_FALSE(exists("/run/plosk/.pid_" + std::string(w))) << w;
}

TEST_F(Master, CommandLineSetsThePortAndTheBaseDirectoryUntilTheConfigurationApplies) {
  std::filesystem::create_directories(base.file("empty"));
  configure("bindir " + base.file("empty") + "\n" + kSizes);
  // Without workers the master waits for them long enough to be asked.
  Background m({bin_path("VKNmain"), "-t5", "-tZ", "-dx", "-d", "ignored", "-p15561", "/elsewhere"}, base.path(),
               {"VKNBASE=" + base.path(), "VKN_EB_WAIT_DIVISOR=5"});
  ASSERT_TRUE(plosk::test::wait_tcp_listening(15561)) << m.out();
  EXPECT_EQ(ping(15561), "0");
  std::string r = post(envelope("<ns:command><classname>config</classname><commandname>basedir</commandname>"
                                "<value>?</value></ns:command>"),
                       {}, 15561);
  EXPECT_EQ(between(r, "<ret>", "</ret>"), base.path());
  EXPECT_NE(m.out().find("Basedir " + base.path() + "\nSet debug level to 5 ...\nSet debug level to 1 ...\nBasedir /elsewhere\n"),
            std::string::npos)
      << m.out();
  // An exit while the master waits for its workers ends it.
  r = post(envelope("<ns:command><classname>config</classname><commandname>state</commandname>"
                    "<value>EXIT</value></ns:command>"),
           {}, 15561);
  EXPECT_EQ(between(r, "<ret>", "</ret>"), "0");
  ASSERT_TRUE(eventually([&] { return !m.running(); }, std::chrono::seconds(30)));
  EXPECT_EQ(m.stop(), 0);
  EXPECT_EQ(m.out().find("VKN processes ready for Use"), std::string::npos);
  EXPECT_NE(m.out().find("Main: Exiting ...\nPloskEB Main: task exit\n"), std::string::npos) << m.out();
}

TEST_F(Master, PortInUseEndsTheMasterBeforeAnyWorkerStarts) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // past connections may linger
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(15560);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  configure_workers();
  auto r = run({bin_path("VKNmain")}, "", std::chrono::seconds(20), {"VKNBASE=" + base.path()});
  close(fd);
  EXPECT_EQ(r.status, 8);
  EXPECT_NE(r.err.find("bind failed"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("attached"), std::string::npos) << r.out;
  for (const char* w : kWorkers) EXPECT_FALSE(exists("/run/plosk/.pid_" + std::string(w))) << w;
  EXPECT_FALSE(exists("/run/plosk/.pid_VKNmain"));
}

TEST_F(Master, SignalsEndTheMasterAndItsWorkers) {
  configure_workers();
  struct Case {
    int sig;
    int status;
  } cases[] = {{SIGTERM, 0}, {SIGINT, 0}, {SIGSEGV, 128 + SIGSEGV}};
  for (const Case& c : cases) {
    auto m = start();
    ASSERT_TRUE(ready(*m)) << m->out();
    std::vector<int> pids;
    for (const char* w : kWorkers) pids.push_back(pid_in("/run/plosk/.pid_" + std::string(w)));
    EXPECT_EQ(m->stop(c.sig, std::chrono::seconds(10)), c.status) << c.sig;
    for (int pid : pids) EXPECT_TRUE(eventually([&] { return gone(pid); })) << c.sig;
    for (const char* w : kWorkers) EXPECT_FALSE(exists("/run/plosk/.pid_" + std::string(w))) << w;
    EXPECT_FALSE(exists("/run/plosk/.pid_VKNmain")) << c.sig;
  }
}

TEST_F(Master, ServesOnlyAllowedHosts) {
  // 127.0.0.2 is on loopback but not among the allowed hosts.
  configure_workers();
  auto m = start({"VKNEB_SOAP_ADDRESS=0.0.0.0"});
  ASSERT_TRUE(ready(*m)) << m->out();
  ASSERT_TRUE(plosk::test::wait_tcp_listening(15560));
  EXPECT_EQ(ping(), "0");
  std::string r = post(envelope("<ns:ping/>"), {"--interface", "127.0.0.2"});
  EXPECT_EQ(r, "");
  EXPECT_TRUE(eventually([&] { return m->out().find("Main: refused connection from 127.0.0.2\n") != std::string::npos; }))
      << m->out();
  EXPECT_EQ(ping(), "0");
}

// Every request gets an answer in SOAP 1.1: an envelope of another
// namespace the fault VersionMismatch, content that is no envelope a Client
// fault; the service goes on.
TEST_F(Master, RequestsThatAreNoEnvelopeGetAFault) {
  configure_workers();
  auto m = start();
  ASSERT_TRUE(ready(*m)) << m->out();
  const std::string version = "<faultcode>SOAP-ENV:VersionMismatch</faultcode>";
  const std::string client = "<faultcode>SOAP-ENV:Client</faultcode>";
  struct Case {
    std::string body, fault;
  } cases[] = {
      {"<?xml version=\"1.0\"?><e:Envelope xmlns:e=\"urn:other\" xmlns:ns=\"urn:vknEB\"><e:Body><ns:ping/>"
       "</e:Body></e:Envelope>",
       version},
      {"<Envelope><Body><ping/></Body></Envelope>", version},
      {"<?xml version=\"1.0\"?><foo><bar/></foo>", client},
      {"<html><body>x</body></html>", client},
      {"this is not xml", client},
      {"", client},
      {envelope("<ns:nosuch/>"), client},
  };
  for (const Case& c : cases) {
    std::string r = post(c.body);
    EXPECT_NE(r.find("<SOAP-ENV:Fault>"), std::string::npos) << c.body << "\n" << r;
    EXPECT_NE(r.find(c.fault), std::string::npos) << c.body << "\n" << r;
    EXPECT_NE(r.find("xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""), std::string::npos) << r;
  }
  EXPECT_NE(post(cases[2].body).find("not a SOAP envelope (root element &lt;foo&gt;)"), std::string::npos);
  EXPECT_EQ(ping(), "0");
}

// A connection to the service on the loopback address.
int connect_service() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(15560);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A client that connects and sends nothing, and one that sends its request
// a byte at a time, hold nobody else: other clients are answered meanwhile.
TEST_F(Master, StalledClientsWaitAlone) {
  configure_workers();
  auto m = start();
  ASSERT_TRUE(ready(*m)) << m->out();
  const int idle = connect_service();
  ASSERT_GE(idle, 0);
  const int slow = connect_service();
  ASSERT_GE(slow, 0);
  std::atomic<bool> answered{false};
  std::thread trickle([&] {
    const std::string request = "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/xml\r\n"
                                "Content-Length: 400\r\n\r\n" + envelope("<ns:ping/>");
    // Far longer than a client waits below, unless the others are answered.
    for (size_t i = 0; i < request.size() && !answered; ++i) {
      if (send(slow, request.data() + i, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  EXPECT_EQ(ping(), "0");
  EXPECT_EQ(command("config", "state", "?"), "INITIALISEREADY");
  answered = true;
  trickle.join();
  close(idle);
  close(slow);
  EXPECT_EQ(ping(), "0");
}

// 64 clients sending their requests a byte a second, connecting again when
// dropped, keep no ping out (the bound on the answer is far above what it
// takes and far below what the slow clients could hold it for).
TEST_F(Master, SlowClientsKeepNoPingOut) {
  configure_workers();
  auto m = start();
  ASSERT_TRUE(ready(*m)) << m->out();
  plosk::test::SlowClients slow(15560, 64);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(between(post(envelope("<ns:ping/>"), {"-m", "5"}), "<ret>", "</ret>"), "0");
  EXPECT_EQ(command("config", "state", "?"), "INITIALISEREADY");
}

// The workers hold none of the master's descriptors: after the master is
// killed nothing listens on its port, so a new master can bind it.
TEST_F(Master, WorkersInheritNoDescriptorOfTheMaster) {
  configure_workers();
  auto m = start();
  ASSERT_TRUE(ready(*m)) << m->out();
  for (const char* w : kWorkers) {
    const int pid = pid_in("/run/plosk/.pid_" + std::string(w));
    std::vector<std::string> fds;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
      fds.push_back(e.path().filename().string());
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << w;
  }
  std::vector<int> pids;
  for (const char* w : kWorkers) pids.push_back(pid_in("/run/plosk/.pid_" + std::string(w)));
  ASSERT_EQ(m->stop(SIGKILL), 128 + SIGKILL);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(15560);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  close(fd);
  for (int pid : pids) kill(pid, SIGKILL);
}

// VKNshmdump attaches only a block that an event builder made: without one
// it says so, fails, and makes neither the block nor a dump.
TEST_F(Master, ShmdumpWithoutAnEventBuilderFails) {
  unlink("/tmp/plosk_eb_shmdump");
  auto r = run({bin_path("VKNshmdump")});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("VKNshmdump: no event builder control block /vkncontrol"), std::string::npos) << r.err;
  EXPECT_FALSE(exists("/dev/shm/vkncontrol"));
  EXPECT_FALSE(exists("/tmp/plosk_eb_shmdump"));
  // An object too short to be the block is not read past its end.
  int fd = shm_open("/vkncontrol", O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  close(fd);
  r = run({bin_path("VKNshmdump")});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("smaller than the control block"), std::string::npos) << r.err;
  EXPECT_FALSE(exists("/tmp/plosk_eb_shmdump"));
  // Arguments are not taken.
  r = run({bin_path("VKNshmdump"), "extra"});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("usage: VKNshmdump"), std::string::npos) << r.err;
}

// Ring reports served while a STOP resets the raw-data rings: the threads
// meet under the rings' access lock, and the replies of clients served at
// once are their own (in the sanitize build the thread sanitizer writes a
// report file for any race it sees).
TEST_F(Master, RingReportsDuringAStopRaceWithNothing) {
  with_store();
  configure_workers();
  const std::string tsan_log = base.file("tsan");
  auto m = start({"TSAN_OPTIONS=log_path=" + tsan_log});
  ASSERT_TRUE(ready(*m)) << m->out();
  ASSERT_EQ(command("config", "state", "INITIALISE"), "0");
  ASSERT_TRUE(state_is("INITIALISED")) << m->out();
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(command("config", "state", "GO"), "0");
    ASSERT_TRUE(state_is("GOING"));
    ASSERT_EQ(command("config", "state", "STOP"), "0");
    // Reports from two clients at once: each gets its own reply.
    std::atomic<bool> stopped{false};
    std::thread other([&] {
      for (int n = 0; !stopped && n < 2000; ++n) {
        const std::string r = command("io", "outputbufferinfo", "?");
        EXPECT_NE(r.find(" nq="), std::string::npos) << r;
      }
    });
    for (int reports = 0; reports < 2000; ++reports) {
      const std::string state = command("config", "state", "?");
      EXPECT_EQ(state.find(" nq="), std::string::npos) << state;
      if (state == "STOPPED") break;
      for (const char* ring : {"rawbufferinfo", "filt1bufferinfo"}) {
        const std::string r = command("io", ring, "?");
        EXPECT_NE(r.find(" nq="), std::string::npos) << r;
      }
    }
    stopped = true;
    other.join();
    EXPECT_EQ(command("io", "rawbufferinfo", "?"), "0 8 1024 nq=8 8 : 0 0 1024 nq=0 sval 0");
  }
  ASSERT_EQ(command("config", "state", "EXIT"), "0");
  ASSERT_TRUE(eventually([&] { return !m->running(); }, std::chrono::seconds(20)));
  for (const auto& e : std::filesystem::directory_iterator(base.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("tsan"))
        << plosk::test::read_file(e.path().string());
}

}  // namespace
