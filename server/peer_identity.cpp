// Who a peer is: whether its address is one of this host's, and for a peer
// on this host the user that owns its socket, from the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG); the users a service serves; and the one
// check of a peer that every control service makes.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "peer_scope.h"
#include "server_shell.h"

namespace plosk::server {

namespace {

// An address reduced to its family, bytes and port; IPv4 seen through IPv6
// (::ffff:a.b.c.d) as IPv4.
struct Endpoint {
  int family = 0;  // AF_INET, AF_INET6, or 0 when there is none
  unsigned char bytes[16] = {};
  uint16_t port = 0;  // network order
  uint32_t scope = 0;
};

Endpoint endpoint(const sockaddr* a, socklen_t length) {
  Endpoint e;
  if (!a) return e;
  if (a->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(a);
    e.family = AF_INET;
    std::memcpy(e.bytes, &v4->sin_addr, 4);
    e.port = v4->sin_port;
  } else if (a->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a);
    e.port = v6->sin6_port;
    e.scope = v6->sin6_scope_id;
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      e.family = AF_INET;
      std::memcpy(e.bytes, v6->sin6_addr.s6_addr + 12, 4);
    } else {
      e.family = AF_INET6;
      std::memcpy(e.bytes, v6->sin6_addr.s6_addr, 16);
    }
  }
  return e;
}

bool is_loopback(const Endpoint& e) {
  if (e.family == AF_INET) return e.bytes[0] == 127;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return e.family == AF_INET6 && std::memcmp(e.bytes, one, 16) == 0;
}

// True when the address is one of this host's: a socket can be bound to
// it.  (Where the system lets a socket bind any address, every peer counts
// as local, and so must show whose its socket is: the safe side.)
bool on_this_host(const Endpoint& e) {
  if (e.family == 0) return false;
  if (is_loopback(e)) return true;
  const int fd = socket(e.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // cannot tell: the owner must be shown
  int r;
  if (e.family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_addr, e.bytes, 4);
    r = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    std::memcpy(&a.sin6_addr, e.bytes, 16);
    a.sin6_scope_id = e.scope;
    r = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  const int error = errno;
  close(fd);
  return r == 0 || error != EADDRNOTAVAIL;
}

// The address bytes of a diagnostic reply's end in `family`.
bool same_address(int family, const __be32* diag, const Endpoint& e) {
  if (family == AF_INET) return e.family == AF_INET && std::memcmp(diag, e.bytes, 4) == 0;
  unsigned char want[16];
  if (e.family == AF_INET) {
    std::memset(want, 0, 10);
    want[10] = want[11] = 0xFF;
    std::memcpy(want + 12, e.bytes, 4);
  } else {
    std::memcpy(want, e.bytes, 16);
  }
  return std::memcmp(diag, want, 16) == 0;
}

bool wildcard(int family, const __be32* diag) {
  static const unsigned char zero[16] = {};
  return std::memcmp(diag, zero, family == AF_INET ? 4 : 16) == 0;
}

bool wildcard(const Endpoint& e) {
  static const unsigned char zero[16] = {};
  return e.family == 0 || std::memcmp(e.bytes, zero, e.family == AF_INET ? 4 : 16) == 0;
}

void put_address(int family, __be32* diag, const Endpoint& e) {
  if (family == AF_INET) {
    std::memcpy(diag, e.bytes, 4);
    return;
  }
  unsigned char* b = reinterpret_cast<unsigned char*>(diag);
  if (e.family == AF_INET) {
    std::memset(b, 0, 10);
    b[10] = b[11] = 0xFF;
    std::memcpy(b + 12, e.bytes, 4);
  } else {
    std::memcpy(b, e.bytes, 16);
  }
}

// The thread's socket to the kernel's socket diagnostics, kept open (its
// making costs more than a lookup); made again in a child process, which
// must not read its parent's answers.
struct DiagSocket {
  int fd = -1;
  pid_t pid = 0;
  uint32_t seq = 0;
  ~DiagSocket() { reset(); }
  void reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  bool open() {
    if (fd >= 0 && pid == getpid()) return true;
    if (fd >= 0 && pid != getpid()) close(fd);
    fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return false;
    pid = getpid();
    const timeval wait{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return true;
  }
};
thread_local DiagSocket diag_socket;

// What the kernel says of one socket.
struct Found {
  inet_diag_msg m;
  bool info;  // the answer holds the INET_DIAG_INFO asked for (whole sockets only)
};

// One request to the kernel's socket diagnostics; `each` sees every socket
// answered.  False when the exchange itself failed (no such socket is an
// exchange that answered none).
bool diagnose(const inet_diag_req_v2& request, bool dump, const std::function<void(const Found&)>& each) {
  DiagSocket& nl = diag_socket;
  if (!nl.open()) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = static_cast<__u16>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
  message.header.nlmsg_seq = ++nl.seq;
  message.request = request;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool ok = sendto(nl.fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
            static_cast<ssize_t>(sizeof message);
  alignas(nlmsghdr) char buffer[32768];
  for (bool done = !ok; !done;) {
    const ssize_t n = recv(nl.fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != nl.seq) continue;  // the rest of an exchange given up earlier
      if (h->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        // A lookup of a socket that is not there answers ENOENT.
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)) || e->error != -ENOENT) ok = false;
        done = true;
        break;
      }
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        Found f{};
        std::memcpy(&f.m, NLMSG_DATA(h), sizeof f.m);
        int length = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof f.m));
        const auto* first = reinterpret_cast<const rtattr*>(static_cast<const char*>(NLMSG_DATA(h)) + sizeof f.m);
        for (const rtattr* a = first; RTA_OK(a, length); a = RTA_NEXT(a, length))
          if (a->rta_type == INET_DIAG_INFO) f.info = true;
        each(f);
      }
    }
    if (!dump) done = true;
  }
  // A socket left with part of an answer in it starts afresh.
  if (!ok) nl.reset();
  return ok;
}

inet_diag_req_v2 request_for(int family, int protocol) {
  inet_diag_req_v2 r{};
  r.sdiag_family = static_cast<__u8>(family);
  r.sdiag_protocol = static_cast<__u8>(protocol);
  r.idiag_states = ~0u;
  r.idiag_ext = 1 << (INET_DIAG_INFO - 1);
  r.id.idiag_cookie[0] = r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return r;
}

// A whole socket, whose owner the kernel keeps also after its process
// closed it while its data are still on their way.  The remains of a
// closed connection (time-wait, also in its FIN-WAIT-2 form) and a
// connection not yet accepted carry no owner: the kernel says uid 0 for
// them, and gives no INET_DIAG_INFO.
constexpr int kTimeWait = 6;     // TCP_TIME_WAIT
constexpr int kNewSynRecv = 12;  // TCP_NEW_SYN_RECV (the kernel's own)
bool whole(const inet_diag_msg& m, bool info) {
  return info && m.idiag_state != kTimeWait && m.idiag_state != kNewSynRecv;
}

// The owner of the TCP socket at `peer` connected to `us`; -1 when there is
// no whole socket there.  A connection's four addresses name one socket.
int tcp_owner(const Endpoint& peer, const Endpoint& us) {
  const int family = peer.family == AF_INET && us.family == AF_INET ? AF_INET : AF_INET6;
  inet_diag_req_v2 r = request_for(family, IPPROTO_TCP);
  r.id.idiag_sport = peer.port;
  r.id.idiag_dport = us.port;
  put_address(family, r.id.idiag_src, peer);
  put_address(family, r.id.idiag_dst, us);
  int uid = -1;
  diagnose(r, false, [&](const Found& f) {
    const inet_diag_msg& m = f.m;
    if (whole(m, f.info) && m.id.idiag_sport == peer.port && m.id.idiag_dport == us.port &&
        same_address(m.idiag_family, m.id.idiag_src, peer))
      uid = static_cast<int>(m.idiag_uid);
  });
  return uid;
}

// The owner of every UDP socket that may have sent from `peer` to `us`:
// those bound to its port, on its address or the wildcard, of either
// family (an IPv6 socket sends IPv4 too), unconnected or connected to us.
// -1 when there is none, or they are not all one user's.
int udp_owner_of_all(const Endpoint& peer, const Endpoint& us) {
  int uid = -1;
  bool mixed = false, failed = false;
  for (int family : {AF_INET, AF_INET6}) {
    if (peer.family == AF_INET6 && family == AF_INET) continue;
    inet_diag_req_v2 r = request_for(family, IPPROTO_UDP);
    r.id.idiag_sport = peer.port;  // the kernel's dump keeps the sockets on this port
    const bool ok = diagnose(r, true, [&](const Found& found) {
      const inet_diag_msg& m = found.m;
      if (m.id.idiag_sport != peer.port) return;
      const int f = m.idiag_family;
      if (!same_address(f, m.id.idiag_src, peer) && !wildcard(f, m.id.idiag_src)) return;
      // A connected socket sends only to the address it is connected to.
      if (m.id.idiag_dport != 0 &&
          (m.id.idiag_dport != us.port || (!wildcard(us) && !same_address(f, m.id.idiag_dst, us))))
        return;
      const int owner = static_cast<int>(m.idiag_uid);
      if (uid >= 0 && owner != uid) mixed = true;
      uid = owner;
    });
    failed = failed || !ok;
  }
  return mixed || failed ? -1 : uid;
}

// Senders already looked at whole: the socket that receives at a peer's
// address and port (its cookie), and its owner, once a look at every
// socket on that port found that user's sockets alone.  A fixed number,
// the oldest replaced first.
struct Known {
  int family = 0;
  unsigned char bytes[16] = {};
  uint16_t port = 0;
  uint32_t cookie[2] = {};
  int uid = -1;
};
constexpr size_t kKnown = 64;
thread_local Known known[kKnown];
thread_local size_t known_next = 0;

// The owner of the UDP socket that sent from `peer` to `us`.  The socket
// the kernel would deliver an answer to (one lookup by the addresses) is
// the sender unless sockets share the port; the first time a socket is
// seen, every socket on the port is looked at (a walk of the kernel's
// whole table) and must be one user's; after that the one lookup shows
// that the same socket is still there.
int udp_owner(const Endpoint& peer, const Endpoint& us) {
  const int family = peer.family;
  inet_diag_req_v2 r = request_for(family, IPPROTO_UDP);
  // The lookup takes our end as the source: where our address is the
  // wildcard, the peer's own address stands for it (a local peer mostly
  // sends to the address it sends from).
  Endpoint ours = us;
  if (wildcard(ours)) {
    std::memcpy(ours.bytes, peer.bytes, sizeof ours.bytes);
    ours.family = peer.family;
  }
  put_address(family, r.id.idiag_src, ours);
  r.id.idiag_sport = us.port;
  put_address(family, r.id.idiag_dst, peer);
  r.id.idiag_dport = peer.port;
  bool seen = false;
  Found one{};
  diagnose(r, false, [&](const Found& f) {
    if (f.m.id.idiag_sport == peer.port) {
      one = f;
      seen = true;
    }
  });
  if (!seen) return udp_owner_of_all(peer, us);
  for (const Known& k : known)
    if (k.family == peer.family && k.port == peer.port && std::memcmp(k.bytes, peer.bytes, 16) == 0 &&
        k.cookie[0] == one.m.id.idiag_cookie[0] && k.cookie[1] == one.m.id.idiag_cookie[1])
      return k.uid;
  const int uid = udp_owner_of_all(peer, us);
  if (uid < 0 || uid != static_cast<int>(one.m.idiag_uid)) return -1;
  Known& k = known[known_next];
  known_next = (known_next + 1) % kKnown;
  k.family = peer.family;
  std::memcpy(k.bytes, peer.bytes, 16);
  k.port = peer.port;
  k.cookie[0] = one.m.id.idiag_cookie[0];
  k.cookie[1] = one.m.id.idiag_cookie[1];
  k.uid = uid;
  return uid;
}

thread_local const Peer* scoped = nullptr;
thread_local const std::function<const Peer*()>* lazily = nullptr;

}  // namespace

// ---- peers -------------------------------------------------------------------------

std::string Peer::text() const {
  std::string t = peer_text(reinterpret_cast<const sockaddr*>(&address), length);
  if (local) t += uid >= 0 ? " (uid " + std::to_string(uid) + ")" : " (owner not known)";
  return t;
}

Peer tcp_peer(int socket) {
  Peer p;
  p.length = sizeof p.address;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&p.address), &p.length) != 0) {
    p.length = 0;
    return p;
  }
  const Endpoint peer = endpoint(reinterpret_cast<const sockaddr*>(&p.address), p.length);
  p.local = on_this_host(peer);
  if (!p.local) return p;
  sockaddr_storage ours{};
  socklen_t length = sizeof ours;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&ours), &length) != 0) return p;
  p.uid = tcp_owner(peer, endpoint(reinterpret_cast<const sockaddr*>(&ours), length));
  return p;
}

Peer udp_peer(int socket, const sockaddr* from, socklen_t length) {
  Peer p;
  if (!from || length <= 0) return p;
  p.length = std::min<socklen_t>(length, sizeof p.address);
  std::memcpy(&p.address, from, p.length);
  const Endpoint peer = endpoint(from, length);
  p.local = on_this_host(peer);
  if (!p.local) return p;
  sockaddr_storage ours{};
  socklen_t ours_length = sizeof ours;
  Endpoint us;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&ours), &ours_length) == 0)
    us = endpoint(reinterpret_cast<const sockaddr*>(&ours), ours_length);
  p.uid = udp_owner(peer, us);
  return p;
}

uint16_t Peer::port() const {
  const Endpoint e = endpoint(reinterpret_cast<const sockaddr*>(&address), length);
  return ntohs(e.port);
}

// ---- users -------------------------------------------------------------------------

UserList UserList::defaults() {
  UserList u;
  u.uids_.push_back(0);
  if (geteuid() != 0) u.uids_.push_back(geteuid());
  return u;
}

UserList UserList::anyone() {
  UserList u;
  u.everyone_ = true;
  return u;
}

bool UserList::add(std::string_view text, std::string* bad) {
  return each_listed_word(
      text,
      [this](const std::string& word) {
        if (word == "*") {
          everyone_ = true;
          return true;
        }
        if (std::all_of(word.begin(), word.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
          errno = 0;
          const unsigned long v = std::strtoul(word.c_str(), nullptr, 10);
          if (errno != 0 || v >= 0x7fffffffUL) return false;
          uids_.push_back(static_cast<uid_t>(v));
          return true;
        }
        passwd pw{}, *found = nullptr;
        char buffer[4096];
        if (getpwnam_r(word.c_str(), &pw, buffer, sizeof buffer, &found) != 0 || found == nullptr) return false;
        uids_.push_back(found->pw_uid);
        return true;
      },
      bad);
}

bool UserList::allows(int uid) const {
  if (uid < 0) return false;
  return everyone_ || std::find(uids_.begin(), uids_.end(), static_cast<uid_t>(uid)) != uids_.end();
}

std::string UserList::text() const {
  if (everyone_) return "*";
  std::string t;
  for (uid_t u : uids_) t += (t.empty() ? "" : ",") + std::to_string(u);
  return t;
}

UserList read_users(const char* setting, std::string* error) {
  const char* text = std::getenv(setting);
  UserList users = UserList::defaults();
  if (!text || !*text) return users;
  users = UserList();
  std::string bad;
  if (!users.add(text, &bad)) {
    if (error && error->empty()) *error = std::string(setting) + ": no such user: " + bad;
    return UserList::defaults();
  }
  return users;
}

// ---- the check -----------------------------------------------------------------------

bool admits(const Peer& peer, const PeerList* hosts, const UserList* users, std::string* refusal) {
  const sockaddr* a = reinterpret_cast<const sockaddr*>(&peer.address);
  if (peer.length == 0 || (hosts && !hosts->allows(a, peer.length))) {
    if (refusal) *refusal = peer.length == 0 ? "?" : peer_text(a, peer.length);
    return false;
  }
  if (!users || !peer.local || users->allows(peer.uid)) return true;
  if (refusal) {
    *refusal = peer_text(a, peer.length) + " port " + std::to_string(peer.port());
    *refusal += peer.uid >= 0 ? " (uid " + std::to_string(peer.uid) + ", not an allowed user)"
                              : " (the owner of its socket is not known)";
  }
  return false;
}

// ---- the peer of the request being served ---------------------------------------------

const Peer* current_peer() {
  if (scoped) return scoped;
  return lazily && *lazily ? (*lazily)() : nullptr;
}

PeerScope::PeerScope(const Peer& peer) : previous_(scoped) { scoped = &peer; }
PeerScope::~PeerScope() { scoped = previous_; }

LazyPeerScope::LazyPeerScope(const std::function<const Peer*()>& find) : previous_(lazily), saved_(scoped) {
  lazily = &find;
  scoped = nullptr;
}

LazyPeerScope::~LazyPeerScope() {
  lazily = previous_;
  scoped = saved_;
}

}  // namespace plosk::server
