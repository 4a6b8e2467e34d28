// The memory spectrum server end to end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "braskel.h"
#include "byteorder.h"
#include "rpc_datagram.h"
#include "sasclient_reply.h"
#include "testsupport.h"

using namespace plosk::test;

namespace {

constexpr int kPort = 10230;

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

off_t size_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::string lock_file(const std::string& kind, long n, const std::string& dir = "/run/plosk") {
  return dir + "/vastrel." + kind + "." + std::to_string(n);
}

using Reply = plosk::test::SasReply;

// sasclient against the server on `port`.
struct Client {
  int port = kPort;
  std::string cap = "0000000000000000";
  Reply operator()(const std::vector<std::string>& args) const { return sasclient_at(port, cap, args); }
};

bool answers(int port) { return Client{port}({"null"}).out.find("null reply") != std::string::npos; }

class Server {
 public:
  explicit Server(std::vector<std::string> args = {"-f"}, int port = kPort, std::vector<std::string> env = {})
      : port_(port) {
    args.insert(args.begin(), bin_path("Vastrel"));
    bg_ = std::make_unique<Background>(args, dir_.path(), env);
    up_ = wait_udp_bound(port) && eventually([&] { return answers(port_); });
  }
  bool up() const { return up_; }
  Background& bg() { return *bg_; }
  pid_t pid() const { return bg_->pid(); }

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<Background> bg_;
  bool up_ = false;
};

// ---- raw RPC datagrams ------------------------------------------------------

// One datagram to the server (rpc_datagram.h), from the loopback address
// unless said otherwise.
std::string exchange(const std::string& datagram, const char* to = "127.0.0.1", const char* from = "127.0.0.1",
                     int wait_ms = 1000) {
  return plosk::test::exchange(datagram, to, from, wait_ms, kPort);
}

std::vector<uint32_t> counts_of(const std::string& object) {
  std::string data = read_file("/dev/shm/" + object);
  std::vector<uint32_t> v(data.size() / 4);
  memcpy(v.data(), data.data(), v.size() * 4);
  return v;
}

void clear_tmp() {
  for (const auto& e : std::filesystem::directory_iterator("/tmp"))
    if (e.path().filename().string().rfind("vastrel.", 0) == 0) std::filesystem::remove(e.path());
}

class Vastrel : public ::testing::Test {
 protected:
  void SetUp() override { clear_tmp(); }
};

// ---- start-up, ports and lock files ------------------------------------------

TEST_F(Vastrel, StartsOnEachPortChoiceWithItsLockFiles) {
  struct Case {
    std::vector<std::string> args;
    int port;
  };
  // 10230 is held by the first server while the others start.
  Server first;
  ASSERT_TRUE(first.up());
  const std::vector<Case> cases = {
      {{"-f", "-p3"}, 10233},
      {{"-f", "-p"}, 10231},
      {{"-p", "0x13", "-f"}, 10249},
      {{"-f", "-p", "12000"}, 12000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    Server s(c.args, c.port);
    ASSERT_TRUE(s.up());
    // rpcinfo pings the port directly (universal address: host, then the
    // port's high and low byte).
    const std::string uaddr = "127.0.0.1." + std::to_string(c.port / 256) + "." + std::to_string(c.port % 256);
    RunResult r = run({"/usr/sbin/rpcinfo", "-T", "udp", "-a", uaddr, std::to_string(28000000 + c.port % 1000), "2"});
    EXPECT_NE(r.out.find("ready and waiting"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(read_file(lock_file("port", c.port)), std::to_string(s.pid()) + "\n");
    EXPECT_EQ(read_file(lock_file("pid", s.pid())), std::to_string(c.port) + "\n");
    EXPECT_NE(s.bg().err().find("Spectrum Access Server installed on port " + std::to_string(c.port)),
              std::string::npos);
    EXPECT_EQ(s.bg().stop(SIGTERM), 0);
    EXPECT_FALSE(exists(lock_file("port", c.port)));
    EXPECT_FALSE(exists(lock_file("pid", s.pid())));
  }
  EXPECT_TRUE(exists(lock_file("port", kPort)));
  EXPECT_EQ(first.bg().stop(SIGTERM), 0);
  EXPECT_FALSE(exists(lock_file("port", kPort)));
}

TEST_F(Vastrel, SecondServerOnTheSamePortRefuses) {
  Server first;
  ASSERT_TRUE(first.up());
  RunResult r = run({bin_path("Vastrel"), "-f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Spectrum access server - couldn't bind to udp port"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Could not create Spectrum Access Server"), std::string::npos);
  EXPECT_NE(r.err.find("Spectrum Access Server Exiting"), std::string::npos);
  // The first server's lock file is left alone.
  EXPECT_EQ(read_file(lock_file("port", kPort)), std::to_string(first.pid()) + "\n");
  EXPECT_TRUE(answers(kPort));
}

TEST_F(Vastrel, LockFilesReplaceStaleOnesAndFollowNoLinks) {
  TempDir dir;
  const std::vector<std::string> env = {"VelmoTempDir=" + dir.path()};
  // A port file left by a process that is gone is replaced.
  write_file(lock_file("port", kPort, dir.path()), "999999\n");
  {
    Server s({"-f"}, kPort, env);
    ASSERT_TRUE(s.up());
    EXPECT_EQ(read_file(lock_file("port", kPort, dir.path())), std::to_string(s.pid()) + "\n");
    EXPECT_FALSE(exists(lock_file("port", kPort)));
    EXPECT_EQ(s.bg().stop(SIGTERM), 0);
    EXPECT_FALSE(exists(lock_file("port", kPort, dir.path())));
  }
  // A link planted at the lock path is never followed: the start fails and
  // the link's target keeps its content.
  const std::string victim = dir.file("victim");
  write_file(victim, "precious");
  ASSERT_EQ(symlink(victim.c_str(), lock_file("port", kPort, dir.path()).c_str()), 0);
  RunResult r = run({bin_path("Vastrel"), "-f"}, "", std::chrono::seconds(20), env);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_NE(r.err.find("Could not create Spectrum Access Server"), std::string::npos);
}

// Names another user plants in /tmp before the server starts: root's lock
// files are in /run/plosk (made 0755), so they keep nothing from starting;
// in the old place (VelmoTempDir=/tmp) the refusal names their owner.
TEST_F(Vastrel, NamesPlantedInTmpByAnotherUserAreNamedOrOutOfTheWay) {
  const std::string planted = "/tmp/vastrel.port.10230";
  unlink(planted.c_str());
  ASSERT_EQ(symlink("/tmp/plosk-victim", planted.c_str()), 0);
  ASSERT_EQ(lchown(planted.c_str(), plosk::test::kOtherUid, plosk::test::kOtherUid), 0);
  {
    Server s({"-f"}, kPort, {});
    ASSERT_TRUE(s.up());
    EXPECT_EQ(read_file(lock_file("port", kPort)), std::to_string(s.pid()) + "\n");
    struct stat st {};
    ASSERT_EQ(stat("/run/plosk", &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(s.bg().stop(SIGTERM), 0);
  }
  RunResult r = run({bin_path("Vastrel"), "-f"}, "", std::chrono::seconds(20), {"VelmoTempDir=/tmp"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Vastrel: lock file " + planted + " (a symbolic link) belongs to uid 2002"), std::string::npos)
      << r.err;
  EXPECT_FALSE(exists("/tmp/plosk-victim"));
  unlink(planted.c_str());
}

// Objects of /dev/shm that belong to port 10230, sorted.
std::vector<std::string> port_objects() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("/dev/shm")) {
    const std::string n = e.path().filename().string();
    if (n.size() > 6 && n.compare(n.size() - 6, 6, ".10230") == 0) names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A server killed outright leaves its count objects, directory and lock
// files; the next server of the port removes them, so kill and restart
// cycles pile nothing up.
TEST_F(Vastrel, TakingOverAKilledServersPortRemovesWhatItLeft) {
  TempDir dir;
  const std::vector<std::string> env = {"VelmoTempDir=" + dir.path()};
  for (int cycle = 0; cycle < 3; ++cycle) {
    pid_t killed = 0;
    {
      Server s({"-f"}, kPort, env);
      ASSERT_TRUE(s.up());
      Client c;
      for (int i = 0; i < 3; ++i)
        ASSERT_EQ(c({"create", "c" + std::to_string(cycle) + "_" + std::to_string(i), "1", "0", "64", "0", "4"}).status,
                  0);
      killed = s.pid();
      s.bg().stop(SIGKILL);
    }
    EXPECT_TRUE(exists("/dev/shm/c" + std::to_string(cycle) + "_0.10230"));
    EXPECT_TRUE(exists(lock_file("pid", killed, dir.path())));
    Server next({"-f"}, kPort, env);
    ASSERT_TRUE(next.up());
    EXPECT_EQ(port_objects(), std::vector<std::string>{"netvar.VastrelBlock.10230"}) << "cycle " << cycle;
    EXPECT_FALSE(exists(lock_file("pid", killed, dir.path())));
    EXPECT_EQ(read_file(lock_file("port", kPort, dir.path())), std::to_string(next.pid()) + "\n");
    EXPECT_EQ(read_file(lock_file("pid", next.pid(), dir.path())), "10230\n");
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) files.push_back(e.path().filename());
    EXPECT_EQ(files.size(), 2u) << "the port file and the live server's pid file";
    Client c;
    ASSERT_EQ(c({"create", "kept", "1", "0", "64", "0", "4"}).status, 0);
    EXPECT_EQ(c({"names", ""}).names, std::vector<std::string>{"kept"});
    next.bg().stop(SIGKILL);
  }
  // A server that ends in order leaves nothing.
  Server last({"-f"}, kPort, env);
  ASSERT_TRUE(last.up());
  EXPECT_FALSE(exists("/dev/shm/kept.10230"));
  EXPECT_EQ(last.bg().stop(SIGTERM), 0);
  EXPECT_EQ(port_objects(), std::vector<std::string>{});
}

TEST_F(Vastrel, CommandLineWithoutServingOptionsEnds) {
  RunResult r = run({bin_path("Vastrel"), "-v"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Spectrum Access Server version 3.34(Linux 2.6.18-308.11.1.el5 x86_64/MEMORY), ", 0), 0u)
      << r.out;
  // An option it does not know, or a word, is refused: nothing is served.
  for (const char* wrong : {"-x", "word"}) {
    r = run({bin_path("Vastrel"), wrong});
    EXPECT_EQ(r.status, 1) << wrong;
    EXPECT_EQ(r.out, "") << wrong;
    EXPECT_EQ(r.err.rfind("Vastrel: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\nusage: Vastrel [-b]"), std::string::npos) << r.err;
  }
}

TEST_F(Vastrel, DebugLevelIsReadAsTheOptionsSay) {
  // With 10230 taken each start ends after its start-up lines.
  Server first;
  ASSERT_TRUE(first.up());
  struct Case {
    std::vector<std::string> args;
    const char* line;
  };
  const std::vector<Case> cases = {
      {{"-d"}, "Debug level set to 1 (0x1)"},
      {{"-d", "0x8000"}, "Debug level set to 32768 (0x8000)"},
      {{"-d", "-f"}, "Debug level set to 1 (0x1)"},
      {{"-d12"}, "Debug level set to 12 (0xc)"},
      {{"-dfoo"}, "Debug level set to 1 (0x1)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), bin_path("Vastrel"));
    RunResult r = run(argv);
    EXPECT_EQ(r.status, 1) << c.line;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Running SAS in foreground"), std::string::npos) << r.out;
  }
}

TEST_F(Vastrel, DaemonParentPrintsTheServersPid) {
  RunResult r = run({bin_path("Vastrel"), "-c"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(eventually([] { return answers(kPort); }));
  // The daemon goes, whatever the checks below find.
  const pid_t daemon = static_cast<pid_t>(std::stol(read_file(lock_file("port", kPort))));
  std::shared_ptr<void> stop(nullptr, [daemon](void*) { kill(daemon, SIGKILL); });
  // The pid is the last line (after the logger's).
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  const pid_t pid = static_cast<pid_t>(std::stol(out.substr(out.rfind('\n') + 1)));
  EXPECT_EQ(pid, daemon);
  EXPECT_EQ(read_file(lock_file("pid", pid)), "10230\n");
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return !exists(lock_file("port", kPort)); }));
}

// ---- spectra through the protocol -------------------------------------------------

TEST_F(Vastrel, CreateWriteReadListDelete) {
  Server s;
  ASSERT_TRUE(s.up());
  Client c;
  Reply a = c({"auth", "nobody", "anything", "1"});
  ASSERT_EQ(a.status, 0);
  c.cap = a.field["cap"];

  ASSERT_EQ(c({"create", "gamma1", "1", "0", "1024", "0", "4"}).status, 0);
  EXPECT_EQ(size_of("/dev/shm/gamma1.10230"), 4096);
  for (uint32_t v : counts_of("gamma1.10230")) ASSERT_EQ(v, 0u);

  // A window written little-endian (bit 8) reads back with flag bit 0 set.
  Reply w = c({"write", "gamma1", "1", "0", "4", "100", "4", "0x104", "5,6,7,8"});
  ASSERT_EQ(w.status, 0) << w.out;
  Reply r = c({"read", "gamma1", "1", "0", "6", "99", "6", "4"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.field["values"], "0 5 6 7 8 0");
  EXPECT_EQ(std::stoul(r.field["flag"], nullptr, 16) & 1u, 1u);
  // Down-sampled: the largest count of each block of 4 channels.
  r = c({"read", "gamma1", "1", "0", "3", "96", "12", "4", "4"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.field["values"], "0 8 0");
  // Values of the other byte order (bit 8 clear: big-endian) are reversed
  // before they are stored; sasclient marks the order it sends.
  ASSERT_EQ(parse_sasclient(run({bin_path("sasclient"), "-p", "10230", "-P", "28000230", "-e", "big", "write", c.cap, "gamma1",
                       "1", "0", "1", "0", "1", "4", "1"}))
                .status,
            0);
  EXPECT_EQ(counts_of("gamma1.10230")[0], 1u);
  ASSERT_EQ(c({"write", "gamma1", "1", "0", "1", "0", "1", "4", "7"}).status, 0);
  EXPECT_EQ(counts_of("gamma1.10230")[0], 7u) << "type 4 written in host order reads back as 7";

  // Another process maps the counts by name and sees what was written.
  sasBraskelPort(kPort);
  auto* mapped = static_cast<uint32_t*>(sasBraskel("gamma1"));
  ASSERT_NE(mapped, nullptr);
  EXPECT_EQ(mapped[101], 6u);
  EXPECT_EQ(sasGetSpecLen("gamma1"), 4096);
  EXPECT_EQ(sasReleaseSpecMem("gamma1", mapped), 0);

  // A changed spectrum is not replaced; an untouched one is.
  r = c({"create", "gamma1", "1", "0", "1024", "0", "4"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.field["error:"], "gamma1: Spectrum already exists");
  ASSERT_EQ(c({"create", "gamma2", "1", "0", "64", "0", "2"}).status, 0);
  ASSERT_EQ(c({"create", "gamma2", "1", "0", "128", "0", "2"}).status, 0);
  EXPECT_EQ(size_of("/dev/shm/gamma2.10230"), 256);
  // A name with "/" gets an object under the shared naming.
  ASSERT_EQ(c({"create", "run/x1", "2", "0,0", "16,16", "0", "5"}).status, 0);
  EXPECT_EQ(size_of("/dev/shm/run%2Fx1.10230"), 1024);
  EXPECT_NE(sasBraskel("run/x1"), nullptr);
  // Bad requests fail with their status and leave the spectra alone.
  EXPECT_EQ(c({"read", "gamma1", "3", "0", "1", "0", "1", "4"}).status, 5);
  EXPECT_EQ(c({"read", "gamma1", "1", "0", "2049", "0", "1024", "4"}).status, 5);
  EXPECT_EQ(c({"error"}).field["text"], "gamma1: Requested length too long");
  EXPECT_EQ(c({"create", std::string(32, 'n'), "1", "0", "4", "0", "4"}).status, 4);
  EXPECT_EQ(c({"create", "g9", "9", "0", "4", "0", "4"}).status, 5);

  // Listings: all, by pattern, and paged with cookje.
  EXPECT_EQ(c({"names", ""}).names, (std::vector<std::string>{"gamma1", "gamma2", "run/x1"}));
  EXPECT_EQ(c({"names", "*"}).names.size(), 3u);
  EXPECT_EQ(c({"names", "gamma*"}).names, (std::vector<std::string>{"gamma1", "gamma2"}));
  EXPECT_EQ(c({"names", "run/x[0-9]"}).names, (std::vector<std::string>{"run/x1"}));
  Reply page = c({"names", "", "0", "60"});  // 12 bytes overhead + one 40-byte entry
  ASSERT_EQ(page.names, (std::vector<std::string>{"gamma1"}));
  EXPECT_EQ(page.field["end"], "FALSE");
  page = c({"names", "", "1", "8192"});
  EXPECT_EQ(page.names, (std::vector<std::string>{"gamma2", "run/x1"}));
  EXPECT_EQ(page.field["end"], "TRUE");
  EXPECT_EQ(c({"names", "", "0", "12"}).status, 9);
  // A pattern's cookje is the list position: paging passes over the
  // spectra that do not match.
  page = c({"names", "*1", "0", "60"});
  ASSERT_EQ(page.names, (std::vector<std::string>{"gamma1"}));
  EXPECT_EQ(page.field["name"], "gamma1 type 1 cookje 1");
  EXPECT_EQ(page.field["end"], "FALSE");
  page = c({"names", "*1", "1", "60"});
  ASSERT_EQ(page.names, (std::vector<std::string>{"run/x1"}));
  EXPECT_EQ(page.field["name"], "run/x1 type 1 cookje 3");
  EXPECT_EQ(page.field["end"], "TRUE");

  // Lookup, zero, array options.
  Reply l = c({"lookup", "gamma1"});
  ASSERT_EQ(l.status, 0);
  EXPECT_EQ(l.field["range"].substr(0, 5), "1024 ");
  EXPECT_NE(l.field["address"], "0xffffffff");
  ASSERT_EQ(c({"zero", "gamma1", "1"}).status, 0);
  for (uint32_t v : counts_of("gamma1.10230")) ASSERT_EQ(v, 0u);
  ASSERT_EQ(c({"create", "empty", "1", "0", "10", "-1", "-1"}).status, 0);
  EXPECT_FALSE(exists("/dev/shm/empty.10230"));
  EXPECT_EQ(c({"read", "empty", "1", "0", "1", "0", "1", "4"}).status, 8);
  ASSERT_EQ(c({"options", "empty", "1", "0", "4"}).status, 0);
  EXPECT_EQ(size_of("/dev/shm/empty.10230"), 256);

  // Deleting removes the count object and the name.
  ASSERT_EQ(c({"delete", "gamma2"}).status, 0);
  EXPECT_FALSE(exists("/dev/shm/gamma2.10230"));
  EXPECT_EQ(sasBraskel("gamma2"), nullptr);
  EXPECT_EQ(c({"delete", "gamma2"}).status, 4);
  EXPECT_EQ(c({"names", ""}).names, (std::vector<std::string>{"gamma1", "run/x1", "empty"}));

  // The end removes every count object and the directory.
  EXPECT_EQ(s.bg().stop(SIGTERM), 0);
  for (const auto& e : std::filesystem::directory_iterator("/dev/shm"))
    EXPECT_EQ(e.path().filename().string().find(".10230"), std::string::npos) << e.path();
}

TEST_F(Vastrel, TruncatedCountObjectFailsOnlyThatRequest) {
  Server s;
  ASSERT_TRUE(s.up());
  Client c;
  ASSERT_EQ(c({"create", "t", "1", "0", "4096", "0", "4"}).status, 0);
  // Another process shrinks the object under the server's mapping.
  ASSERT_EQ(truncate("/dev/shm/t.10230", 0), 0);
  EXPECT_EQ(c({"read", "t", "1", "0", "16", "2048", "16", "4"}).status, 8);
  EXPECT_EQ(c({"write", "t", "1", "0", "1", "4000", "1", "0x104", "1"}).status, 8);
  EXPECT_EQ(c({"zero", "t", "1"}).status, 8);
  EXPECT_TRUE(answers(kPort));
  ASSERT_EQ(c({"create", "u", "1", "0", "16", "0", "4"}).status, 0);
  EXPECT_EQ(c({"read", "u", "1", "0", "16", "0", "16", "4"}).status, 0);
  EXPECT_EQ(s.bg().stop(SIGTERM), 0);
}

TEST_F(Vastrel, FullSharedMemoryFailsOneCreateAndServesOn) {
  ASSERT_EQ(mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=64k"), 0) << strerror(errno);
  {
    Server s;
    ASSERT_TRUE(s.up());
    Client c;
    ASSERT_EQ(c({"create", "small", "1", "0", "64", "0", "4"}).status, 0);
    Reply r = c({"create", "big", "1", "0", "262144", "0", "4"});
    EXPECT_EQ(r.status, 8) << r.out;
    EXPECT_FALSE(exists("/dev/shm/big.10230"));
    EXPECT_TRUE(eventually([&] { return s.bg().out().find("SIGBUS: couldn't write to spectrum big") != std::string::npos; }))
        << s.bg().out();
    EXPECT_EQ(c({"create", "big", "1", "0", "262144", "0", "4"}).status, 8);
    EXPECT_EQ(c({"create", "small2", "1", "0", "64", "0", "4"}).status, 0);
    EXPECT_EQ(c({"names", ""}).names, (std::vector<std::string>{"small", "small2"}));
    EXPECT_EQ(s.bg().stop(SIGTERM), 0);
  }
  umount2("/dev/shm", MNT_DETACH);
}

// ---- logging, peers and malformed input ----------------------------------------------

TEST_F(Vastrel, LogLinesReachTheMessageLogger) {
  TempDir logdir;
  TempDir out;
  Background logger({bin_path("logserver"), logdir.path()}, out.path(), {"TZ=UTC", "LC_ALL=C"});
  ASSERT_TRUE(wait_udp_bound(10240));
  ASSERT_TRUE(eventually([&] { return logger.out().find("Entering server loop") != std::string::npos; }));
  Server s({"-f"}, kPort, {"VELMO_MESSAGELOGGER=127.0.0.1"});
  ASSERT_TRUE(s.up());
  EXPECT_NE(s.bg().out().find("Message logger \"127.0.0.1\" contacted."), std::string::npos) << s.bg().out();
  Client c;
  ASSERT_EQ(c({"create", "x", "1", "0", "4", "0", "4"}).status, 0);
  ASSERT_EQ(c({"write", "x", "1", "0", "1", "0", "1", "0x104", "3"}).status, 0);
  EXPECT_EQ(c({"create", "x", "1", "0", "4", "0", "4"}).status, 4);
  auto log_text = [&] {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(logdir.path())) all += read_file(e.path());
    return all;
  };
  EXPECT_TRUE(eventually([&] {
    const std::string t = log_text();
    return t.find(" 4 3 ") != std::string::npos && t.find("Spectrum Access Server installed on port 10230") != std::string::npos &&
           t.find(" 4 4 ") != std::string::npos && t.find("x: Spectrum already exists") != std::string::npos;
  })) << log_text();
  EXPECT_EQ(s.bg().stop(SIGTERM), 0);

  // A negative debug mask without bit 0x4000 sends debug lines to the
  // logger (severity 2) instead of standard error.
  Server d({"-f", "-d0x80000001"}, kPort, {"VELMO_MESSAGELOGGER=127.0.0.1"});
  ASSERT_TRUE(d.up());
  ASSERT_EQ(c({"create", "y", "1", "0", "4", "0", "4"}).status, 0);
  EXPECT_TRUE(eventually([&] {
    const std::string t = log_text();
    return t.find(" 4 2 ") != std::string::npos && t.find("SAS procedure 2:\\tcreate") != std::string::npos;
  })) << log_text();
  EXPECT_EQ(d.bg().err().find("SAS procedure 2:"), std::string::npos);
  EXPECT_EQ(d.bg().stop(SIGTERM), 0);
}

// A lock path of more than 79 characters cannot be written: the server
// does not start, and the log line names the path it could not write.
TEST_F(Vastrel, OverlongLockPathIsLoggedWithThePath) {
  TempDir logdir, out, top;
  Background logger({bin_path("logserver"), logdir.path()}, out.path(), {"TZ=UTC", "LC_ALL=C"});
  ASSERT_TRUE(wait_udp_bound(10240));
  ASSERT_TRUE(eventually([&] { return logger.out().find("Entering server loop") != std::string::npos; }));
  const std::string dir = top.path() + "/" + std::string(80, 'd');
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  RunResult r = run({bin_path("Vastrel"), "-f", "-d0x4000"}, "", std::chrono::seconds(20),
                    {"VelmoTempDir=" + dir, "VELMO_MESSAGELOGGER=127.0.0.1"});
  EXPECT_EQ(r.status, 1);
  const std::string path = dir + "/vastrel.port.10230";
  EXPECT_NE(r.err.find("Spectrum Access Server Failed: cannot open vastrel port number file, (" + path + ")"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(Vastrel, ServesOnlyAllowedPeersOnTheBindAddress) {
  Server s({"-f"}, kPort, {"VASTREL_ALLOWED_HOSTS=127.0.0.1"});
  ASSERT_TRUE(s.up());
  const std::string null_call = call_header(7, 28000230, 0);
  EXPECT_EQ(accept_status(exchange(null_call)), 0);
  // Another local address: refused with an authentication error.
  EXPECT_EQ(accept_status(exchange(null_call, "127.0.0.1", "127.0.0.2")), 101);
  // Bound to the loopback address only.
  EXPECT_EQ(accept_status(exchange(null_call, "127.0.0.2", "127.0.0.1")), -1);
  EXPECT_EQ(s.bg().stop(SIGTERM), 0);
}

TEST_F(Vastrel, MalformedDatagramsNeverStopIt) {
  Server s;
  ASSERT_TRUE(s.up());
  Client c;
  ASSERT_EQ(c({"create", "m", "1", "0", "16", "0", "4"}).status, 0);
  EXPECT_EQ(accept_status(exchange(call_header(1, 28000230, 7))), 3);
  EXPECT_EQ(accept_status(exchange(call_header(2, 28000230, 15))), 3);
  // Truncated arguments of every procedure: GARBAGE_ARGS, nothing run.
  // (Authorise, unauthorise and the error report need no path.)
  for (uint32_t proc : {2u, 3u, 4u, 5u, 6u, 8u, 9u, 10u, 11u, 14u}) {
    std::string d = call_header(100 + proc, 28000230, proc);
    d.append(8, '\0');  // the capability only
    put32(d, 200);      // a path length beyond the datagram
    EXPECT_EQ(accept_status(exchange(d)), 4) << proc;
  }
  // A write whose data are shorter than its count.
  std::string w = call_header(300, 28000230, 10);
  w.append(8, '\0');
  put32(w, 1);
  w.append("m\0\0\0", 4);
  for (uint32_t v : {1u, 0u, 16u}) put32(w, v);
  for (int i = 0; i < 8; ++i) put32(w, 0);
  put32(w, 16);
  for (int i = 1; i < 8; ++i) put32(w, 0);
  put32(w, 0x104);
  put32(w, 4);
  put32(w, 9);
  const std::string wr = exchange(w);
  EXPECT_EQ(accept_status(wr), 0);
  EXPECT_EQ(word(wr, 6), 5u);  // SAS_PARAMETER_INVALID
  // Random bytes, and random bytes after a valid header: a robustness run,
  // whose assertion is only that the server neither crashes nor stops
  // answering (the replies themselves are not checked).
  std::mt19937 rng(5);
  for (int i = 0; i < 300; ++i) {
    std::string d = i % 2 ? call_header(static_cast<uint32_t>(i), 28000230, static_cast<uint32_t>(rng() % 16)) : "";
    const size_t n = rng() % 600;
    for (size_t k = 0; k < n; ++k) d += static_cast<char>(rng());
    exchange(d, "127.0.0.1", "127.0.0.1", 20);
  }
  EXPECT_TRUE(answers(kPort));
  EXPECT_EQ(c({"read", "m", "1", "0", "16", "0", "16", "4"}).status, 0);
  EXPECT_EQ(s.bg().stop(SIGTERM), 0);
}

TEST_F(Vastrel, FaultOutsideAGuardEndsWithTheSignal) {
  Server s;
  ASSERT_TRUE(s.up());
  ASSERT_TRUE(exists(lock_file("port", kPort)));
  kill(s.pid(), SIGSEGV);
  EXPECT_EQ(s.bg().stop(0), 128 + SIGSEGV);
  EXPECT_FALSE(exists(lock_file("port", kPort)));
  EXPECT_FALSE(exists(lock_file("pid", s.pid())));
  EXPECT_NE(s.bg().err().find("Spectrum Access Server: Caught SIGSEGV"), std::string::npos);
}

TEST_F(Vastrel, Usr2TogglesDebugOutput) {
  Server s;
  ASSERT_TRUE(s.up());
  kill(s.pid(), SIGUSR2);
  EXPECT_TRUE(eventually([&] { return s.bg().out().find("Debug level now set to -1 (0xffffffff)") != std::string::npos; }));
  kill(s.pid(), SIGUSR2);
  EXPECT_TRUE(eventually([&] { return s.bg().out().find("Debug level now set to 0 (0x0)") != std::string::npos; }));
  EXPECT_TRUE(answers(kPort));
  EXPECT_EQ(s.bg().stop(SIGTERM), 0);
}

}  // namespace
