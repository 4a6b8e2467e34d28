// Who a peer is: the owner of a local peer's socket over TCP and UDP, IPv4
// and IPv6 (the test accounts' sockets, opened by child processes of those
// users), the users a service serves, and the one check of a peer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "as_user.h"
#include "server_shell.h"
#include "testsupport.h"

using namespace plosk::test;
namespace srv = plosk::server;

namespace {

// The uid that the name sasuser must have where these tests run; the user list test below expects
// 2001 for that name.
constexpr uid_t kSasUser = 2001;

// A socket address together with the length that belongs to it. The storage holds either family,
// but the length differs between IPv4 and IPv6, so bind, connect and sendto must be given both
// fields of the same Address.
struct Address {
  sockaddr_storage a{};
  socklen_t length = 0;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&a); }
};

// Port 0 leaves the choice of a free port to bind. A text that make_address refuses is recorded as
// a failure, yet an Address is still returned, so the caller goes on with it.
Address address(const char* text, uint16_t port = 0) {
  Address r;
  EXPECT_TRUE(srv::make_address(text, port, &r.a, &r.length)) << text;
  return r;
}

// Asks the kernel which port a socket got, needed because bound() binds to port 0. The port sits
// in network byte order: the bytes 3A 98 come back as 15000.
uint16_t port_of(int fd) {
  sockaddr_storage a{};
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                       : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// Opens a socket on a free port of the address `at` and returns its descriptor, which the caller
// closes, or -1 when bind fails. SO_REUSEADDR has to be set before bind to have an effect there;
// the shared port case needs it on both sockets.
int bound(int type, const char* at, bool reuse = false) {
  const Address a = address(at);
  const int fd = socket(a.a.ss_family, type | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, a.sa(), a.length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Waits up to `ms` milliseconds for something to read. The end of a stream counts as well as data,
// which the cases of closed clients rely on.
bool readable(int fd, int ms = 5000) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

// ---- TCP ---------------------------------------------------------------------

// True once the TCP socket on local port `port` is only the remains of a
// closed connection (its timer the time-wait one in /proc/net/tcp*).
bool only_remains(uint16_t port) {
  // The port as the kernel's tables print it, a colon and four upper-case hex digits: 15000 gives
  // ":3A98". That is five characters and the terminator, so 8 bytes suffice for any port.
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  // Up to 200 looks with 10 ms between them, so about two seconds before giving up with false.
  for (int i = 0; i < 200; ++i) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::istringstream lines(read_file(table));
      std::string line;
      while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string slot, local, remote, state, queues, timer;
        // A row splits at blanks; the local address is hex and ends in the port, and the timer
        // column begins with the kind of timer. Comparing the last five characters works for both
        // tables although their addresses differ in length. The heading row matches neither test.
        words >> slot >> local >> remote >> state >> queues >> timer;
        if (local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0 && timer.rfind("03:", 0) == 0)
          return true;
      }
    }
    usleep(10000);
  }
  return false;
}

// One connection to try: who connects, from where, in what state the client's socket is when the
// server looks, and the uid expected then, -1 for no known owner.
struct TcpCase {
  const char* what;
  const char* listen;  // the server's address
  const char* from;    // the client's own address
  const char* to;      // where it connects
  uid_t user;
  int closes;  // the client closes before the server looks: 1 once all is sent, 2 with data on its way
  int uid;     // what the server learns
};

// For each row a child process of the row's user connects to a new listener, and tcp_peer is asked
// about the accepted socket. The waits in between make sure the client's socket has reached the
// state the row describes; without them the expected uid would depend on timing.
TEST(PeerIdentity, ATcpPeerIsTheOwnerOfTheConnectingSocket) {
  const TcpCase cases[] = {
      {"IPv4 loopback", "127.0.0.1", "127.0.0.1", "127.0.0.1", kOtherUid, 0, static_cast<int>(kOtherUid)},
      {"another loopback address", "127.0.0.1", "127.0.0.2", "127.0.0.1", kSasUser, 0, static_cast<int>(kSasUser)},
      {"IPv6 loopback", "::1", "::1", "::1", kOtherUid, 0, static_cast<int>(kOtherUid)},
      {"IPv4 to a listener of both families", "::", "127.0.0.1", "127.0.0.1", kOtherUid, 0,
       static_cast<int>(kOtherUid)},
      {"root", "127.0.0.1", "127.0.0.1", "127.0.0.1", 0, 0, 0},
      // The remains of a closed connection say uid 0 in the kernel: no owner.
      {"a client that has closed", "127.0.0.1", "127.0.0.1", "127.0.0.1", kOtherUid, 1, -1},
      {"root's client that has closed", "127.0.0.1", "127.0.0.1", "127.0.0.1", 0, 1, -1},
      // A socket closed with its data still on the way is still its owner's.
      {"a client closed with data on its way", "127.0.0.1", "127.0.0.1", "127.0.0.1", kOtherUid, 2,
       static_cast<int>(kOtherUid)},
  };
  for (const TcpCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The row that listens on "::" and connects over IPv4 relies on the system's default for
    // IPV6_V6ONLY, as bound() does not set that option.
    const int listener = bound(SOCK_STREAM, c.listen);
    ASSERT_GE(listener, 0);
    const int small = 4096;  // a window the client's data overflow
    // Set before listen, because accepted connections take their receive buffer from the listener.
    setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(listen(listener, 4), 0);
    const uint16_t port = port_of(listener);
    // These steps run in the child as the row's user; the text they return is what client.result()
    // gives the parent.
    AsUser client(c.user, [&]() -> std::string {
      const int fd = bound(SOCK_STREAM, c.from);
      const Address to = address(c.to, port);
      if (fd < 0 || connect(fd, to.sa(), to.length) != 0) return "connect failed";
      if (c.closes == 2) {
        static char data[65536];
        size_t sent = 0;
        // The server does not read, so the loop must not block: MSG_DONTWAIT makes send fail once
        // the buffers are full, and that ends it. Partial sends are added up.
        for (ssize_t n; (n = send(fd, data, sizeof data, MSG_DONTWAIT)) > 0;) sent += static_cast<size_t>(n);
        // Data must be left waiting in the client's socket when it closes. With the listener's
        // small buffer, 65536 bytes cannot all have reached the server; fewer would prove nothing.
        if (sent < 65536) return "sent too little";
      }
      if (c.closes) {
        close(fd);
        return "closed";
      }
      // Keeps the socket open, and so owned, while the parent asks for its owner.
      char b;
      (void)!read(fd, &b, 1);  // until the server closes
      return "held";
    });
    const int s = accept(listener, nullptr, nullptr);
    ASSERT_GE(s, 0);
    // First the child's word that it has closed, then the sign of it at the server's end; only
    // after both does the lookup test a closed client.
    if (c.closes) {
      EXPECT_EQ(client.result(), "closed");
      ASSERT_TRUE(readable(s));  // the end of the stream, or the data
    }
    // The accepted socket's peer port is the client's own port, which finds its row in the
    // kernel's table. The lookup waits until that row is in time-wait, since a socket closed a
    // moment ago may still show its owner.
    if (c.closes == 1) {
      sockaddr_storage a{};
      socklen_t l = sizeof a;
      ASSERT_EQ(getpeername(s, reinterpret_cast<sockaddr*>(&a), &l), 0);
      const uint16_t p = ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                                       : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
      ASSERT_TRUE(only_remains(p));
    }
    const srv::Peer p = srv::tcp_peer(s);
    EXPECT_TRUE(p.local);
    EXPECT_EQ(p.uid, c.uid);
    // Closing the accepted socket ends the client's read, so this must come before result() is
    // asked for "held" below.
    close(s);
    close(listener);
    if (!c.closes) {
      EXPECT_EQ(client.result(), "held");
    }
  }
}

// ---- UDP ---------------------------------------------------------------------

struct UdpCase {
  const char* what;
  const char* server;  // the server's address
  const char* from;    // the sender's own address ("" to leave it unbound)
  const char* to;
  bool connected;  // the sender connects to the server first
  bool closes;     // the sender closes before the server looks
  bool shared;     // a socket of root shares the sender's port
  // The uid the server must learn, or -1 where the owner cannot be told.
  int uid;
};

// A child of kOtherUid sends one byte to a new server socket, and udp_peer must find the owner
// from the address recvfrom gives. Nothing but the open socket ties a datagram to a user, so the
// child holds it open until after the lookup, except in the row that closes first.
TEST(PeerIdentity, AUdpPeerIsTheOwnerOfTheSendingSocket) {
  const int other = static_cast<int>(kOtherUid);
  const UdpCase cases[] = {
      {"unbound IPv4 sender", "127.0.0.1", "", "127.0.0.1", false, false, false, other},
      {"sender on another loopback address", "0.0.0.0", "127.0.0.3", "127.0.0.1", false, false, false, other},
      {"connected sender", "127.0.0.1", "127.0.0.1", "127.0.0.1", true, false, false, other},
      {"IPv6 sender", "::1", "::1", "::1", false, false, false, other},
      {"IPv4 sender to a server of both families", "::", "127.0.0.1", "127.0.0.1", false, false, false, other},
      {"a sender that has closed", "127.0.0.1", "127.0.0.1", "127.0.0.1", false, true, false, -1},
      // Two users' sockets on one port: which one sent cannot be told.
      {"a port shared with root", "127.0.0.1", "127.0.0.1", "127.0.0.1", false, false, true, -1},
  };
  for (const UdpCase& c : cases) {
    SCOPED_TRACE(c.what);
    const int server = bound(SOCK_DGRAM, c.server);
    ASSERT_GE(server, 0);
    const uint16_t port = port_of(server);
    int root_socket = -1;
    uint16_t shared_port = 0;
    // Root's socket takes a free port first, and the child then binds the same one. It stays open
    // to the end of the row, so two owners exist at the time of the lookup.
    if (c.shared) {
      root_socket = bound(SOCK_DGRAM, c.from, true);
      ASSERT_GE(root_socket, 0);
      shared_port = port_of(root_socket);
    }
    // Nothing is written to this pipe; the child waits for its end of file, which comes when the
    // parent closes the write end.
    int release[2];
    ASSERT_EQ(pipe(release), 0);
    AsUser sender(kOtherUid, [&]() -> std::string {
      // The child has inherited the write end too. Kept open here, it would hold off the end of
      // file and the child would wait forever.
      close(release[1]);
      int fd;
      if (c.shared) {
        // The port is given this time, so bound(), which asks for a free one, cannot be used.
        const Address at = address(c.from, shared_port);
        fd = socket(at.a.ss_family, SOCK_DGRAM, 0);
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, at.sa(), at.length) != 0) return "bind failed";
      } else if (*c.from) {
        fd = bound(SOCK_DGRAM, c.from);
      } else {
        // Left unbound: the kernel gives the socket its port at the first sendto.
        fd = socket(AF_INET, SOCK_DGRAM, 0);
      }
      const Address to = address(c.to, port);
      if (fd < 0) return "no socket";
      // Connecting fixes the socket's remote address, a state in which its owner must be found
      // just as in the unconnected one.
      if (c.connected && connect(fd, to.sa(), to.length) != 0) return "connect failed";
      if (sendto(fd, "x", 1, 0, to.sa(), to.length) != 1) return "send failed";
      if (c.closes) {
        close(fd);
        return "closed";
      }
      char b;
      (void)!read(release[0], &b, 1);
      return "sent";
    });
    close(release[0]);
    ASSERT_TRUE(readable(server));
    char b;
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    ASSERT_EQ(recvfrom(server, &b, 1, 0, reinterpret_cast<sockaddr*>(&from), &length), 1);
    // The datagram stays in the server's queue after its sender is gone. Waiting for "closed"
    // makes sure the socket no longer exists when its owner is looked up.
    if (c.closes) {
      EXPECT_EQ(sender.result(), "closed");
    }
    const srv::Peer p = srv::udp_peer(server, reinterpret_cast<sockaddr*>(&from), length);
    EXPECT_TRUE(p.local);
    EXPECT_EQ(p.uid, c.uid);
    // Ends the child's wait; result() below would otherwise wait for a child that is itself
    // waiting.
    close(release[1]);
    if (!c.closes) {
      EXPECT_EQ(sender.result(), "sent");
    }
    close(server);
    if (root_socket >= 0) close(root_socket);
  }
}

// A sender seen before is known again; a port that another user's socket
// took over once the first one closed is that user's.
TEST(PeerIdentity, AUdpPortTakenOverIsItsNewOwners) {
  const int server = bound(SOCK_DGRAM, "127.0.0.1");
  ASSERT_GE(server, 0);
  const Address to = address("127.0.0.1", port_of(server));
  // Receives one datagram and returns the uid found for its sender. The checks are EXPECT, since
  // gtest's ASSERT cannot be used in a function that returns a value.
  auto sender_of = [&]() {
    char b;
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    EXPECT_TRUE(readable(server));
    EXPECT_EQ(recvfrom(server, &b, 1, 0, reinterpret_cast<sockaddr*>(&from), &length), 1);
    return srv::udp_peer(server, reinterpret_cast<sockaddr*>(&from), length).uid;
  };
  const int mine = bound(SOCK_DGRAM, "127.0.0.1");
  const uint16_t port = port_of(mine);
  // The first datagram comes from a sender not seen before, the second from a known one; both must
  // give root, the user of this process.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(sendto(mine, "x", 1, 0, to.sa(), to.length), 1);
    EXPECT_EQ(sender_of(), 0) << i;
  }
  // The child can bind this port only once it is free, as neither socket sets SO_REUSEADDR.
  close(mine);
  int release[2];
  ASSERT_EQ(pipe(release), 0);
  AsUser other(kOtherUid, [&]() -> std::string {
    close(release[1]);
    const Address at = address("127.0.0.1", port);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (bind(fd, at.sa(), at.length) != 0) return "bind failed";
    if (sendto(fd, "x", 1, 0, to.sa(), to.length) != 1) return "send failed";
    char b;
    (void)!read(release[0], &b, 1);
    return "sent";
  });
  close(release[0]);
  // Address and port are the same as in the two lookups that gave 0, so an answer remembered by
  // address alone would be wrong here.
  EXPECT_EQ(sender_of(), static_cast<int>(kOtherUid));
  close(release[1]);
  EXPECT_EQ(other.result(), "sent");
  close(server);
}

// Both addresses belong to ranges reserved for documentation. No datagram is sent: the address
// goes straight to udp_peer, the IPv6 one even with an IPv4 server socket. The text of such a peer
// is its address without the port 4000.
TEST(PeerIdentity, AnAddressOfNoInterfaceHereIsRemote) {
  const int server = bound(SOCK_DGRAM, "127.0.0.1");
  for (const char* remote : {"192.0.2.7", "2001:db8::7"}) {
    const Address a = address(remote, 4000);
    const srv::Peer p = srv::udp_peer(server, a.sa(), a.length);
    EXPECT_FALSE(p.local) << remote;
    EXPECT_EQ(p.uid, -1) << remote;
    EXPECT_EQ(p.text(), remote);
  }
  close(server);
}

// ---- users and the check -----------------------------------------------------

TEST(UserList, TakesNamesNumbersAndEveryone) {
  struct Case {
    const char* text;
    std::vector<int> allowed, refused;
  };
  // The uid -1 is a peer whose owner is not known; even "*" must refuse it. The third row mixes a
  // name with a number and has stray blanks around both.
  const Case cases[] = {
      {"root,sasuser", {0, 2001}, {2002, -1}},
      {"2002", {2002}, {0, 2001}},
      {" sasother  65534 ", {2002, 65534}, {0}},
      {"*", {0, 2001, 2002}, {-1}},
  };
  for (const Case& c : cases) {
    srv::UserList u;
    EXPECT_TRUE(u.add(c.text)) << c.text;
    for (int uid : c.allowed) EXPECT_TRUE(u.allows(uid)) << c.text << " " << uid;
    for (int uid : c.refused) EXPECT_FALSE(u.allows(uid)) << c.text << " " << uid;
  }
  srv::UserList u;
  std::string bad;
  // Two words here are unusable, nosuchuser and 12x; the first of them is the one reported.
  EXPECT_FALSE(u.add("root nosuchuser 12x", &bad));
  EXPECT_EQ(bad, "nosuchuser");
  // By default root and the server's own user (the test runs as root).
  EXPECT_EQ(srv::UserList::defaults().text(), "0");
}

TEST(UserList, IsReadBesideTheAllowedHosts) {
  unsetenv("PIT_ALLOWED_USERS");
  srv::NetSettings s = srv::read_net_settings("PIT", "127.0.0.1", "127.0.0.1");
  EXPECT_EQ(s.error, "");
  EXPECT_TRUE(s.users.allows(0));
  EXPECT_FALSE(s.users.allows(2002));
  // The setting replaces the default instead of adding to it: with sasother alone, root is no
  // longer allowed.
  setenv("PIT_ALLOWED_USERS", "sasother", 1);
  s = srv::read_net_settings("PIT", "127.0.0.1", "127.0.0.1");
  EXPECT_TRUE(s.users.allows(2002));
  EXPECT_FALSE(s.users.allows(0));
  setenv("PIT_ALLOWED_USERS", "sasother,ghost", 1);
  EXPECT_EQ(srv::read_net_settings("PIT", "127.0.0.1", "127.0.0.1").error, "PIT_ALLOWED_USERS: no such user: ghost");
  // The environment belongs to the whole test process, so the variable is removed for the tests
  // that follow.
  unsetenv("PIT_ALLOWED_USERS");
}

TEST(Admits, ServesAllowedHostsAndTheirAllowedLocalUsers) {
  srv::PeerList hosts;
  ASSERT_TRUE(hosts.add("127.0.0.1 192.0.2.0/24"));
  const srv::UserList users = srv::UserList::defaults();
  // Builds a peer by hand, so the check can be tried with owners and hosts that no socket here
  // could have. The port 4000 turns up again in the refusals of users.
  auto peer = [](const char* at, bool local, int uid) {
    srv::Peer p;
    srv::make_address(at, 4000, &p.address, &p.length);
    p.local = local;
    p.uid = uid;
    return p;
  };
  struct Case {
    const char* what;
    srv::Peer peer;
    const srv::UserList* users;
    bool admitted;
    const char* refusal;
  };
  const Case cases[] = {
      {"root", peer("127.0.0.1", true, 0), &users, true, ""},
      {"another user", peer("127.0.0.1", true, 2002), &users, false,
       "127.0.0.1 port 4000 (uid 2002, not an allowed user)"},
      {"an owner not known", peer("127.0.0.1", true, -1), &users, false,
       "127.0.0.1 port 4000 (the owner of its socket is not known)"},
      {"another user where users are not checked", peer("127.0.0.1", true, 2002), nullptr, true, ""},
      {"an allowed remote host", peer("192.0.2.9", false, -1), &users, true, ""},
      {"a host not allowed", peer("127.0.0.2", true, 0), &users, false, "127.0.0.2"},
      {"a remote host not allowed", peer("198.51.100.1", false, -1), &users, false, "198.51.100.1"},
  };
  for (const Case& c : cases) {
    std::string refusal;
    EXPECT_EQ(srv::admits(c.peer, &hosts, c.users, &refusal), c.admitted) << c.what;
    EXPECT_EQ(refusal, c.refusal) << c.what;
  }
}

}  // namespace
