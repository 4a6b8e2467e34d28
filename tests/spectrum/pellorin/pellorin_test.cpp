// The shared-memory spectrum server end to end: Pellorin in private
// namespaces with test accounts, driven by sasclient, rpcinfo and raw
// datagrams.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "byteorder.h"
#include "pellorin_server.h"
#include "sasclient_reply.h"
#include "testsupport.h"

using namespace plosk::test;

namespace {

constexpr uid_t kUser = 2001;
constexpr uid_t kOther = 2002;
const std::string kHome = "/tmp/sasuser";
const std::string kData = kHome + "/data";

using Reply = plosk::test::SasReply;

Reply parse(const RunResult& r) { return plosk::test::parse_sasclient(r); }

Reply sas(std::vector<std::string> args) {
  args.insert(args.begin(), bin_path("sasclient"));
  return parse(run(args));
}

std::string auth(const std::string& who, const std::string& pass, int mode = 1) {
  Reply r = sas({"auth", who, pass, std::to_string(mode)});
  return r.status == 0 ? r.field["cap"] : "";
}

// Claims a 1-dimensional 32-bit area for kData/name; the status.
int create1(const std::string& cap, const std::string& name, const std::string& range) {
  return sas({"create", cap, kData + "/" + name, "1", "0", range, "0", "4"}).status;
}

// Lays out the areas of kData; the status.
int create_all(const std::string& cap) {
  return sas({"create", cap, kData + "/CreateAll", "1", "0", "1", "0", "4"}).status;
}

void make_spectrum(const std::string& path, const std::string& range, int type = 4, uid_t owner = kUser,
                   int dim = 1) {
  std::string base = "0";
  for (int i = 1; i < dim; ++i) base += ",0";
  RunResult r = run({bin_path("specfile"), "create", path, "--dim", std::to_string(dim), "--base", base, "--range",
                     range, "--type", std::to_string(type)});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
}

uint32_t u32_at(const std::string& object, size_t offset) {
  std::string data = read_file("/dev/shm" + object);
  if (data.size() < offset + 4) return 0xDEADBEEF;
  return plosk::load_le32(data.data() + offset);
}

off_t file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

using Server = PellorinServer;

class Pellorin : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove_all(kHome);
    std::filesystem::create_directories(kData);
    ASSERT_EQ(chown(kHome.c_str(), kUser, kUser), 0);
    ASSERT_EQ(chown(kData.c_str(), kUser, kUser), 0);
    for (const char* o : {"/dev/shm/shmcontrol"}) unlink(o);
    for (int i = 0; i < 8; ++i) {
      unlink(("/dev/shm/shmuser." + std::to_string(i)).c_str());
      unlink(("/dev/shm/shmspectra." + std::to_string(i)).c_str());
    }
  }
  void TearDown() override { std::filesystem::remove_all(kHome); }
};

// ---- command line ------------------------------------------------------------

TEST_F(Pellorin, BannerAndOptionsThatEndAtOnce) {
  RunResult v = run({bin_path("Pellorin"), "-v"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("Shm Spectrum Access Server version 4.3 (SunOS 5.7), ", 0), 0u) << v.out;
  EXPECT_EQ(std::count(v.out.begin(), v.out.end(), '\n'), 1);
  RunResult h = run({bin_path("Pellorin"), "-h"});
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.out, "");
  // -h is Pellorin's own option: --help is the usage; an unknown option is
  // refused.
  RunResult help = run({bin_path("Pellorin"), "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: Pellorin [-d[level]]", 0), 0u) << help.out;
  RunResult x = run({bin_path("Pellorin"), "-x"});
  EXPECT_EQ(x.status, 1);
  EXPECT_EQ(x.err.rfind("Pellorin: unknown option -x\nusage: Pellorin", 0), 0u) << x.err;
  EXPECT_FALSE(wait_udp_bound(10235, std::chrono::milliseconds(100)));
}

TEST_F(Pellorin, DebugLevels) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-d"}, "Debug level set to 1 (0x1)"},
      {{"-d", "0x8000"}, "Debug level set to 32768 (0x8000)"},
      {{"-d", "-f"}, "Debug level set to 1 (0x1)"},
      {{"-dfoo"}, "Debug level set to 1 (0x1)"},
      {{"-d12"}, "Debug level set to 12 (0xc)"},
  };
  for (const Case& c : cases) {
    Server s(c.args);
    ASSERT_TRUE(s.up()) << c.args[0];
    EXPECT_NE(s.bg().out().find(c.line), std::string::npos) << s.bg().out();
    EXPECT_NE(s.bg().out().find("Running Pellorin in foreground"), std::string::npos)
        << "a debug mask keeps the server in the foreground";
    EXPECT_EQ(s.bg().stop(), 0);
  }
}

TEST_F(Pellorin, DaemonStart) {
  // The daemon writes to the console: a file of this test stands in for it.
  write_file("/tmp/console", "");
  ASSERT_EQ(mount("/tmp/console", "/dev/console", nullptr, MS_BIND, nullptr), 0);
  RunResult r = run({bin_path("Pellorin"), "/tmp/caps"});
  EXPECT_EQ(r.status, 0) << "the parent ends at once";
  ASSERT_TRUE(eventually([] { return sas({"-n", "null"}).out.find("null reply") != std::string::npos; }));
  pid_t daemon = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string comm = read_file(e.path().string() + "/comm");
    if (comm == "Pellorin\n") daemon = static_cast<pid_t>(std::stol(e.path().filename()));
  }
  ASSERT_GT(daemon, 1);
  const std::string stat = read_file("/proc/" + std::to_string(daemon) + "/stat");
  // Fields after the command: state, ppid, pgrp, session.
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0;
  in >> state >> ppid >> pgrp >> session;
  EXPECT_EQ(session, daemon) << "a session of its own, without a terminal";
  EXPECT_TRUE(eventually([] { return read_file("/tmp/console").find("Shm spectrum access Server Installed") != std::string::npos; }));
  kill(daemon, SIGTERM);
  EXPECT_TRUE(eventually([&] { return kill(daemon, 0) != 0 || read_file("/proc/" + std::to_string(daemon) + "/stat").find(" Z ") != std::string::npos; }));
  umount("/dev/console");
  unlink("/tmp/caps");
}

TEST_F(Pellorin, ServesWithoutPortmapperAndSecondServerFails) {
  // A portmapper of this namespace's own, with its files in a private /run.
  ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0);
  Background rpcbind({"/usr/sbin/rpcbind", "-f"});
  ASSERT_TRUE(wait_udp_bound(111));
  Server s({"-f", "/tmp/caps"});
  ASSERT_TRUE(s.up());
  EXPECT_NE(s.bg().err().find("Shm spectrum access Server Installed"), std::string::npos);
  // rpcinfo pings the port directly (universal address 127.0.0.1 port
  // 39*256+251 = 10235).
  RunResult info = run({"/usr/sbin/rpcinfo", "-T", "udp", "-a", "127.0.0.1.39.251", "28000235", "2"});
  EXPECT_NE(info.out.find("program 28000235 version 2 ready and waiting"), std::string::npos) << info.out << info.err;
  RunResult pm = run({"/usr/sbin/rpcinfo", "-p", "127.0.0.1"}, "", std::chrono::seconds(10));
  EXPECT_EQ(pm.status, 0) << pm.err;
  EXPECT_NE(pm.out.find("portmapper"), std::string::npos);
  EXPECT_EQ(pm.out.find("28000235"), std::string::npos) << pm.out;
  EXPECT_EQ(file_size("/dev/shm/shmcontrol"), 37888);
  EXPECT_EQ(file_size("/tmp/caps"), 10244);
  struct stat st;
  ASSERT_EQ(stat("/tmp/caps", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "capabilities are secrets";

  RunResult second = run({bin_path("Pellorin"), "-f"});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("Shm spectrum access server - couldn't bind to udp port: Address already in use"),
            std::string::npos)
      << second.err;
  EXPECT_NE(second.out.find("Could not create Shm Spectrum Access Server"), std::string::npos);
  EXPECT_TRUE(s.bg().running());
  EXPECT_EQ(s.bg().stop(), 0);
  rpcbind.stop();
  umount("/run");
  unlink("/tmp/caps");
}

// ---- authorisation ---------------------------------------------------------

TEST_F(Pellorin, Authorisation) {
  Server s({"-f", "/tmp/caps"});
  ASSERT_TRUE(s.up());
  struct Case {
    std::string who, pass;
    int status;
  } cases[] = {
      {"sasuser", "wrong", 1}, {"nosuchuser", "x", 1}, {"saslocked", "", 1},
      {"saslocked", "!", 1},   {"sasnoshadow", "x", 1}, {"sasuser", "", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(sas({"auth", c.who, c.pass, "1"}).status, c.status) << c.who << "/" << c.pass;

  const std::string cap = auth("sasuser", "spectra1", 0);
  ASSERT_EQ(cap.size(), 16u);
  EXPECT_EQ(cap.substr(8), "00000000") << "three zero bytes and slot 0";
  EXPECT_EQ(auth("sasuser", "spectra1", 1), cap) << "a second authorise gives the same capability";
  EXPECT_EQ(sas({"error", cap}).field["text"], "OK");
  const std::string other = auth("sasother", "other2");
  EXPECT_EQ(other.substr(14), "01");
  EXPECT_EQ(plosk::load_le32(read_file("/tmp/caps").data()), 2u);

  // The first write bit stays: the capability is read-only.
  EXPECT_EQ(sas({"zero", cap, kData + "/x", "1"}).status, 8);

  // Restart with the same file: the capability still validates.
  EXPECT_EQ(s.bg().stop(), 0);
  {
    Server again({"-f", "/tmp/caps"});
    ASSERT_TRUE(again.up());
    EXPECT_EQ(sas({"error", cap}).status, 0);
    EXPECT_EQ(sas({"unauth", other}).status, 0);
    EXPECT_EQ(plosk::load_le32(read_file("/tmp/caps").data()), 1u);
    Reply gone = sas({"error", other});
    EXPECT_EQ(gone.status, 3);
    EXPECT_EQ(gone.field["text"], "Capability Unknown");
    EXPECT_EQ(again.bg().stop(), 0);
  }
  // Without the file the capability is unknown.
  {
    Server memory({"-f"});
    ASSERT_TRUE(memory.up());
    Reply r = sas({"error", cap});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.field["text"], "Capability Unknown");
    EXPECT_NE(memory.bg().out().find("No filename supplied, using memory for capabilities."), std::string::npos);
    // Index 255 marks a client without a capability.
    Reply none = sas({"lookup", "00000000000000ff", kData + "/x"});
    EXPECT_EQ(none.status, 3);
  }
  unlink("/tmp/caps");
}

TEST_F(Pellorin, UnusableCapabilityFilesFallBackToMemory) {
  write_file("/tmp/short", std::string(10243, '\0'));
  chmod("/tmp/short", 0600);
  {
    Server s({"-f", "/tmp/short"});
    ASSERT_TRUE(s.up());
    EXPECT_NE(s.bg().out().find("opencapfile: stat_buf.st_size 10243 len 10244"), std::string::npos);
    EXPECT_NE(s.bg().out().find("opencapfile: usertotal 4 USER 40 USERS 10240"), std::string::npos);
    EXPECT_NE(s.bg().out().find("/tmp/short is not a capabilities file, using memory."), std::string::npos);
    EXPECT_FALSE(auth("sasuser", "spectra1").empty());
  }
  // A file that others may write would let them forge slots.
  write_file("/tmp/open", std::string(10244, '\0'));
  chmod("/tmp/open", 0666);
  {
    Server s({"-f", "/tmp/open"});
    ASSERT_TRUE(s.up());
    EXPECT_NE(s.bg().out().find("using memory for capabilities."), std::string::npos) << s.bg().out();
    EXPECT_FALSE(auth("sasuser", "spectra1").empty());
    EXPECT_EQ(read_file("/tmp/open"), std::string(10244, '\0'));
  }
  unlink("/tmp/short");
  unlink("/tmp/open");
}

TEST_F(Pellorin, HostTrust) {
  // A private /root for root's trust file.
  ASSERT_EQ(mount("tmpfs", "/root", "tmpfs", 0, "mode=0700"), 0);
  write_file(kHome + "/.rhosts.sas", "somehost\nlocalhost\n");
  ASSERT_EQ(chown((kHome + "/.rhosts.sas").c_str(), kUser, kUser), 0);
  write_file("/root/.rhosts.sas", "localhost\n");
  Server s;
  ASSERT_TRUE(s.up());
  auto trusted = [](const std::string& who, uid_t uid, const std::string& machine = "localhost") {
    return parse(run({bin_path("sasclient"), "-u", std::to_string(uid), "-m", machine, "auth", who, "wrong", "1"}))
        .status;
  };
  EXPECT_EQ(trusted("sasuser", kUser), 0) << "listed host, credential of that user";
  EXPECT_EQ(trusted("sasuser", kOther), 1) << "a credential of another uid needs the password";
  EXPECT_EQ(trusted("sasuser", kUser, "somehost"), 1) << "the source address is not that host's";
  EXPECT_EQ(trusted("root", 0), 1) << "root always needs the password";
  // Accounts that may not log in are never admitted by trust.
  for (const auto& [who, uid] : {std::pair<std::string, uid_t>{"saslocked", 2003}, {"sasnopass", 2005}}) {
    const std::string home = "/tmp/" + who;
    std::filesystem::create_directories(home);
    write_file(home + "/.rhosts.sas", "localhost\n");
    ASSERT_EQ(chown((home + "/.rhosts.sas").c_str(), uid, uid), 0);
    EXPECT_EQ(trusted(who, uid), 1) << who;
    EXPECT_EQ(
        parse(run({bin_path("sasclient"), "-u", std::to_string(uid), "-m", "localhost", "auth", who, "", "1"})).status,
        1)
        << who << " with an empty password";
    std::filesystem::remove_all(home);
  }
  EXPECT_EQ(parse(run({bin_path("sasclient"), "-n", "auth", "sasuser", "wrong"})).status, 1);
  // A credential is believed only when it is its sender's own: another
  // account naming sasuser's uid needs the password, and is not told the
  // values sasuser wrote; sasuser's own credential needs none.
  auto as = [](uid_t who, const std::string& pass) {
    const std::string id = std::to_string(who);
    return parse(run({"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
                      bin_path("sasclient"), "-u", std::to_string(kUser), "-g", std::to_string(kUser), "-m",
                      "localhost", "auth", "sasuser", pass, "1"}))
        .status;
  };
  EXPECT_EQ(as(kOther, ""), 1) << "another account's credential of sasuser";
  EXPECT_EQ(as(kOther, "wrong"), 1);
  EXPECT_EQ(as(kUser, ""), 0) << "sasuser's own";
  EXPECT_EQ(as(kOther, "spectra1"), 0) << "the password still serves";
  // A trust file others can write is not believed.
  chmod((kHome + "/.rhosts.sas").c_str(), 0666);
  EXPECT_EQ(trusted("sasuser", kUser), 1);
  umount("/root");
}

// A second host: a network namespace joined to this one by a veth pair,
// 10.71.0.1 here and 10.71.0.2 there, held by a process that waits.
class RemoteHost {
 public:
  RemoteHost() {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      if (unshare(CLONE_NEWNET) != 0) _exit(1);
      (void)!write(ready[1], "x", 1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char b;
    if (read(ready[0], &b, 1) != 1) pid_ = -1;
    close(ready[0]);
    if (pid_ < 0) return;
    const std::string pid = std::to_string(pid_);
    ok_ = run({"/usr/sbin/ip", "link", "add", "v71a", "type", "veth", "peer", "name", "v71b", "netns", pid}).status ==
              0 &&
          run({"/usr/sbin/ip", "addr", "add", "10.71.0.1/24", "dev", "v71a"}).status == 0 &&
          run({"/usr/sbin/ip", "link", "set", "v71a", "up"}).status == 0 &&
          there({"/usr/sbin/ip", "addr", "add", "10.71.0.2/24", "dev", "v71b"}).status == 0 &&
          there({"/usr/sbin/ip", "link", "set", "v71b", "up"}).status == 0;
  }
  ~RemoteHost() {
    run({"/usr/sbin/ip", "link", "del", "v71a"});
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return ok_; }
  // Runs argv on the other host.
  RunResult there(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"/usr/bin/nsenter", "--net=/proc/" + std::to_string(pid_) + "/ns/net", "--"});
    return run(argv);
  }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

// From another host a Unix credential is believed only from a reserved
// port (root's there): a user's request from any other port needs the
// password, though the host is trusted.
TEST_F(Pellorin, RemoteCredentialsComeFromAReservedPort) {
  RemoteHost remote;
  ASSERT_TRUE(remote.ok());
  write_file(kHome + "/.rhosts.sas", "10.71.0.2\n");
  ASSERT_EQ(chown((kHome + "/.rhosts.sas").c_str(), kUser, kUser), 0);
  Server s;
  ASSERT_TRUE(s.up());
  auto claim = [&](uid_t who) {
    const std::string id = std::to_string(who);
    return parse(remote.there({"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
                               bin_path("sasclient"), "-H", "10.71.0.1", "-u", std::to_string(kUser), "-g",
                               std::to_string(kUser), "-m", "10.71.0.2", "auth", "sasuser", "", "1"}))
        .status;
  };
  // The RPC library binds a reserved port for root's client only.
  EXPECT_EQ(claim(0), 0) << "root's request, from a reserved port";
  EXPECT_EQ(claim(kUser), 1) << "sasuser's own request, from a port any user may take";
  EXPECT_EQ(claim(kOther), 1) << "another user's request";
}

// ---- the store through the protocol ---------------------------------------

TEST_F(Pellorin, CreateLayOutWriteAndReadThroughTheStore) {
  make_spectrum(kData + "/s1", "1024");  // 4096 bytes
  make_spectrum(kData + "/s2", "256");   // 1024 bytes
  make_spectrum(kData + "/s3", "128");   // 512 bytes
  Server s;
  ASSERT_TRUE(s.up());
  const std::string cap = auth("sasuser", "spectra1");
  ASSERT_FALSE(cap.empty());
  EXPECT_EQ(create1(cap, "s1", "1024"), 0);
  EXPECT_EQ(create1(cap, "s2", "256"), 0);
  EXPECT_EQ(create1(cap, "s3", "128"), 0);
  EXPECT_EQ(file_size("/dev/shm/shmspectra.0"), -1) << "no object before the first layout";

  // Not placed yet: writes, reads and zeroing cannot reach counts, and say
  // what to do.
  for (const std::vector<std::string>& req :
       {std::vector<std::string>{"write", cap, kData + "/s2", "1", "0", "1", "5", "1", "4", "99"},
        std::vector<std::string>{"read", cap, kData + "/s2", "1", "0", "1", "5", "1", "4"},
        std::vector<std::string>{"zero", cap, kData + "/s2", "1"}}) {
    Reply early = sas(req);
    EXPECT_EQ(early.status, 36) << req[0];
    EXPECT_EQ(early.field["status"], "36 (No counts in the store)") << req[0];
    EXPECT_EQ(early.field["error:"], kData +
                                         "/s2: Spectrum base invalid: the spectrum has no place in the store yet; "
                                         "lay out the store (create " +
                                         kData + "/CreateAll)")
        << req[0];
  }
  // A name the store has no record of: create it first.
  make_spectrum(kData + "/s9", "16");
  EXPECT_EQ(sas({"read", cap, kData + "/s9", "1", "0", "1", "0", "1", "4"}).field["error:"],
            kData +
                "/s9: Spectrum base invalid: the spectrum has no area in the store; create it, then lay out the "
                "store (create " +
                kData + "/CreateAll)");

  EXPECT_EQ(create_all(cap), 0);
  EXPECT_EQ(file_size("/dev/shm/shmuser.0"), 180264);
  EXPECT_EQ(file_size("/dev/shm/shmspectra.0"), 5632);
  EXPECT_EQ(u32_at("/shmuser.0", 76), 0u);
  EXPECT_EQ(u32_at("/shmuser.0", 120), 4096u);
  EXPECT_EQ(u32_at("/shmuser.0", 164), 5120u);

  Reply look = sas({"lookup", cap, kData + "/s2"});
  ASSERT_EQ(look.status, 0) << look.out;
  EXPECT_EQ(look.field["address"], "0x0002c028");
  EXPECT_EQ(look.field["dimension"], "1");
  EXPECT_EQ(look.field["range"], "256 -1 -1 -1 -1 -1 -1 -1");

  Reply w = sas({"write", cap, kData + "/s2", "1", "0", "4", "10", "4", "4", "1,2,3,70000"});
  EXPECT_EQ(w.status, 0) << w.out;
  Reply r = sas({"read", cap, kData + "/s2", "1", "0", "6", "9", "6", "4"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.field["values"], "0 1 2 3 70000 0");
  EXPECT_EQ(r.field["flag"], "0x00000001") << "counts delivered little-endian";
  // What a histogramming process sees in the object.
  EXPECT_EQ(u32_at("/shmspectra.0", 4096 + 4 * 10), 1u);
  EXPECT_EQ(u32_at("/shmspectra.0", 4096 + 4 * 13), 70000u);
  EXPECT_EQ(u32_at("/shmspectra.0", 4096 + 4 * 5), 0u) << "the refused write left nothing";

  // Converted read: 16-bit, the large count overflows and is flagged.
  Reply r16 = sas({"read", cap, kData + "/s2", "1", "0", "4", "10", "4", "2"});
  EXPECT_EQ(r16.field["values"], "1 2 3 4464");
  EXPECT_EQ(r16.field["flag"], "0xffffffff");

  // Zero, then delete the middle spectrum: the third moves down with its
  // counts.
  EXPECT_EQ(sas({"write", cap, kData + "/s3", "1", "0", "1", "127", "1", "4", "42"}).status, 0);
  EXPECT_EQ(sas({"zero", cap, kData + "/s2", "1"}).status, 0);
  EXPECT_EQ(sas({"read", cap, kData + "/s2", "1", "0", "1", "10", "1", "4"}).field["values"], "0");
  EXPECT_EQ(sas({"delete", cap, kData + "/s2"}).status, 0);
  EXPECT_EQ(create_all(cap), 0);
  EXPECT_EQ(file_size("/dev/shm/shmspectra.0"), 4608);
  EXPECT_EQ(u32_at("/shmuser.0", 164), 4096u);
  EXPECT_EQ(sas({"read", cap, kData + "/s3", "1", "0", "1", "127", "1", "4"}).field["values"], "42");
  EXPECT_EQ(sas({"lookup", cap, kData + "/s2"}).status, 4) << "no record any more";

  // A delete of the directory itself empties the store and answers 0.
  EXPECT_EQ(sas({"delete", cap, kData}).status, 0);
  EXPECT_EQ(file_size("/dev/shm/shmspectra.0"), -1);
  EXPECT_EQ(file_size("/dev/shm/shmuser.0"), -1);
  EXPECT_EQ(s.bg().stop(), 0);
}

TEST_F(Pellorin, CreateRefusals) {
  make_spectrum(kData + "/s1", "64");
  write_file(kData + "/short", std::string(511, 'x'));
  // A small /dev/shm, to run out of room.
  ASSERT_EQ(mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=1m,mode=1777"), 0);
  Server s;
  ASSERT_TRUE(s.up());
  const std::string cap = auth("sasuser", "spectra1");
  struct Case {
    std::vector<std::string> create;
    int status;
    std::string text;
  } cases[] = {
      {{kData + "/nosuch", "1", "0", "64", "0", "4"}, 4, "--Spectrum does not exist on disc"},
      {{kData + "/short", "1", "0", "64", "0", "4"}, 4, "-Spectrum does not exist on disc"},
      {{kData + "/s1", "9", "0", "64", "0", "4"}, 5, "Dimension too large"},
      {{kData + "/s1", "1", "0xffffffff", "64", "0", "4"}, 5, "Invalid base value for dimension 0"},
      {{kData + "/s1", "2", "0,0", "64,0xffffffff", "0", "4"}, 5, "Invalid range value for dimension 1"},
      {{kData + "/s1", "1", "0", "64", "1", "4"}, 5, "Spectrum dimensions invalid"},
      {{kData + "/s1", "2", "0,0", "65536,65536", "0", "4"}, 5, "Spectrum too large for the store"},
      {{kData + "/s1", "1", "0", "0x100000", "0", "4"}, 8, "Insufficient shared memory space free in /dev/shm"},
      {{kData + "/CreateKey", "1", "0", "1", "0", "4"}, 0, ""},
      {{kData + "/s1", "1", "0", "64", "0", "4"}, 0, ""},
      {{kData + "/s1", "1", "0", "65", "0", "4"}, 0x22, "Shm spectrum space allocation failed"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"create", cap};
    args.insert(args.end(), c.create.begin(), c.create.end());
    Reply r = sas(args);
    EXPECT_EQ(r.status, c.status) << c.create[0] << " " << r.out;
    if (!c.text.empty()) {
      EXPECT_EQ(r.field["error:"], c.create[0] + ": " + c.text) << r.out;
    }
  }
  EXPECT_EQ(sas({"delete", cap, kData + "/nosuch"}).status, 0) << "a delete without a record succeeds";
  EXPECT_EQ(sas({"options", cap, kData + "/s1", "1", "1", "2"}).status, 0);
  Reply missing = sas({"lookup", cap, kData + "/unknown"});
  EXPECT_EQ(missing.status, 4);
  EXPECT_EQ(missing.field["error:"].rfind(kData + "/unknown: ", 0), 0u) << missing.out;
  EXPECT_EQ(s.bg().stop(), 0);
  umount("/dev/shm");
}

TEST_F(Pellorin, HalfMatrixAndHeaderReserveSizes) {
  make_spectrum(kData + "/h2", "1000,1000", 5, kUser, 2);
  make_spectrum(kData + "/h3", "100,100,100", 2, kUser, 3);
  make_spectrum(kData + "/m1", "1024", 4);
  Server s({"-f", "-h"});
  ASSERT_TRUE(s.up());
  const std::string cap = auth("sasuser", "spectra1");
  EXPECT_EQ(sas({"create", cap, kData + "/h2", "2", "0,0", "1000,1000", "1", "5"}).status, 0);
  EXPECT_EQ(sas({"create", cap, kData + "/h3", "3", "0,0,0", "100,100,100", "1", "2"}).status, 0);
  EXPECT_EQ(create1(cap, "m1", "1024"), 0);
  // Records 0..2 sizes at 40 + 44n + 40.
  EXPECT_EQ(u32_at("/shmuser.0", 80), 2002000u + 512);
  EXPECT_EQ(u32_at("/shmuser.0", 124), 343400u + 512);
  EXPECT_EQ(u32_at("/shmuser.0", 168), 4608u);
  EXPECT_EQ(create_all(cap), 0);
  // Counts start 512 bytes into the area.
  EXPECT_EQ(sas({"write", cap, kData + "/m1", "1", "0", "1", "0", "1", "4", "77"}).status, 0);
  const uint32_t m1 = u32_at("/shmuser.0", 164);
  EXPECT_EQ(u32_at("/shmspectra.0", m1 + 512), 77u);
  EXPECT_EQ(u32_at("/shmspectra.0", m1), 0u);
  // A window outside the stored half of the matrix stays inside the area.
  Reply far = sas({"read", cap, kData + "/h2", "1", "0", "1", "999,999", "1,1", "5"});
  EXPECT_NE(far.status, 0) << far.out;
}

TEST_F(Pellorin, ReadOnlyCapabilityAndUserRights) {
  make_spectrum(kData + "/s1", "64");
  make_spectrum(kData + "/private", "64", 4, kOther);
  chmod((kData + "/private").c_str(), 0600);
  Server s;
  ASSERT_TRUE(s.up());
  const std::string rw = auth("sasuser", "spectra1", 1);
  EXPECT_EQ(create1(rw, "s1", "64"), 0);
  EXPECT_EQ(create_all(rw), 0);
  const std::string ro = auth("sasother", "other2", 0);
  ASSERT_FALSE(ro.empty());
  const std::string f = kData + "/s1";
  std::vector<std::vector<std::string>> writes = {
      {"create", ro, f, "1", "0", "64", "0", "4"},
      {"delete", ro, f},
      {"wrstr", ro, f, "0", "0", "text"},
      {"write", ro, f, "1", "0", "1", "0", "1", "4", "1"},
      {"zero", ro, f, "1"},
      {"options", ro, f, "1", "0", "4"},
  };
  for (const auto& w : writes) {
    Reply r = sas(w);
    EXPECT_EQ(r.status, 8) << w[0];
    // The refusal says how to get a capability that may write.
    EXPECT_EQ(r.field["error:"], f + ": Validate error - No Write Access (the capability is read-only; unauthorise "
                                     "it, then authorise with write access, mode 1, for a writable one)")
        << w[0];
  }
  // Reads work for the other user, in a store of his own for the same
  // directory (he has no record for s1 in it).
  EXPECT_EQ(sas({"lookup", ro, f}).status, 4);
  EXPECT_EQ(sas({"names", ro, kData}).status, 0);
  // The file of another user with mode 0600 cannot be opened with the
  // user's rights, although the server runs as root.
  Reply denied = sas({"create", rw, kData + "/private", "1", "0", "64", "0", "4"});
  EXPECT_EQ(denied.status, 4);
  EXPECT_EQ(denied.field["error:"], kData + "/private: -Spectrum does not exist on disc");
  EXPECT_EQ(sas({"rdstr", rw, kData + "/private", "0", "0"}).field["error:"],
            kData + "/private: Errno: EACCES - Access to file denied");

  // Groups: the user's supplementary groups apply, root's never do.
  make_spectrum(kData + "/shared", "64", 4, 0);
  ASSERT_EQ(chown((kData + "/shared").c_str(), 0, 2100), 0);
  chmod((kData + "/shared").c_str(), 0660);
  make_spectrum(kData + "/rootonly", "64", 4, 0);
  chmod((kData + "/rootonly").c_str(), 0660);
  EXPECT_EQ(sas({"rdstr", rw, kData + "/shared", "0", "1"}).status, 0) << "sasuser is in sasshared";
  EXPECT_EQ(sas({"rdstr", ro, kData + "/shared", "0", "1"}).field["error:"],
            kData + "/shared: Errno: EACCES - Access to file denied");
  EXPECT_EQ(sas({"rdstr", rw, kData + "/rootonly", "0", "1"}).field["error:"],
            kData + "/rootonly: Errno: EACCES - Access to file denied");
}

// The server keeps the ids of the last request's user: every request still
// runs with its own user's rights, whoever came before it and whatever the
// server did as root in between.
TEST_F(Pellorin, EachRequestRunsAsItsOwnUser) {
  make_spectrum(kData + "/mine", "64");
  chmod((kData + "/mine").c_str(), 0600);
  make_spectrum(kData + "/his", "64", 4, kOther);
  chmod((kData + "/his").c_str(), 0600);
  Server s;
  ASSERT_TRUE(s.up());
  const std::string me = auth("sasuser", "spectra1", 1);
  const std::string him = auth("sasother", "other2", 0);
  ASSERT_FALSE(me.empty());
  ASSERT_FALSE(him.empty());
  const std::string denied = ": Errno: EACCES - Access to file denied";
  auto read = [](const std::string& cap, const std::string& name) {
    return sas({"rdstr", cap, kData + "/" + name, "0", "1"});
  };
  struct Step {
    const std::string* cap;
    const char* name;
    bool allowed;
  };
  const Step steps[] = {
      {&me, "mine", true},  {&me, "his", false},  {&me, "mine", true},   // the same user again
      {&him, "mine", false}, {&him, "his", true}, {&him, "his", true},
      {&me, "his", false},  {&him, "mine", false}, {&me, "mine", true},  // back and forth
  };
  for (int round = 0; round < 2; ++round) {
    for (const Step& st : steps) {
      Reply r = read(*st.cap, st.name);
      const std::string who = *st.cap == me ? "sasuser" : "sasother";
      if (st.allowed)
        EXPECT_EQ(r.status, 0) << who << " reads " << st.name << " in round " << round;
      else
        EXPECT_EQ(r.field["error:"], kData + "/" + st.name + denied) << who << " reads " << st.name;
    }
    // Work as root between requests: the reset of the last store on SIGUSR1.
    const size_t before = s.bg().out().size();
    kill(s.bg().pid(), SIGUSR1);
    EXPECT_TRUE(eventually([&] { return s.bg().out().size() > before; }));
  }
}

// The server keeps the files a user reads mapped (more of them than it
// keeps, here): each lookup shows its own file's header, a file replaced
// by another of the same size is read anew, and a deleted spectrum's file
// is let go.
TEST_F(Pellorin, KeptMappingsFollowTheFiles) {
  constexpr int kFiles = 20;
  auto name = [](int i) { return "s" + std::to_string(i); };
  for (int i = 0; i < kFiles; ++i) make_spectrum(kData + "/" + name(i), std::to_string(100 + i));
  Server s;
  ASSERT_TRUE(s.up());
  const std::string cap = auth("sasuser", "spectra1");
  for (int i = 0; i < kFiles; ++i) ASSERT_EQ(create1(cap, name(i), std::to_string(100 + i)), 0) << i;
  auto range_of = [&](int i) {
    Reply r = sas({"lookup", cap, kData + "/" + name(i)});
    return r.status == 0 ? r.field["range"].substr(0, r.field["range"].find(' ')) : "status " + std::to_string(r.status);
  };
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < kFiles; ++i) EXPECT_EQ(range_of(i), std::to_string(100 + i)) << name(i) << " round " << round;

  // s3, just read (its mapping kept), replaced by a file of the same size
  // whose first channel is 5.
  EXPECT_EQ(range_of(3), "103");
  EXPECT_EQ(range_of(4), "104");
  const std::string s3 = kData + "/s3", fresh = kData + "/fresh";
  RunResult made = run({bin_path("specfile"), "create", fresh, "--dim", "1", "--base", "5", "--range", "103",
                        "--type", "4"});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(chown(fresh.c_str(), kUser, kUser), 0);
  ASSERT_EQ(file_size(fresh), file_size(s3));
  ASSERT_EQ(rename(fresh.c_str(), s3.c_str()), 0);
  EXPECT_EQ(range_of(4), "104");
  Reply look = sas({"lookup", cap, s3});
  ASSERT_EQ(look.status, 0) << look.out;
  EXPECT_EQ(look.field["base"].substr(0, look.field["base"].find(' ')), "5") << look.out;

  // A deleted spectrum: its record goes, and so does the mapping of its file.
  EXPECT_EQ(sas({"delete", cap, kData + "/s5"}).status, 0);
  EXPECT_EQ(sas({"lookup", cap, kData + "/s5"}).status, 4);
  EXPECT_EQ(range_of(6), "106");
}

TEST_F(Pellorin, ReadLimitsAndReplyLength) {
  make_spectrum(kData + "/big", "4096");
  Server s;
  ASSERT_TRUE(s.up());
  const std::string cap = auth("sasuser", "spectra1");
  EXPECT_EQ(create1(cap, "big", "4096"), 0);
  EXPECT_EQ(create_all(cap), 0);
  Reply full = sas({"read", cap, kData + "/big", "1", "0", "2048", "0", "4096", "4"});
  EXPECT_EQ(full.status, 0);
  EXPECT_EQ(full.field["length"], "8192");
  EXPECT_EQ(sas({"read", cap, kData + "/big", "1", "0", "2049", "0", "4096", "4"}).status, 5);
  EXPECT_EQ(sas({"read", cap, kData + "/big", "1", "0", "8193", "0", "4096", "0"}).status, 5);
  EXPECT_EQ(sas({"read", cap, kData + "/big", "1", "0", "1", "0", "4096", "7"}).status, 5);
  // A count that wraps in 32 bits is still far too long.
  EXPECT_EQ(sas({"read", cap, kData + "/big", "1", "0", "0x40000001", "0", "4096", "4"}).status, 5);
  EXPECT_EQ(sas({"error", cap}).field["text"], kData + "/big: Requested length too long");
  // Refused before the capability is looked at.
  EXPECT_EQ(sas({"read", "0123456789abcd00", kData + "/big", "1", "0", "2049", "0", "4096", "4"}).status, 5);

  // Fewer cells than asked (count beyond the window, or down-sampling):
  // the reply keeps its length and the rest is zero.
  EXPECT_EQ(sas({"write", cap, kData + "/big", "1", "0", "4", "0", "4", "4", "5,6,7,8"}).status, 0);
  Reply few = sas({"read", cap, kData + "/big", "1", "0", "6", "0", "4", "4"});
  EXPECT_EQ(few.field["values"], "5 6 7 8 0 0");
  Reply grouped = sas({"read", cap, kData + "/big", "1", "0", "4", "0", "4", "4", "2"});
  EXPECT_EQ(grouped.field["values"], "6 8 0 0") << grouped.out;

  // Write data shorter than the count is refused before anything is done.
  Reply shortw = sas({"write", cap, kData + "/big", "1", "0", "4", "0", "4", "4", "1,2"});
  EXPECT_EQ(shortw.status, 5);
  EXPECT_EQ(sas({"read", cap, kData + "/big", "1", "0", "2", "0", "2", "4"}).field["values"], "5 6");
  EXPECT_EQ(sas({"write", cap, kData + "/big", "1", "0", "1", "0", "1", "9", "1"}).status, 5);
  EXPECT_EQ(sas({"write", cap, kData + "/big", "2", "0", "1", "0", "1", "4", "1"}).status, 5);
  EXPECT_EQ(sas({"zero", cap, kData + "/big", "3"}).status, 5);
}

TEST_F(Pellorin, StringsAndListing) {
  make_spectrum(kData + "/s1", "64");
  Server s;
  ASSERT_TRUE(s.up());
  const std::string cap = auth("sasuser", "spectra1");
  EXPECT_EQ(sas({"wrstr", cap, kData + "/s1", "0", "3", "hello world"}).status, 0);
  Reply r = sas({"rdstr", cap, kData + "/s1", "0", "3"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.field["text"], "hello world");
  EXPECT_EQ(create1(cap, "s1", "64"), 0);
  Reply look = sas({"lookup", cap, kData + "/s1"});
  EXPECT_EQ(look.field["information"], "0x20000000") << "text 3 is slot 2";
  Reply names = sas({"names", cap, kData});
  EXPECT_EQ(names.status, 0);
  EXPECT_EQ(names.field["end"], "TRUE");
}

// ---- malformed requests ----------------------------------------------------

// An RPC call datagram: header with AUTH_NONE, then the argument bytes.
std::string call_datagram(uint32_t xid, uint32_t proc, const std::string& args, uint32_t prog = 28000235) {
  std::string d;
  auto put = [&d](uint32_t v) {
    char b[4];
    plosk::store_be32(b, v);
    d.append(b, 4);
  };
  put(xid);
  put(0);  // CALL
  put(2);  // RPC version
  put(prog);
  put(2);
  put(proc);
  put(0);  // cred AUTH_NONE
  put(0);
  put(0);  // verf AUTH_NONE
  put(0);
  return d + args;
}

// Sends a datagram to the server; returns the accept status of the reply
// (0 SUCCESS, 3 PROC_UNAVAIL, 4 GARBAGE_ARGS, ...) and the result bytes.
std::pair<int, std::string> exchange(const std::string& datagram) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct timeval tv {2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_port = htons(10235);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  char buf[9000];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  close(fd);
  if (n < 24) return {-1, ""};
  // xid, REPLY, MSG_ACCEPTED, verf (flavour, length 0), accept status.
  return {static_cast<int>(plosk::load_be32(buf + 20)), std::string(buf + 24, static_cast<size_t>(n) - 24)};
}

std::string be(uint32_t v) {
  char b[4];
  plosk::store_be32(b, v);
  return std::string(b, 4);
}

std::string xdr_string(const std::string& s, uint32_t claimed = UINT32_MAX) {
  std::string d = be(claimed == UINT32_MAX ? static_cast<uint32_t>(s.size()) : claimed) + s;
  while (d.size() % 4) d += '\0';
  return d;
}

TEST_F(Pellorin, MalformedDatagrams) {
  make_spectrum(kData + "/s1", "64");
  Server s;
  ASSERT_TRUE(s.up());
  const std::string cap = auth("sasuser", "spectra1");
  std::string capbytes;
  for (int i = 0; i < 8; ++i) capbytes += static_cast<char>(std::stoi(cap.substr(2 * i, 2), nullptr, 16));
  EXPECT_EQ(create1(cap, "s1", "64"), 0);
  EXPECT_EQ(create_all(cap), 0);

  EXPECT_EQ(exchange(call_datagram(1, 7, "")).first, 3);
  EXPECT_EQ(exchange(call_datagram(2, 15, "")).first, 3);
  EXPECT_EQ(exchange(call_datagram(3, 0, "")).first, 0);

  const std::string path = xdr_string(kData + "/s1");
  std::string eights;
  for (int i = 0; i < 8; ++i) eights += be(0);
  struct Case {
    const char* what;
    uint32_t proc;
    std::string args;
    int accept;
  } cases[] = {
      {"truncated capability", 4, capbytes.substr(0, 5), 4},
      {"path length past the datagram", 4, capbytes + be(200) + "abc", 4},
      {"path longer than 255", 4, capbytes + xdr_string(std::string(256, 'a')), 4},
      {"huge user name", 1, xdr_string("sasuser", 0xFFFFFFF0u), 4},
      {"write data length past the datagram", 10,
       capbytes + path + be(1) + be(0) + be(1) + eights + eights + be(4) + be(0x7FFFFFFF) + "abcd", 4},
      {"truncated read request", 9, capbytes + path + be(1) + be(0), 4},
      {"huge count and type in a read", 9,
       capbytes + path + be(1) + be(0) + be(0xFFFFFFFF) + eights + eights + eights + be(0xFFFFFFFF), 0},
      {"out-of-range enum in array options", 11,
       capbytes + path + be(1) + be(0) + be(4) + be(0x7FFFFFFF), 0},
      {"huge write count with little data", 10,
       capbytes + path + be(1) + be(0) + be(0xFFFFFFFF) + eights + eights + be(4) + xdr_string("abcd"), 0},
  };
  uint32_t xid = 100;
  // Right after a real authorisation, an authorise that stops after the
  // user name must not find the earlier password in the receive buffer.
  ASSERT_EQ(auth("sasuser", "spectra1"), cap);
  EXPECT_EQ(exchange(call_datagram(xid++, 1, xdr_string("sasuser"))).first, 4);
  for (const Case& c : cases) {
    auto [accept, body] = exchange(call_datagram(xid++, c.proc, c.args));
    EXPECT_EQ(accept, c.accept) << c.what;
    if (c.accept == 0 && (c.proc == 9 || c.proc == 10)) {
      ASSERT_GE(body.size(), 4u) << c.what;
      EXPECT_EQ(plosk::load_be32(body.data()), 5u) << c.what;
    }
    ASSERT_EQ(exchange(call_datagram(xid++, 0, "")).first, 0) << "still serving after " << c.what;
  }
  // Garbage arguments run nothing and record no error text.
  EXPECT_EQ(sas({"error", cap}).field["text"].find("Type"), std::string::npos);
  EXPECT_TRUE(s.bg().running());
}

TEST_F(Pellorin, HostileSharedMemory) {
  make_spectrum(kData + "/s1", "64");
  // Another user plants the user object of the first free entry, records
  // and all: the server puts one of its own in its place.
  int fd = open("/dev/shm/shmuser.0", O_RDWR | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 180264), 0);
  const int32_t planted_header[6] = {0x400000, 1, 4096, 0, 0, 0x403};
  ASSERT_EQ(pwrite(fd, planted_header, sizeof planted_header, 0), static_cast<ssize_t>(sizeof planted_header));
  ASSERT_EQ(pwrite(fd,
                   "\x05"
                   "fake1",
                   6, 40),
            6);
  ASSERT_EQ(fchown(fd, kOther, kOther), 0);
  close(fd);
  Server s;
  ASSERT_TRUE(s.up());
  const std::string cap = auth("sasuser", "spectra1");
  EXPECT_EQ(create1(cap, "s1", "64"), 0);
  EXPECT_EQ(create_all(cap), 0);
  struct stat st;
  ASSERT_EQ(stat("/dev/shm/shmuser.0", &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "the records are the server's to write";
  EXPECT_EQ(sas({"names", cap, kData}).names, std::vector<std::string>{"s1"}) << "nothing of the planted records";
  EXPECT_EQ(sas({"write", cap, kData + "/s1", "1", "0", "1", "3", "1", "4", "9"}).status, 0);

  // Another user can neither write nor shrink the records.
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(kOther) != 0 || setuid(kOther) != 0) _exit(2);
    const bool opened = open("/dev/shm/shmuser.0", O_RDWR) >= 0;
    const bool shrunk = truncate("/dev/shm/shmuser.0", 0) == 0;
    _exit(opened || shrunk ? 1 : 0);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  // Records edited under the server (by root) do not move its accesses.
  fd = open("/dev/shm/shmuser.0", O_RDWR);
  uint32_t far = 0x7FFFFF00;
  ASSERT_EQ(pwrite(fd, &far, 4, 40 + 36), 4);
  ASSERT_EQ(pwrite(fd, &far, 4, 40 + 40), 4);
  close(fd);
  EXPECT_EQ(sas({"read", cap, kData + "/s1", "1", "0", "1", "3", "1", "4"}).field["values"], "9");
  // Records shrunk away under the server are made again from its own copy.
  ASSERT_EQ(truncate("/dev/shm/shmuser.0", 0), 0);
  EXPECT_EQ(sas({"lookup", cap, kData + "/s1"}).status, 0);
  EXPECT_EQ(file_size("/dev/shm/shmuser.0"), 180264);
  EXPECT_EQ(u32_at("/shmuser.0", 40 + 40), 256u) << "the record's size as the server wrote it";
  EXPECT_EQ(sas({"read", cap, kData + "/s1", "1", "0", "1", "3", "1", "4"}).field["values"], "9");
  // The spectrum object truncated under the server: the request fails, the
  // server goes on.
  ASSERT_EQ(truncate("/dev/shm/shmspectra.0", 0), 0);
  EXPECT_EQ(sas({"read", cap, kData + "/s1", "1", "0", "1", "3", "1", "4"}).status, 8);
  EXPECT_EQ(sas({"write", cap, kData + "/s1", "1", "0", "1", "3", "1", "4", "1"}).status, 8);
  EXPECT_EQ(sas({"zero", cap, kData + "/s1", "1"}).status, 8);
  EXPECT_TRUE(s.bg().running());
  EXPECT_EQ(sas({"-n", "null"}).out, "null reply\n");
  // A new layout gives the object its size again.
  EXPECT_EQ(create_all(cap), 0);
  EXPECT_EQ(sas({"read", cap, kData + "/s1", "1", "0", "1", "3", "1", "4"}).status, 0);
  EXPECT_EQ(s.bg().stop(), 0);

  // A store an earlier server left open to everybody keeps its records and
  // becomes the server's; a damaged one left behind becomes an empty store.
  ASSERT_EQ(chmod("/dev/shm/shmuser.0", 0666), 0);
  ASSERT_EQ(chown("/dev/shm/shmuser.0", kUser, kUser), 0);
  {
    Server again;
    ASSERT_TRUE(again.up());
    const std::string cap2 = auth("sasuser", "spectra1");
    EXPECT_EQ(sas({"lookup", cap2, kData + "/s1"}).status, 0);
    ASSERT_EQ(stat("/dev/shm/shmuser.0", &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(again.bg().stop(), 0);
  }
  ASSERT_EQ(truncate("/dev/shm/shmuser.0", 100), 0);
  {
    Server again;
    ASSERT_TRUE(again.up());
    const std::string cap2 = auth("sasuser", "spectra1");
    EXPECT_EQ(sas({"lookup", cap2, kData + "/s1"}).status, 4) << "the records were lost with the object";
    EXPECT_EQ(create1(cap2, "s1", "64"), 0);
    EXPECT_EQ(create_all(cap2), 0);
    EXPECT_EQ(sas({"write", cap2, kData + "/s1", "1", "0", "1", "3", "1", "4", "5"}).status, 0);
    EXPECT_EQ(file_size("/dev/shm/shmuser.0"), 180264);
  }
}

// A layout that /dev/shm cannot hold fails, and the store stays as it was
// laid out before.
TEST_F(Pellorin, LayoutTheFileSystemCannotHoldFails) {
  make_spectrum(kData + "/small", "64");
  make_spectrum(kData + "/a", "262144");  // 1 MiB each
  make_spectrum(kData + "/b", "262144");
  make_spectrum(kData + "/c", "262144");
  ASSERT_EQ(mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=2m,mode=1777"), 0);
  {
    Server s;
    ASSERT_TRUE(s.up());
    const std::string cap = auth("sasuser", "spectra1");
    EXPECT_EQ(create1(cap, "small", "64"), 0);
    EXPECT_EQ(create_all(cap), 0);
    EXPECT_EQ(sas({"write", cap, kData + "/small", "1", "0", "1", "7", "1", "4", "42"}).status, 0);
    // Each fits the free space on its own; together they do not.
    for (const char* n : {"a", "b", "c"}) EXPECT_EQ(create1(cap, n, "262144"), 0) << n;
    Reply all = sas({"create", cap, kData + "/CreateAll", "1", "0", "1", "0", "4"});
    EXPECT_EQ(all.status, 0x23);
    EXPECT_EQ(all.field["status"], "35 (Store layout failed)");
    EXPECT_EQ(all.field["error:"].rfind(kData + "/CreateAll: Shared memory segment creation failed: /dev/shm cannot "
                                                "hold the store (",
                                        0),
              0u)
        << all.out;
    EXPECT_EQ(file_size("/dev/shm/shmspectra.0"), 256) << "the object keeps its size";
    EXPECT_EQ(sas({"read", cap, kData + "/small", "1", "0", "1", "7", "1", "4"}).field["values"], "42");
    EXPECT_EQ(sas({"write", cap, kData + "/a", "1", "0", "1", "0", "1", "4", "1"}).status, 36);
    // With room again the layout works.
    EXPECT_EQ(sas({"delete", cap, kData + "/c"}).status, 0);
    EXPECT_EQ(sas({"delete", cap, kData + "/b"}).status, 0);
    EXPECT_EQ(create_all(cap), 0);
    EXPECT_EQ(sas({"write", cap, kData + "/a", "1", "0", "1", "0", "1", "4", "1"}).status, 0);
    EXPECT_EQ(sas({"read", cap, kData + "/small", "1", "0", "1", "7", "1", "4"}).field["values"], "42");
    EXPECT_EQ(s.bg().stop(), 0);
  }
  umount2("/dev/shm", MNT_DETACH);
}

// Bit 8 of a write's type word tells the order of the values sent: the
// same values arrive whichever order a client uses, and reads deliver host
// order with flag bit 0.
TEST_F(Pellorin, WritesHonourTheByteOrderBit) {
  make_spectrum(kData + "/o", "16");
  make_spectrum(kData + "/o16", "16", 2);
  Server s;
  ASSERT_TRUE(s.up());
  const std::string cap = auth("sasuser", "spectra1");
  EXPECT_EQ(create1(cap, "o", "16"), 0);
  EXPECT_EQ(sas({"create", cap, kData + "/o16", "1", "0", "16", "0", "2"}).status, 0);
  EXPECT_EQ(create_all(cap), 0);
  for (const char* order : {"host", "little", "big"}) {
    const std::string v = std::string(order) == "big" ? "7,258" : std::string(order) == "little" ? "8,259" : "9,260";
    ASSERT_EQ(sas({"-e", order, "write", cap, kData + "/o", "1", "0", "2", "0", "2", "4", v}).status, 0) << order;
    Reply r = sas({"read", cap, kData + "/o", "1", "0", "2", "0", "2", "4"});
    EXPECT_EQ(r.field["values"], v.substr(0, 1) + " " + v.substr(2)) << order;
    EXPECT_EQ(r.field["flag"], "0x00000001");
    ASSERT_EQ(
        sas({"-e", order, "write", cap, kData + "/o16", "1", "0", "2", "0", "2", "3", "-2," + v.substr(2)}).status, 0);
    EXPECT_EQ(sas({"read", cap, kData + "/o16", "1", "0", "2", "0", "2", "2"}).field["values"], "65534 " + v.substr(2));
  }
  EXPECT_EQ(u32_at("/shmspectra.0", 0), 7u) << "the big-endian values stored in host order";
  EXPECT_EQ(sas({"-e", "middle", "null"}).status, -1);
}

// ---- signals and exit ------------------------------------------------------

TEST_F(Pellorin, SignalsResetListAndEnd) {
  make_spectrum(kData + "/s1", "64");
  Server s;
  ASSERT_TRUE(s.up());
  const std::string cap = auth("sasuser", "spectra1");
  EXPECT_EQ(create1(cap, "s1", "64"), 0);
  EXPECT_EQ(create_all(cap), 0);
  kill(s.bg().pid(), SIGUSR2);
  EXPECT_TRUE(eventually([&] { return s.bg().out().find("Pellorin entry 0: uid 2001") != std::string::npos; }))
      << s.bg().out();
  EXPECT_NE(s.bg().out().find("/s1 offset 0 base="), std::string::npos);
  kill(s.bg().pid(), SIGUSR1);
  EXPECT_TRUE(eventually([&] { return s.bg().out().find("Shm Spectrum Server: shmInitTable user 0") != std::string::npos; }));
  EXPECT_EQ(file_size("/dev/shm/shmspectra.0"), -1);
  EXPECT_EQ(sas({"lookup", cap, kData + "/s1"}).status, 4);
  EXPECT_TRUE(s.bg().running());

  // SIGTERM: status 0; the store stays for the next server and the
  // histogrammers, and holds exactly the objects of live entries.
  EXPECT_EQ(s.bg().stop(SIGTERM), 0);
  std::vector<std::string> left;
  for (auto& e : std::filesystem::directory_iterator("/dev/shm")) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"shmcontrol", "shmuser.0"}));
  {
    Server again;
    ASSERT_TRUE(again.up());
    const std::string cap2 = auth("sasuser", "spectra1");
    EXPECT_EQ(sas({"delete", cap2, kData + "/DeleteAll"}).status, 0);
    EXPECT_EQ(again.bg().stop(SIGHUP), 0);
  }
  left.clear();
  for (auto& e : std::filesystem::directory_iterator("/dev/shm")) left.push_back(e.path().filename());
  EXPECT_EQ(left, (std::vector<std::string>{"shmcontrol"}));
}

}  // namespace
