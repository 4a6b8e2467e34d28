// VKNFilter as a program: its command line, configuration file and start-up
// failures, and its control service driven with curl and hand-written SOAP
// envelopes, through a whole run (with Pellorin as the spectrum server of
// INITIALISE) and against requests it must refuse while it keeps serving.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "blockfile.h"
#include "clusterrecords.h"
#include "ebpellorin.h"
#include "serverdata.h"
#include "slow_clients.h"
#include "soapclient.h"
#include "testsupport.h"

using plosk::test::Background;
using plosk::test::bin_path;
using plosk::test::eventually;
using plosk::test::run;
using plosk::test::TempDir;
using plosk::test::write_file;

namespace {

constexpr int kPort = 15550;
const char* const kObjects[] = {"/filtercontrol", "/filterprocessbuffers", "/filterinputbuffers",
                                "/filteroutputbuffers"};
const char* kSizes = "inputbuffers 8\ninputbuffersize 1024\noutputbuffers 4\noutputbuffersize 1024\n";

bool exists(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0;
}

std::string envelope(const std::string& body) { return ebtest::envelope(body, "urn:vknFilter"); }
std::string post(const std::string& xml, int port = kPort) { return ebtest::post(xml, {}, port); }
// The reply of a command, or "FAULT:" and the fault string.
std::string command(const std::string& cls, const std::string& cmd, const std::string& value, int port = kPort) {
  return ebtest::command(cls, cmd, value, port, "urn:vknFilter");
}
std::string ping(int port = kPort) { return ebtest::ping(port, "urn:vknFilter"); }

// A setting that writes no reply: it answers with the reply before it.
void silent(const std::string& cls, const std::string& cmd, const std::string& value) {
  const std::string before = command("config", "debug", "?");
  EXPECT_EQ(command(cls, cmd, value), before) << cls << " " << cmd << " " << value;
}

// The filter's control block, mapped read-only: the test reads the words
// the service does not report.
class BlockView {
 public:
  BlockView() {
    const int fd = open("/dev/shm/filtercontrol", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    void* p = mmap(nullptr, sizeof(Serverdata), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (p != MAP_FAILED) b_ = static_cast<const Serverdata*>(p);
  }
  ~BlockView() {
    if (b_ != nullptr) munmap(const_cast<Serverdata*>(b_), sizeof(Serverdata));
  }
  BlockView(const BlockView&) = delete;
  BlockView& operator=(const BlockView&) = delete;
  const Serverdata* operator->() const { return b_; }
  bool mapped() const { return b_ != nullptr; }

 private:
  const Serverdata* b_ = nullptr;
};

class Filter : public ::testing::Test {
 protected:
  TempDir base;
  std::unique_ptr<Background> pellorin;
  bool store = false;

  static void SetUpTestSuite() { ASSERT_TRUE(plosk::test::mount_hosts("/tmp/filterhosts")); }
  static void TearDownTestSuite() { plosk::test::unmount_hosts(); }

  void SetUp() override {
    std::filesystem::create_directories(base.file("config"));
    std::filesystem::create_directories(base.file("setup"));
    std::filesystem::remove_all("/run/plosk/VKNeb");
    for (const char* o : kObjects) unlink(("/dev/shm" + std::string(o)).c_str());
    configure(kSizes);
  }

  void configure(const std::string& text) { write_file(base.file("config/Linux64_filter.cf"), text); }
  void setup_file(const std::string& text) { write_file(base.file("setup/currentsetup.cdef"), text); }

  // The spectrum server of INITIALISE, and the filter as the account it trusts.
  void with_store() {
    store = true;
    std::filesystem::create_directories(base.file("spec"));
    // The apparatus the default experiment claims holds the filter's
    // resource, on this host's Pellorin.
    write_file(base.file("config/vkneb.localhost"), "resource \"filter\" host \"localhost\" ;\n");
    pellorin = ebtest::start_pellorin(base.path());
  }

  std::vector<std::string> environment(const std::vector<std::string>& env) const {
    // The run control's long waits a tenth as long: still longer than the
    // workers' polls of 100 ms.
    std::vector<std::string> e = {"VKNBASE=" + base.path(), "VKN_EB_WAIT_DIVISOR=10"};
    e.insert(e.end(), env.begin(), env.end());
    return e;
  }

  std::unique_ptr<Background> start(const std::vector<std::string>& args = {},
                                    const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {bin_path("VKNFilter")};
    argv.insert(argv.end(), args.begin(), args.end());
    if (store) {
      ebtest::give_to_sasuser(base.path());
      argv = ebtest::as_sasuser(argv);
    }
    return std::make_unique<Background>(argv, base.path(), environment(env));
  }

  static bool printed(Background& m, const std::string& text) {
    return eventually([&] { return m.out().find(text) != std::string::npos; }, std::chrono::seconds(20));
  }
  static bool ready(Background& m) { return printed(m, "VKN processes ready for Use\n"); }
  static bool state_is(const std::string& s, int port = kPort) {
    return eventually([&] { return command("config", "state", "?", port) == s; }, std::chrono::seconds(20));
  }

  // Directories of a run: the set-up file's and the spectra's.
  void directories() {
    silent("config", "setupdir", base.file("setup"));
    silent("config", "specdir", base.file("spec"));
  }

  void nothing_left(const std::string& what) {
    for (const char* o : kObjects) EXPECT_FALSE(exists("/dev/shm" + std::string(o))) << what << " " << o;
  }
};

// Two clusters of two germanium channels each and one BGO shield each.
std::string two_clusters() {
  using clustertest::chan;
  std::string s;
  for (int c = 0; c < 2; ++c) {
    s += "# cluster " + std::to_string(c) + "\ncluster ge ge" + std::to_string(c) + "\nwidth 100\nmaxinstances 2 e\n";
    for (int i = 0; i < 2; ++i)
      s += "instance " + std::to_string(i) + "\nparam e " + chan(1 + 4 * c + i) + " req=Y hist=N dts=0\n";
  }
  return s;
}

TEST_F(Filter, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int port;
    std::string line;
  } cases[] = {
      {{"-t7", "-p", "15600"}, 15600, "Set debug level to 7 ...\n"},
      {{"-p15601", "-t2", "-d", "ignored"}, 15601, "Set debug level to 2 ...\n"},
      {{"-tZ"}, kPort, "Set debug level to 1 ...\n"},  // 'Z' & 0x0f is 10, above 9
  };
  for (const Case& c : cases) {
    auto m = start(c.args);
    ASSERT_TRUE(ready(*m)) << m->out();
    EXPECT_EQ(ping(c.port), "0") << c.line;
    EXPECT_NE(m->out().find(c.line), std::string::npos) << m->out();
    EXPECT_NE(m->out().find("VKN Filter Version 3.0 for Linux64 made on "), std::string::npos);
    EXPECT_NE(m->out().find("VKN process base dir: " + base.path() + "\n"), std::string::npos);
    EXPECT_EQ(m->stop(), 0) << m->out();
    nothing_left(c.line);
  }
  // A wrong command line is refused before anything is made: what is
  // wrong, then the usage, on standard error.
  const std::string usage = run({bin_path("VKNFilter"), "--help"}).out;
  ASSERT_EQ(usage.rfind("usage: VKNFilter [-p<port>]", 0), 0u) << usage;
  for (const auto& [args, line] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"3"}, "Invalid argument format found\n"},
           {{"-x", "-p15602"}, "Unknown argument -x specified\n"},
           {{"-p", "70000"}, "Invalid SOAP port 70000\n"},
           {{"-p"}, "Invalid SOAP port \n"}}) {
    std::vector<std::string> argv = {bin_path("VKNFilter")};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run(argv, "", std::chrono::seconds(20));
    EXPECT_EQ(r.status, 8) << line;
    EXPECT_EQ(r.out, "") << line;
    EXPECT_EQ(r.err, line + usage);
    nothing_left(line);
  }
}

TEST_F(Filter, StartUpFailuresEndWithStatus8) {
  // Without VKNBASE: the built-in base, whose configuration file is missing.
  auto r = run({"/usr/bin/env", "-u", "VKNBASE", bin_path("VKNFilter")}, "", std::chrono::seconds(20));
  EXPECT_EQ(r.status, 8);
  EXPECT_NE(r.out.find("VKN process base dir: /Velmo/VKN/EventBuilder\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Read configfile: /Velmo/VKN/EventBuilder/config/Linux64_filter.cf\n"), std::string::npos);
  EXPECT_NE(r.out.find("VKN process configfile read failure\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("VKNBASE "), std::string::npos);
  nothing_left("no configuration file");

  struct Case {
    std::string config, line;
  } cases[] = {
      // A file without one of the sizes would make pools of nothing.
      {"inputbuffers 8\ninputbuffersize 1024\noutputbuffers 4\n",
       "VKNFilter: configuration value outputbuffersize is 0; it must be at least 33\n"},
      {"inputbuffers 0\ninputbuffersize 1024\noutputbuffers 4\noutputbuffersize 1024\n",
       "VKNFilter: configuration value inputbuffers is 0; it must be at least 1\n"},
      {"inputbuffers 8\ninputbuffersize x\noutputbuffers 4\noutputbuffersize 1024\n",
       "Error decoding parameter inputbuffersize x\n"},
  };
  for (const Case& c : cases) {
    configure(c.config);
    r = run({bin_path("VKNFilter")}, "", std::chrono::seconds(20), environment({}));
    EXPECT_EQ(r.status, 8) << r.out;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("VKN process configfile read failure\n"), std::string::npos) << r.out;
    nothing_left(c.line);
  }

  // A port that is taken, and a second filter beside a running one.
  configure(kSizes);
  auto first = start();
  ASSERT_TRUE(ready(*first)) << first->out();
  r = run({bin_path("VKNFilter"), "-p15603"}, "", std::chrono::seconds(20), environment({}));
  EXPECT_EQ(r.status, 8);
  EXPECT_NE(r.out.find("VKNFilter: /filtercontrol is in use by another VKNFilter\n"), std::string::npos) << r.out;
  EXPECT_EQ(ping(), "0");
  EXPECT_EQ(first->stop(), 0);
  nothing_left("after the first filter");

  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 1), 0);
  r = run({bin_path("VKNFilter")}, "", std::chrono::seconds(20), environment({}));
  close(s);
  EXPECT_EQ(r.status, 8) << r.out;
  EXPECT_NE(r.err.find("Address already in use"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("VKNF Server: Process thread"), std::string::npos) << r.out;
  nothing_left("port taken");
}

// Objects a filter that was killed left behind, short and full of stale
// words: a new filter grows and sets them up afresh.
TEST_F(Filter, StartsOverObjectsAKilledFilterLeft) {
  for (const char* o : kObjects) {
    const int fd = shm_open(o, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << o;
    const std::string stale(4096, '\xff');
    ASSERT_EQ(write(fd, stale.data(), stale.size()), static_cast<ssize_t>(stale.size()));
    close(fd);
  }
  auto m = start();
  ASSERT_TRUE(ready(*m)) << m->out();
  EXPECT_EQ(command("config", "state", "?"), "INITIALISEREADY");
  EXPECT_EQ(command("io", "rawbufferinfo", "?"), "0 8 32768 nq=8 8 : 0 0 32768 nq=0 sval 0");
  EXPECT_EQ(command("statistics", "event count1", "?"), "0");
  struct stat st{};
  ASSERT_EQ(stat("/dev/shm/filtercontrol", &st), 0);
  EXPECT_GE(st.st_size, static_cast<off_t>(sizeof(Serverdata)));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(m->stop(), 0);
  nothing_left("after a start over stale objects");
}

TEST_F(Filter, ConfigurationFileAndItsBounds) {
  configure("# sizes\n\n   InputBuffers 40000\ninputbuffersize 2048\nOUTPUTBUFFERS 300\noutputbuffersize 99999\n"
            "inputhandler disc\noutputhandler null\nnosuchkey 5\n");
  auto m = start({"-t1"});
  ASSERT_TRUE(ready(*m)) << m->out();
  // 40000 input buffers cut to the table's 32768, then to the rings' 32767;
  // 300 output buffers a queue to 256, then 255.
  EXPECT_EQ(command("io", "rawbufferinfo", "?"), "0 32767 32768 nq=32767 32767 : 0 0 32768 nq=0 sval 0");
  EXPECT_EQ(command("io", "outputbufferinfo", "?"), "0 255 255 nq=255 255 : 0 0 255 nq=0 sval 0");
  EXPECT_EQ(command("option", "outputblocksize", "?"), "65536");
  EXPECT_EQ(command("option", "inputbuffersize", "?"), "2048");
  EXPECT_EQ(command("ebio", "inputhandler", "?"), "2");
  EXPECT_EQ(command("ebio", "outputhandler0", "?"), "0");
  EXPECT_EQ(command("ebio", "outputstream0", "?"), "1");
  const std::string out = m->out();
  for (const char* line : {"Read configfile line 3:    InputBuffers 40000\n", "Parameter inputbuffers set to 40000\n",
                           "Parameter inputhandler set to disc\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
}

TEST_F(Filter, ServiceAnswersItsClasses) {
  auto m = start();
  ASSERT_TRUE(ready(*m)) << m->out();
  EXPECT_EQ(ping(), "0");
  EXPECT_EQ(command("config", "state", "?"), "INITIALISEREADY");
  EXPECT_EQ(command("config", "state", "GO"), "FAULT:Invalid State Change");
  EXPECT_EQ(command("config", "state", "STOP"), "FAULT:Invalid State Change");
  // A command without a reply of its own answers with the one before.
  EXPECT_EQ(command("config", "debug", "?"), "0");
  EXPECT_EQ(command("config", "trace", "5"), "0");
  EXPECT_EQ(command("config", "experiment", "?"), "");
  EXPECT_EQ(command("config", "trace", "5"), "");

  // 64 counters, each followed by a blank.
  const std::string all = command("statistics", "eventall x", "?");
  std::istringstream in(all);
  int n = 0;
  for (std::string w; in >> w; ++n) EXPECT_EQ(w, "0");
  EXPECT_EQ(n, 64);
  EXPECT_EQ(all.size(), 128u);
  EXPECT_EQ(all.back(), ' ');
  silent("statistics", "event count10", "77");
  EXPECT_EQ(command("statistics", "event count10", "?"), "77");
  EXPECT_EQ(command("statistics", "eventall x", "?").substr(0, 20), "0 0 0 0 0 0 0 0 0 77");

  // Output modes of the channels: the mode table follows them.
  silent("ebio", "outputenable1", "2");
  silent("ebio", "outputenable0", "1");
  EXPECT_EQ(command("ebio", "outputenable0", "?"), "1");
  EXPECT_EQ(command("ebio", "outputenable1", "?"), "2");
  EXPECT_EQ(command("ebio", "outputenable2", "?"), "0");
  {
    BlockView b;
    ASSERT_TRUE(b.mapped());
    EXPECT_EQ(b->OutModeEnable[0], 0);
    EXPECT_EQ(b->OutModeEnable[1], 1);
    EXPECT_EQ(b->OutModeEnable[2], 1);
  }

  // Input records: defined, listed one a query from the cursor, cut.
  silent("ebio", "inputdata", "0 vol1 /data/run7_* 0 0");
  silent("ebio", "inputdata", "1 vol2 /data/run8 2 5");
  silent("io", "index", "0");
  EXPECT_EQ(command("ebio", "inputdata", "?"), "0 vol1 /data/run7_* 0 2147483647");
  EXPECT_EQ(command("ebio", "inputdata", "?"), "1 vol2 /data/run8 2 5");
  EXPECT_EQ(command("ebio", "inputdata", "?"), "-1");
  silent("ebio", "inputdata", "1 END x 0 0");
  silent("io", "index", "0");
  EXPECT_EQ(command("ebio", "inputdata", "?"), "0 vol1 /data/run7_* 0 2147483647");
  EXPECT_EQ(command("ebio", "inputdata", "?"), "-1");
  {
    BlockView b;
    EXPECT_EQ(b->NInRunInfoRecords, 1);
    EXPECT_EQ(b->NewInRunInfoRecords, 1);
  }
  EXPECT_EQ(command("option", "prefilter1", "1"), "0");
  EXPECT_EQ(command("option", "prefilter", "?"), "0");
  EXPECT_EQ(command("option", "prefilter1", "?"), "1");
  EXPECT_EQ(m->stop(), 0);
}

// Requests the service must refuse: it answers each, and goes on serving.
TEST_F(Filter, BadRequestsAreRefusedAndTheServiceGoesOn) {
  auto m = start();
  ASSERT_TRUE(ready(*m)) << m->out();
  struct Case {
    std::string cls, cmd, value, answer;
  } cases[] = {
      {"foo", "state", "?", "Unknown register class"},
      {"", "", "", "Unknown register class"},
      {"config", "nosuch", "?", "Unknown register class"},
      {"config", "resource", "filter", "Unknown register class"},
      {"option", "scopemode", "1", "Unknown register class"},
      {"io", "clusterbufferinfo", "?", "Unknown register class"},
      {"ebio", "inputnosuch", "?", "Unknown register class"},
      {"ebio", "xyz", "?", "FAULT:Invalid IO option"},
      {"config", "state", "NOSUCH", "FAULT:Invalid State Change"},
      {"config", "state", "FLUSH", "FAULT:Invalid State Change"},
      {"ebio", "outputenable7", "1", "-1"},
      {"ebio", "outputenable2", "3", "-1"},
      {"ebio", "outputhandler1", "4", "-1"},
      {"ebio", "outputdevice2", "0123456789abcdef", "-1"},
      {"ebio", "outputvolume0", "VOLUME123", "-1"},
      {"ebio", "inputport", "0", "-1"},
      {"ebio", "outputdata9", "0 V f 0 0", "-1"},
      {"ebio", "inputdata", "5 V f 0 0", "-1"},
      {"ebio", "inputdata", "0 VOLUMENAME12 f 0 0", "-1"},
      {"ebio", "inputdata", "garbage", "-1"},
      {"statistics", "event count65", "?", "-1"},
      {"statistics", "event count0", "1", "-1"},
      {"statistics", "event", "?", "-1"},
      {"io", "index", "200", "-1"},
      {"io", "index", "?", "200"},
      {"io", "index", "-5", "-1"},
      {"option", "inputbuffersize", "2048", "-1"},
      {"option", "outputblocksize", "32", "-1"},
      {"option", "outputfilesize", "0", "-1"},
      {"config", "setupdir", std::string(250, 's'), "-1"},
      {"config", "experiment", std::string(300, 'e'), "-1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(command(c.cls, c.cmd, c.value), c.answer) << c.cls << " " << c.cmd << " " << c.value;

  // Bodies that are no request of the service.
  auto fault = [](const std::string& r) { return ebtest::between(r, "<faultcode>", "</faultcode>"); };
  EXPECT_EQ(fault(post("this is not xml")), "SOAP-ENV:Client");
  EXPECT_EQ(fault(post("<a><b></a>")), "SOAP-ENV:Client");
  EXPECT_EQ(fault(post(envelope("<ns:nosuch/>"))), "SOAP-ENV:Client");
  EXPECT_EQ(fault(post("<?xml version=\"1.0\"?><env:Envelope xmlns:env=\"urn:other\"><env:Body/></env:Envelope>")),
            "SOAP-ENV:VersionMismatch");
  const std::string cut = envelope("<ns:command><classname>config</classname>");
  EXPECT_EQ(fault(post(cut.substr(0, cut.size() - 20))), "SOAP-ENV:Client");
  post(envelope("<ns:command><classname>" + std::string(200000, 'x') + "</classname></ns:command>"));
  // A client that connects and sends nothing holds nobody else.
  const int idle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(ping(), "0");
  EXPECT_EQ(command("config", "state", "?"), "INITIALISEREADY");
  close(idle);
  EXPECT_TRUE(m->running());
  EXPECT_EQ(m->stop(), 0);
}

// 64 clients sending their requests a byte a second, connecting again when
// dropped, keep no ping out (the bound on the answer is far above what it
// takes and far below what the slow clients could hold it for).
TEST_F(Filter, SlowClientsKeepNoPingOut) {
  auto m = start();
  ASSERT_TRUE(ready(*m)) << m->out();
  plosk::test::SlowClients slow(kPort, 64);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(ebtest::between(ebtest::post(envelope("<ns:ping/>"), {"-m", "5"}, kPort), "<ret>", "</ret>"), "0");
  EXPECT_EQ(command("config", "state", "?"), "INITIALISEREADY");
}

TEST_F(Filter, ServesOnlyAllowedPeersOnItsAddress) {
  auto m = start({}, {"VKNFILTER_ALLOWED_HOSTS=10.99.0.1"});
  ASSERT_TRUE(ready(*m)) << m->out();
  EXPECT_EQ(post(envelope("<ns:ping/>")), "");
  EXPECT_TRUE(printed(*m, "VKNFilter: refused connection from 127.0.0.1"));
  EXPECT_EQ(m->stop(), 0);

  // A bind address that is no address: the filter does not start.
  auto r = run({bin_path("VKNFilter")}, "", std::chrono::seconds(20), environment({"VKNFILTER_BIND_ADDRESS=nowhere"}));
  EXPECT_EQ(r.status, 8);
  EXPECT_NE(r.err.find("VKNFILTER_BIND_ADDRESS is not an"), std::string::npos) << r.err;
  nothing_left("bad bind address");
}

TEST_F(Filter, RunsThroughItsStates) {
  with_store();
  setup_file(two_clusters());
  auto m = start({"-t1"});
  ASSERT_TRUE(ready(*m)) << m->out();
  directories();
  EXPECT_EQ(command("config", "state", "INITIALISE"), "0");
  ASSERT_TRUE(state_is("INITIALISED")) << m->out();
  EXPECT_TRUE(printed(*m, "VKN Filter: Setup installation completed (ret 0)\n")) << m->out();
  EXPECT_NE(m->out().find("Main: Pre-Initialise done\n"), std::string::npos);
  {
    // The set-up file's label tables, in the filter's own block.
    BlockView b;
    ASSERT_TRUE(b.mapped());
    EXPECT_EQ(b->nclusters, 2);
    EXPECT_EQ(b->clusterfromparam[1], 0);
    EXPECT_EQ(b->clusterinstancefromparam[2], 1);
    EXPECT_EQ(b->clusterfromparam[6], 1);
    EXPECT_EQ(b->clusterfromparam[3], -1);
    EXPECT_STREQ(b->cluster_name_name[1], "ge1");
    EXPECT_EQ(b->nspectra, 16);
  }
  // The statistics spectra, listed where the spectra are.
  const std::string listing = plosk::test::read_file(base.file("spec/.shmmain"));
  for (const char* s : {"bgofilter.params.incoming", "fastfilter.params.defined", "fastfilter.params.test1"})
    EXPECT_NE(listing.find(s), std::string::npos) << s << "\n" << listing;

  EXPECT_EQ(command("config", "state", "INITIALISE"), "0");
  ASSERT_TRUE(eventually([&] {
    const std::string o = m->out();
    size_t first = o.find("(ret 0)");
    return first != std::string::npos && o.find("(ret 0)", first + 1) != std::string::npos;
  })) << m->out();
  ASSERT_TRUE(state_is("INITIALISED"));

  EXPECT_EQ(command("option", "zerospectraongo", "1"), "0");
  EXPECT_EQ(command("config", "state", "GO"), "0");
  ASSERT_TRUE(state_is("GOING")) << m->out();
  EXPECT_TRUE(printed(*m, "Main: Going ...\n"));
  EXPECT_EQ(command("config", "state", "GO"), "FAULT:Invalid State Change");
  EXPECT_EQ(command("config", "state", "INITIALISE"), "FAULT:Invalid State Change");

  EXPECT_EQ(command("config", "state", "STOP"), "0");
  ASSERT_TRUE(state_is("STOPPED")) << m->out();
  ASSERT_TRUE(printed(*m, "Main: systemState Stopped ...\n"));
  std::string out = m->out();
  for (const char* line : {"Main: systemState now FLUSHING\n", "Main: Input FLUSHED after ",
                           "Main: Filter FLUSHED after ",
                           " InputBuffers: Free start    0 end    8 (   8/   8) : Ready start    0 end    0 (   0/   0)\n",
                           " OutputBuffers:  Free start    0 end    4 (   4/   4) : Ready start    0 end    0 (   0/   0)\n",
                           "Output: State STOPPED ...\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_EQ(out.find("forced"), std::string::npos) << out;

  // Again from STOPPED, both filters on: each flushes and the stop forces
  // nothing; then INITIALISE after a run.
  EXPECT_EQ(command("option", "prefilter1", "1"), "0");
  EXPECT_EQ(command("option", "prefilter", "1"), "0");
  EXPECT_EQ(command("config", "state", "GO"), "0");
  ASSERT_TRUE(state_is("GOING"));
  EXPECT_EQ(command("config", "state", "STOP"), "0");
  ASSERT_TRUE(state_is("STOPPED"));
  out = m->out();
  for (const char* line : {"VKNfilter2: Going ...\n", "Slow: prefilter2State = FLUSHING\n", "BGOfilter stage flushed\n",
                           "Fast: prefilterState = FLUSHED\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_EQ(out.find("forced"), std::string::npos) << out;
  EXPECT_EQ(command("config", "state", "INITIALISE"), "0");
  ASSERT_TRUE(state_is("INITIALISED")) << m->out();

  // A terminating signal: the tidy-up, the workers' last lines, status 0
  // and no shared object left.
  EXPECT_EQ(command("config", "state", "GO"), "0");
  ASSERT_TRUE(state_is("GOING"));
  EXPECT_EQ(m->stop(SIGTERM, std::chrono::seconds(20)), 0) << m->out() << m->err();
  out = m->out();
  for (const char* line : {"VKNFilter Input: task exit\n", "VKNFilter Output: task exit\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  nothing_left("after SIGTERM");
}

// Run after run, whatever stages are on: every stage answers each STOP (no
// answer is forced) and the next GO is taken.  A stage that is off answers
// as soon as the run leaves GOING, one that runs as its run ends.
TEST_F(Filter, EveryStopIsAnsweredAndTheNextGoTakenWhateverTheStages) {
  with_store();
  setup_file(two_clusters());
  auto m = start();
  ASSERT_TRUE(ready(*m)) << m->out();
  directories();
  EXPECT_EQ(command("config", "state", "INITIALISE"), "0");
  ASSERT_TRUE(state_is("INITIALISED")) << m->out();
  // prefilter1 (stage 1) and prefilter (stage 2), run by run.
  const std::pair<const char*, const char*> runs[] = {{"0", "0"}, {"0", "0"}, {"1", "0"}, {"1", "0"},
                                                      {"0", "1"}, {"0", "1"}, {"1", "1"}, {"0", "0"}};
  size_t stops = 0;
  for (const auto& [stage1, stage2] : runs) {
    const std::string what = std::string("stages ") + stage1 + " " + stage2 + " run " + std::to_string(stops + 1);
    EXPECT_EQ(command("option", "prefilter1", stage1), "0");
    EXPECT_EQ(command("option", "prefilter", stage2), "0");
    EXPECT_EQ(command("config", "state", "GO"), "0") << what;
    ASSERT_TRUE(state_is("GOING")) << what << "\n" << m->out();
    EXPECT_EQ(command("config", "state", "STOP"), "0") << what;
    ++stops;
    ASSERT_TRUE(eventually(
        [&] {
          const std::string o = m->out();
          size_t n = 0;
          for (size_t at = o.find("Main: systemState Stopped ..."); at != std::string::npos;
               at = o.find("Main: systemState Stopped ...", at + 1))
            ++n;
          return n == stops;
        },
        std::chrono::seconds(30)))
        << what << "\n"
        << m->out();
    EXPECT_EQ(m->out().find("forced"), std::string::npos) << what << "\n" << m->out();
  }
  EXPECT_EQ(m->out().find("GO refused"), std::string::npos) << m->out();
  EXPECT_EQ(command("config", "state", "EXIT"), "0");
  ASSERT_TRUE(eventually([&] { return !m->running(); }, std::chrono::seconds(20))) << m->out();
  EXPECT_EQ(m->stop(), 0);
}

// ---- run control under a random sequence of commands -----------------------------------

// The blocks of a block file, in order, as the format's reader finds them.
std::vector<std::vector<unsigned char>> blocks_of(const std::string& path) {
  std::vector<std::vector<unsigned char>> out;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  blockfile::Reader r(fd);
  blockfile::Block b;
  while (r.next(b) == blockfile::Status::kBlock) out.emplace_back(b.data.begin(), b.data.end());
  close(fd);
  return out;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Disc input through the unfiltered copy to a disc output channel, driven
// through a random sequence (fixed seed) of GO, STOP (also one right after
// the other), a restart of the input from its first record while stopped,
// and the ends of many short files and of the whole list on the way.  Every
// command is answered and carried out within its bound (no thread's answer
// is forced, no GO refused), and the blocks written are the input's, each
// once and in order: up to each restart what had been read, then the whole
// input.
TEST_F(Filter, EveryBlockIsWrittenOnceThroughARandomSequenceOfRunCommands) {
  configure("inputbuffers 8\ninputbuffersize 16384\noutputbuffers 4\noutputbuffersize 16384\n");
  with_store();
  setup_file(two_clusters());
  // The input where a wildcard list can be read: a directory whose name
  // holds no "-".
  const std::string in = "/tmp/vknfilter_rc_" + std::to_string(getpid());
  std::filesystem::remove_all(in);
  std::filesystem::create_directories(in);
  std::filesystem::create_directories(base.file("out"));
  // Files of 1 to 300 blocks, single files and a wildcard list: long
  // enough for a stop to meet the reading of a file, short enough for the
  // ends of files to come often.
  const int sizes[] = {20, 1, 80, 2, 200, 30, 2, 60, 1, 100, 25, 2};
  std::vector<std::string> records;
  std::vector<std::vector<unsigned char>> input;
  for (int f = 0; f < 12; ++f) {
    const std::string name = in + (f >= 8 ? "/list" : "/run") + (f < 10 ? "0" : "") + std::to_string(f);
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    blockfile::Writer w(fd, 16384);
    for (int k = 0; k < sizes[f]; ++k) {
      // Lengths across the block lengths of the format; a padding block now and then.
      std::vector<unsigned char> d(static_cast<size_t>(8 * (1 + (f * 37 + k * 311) % 2000)));
      for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<unsigned char>(f * 131 + k * 7 + i);
      ASSERT_TRUE(w.write_block(d, k)) << w.error();
      if (k % 4 == 3) {
        ASSERT_TRUE(w.write_padding());
      }
      input.push_back(d);
    }
    close(fd);
    if (f < 8) records.push_back("v " + name + " 0 0");
  }
  records.push_back("v " + in + "/list* 0 0");

  auto m = start();
  ASSERT_TRUE(ready(*m)) << m->out();
  directories();
  auto define_input = [&] {
    for (size_t i = 0; i < records.size(); ++i) silent("ebio", "inputdata", std::to_string(i) + " " + records[i]);
    silent("ebio", "inputdata", std::to_string(records.size()) + " END x 0 0");
  };
  EXPECT_EQ(command("ebio", "inputhandler", "2"), "0");
  define_input();
  EXPECT_EQ(command("ebio", "outputhandler0", "2"), "0");
  EXPECT_EQ(command("ebio", "outputenable0", "1"), "0");
  silent("ebio", "outputdata0", "0 v " + base.file("out/copy") + " 0 0");
  EXPECT_EQ(command("config", "state", "INITIALISE"), "0");
  ASSERT_TRUE(state_is("INITIALISED")) << m->out();

  // The output so far: every file of the channel, in the order written.
  auto written = [&] {
    std::vector<std::vector<unsigned char>> all;
    for (int i = 0; exists(base.file("out/copy_" + std::to_string(i))); ++i)
      for (auto& b : blocks_of(base.file("out/copy_" + std::to_string(i)))) all.push_back(std::move(b));
    return all;
  };
  std::vector<std::vector<unsigned char>> want;

  std::mt19937 rng(60);
  auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  // `going`: the state the commands so far ask for.  Right after a command
  // that was not yet carried out, a GO may find the run still GOING (the
  // STOP before it not yet taken) and be refused.
  bool going = false, settled = true;
  int gos = 0, stops = 0, restarts = 0;
  for (int step = 0; step < 160 && gos < 60; ++step) {
    const unsigned what = pick(10);
    const std::string at = "step " + std::to_string(step);
    if (what < 4) {
      const std::string reply = command("config", "state", "GO");
      if (settled) {
        EXPECT_EQ(reply, going ? "FAULT:Invalid State Change" : "0") << at;
      }
      EXPECT_TRUE(reply == "0" || reply == "FAULT:Invalid State Change") << at << " " << reply;
      if (reply == "0") {
        going = true;
        ++gos;
      }
    } else if (what < 8) {
      EXPECT_EQ(command("config", "state", "STOP"), "0") << at;
      going = false;
      ++stops;
    } else if (what == 8 && !going && restarts < 5) {
      // Taken at the next GO: from the first record again.
      ASSERT_TRUE(state_is("STOPPED")) << at << "\n" << m->out();
      const auto so_far = written();
      want.insert(want.end(), so_far.begin() + static_cast<long>(want.size()), so_far.end());
      define_input();
      ++restarts;
      settled = true;
      continue;
    }
    // Now and then the next command at once, else the state asked for
    // within its bound.
    settled = pick(3) != 0;
    if (!settled) continue;
    ASSERT_TRUE(state_is(going ? "GOING" : "STOPPED")) << at << "\n" << m->out();
    if (going && pick(2) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(pick(40)));
  }
  // The rest of the input, to the end of the list (which the run's input
  // may reach before the run is GOING).
  EXPECT_EQ(command("config", "state", "STOP"), "0");
  ASSERT_TRUE(state_is("STOPPED")) << m->out();
  const char* const kListDone = "Next_Input_Record: List completed";
  const size_t ends = occurrences(m->out(), kListDone);
  EXPECT_EQ(command("config", "state", "GO"), "0");
  ASSERT_TRUE(eventually([&] { return occurrences(m->out(), kListDone) > ends; }, std::chrono::seconds(30)))
      << m->out();
  ASSERT_TRUE(state_is("GOING")) << m->out();
  EXPECT_EQ(command("config", "state", "STOP"), "0");
  ASSERT_TRUE(state_is("STOPPED")) << m->out();
  const std::string o = m->out();
  const size_t resumed = occurrences(o, " goes on at block ");
  std::printf("%d GOs, %d STOPs, %d restarts, %zu files read on after a STOP\n", gos, stops, restarts, resumed);
  EXPECT_GE(resumed, 1u) << "no STOP met the reading of a file";
  EXPECT_GE(gos, 20);
  EXPECT_GE(restarts, 1);

  EXPECT_EQ(o.find("forced"), std::string::npos) << o;
  EXPECT_EQ(o.find("GO refused"), std::string::npos) << o;
  const auto got = written();
  const size_t before = want.size();
  want.insert(want.end(), input.begin(), input.end());
  ASSERT_EQ(got.size(), want.size()) << before << " blocks before the last restart, " << input.size() << " in the input\n"
                                     << o;
  size_t same = 0;
  while (same < want.size() && got[same] == want[same]) ++same;
  EXPECT_EQ(same, want.size()) << "blocks alike from the first; " << before << " before the last restart\n" << o;
  EXPECT_EQ(command("config", "state", "EXIT"), "0");
  ASSERT_TRUE(eventually([&] { return !m->running(); }, std::chrono::seconds(20))) << m->out();
  EXPECT_EQ(m->stop(), 0);
  nothing_left("after EXIT");
  std::filesystem::remove_all(in);
}

TEST_F(Filter, ExitCommandEndsTheProcess) {
  auto m = start();
  ASSERT_TRUE(ready(*m)) << m->out();
  EXPECT_EQ(command("config", "state", "EXIT"), "0");
  ASSERT_TRUE(eventually([&] { return !m->running(); }, std::chrono::seconds(20))) << m->out();
  EXPECT_EQ(m->stop(), 0);
  const std::string out = m->out();
  for (const char* line : {"Main: Exiting ...\n", "PloskEB Main: task exit\n", "PloskFilter Process: task exit\n",
                           "VKNFilter Input: task exit\n", "VKNFilter Output: task exit\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  nothing_left("after EXIT");
}

// A pre-initialisation that fails leaves the filter ready for the next try;
// one that fails later returns it to UNINITIALISED.
TEST_F(Filter, FailedInitialisations) {
  auto m = start();
  ASSERT_TRUE(ready(*m)) << m->out();
  // No set-up directory yet.
  EXPECT_EQ(command("config", "state", "INITIALISE"), "0");
  EXPECT_TRUE(printed(*m, "Main: cluster setup filename not defined\n")) << m->out();
  EXPECT_TRUE(state_is("INITIALISEREADY"));

  struct Case {
    std::string setup, line;
  } cases[] = {
      // The cluster stage's keyword outputmode is not the filter's.
      {"cluster ge ge\nwidth 100\nmaxinstances 1\noutputmode 1\n",
       "VKNFilter: Read setupfile line 4: Error at outputmode 1\n, no setup function\n"},
      {"cluster ge ge\nwidth x\n", "VKNFilter: Read setupfile line 2: Error at width x\n in setup function\n"},
      {"", "VKNFilter: read_clustersetupfile " + base.file("setup/currentsetup.cdef") + " ...\n"},
  };
  directories();
  for (const Case& c : cases) {
    if (c.setup.empty())
      std::filesystem::remove(base.file("setup/currentsetup.cdef"));
    else
      setup_file(c.setup);
    EXPECT_EQ(command("config", "state", "INITIALISE"), "0");
    EXPECT_TRUE(printed(*m, c.line)) << m->out();
    EXPECT_TRUE(state_is("INITIALISEREADY")) << c.line;
    EXPECT_EQ(command("config", "state", "GO"), "FAULT:Invalid State Change");
  }

  // A good set-up without a spectrum server: post-initialisation fails.
  setup_file(two_clusters());
  EXPECT_EQ(command("config", "state", "INITIALISE"), "0");
  EXPECT_TRUE(printed(*m, "Main: Post-Initialise error\n")) << m->out();
  EXPECT_TRUE(state_is("UNINITIALISED"));
  EXPECT_EQ(command("config", "state", "GO"), "FAULT:Invalid State Change");
  EXPECT_EQ(m->stop(), 0) << m->err();
}

}  // namespace
