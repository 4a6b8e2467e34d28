// The server shell: its allow-list and settings, its signals, its fault
// guard, and a tiny ONC RPC server built on it in a few lines (the way the
// next servers use it).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "as_user.h"
#include "rpc_datagram.h"
#include "server_shell.h"
#include "testsupport.h"

using namespace plosk::test;
namespace srv = plosk::server;

namespace {

// ---- the tiny server ----------------------------------------------------------

constexpr u_long kProgram = 0x20000099;
constexpr u_long kVersion = 1;
// The servers of these tests take this one port in turn, so a test has to wait for its server's
// end before another can bind it.
constexpr int kPort = 10299;
constexpr u_long kAddOne = 1;   // u_int -> u_int + 1
constexpr u_long kSignals = 2;  // -> SIGUSR1 handled so far
constexpr u_long kWho = 3;      // -> the uid of the request's peer

// Changed by the handler that tiny_server gives to serve, and read by kSignals. It counts in the
// forked server; the test process keeps its own copy at 0, so a new server starts from 0.
u_int usr1_seen = 0;

template <class F>
xdrproc_t xdr(F f) {
  // The typed filters and xdrproc_t have different signatures. The step through void (*)() keeps
  // the compiler from warning about a cast between unlike function types.
  return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(f));
}

// Each path through the switch sends exactly one answer, a result or an RPC error; a path without
// one would leave the caller waiting until it gives up.
void tiny_dispatch(svc_req* rq, SVCXPRT* t) {
  u_int v = 0;
  switch (rq->rq_proc) {
    case 0:
      svc_sendreply(t, xdr(xdr_void), nullptr);
      return;
    case kAddOne:
      // within_datagram keeps the decoding inside the bytes of this request. A call without its
      // argument therefore fails here and is answered as undecodable, instead of picking up what
      // an earlier request left in the buffer.
      if (!svc_getargs(t, xdr(srv::within_datagram<u_int, xdr_u_int>), reinterpret_cast<char*>(&v))) {
        svcerr_decode(t);
        return;
      }
      ++v;
      svc_sendreply(t, xdr(xdr_u_int), reinterpret_cast<char*>(&v));
      return;
    case kSignals:
      svc_sendreply(t, xdr(xdr_u_int), reinterpret_cast<char*>(&usr1_seen));
      return;
    case kWho: {
      const srv::Peer* p = srv::current_peer();
      // 0xEEEE marks a request without a known peer; it differs from 0 and 2002, the uids the
      // tests expect.
      v = p ? static_cast<u_int>(p->uid) : 0xEEEEu;
      svc_sendreply(t, xdr(xdr_u_int), reinterpret_cast<char*>(&v));
      return;
    }
    default:
      svcerr_noproc(t);
  }
}

// The whole server: bind, allow-list, serve loop, its routines.
int tiny_server() {
  // Opened before the port is bound: a test that sees the port in use may send SIGTERM or SIGUSR1
  // at once.
  srv::Signals signals;
  if (!signals.open({SIGTERM, SIGUSR1})) return 2;
  const srv::NetSettings net = srv::read_net_settings("TINY", "127.0.0.1", "127.0.0.1");
  srv::UdpSettings u;
  u.bind = net.bind;
  u.bind_length = net.bind_length;
  u.first_port = u.last_port = kPort;
  // The server gets pointers into `net`, so `net` must outlive it; being declared first, it is
  // destroyed last.
  u.allowed = &net.allowed;
  // Without this variable the pointer keeps its default and users are not checked.
  if (std::getenv("TINY_CHECK_USERS")) u.users = &net.users;
  srv::UdpServer udp;
  if (!net.error.empty() || !udp.bind(u) || !udp.attach(kProgram, kVersion, tiny_dispatch)) return 3;
  // SIGUSR1 is counted and the loop goes on; any other signal, here SIGTERM, gives false and ends
  // it. The value of serve becomes the exit status, which the tests expect to be 0.
  return srv::serve(signals, [](int sig) { return sig == SIGUSR1 ? (++usr1_seen, true) : false; });
}

// The settings are made in the child, so the test process's environment stays as it was. Variables
// set there before the fork are inherited, which is how TINY_ALLOWED_USERS gets in. The child
// leaves by _exit, so it does not run the exit handlers it inherited from the test program.
pid_t start_tiny(const char* bind, bool users = false) {
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("TINY_BIND_ADDRESS", bind, 1);
    if (users) setenv("TINY_CHECK_USERS", "1", 1);
    _exit(tiny_server());
  }
  return pid;
}

// Folds both ways to end into one number, as a shell does: an exit gives its status, a death by
// signal 9 gives 137. A failing waitpid gives -1.
int wait_status(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// `from` is the address the request is sent from, which lets a test speak as a host outside the
// allow-list.
std::string call(uint32_t xid, uint32_t proc, const std::string& args = "", const char* from = "127.0.0.1") {
  return exchange(call_header(xid, kProgram, proc, kVersion) + args, "127.0.0.1", from, 2000, kPort);
}

std::string arg(uint32_t v) {
  std::string s;
  put32(s, v);
  return s;
}

TEST(TinyServer, ServesAllowedPeersOneRoutineAndSignals) {
  const pid_t server = start_tiny("0.0.0.0");
  // A datagram sent before the server has bound its port would be lost, so the tests wait for it
  // first.
  ASSERT_TRUE(wait_udp_bound(kPort));
  EXPECT_EQ(accept_status(call(1, 0)), 0);
  const std::string r = call(2, kAddOne, arg(41));
  EXPECT_EQ(accept_status(r), 0);
  // An accepted reply holds the xid, the message type, the reply status, two words of verifier and
  // the accept status, so the result is word 6, counted from 0.
  EXPECT_EQ(word(r, 6), 42u);
  // Outside the allow-list: denied, AUTH_ERROR / AUTH_TOOWEAK.
  const std::string denied = call(3, kAddOne, arg(1), "127.0.0.2");
  EXPECT_EQ(accept_status(denied), 101);
  // A denied reply is shorter: after the xid, type and reply status come the reason and, as word
  // 4, the authentication status; 5 is AUTH_TOOWEAK.
  EXPECT_EQ(word(denied, 4), 5u);
  // A short request is never decoded with the bytes of the one before.
  EXPECT_EQ(word(call(4, kAddOne, arg(7)), 6), 8u);
  EXPECT_EQ(accept_status(call(5, kAddOne)), 4);
  // The accept statuses in this group are 4 for arguments that cannot be decoded, 3 for an unknown
  // procedure and 1 for an unknown program.
  EXPECT_EQ(accept_status(call(6, 9)), 3);
  EXPECT_EQ(accept_status(exchange(call_header(7, kProgram + 1, 0, kVersion), "127.0.0.1", "127.0.0.1", 2000, kPort)),
            1);
  // Signals are taken between requests, each in turn.
  for (uint32_t n = 1; n <= 2; ++n) {
    kill(server, SIGUSR1);
    // The count must be seen before the next signal is sent, because two pending SIGUSR1 would
    // merge into one.
    EXPECT_TRUE(eventually([&] { return word(call(10 + n, kSignals), 6) == n; })) << n;
  }
  kill(server, SIGTERM);
  EXPECT_EQ(wait_status(server), 0);
}

TEST(TinyServer, ServesRootAndTheListedUsersAndTellsTheRoutineWho) {
  // Without a user check, every user is served, and the routine learns who
  // asked.
  pid_t server = start_tiny("127.0.0.1");
  ASSERT_TRUE(wait_udp_bound(kPort));
  EXPECT_EQ(word(call(1, kWho), 6), 0u);
  EXPECT_EQ(word(as_user(kOtherUid, [] { return call(2, kWho); }), 6), kOtherUid);
  kill(server, SIGTERM);
  EXPECT_EQ(wait_status(server), 0);
  // With it, another user is denied (AUTH_ERROR / AUTH_TOOWEAK).
  server = start_tiny("127.0.0.1", true);
  ASSERT_TRUE(wait_udp_bound(kPort));
  EXPECT_EQ(word(call(3, kWho), 6), 0u);
  const std::string denied = as_user(kOtherUid, [] { return call(4, kWho); });
  EXPECT_EQ(accept_status(denied), 101);
  EXPECT_EQ(word(denied, 4), 5u);
  // The running server has its own copy of the environment and does not see this; the next one
  // inherits it at its fork. That is also why it can be unset right after the start.
  setenv("TINY_ALLOWED_USERS", "root 2002", 1);
  kill(server, SIGTERM);
  EXPECT_EQ(wait_status(server), 0);
  server = start_tiny("127.0.0.1", true);
  unsetenv("TINY_ALLOWED_USERS");
  ASSERT_TRUE(wait_udp_bound(kPort));
  EXPECT_EQ(word(as_user(kOtherUid, [] { return call(5, kWho); }), 6), kOtherUid);
  kill(server, SIGTERM);
  EXPECT_EQ(wait_status(server), 0);
}

TEST(TinyServer, BindsTheSettingsAddressOnly) {
  const pid_t server = start_tiny("127.0.0.1");
  ASSERT_TRUE(wait_udp_bound(kPort));
  EXPECT_EQ(accept_status(call(1, 0)), 0);
  EXPECT_EQ(accept_status(exchange(call_header(2, kProgram, 0, kVersion), "127.0.0.2", "127.0.0.1", 500, kPort)), -1);
  kill(server, SIGTERM);
  EXPECT_EQ(wait_status(server), 0);
}

// The first server holds 10299 throughout. A range of that one port must fail at the bind step,
// while the range 10299 to 10301 moves on to 10300. A server that was not bound cannot attach a
// program.
TEST(UdpServer, TakesTheFirstFreePortAndNamesTheFailingStep) {
  srv::UdpServer first, second, third;
  srv::UdpSettings u;
  u.first_port = u.last_port = kPort;
  ASSERT_TRUE(first.bind(u));
  EXPECT_EQ(first.port(), kPort);
  EXPECT_FALSE(second.bind(u));
  EXPECT_EQ(second.failure().step, srv::Step::kBind);
  EXPECT_EQ(second.failure().error, EADDRINUSE);
  u.last_port = kPort + 2;
  ASSERT_TRUE(third.bind(u));
  EXPECT_EQ(third.port(), kPort + 1);
  EXPECT_FALSE(srv::UdpServer().attach(kProgram, kVersion, tiny_dispatch));
}

// ---- allow-list and settings --------------------------------------------------

sockaddr_storage peer(const char* text, socklen_t* length) {
  sockaddr_storage a{};
  EXPECT_TRUE(srv::make_address(text, 0, &a, length)) << text;
  return a;
}

TEST(PeerList, MatchesAddressesNetworksAndNames) {
  struct Case {
    const char* list;
    const char* peer;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.0/8", "127.200.3.4", true},
      {"10.1.0.0/16, 127.0.0.0/8", "127.0.0.9", true},
      {"10.1.0.0/16 192.168.0.0/24", "10.2.0.1", false},
      {"192.168.1.128/25", "192.168.1.200", true},
      {"192.168.1.128/25", "192.168.1.100", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"::1", "::1", true},
      {"::1", "::2", false},
      {"fd00::/8", "fd12:3456::1", true},
      {"fd00::/8", "fe80::1", false},
      {"127.0.0.1", "::ffff:127.0.0.1", true},  // IPv4 through an IPv6 socket
      {"::1", "127.0.0.1", false},
      {"localhost", "127.0.0.1", true},
      {"", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    srv::PeerList list;
    EXPECT_TRUE(list.add(c.list)) << c.list;
    socklen_t len = 0;
    const sockaddr_storage a = peer(c.peer, &len);
    EXPECT_EQ(list.allows(reinterpret_cast<const sockaddr*>(&a), len), c.allowed) << c.list << " / " << c.peer;
  }
  socklen_t len = 0;
  const sockaddr_storage a = peer("203.0.113.7", &len);
  EXPECT_TRUE(srv::PeerList::any().allows(reinterpret_cast<const sockaddr*>(&a), len));
  EXPECT_FALSE(srv::PeerList().allows(reinterpret_cast<const sockaddr*>(&a), len));
}

TEST(PeerList, NamesTheFirstWordItCannotUse) {
  // The prefixes 33 and 129 are one past the longest for IPv4 and IPv6, and a name takes no prefix
  // at all. The good address in front must not hide the bad word, which is reported exactly as
  // written.
  for (const char* bad : {"300.1.1.1", "10.0.0.0/33", "10.0.0.0/x", "localhost/8", "::1/129", "no-such-host.invalid"}) {
    srv::PeerList list;
    std::string word;
    EXPECT_FALSE(list.add(std::string("127.0.0.1, ") + bad, &word)) << bad;
    EXPECT_EQ(word, bad);
  }
}

TEST(NetSettings, ReadsBindAddressAndAllowedHosts) {
  unsetenv("SHELLT_BIND_ADDRESS");
  unsetenv("SHELLT_ALLOWED_HOSTS");
  srv::NetSettings s = srv::read_net_settings("SHELLT", "127.0.0.1", "127.0.0.0/8");
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(srv::peer_text(reinterpret_cast<sockaddr*>(&s.bind), s.bind_length), "127.0.0.1");
  socklen_t len = 0;
  sockaddr_storage a = peer("127.9.9.9", &len);
  EXPECT_TRUE(s.allowed.allows(reinterpret_cast<sockaddr*>(&a), len));

  // An IPv6 bind address is an error by default and is accepted once the caller asks for both
  // families.
  setenv("SHELLT_BIND_ADDRESS", "::1", 1);
  EXPECT_EQ(srv::read_net_settings("SHELLT", "127.0.0.1", "127.0.0.0/8").error,
            "SHELLT_BIND_ADDRESS is not an IPv4 address: ::1");
  s = srv::read_net_settings("SHELLT", "127.0.0.1", "127.0.0.0/8", srv::Families::kIPv4AndIPv6);
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(srv::peer_text(reinterpret_cast<sockaddr*>(&s.bind), s.bind_length), "::1");
  setenv("SHELLT_BIND_ADDRESS", "0.0.0.0", 1);
  setenv("SHELLT_ALLOWED_HOSTS", "127.0.0.1,bad/word", 1);
  EXPECT_EQ(srv::read_net_settings("SHELLT", "127.0.0.1", "").error, "SHELLT_ALLOWED_HOSTS: cannot use bad/word");
  unsetenv("SHELLT_BIND_ADDRESS");
  unsetenv("SHELLT_ALLOWED_HOSTS");
}

// ---- signals ------------------------------------------------------------------

TEST(Signals, AreTakenOnceEachInTheOrderOfTheList) {
  // Opening the signals changes how the whole process receives them, so this happens in a child,
  // whose exit status carries the verdict.
  const pid_t child = fork();
  if (child == 0) {
    srv::Signals s;
    if (!s.open({SIGTERM, SIGUSR2, SIGUSR1})) _exit(2);
    // Raised twice but still pending once, as ordinary signals do not queue. SIGTERM is raised
    // last and must come first, since the list given to open decides the order.
    raise(SIGUSR1);
    raise(SIGUSR1);
    raise(SIGTERM);
    std::string seen;
    s.take([&](int sig) {
      seen += sig == SIGTERM ? "T" : sig == SIGUSR1 ? "1" : "2";
      return true;
    });
    // A false stops the round.
    raise(SIGUSR2);
    // SIGUSR2 stands before SIGUSR1 in the list, and its false ends the round. Were SIGUSR1 still
    // handed over, an x would spoil the expected "T12".
    raise(SIGUSR1);
    const bool went_on = s.take([&](int sig) {
      seen += sig == SIGUSR2 ? "2" : "x";
      return false;
    });
    _exit(seen == "T12" && !went_on ? 0 : 1);
  }
  EXPECT_EQ(wait_status(child), 0);
}

// ---- fault guard ---------------------------------------------------------------

// A shared-memory object of two pages, mapped, then cut to nothing.
struct Shrunk {
  // The mapping keeps its 8192 bytes while the object behind it has none, so touching either page
  // raises SIGBUS. The write before the cut shows that the page was usable until then.
  Shrunk() {
    fd = shm_open("/shell_test_guard", O_RDWR | O_CREAT, 0600);
    EXPECT_EQ(ftruncate(fd, 8192), 0);
    p = static_cast<volatile char*>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    p[0] = 1;
    EXPECT_EQ(ftruncate(fd, 0), 0);
  }
  ~Shrunk() {
    munmap(const_cast<char*>(p), 8192);
    close(fd);
    shm_unlink("/shell_test_guard");
  }
  int fd = -1;
  // Volatile, so that the compiler keeps accesses whose values are not used; the fault is their
  // whole purpose.
  volatile char* p = nullptr;
};

TEST(FaultGuard, AFaultEndsOnlyTheStep) {
  Shrunk m;
  int reached = 0;
  EXPECT_FALSE(srv::guarded([&] {
    // Offset 4096 is the start of the second page. The fault must leave the step at once, so the
    // line after it may not run.
    m.p[4096] = 1;
    reached = 1;
  }));
  EXPECT_EQ(reached, 0);
  EXPECT_EQ(sasLocation, 0);
  // The guard is ready again, and a step inside a step belongs to the outer.
  EXPECT_TRUE(srv::guarded([&] { reached = 2; }));
  EXPECT_EQ(reached, 2);
  bool inner = true;
  EXPECT_FALSE(srv::guarded([&] {
    // The inner step succeeds, but its end must not disarm the outer guard: the read that follows
    // faults and has to be caught there, which makes the outer call return false.
    inner = srv::guarded([&] { reached = 3; });
    (void)m.p[100];
  }));
  EXPECT_TRUE(inner);
  EXPECT_EQ(reached, 3);
}

int hook_pipe = -1;
// Runs inside the signal handler, where few calls are allowed; write is one of them.
void unguarded_hook(int) { (void)!write(hook_pipe, "h", 1); }

// The process is meant to die of the signal, so all of it happens in a child. The pipe carries the
// proof that the hook ran first.
TEST(FaultGuard, AFaultOutsideAStepRunsTheHookAndEndsByTheSignal) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(p[0]);
    hook_pipe = p[1];
    srv::install_fault_handler(unguarded_hook);
    Shrunk m;
    m.p[4096] = 1;
    // Reached only if the write did not fault; status 0 then fails the check for SIGBUS.
    _exit(0);
  }
  // With the parent's write end closed, the read below meets the end of the file instead of
  // blocking if the hook wrote nothing.
  close(p[1]);
  EXPECT_EQ(wait_status(child), 128 + SIGBUS);
  char c = 0;
  EXPECT_EQ(read(p[0], &c, 1), 1);
  EXPECT_EQ(c, 'h');
  close(p[0]);
}

}  // namespace
