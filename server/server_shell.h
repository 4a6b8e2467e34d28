// The server shell: what every server of the tree shares, so that a new one
// adds its routines and nothing else.
//
//   Signals       one signal design: the answered signals are blocked and
//                 read from a signal descriptor in the serve loop, so a
//                 signal's work runs as ordinary code between requests.
//   PeerList      one peer allow-list: IPv4 and IPv6 addresses, networks
//                 (a.b.c.d/n, x:y::/n) and host names (resolved once).
//   Peer, UserList, admits
//                 who the peer is: for a peer on this host (every local
//                 user is a loopback peer) the user owning its socket, from
//                 the kernel (sock_diag); the users a service serves
//                 (default root and the server's own user); and the one
//                 check every control service makes of a peer: its address
//                 in the allowed hosts and, when local, its user in the
//                 allowed users.  A remote peer is trusted as the allowed
//                 hosts list it.
//   current_peer  the peer of the request being served, for the routines
//                 (e.g. to act with the commanding user's rights): its
//                 address, whether it is local, and its uid (-1 remote).
//   read_net_settings
//                 the address to bind to, the allowed peers and users, from
//                 the settings PREFIX_BIND_ADDRESS, PREFIX_ALLOWED_HOSTS and
//                 PREFIX_ALLOWED_USERS.
//   UdpServer     an ONC RPC service over UDP: socket, buffers, bind (one
//                 port or the first free of a range), transport,
//                 registration without the portmapper, and the peer check
//                 in front of the program's dispatcher.
//   serve         the request loop of the RPC services: requests one at a
//                 time, each decoded only from its own datagram, signals
//                 between them, and work left for idle moments.
//   guarded       the fault guard for count accesses (fault_guard.h).
//   SoapServer    the same for gSOAP control services over TCP
//                 (soap_server.h, library plosk_server_soap).
//
// A server in a few lines (see tests/server/shell_test.cpp):
//
//   plosk::server::Signals signals;
//   signals.open({SIGTERM, SIGHUP});
//   plosk::server::NetSettings net =
//       plosk::server::read_net_settings("MYSRV", "127.0.0.1", "127.0.0.0/8");
//   plosk::server::UdpServer udp;
//   plosk::server::UdpSettings u;
//   u.bind = net.bind;
//   u.first_port = u.last_port = 10299;
//   u.allowed = &net.allowed;
//   u.users = &net.users;
//   if (!udp.bind(u) || !udp.attach(PROGRAM, VERSION, my_dispatch)) fail(udp.failure());
//   plosk::server::serve(signals, [](int) { return false; });  // a signal ends it
//
// A routine that acts for the peer (a path it writes, say) asks who it is:
//
//   const plosk::server::Peer* p = plosk::server::current_peer();
//   const int uid = p ? p->uid : -1;   // -1: remote, or no request (the server itself)
//   if (p && p->local) ... act with uid's rights ...
//
// Every call that can fail leaves what failed and the system's error in a
// Failure, so that each server prints its own messages.
#pragma once

#include <netinet/in.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "fault_guard.h"

namespace plosk::server {

// ---- signals ----------------------------------------------------------------

// The signals a server answers.  open() blocks them in the calling thread
// (and so in every thread it starts afterwards) and opens a descriptor from
// which the serve loops read them.  Faults (SIGBUS, SIGSEGV) are not
// answered here: they belong to the fault guard.
class Signals {
 public:
  Signals() = default;
  Signals(const Signals&) = delete;
  Signals& operator=(const Signals&) = delete;
  ~Signals();

  // True when the descriptor is open (errno set otherwise).
  bool open(std::initializer_list<int> answered);
  int fd() const { return fd_; }

  // Reads every pending signal and calls `handle` once for each signal that
  // arrived, in the order of the list given to open().  Stops early, with
  // false, when `handle` returns false.
  bool take(const std::function<bool(int)>& handle);

 private:
  int fd_ = -1;
  std::vector<int> order_;
};

// ---- peers --------------------------------------------------------------------

// Which peers a service answers.  An empty list answers nobody; any() answers
// everybody.  IPv4 peers seen through an IPv6 socket (::ffff:a.b.c.d) are
// matched as IPv4.
class PeerList {
 public:
  static PeerList any();

  // Adds the words of `text` (separated by commas or blanks): an address, an
  // address/prefix, or a host name (every address it has now).  False, with
  // the first word it could not use in *bad, when a word is neither.
  bool add(std::string_view text, std::string* bad = nullptr);

  bool allows(const sockaddr* peer, socklen_t length) const;
  bool empty() const { return !everyone_ && rules_.empty(); }

 private:
  struct Rule {
    int family;               // AF_INET or AF_INET6
    unsigned char bytes[16];  // network, in network order
    int prefix;               // bits that must match
  };
  bool add_word(const std::string& word);
  bool everyone_ = false;
  std::vector<Rule> rules_;
};

// A peer's address in text ("?" when it has none).
std::string peer_text(const sockaddr* peer, socklen_t length);

// Hands each word of a list setting (words separated by commas or blanks)
// to `use`: false, with the first word it refused in *bad, when it refused
// any (the words after it are still handed on).
bool each_listed_word(std::string_view text, const std::function<bool(const std::string&)>& use, std::string* bad);

// ---- who the peer is ------------------------------------------------------------

// The peer of a request.  A peer whose address is one of this host's
// (loopback or an address of an interface) is some local user's socket: the
// kernel's socket diagnostics (sock_diag) tell whose.  A TCP socket closed
// while its data are still on their way keeps its owner; the remains of a
// closed connection have none.
struct Peer {
  sockaddr_storage address{};
  socklen_t length = 0;  // 0: no address
  bool local = false;    // the address is one of this host's
  int uid = -1;          // the owner of the peer's socket; -1 when remote or not known
  uint16_t port() const;
  // "127.0.0.1 (uid 2002)", "192.0.2.7" (remote), "127.0.0.1 (owner not known)".
  std::string text() const;
};

// The peer of a connected (accepted) TCP socket: the owner of the socket at
// the connection's other end.
Peer tcp_peer(int socket);
// The peer that sent a datagram from `from` to the UDP socket `socket`: the
// owner of the sockets bound to its port and address (or the wildcard),
// when they all have one owner (else not known).  A socket is looked at
// whole (every socket on its port) the first time it is seen; later only
// that it is still the one there, so a request costs one lookup.  (A socket
// that lets others share its port, SO_REUSEADDR, could be joined after that
// first look by another user's socket the kernel ranks below it.)
Peer udp_peer(int socket, const sockaddr* from, socklen_t length);

// Which users a service serves: uids, user names (resolved once) or "*"
// (every user), separated by commas or blanks.
class UserList {
 public:
  static UserList defaults();  // root and the server's own (effective) user
  static UserList anyone();
  // False, with the first word that is no user in *bad, when a word is none.
  bool add(std::string_view text, std::string* bad = nullptr);
  bool allows(int uid) const;  // never -1
  std::string text() const;    // "0,2001", "*"

 private:
  bool everyone_ = false;
  std::vector<uid_t> uids_;
};

// The setting `name` (e.g. "ZQSORT_ALLOWED_USERS") as a UserList: the
// defaults when unset or empty; "NAME: no such user: WORD" in *error (when
// empty before) and the defaults when a word is no user.
UserList read_users(const char* name, std::string* error);

// The one check of a peer that every control service makes: served when
// its address is in `hosts` (null: every address) and, for a peer on this
// host, the owner of its socket is in `users` (null: every user; a local
// peer whose owner is not known is refused).  A remote peer is trusted as
// the allowed hosts list it.  On a refusal *refusal says why, for the log:
// the address alone ("127.0.0.2") when the host is refused, else e.g.
// "127.0.0.1 port 40112 (uid 2002, not an allowed user)".
bool admits(const Peer& peer, const PeerList* hosts, const UserList* users, std::string* refusal = nullptr);

// The peer of the request this thread serves: set by the shell while an RPC
// dispatcher runs (identified on the first call) and for the whole of a
// SOAP connection's thread; null outside a request (a command the server
// gives itself, a set-up file, a thread the server started).  Work handed
// to another thread takes the peer (its uid) along.
const Peer* current_peer();

// Declares the peer of the commands served in this thread while it lives,
// for commands that reach a server by another path than the shell's (a
// message queue whose mode admits only the server's own user and root).
class PeerScope {
 public:
  explicit PeerScope(const Peer& peer);
  ~PeerScope();
  PeerScope(const PeerScope&) = delete;
  PeerScope& operator=(const PeerScope&) = delete;

 private:
  const Peer* previous_;
};

// ---- settings -----------------------------------------------------------------

// The address a service binds to and the peers it answers.
struct NetSettings {
  sockaddr_storage bind{};
  socklen_t bind_length = 0;
  PeerList allowed;
  UserList users = UserList::defaults();
  std::string error;  // set when a setting cannot be used (the server fails)
};

enum class Families { kIPv4, kIPv4AndIPv6 };

// Reads PREFIX_BIND_ADDRESS (an address; `default_bind` when unset or empty),
// PREFIX_ALLOWED_HOSTS (words for PeerList::add; `default_allowed` when
// unset or empty) and PREFIX_ALLOWED_USERS (read_users), once per call.
// Errors read "PREFIX_BIND_ADDRESS is not an IPv4 address: TEXT" (or "...
// an address: ..." with both families), "PREFIX_ALLOWED_HOSTS: cannot use
// WORD" and "PREFIX_ALLOWED_USERS: no such user: WORD".
NetSettings read_net_settings(const char* prefix, const char* default_bind, const char* default_allowed,
                              Families families = Families::kIPv4);

// An address in text (IPv4 or IPv6) as a socket address with `port`; false
// when it is neither.
bool make_address(const char* text, uint16_t port, sockaddr_storage* out, socklen_t* length,
                  Families families = Families::kIPv4AndIPv6);
// The wildcard IPv4 address.
void any_ipv4(sockaddr_storage* out, socklen_t* length);

// ---- RPC over UDP -------------------------------------------------------------

// Which step of setting up a service failed, and the system's error then.
enum class Step {
  kNone,
  kSocket,
  kSendBuffer,
  kReceiveBuffer,
  kBind,
  kName,       // getsockname after the bind
  kTransport,  // the RPC library's UDP transport
  kNameAfter,  // getsockname after the transport was made
  kRegister,   // svc_register
  kSettings,   // an address or allow-list setting (NetSettings::error)
};
struct Failure {
  Step step = Step::kNone;
  int error = 0;
};

// One row of a server's table of what it says when a step fails: the text
// (a printf format for the server's own arguments), whether it tells the
// system's error (by perror, or its number in the text), and a short text
// for a log.
struct StepMessage {
  Step step;
  const char* text;
  bool system_error;
  const char* log = "";
};

// The row of `step` (the last row when none is for it).
template <size_t N>
const StepMessage& message_for(const StepMessage (&table)[N], Step step) {
  for (const StepMessage& m : table)
    if (m.step == step) return m;
  return table[N - 1];
}

struct UdpSettings {
  sockaddr_storage bind{};  // unset (family 0): the IPv4 wildcard
  socklen_t bind_length = 0;  // 0: the length of bind's family
  int first_port = 0;  // the first port of first..last that is free
  int last_port = 0;
  int send_buffer = 0;                // SO_SNDBUF when > 0
  int receive_buffer = 0;             // SO_RCVBUF when > 0
  unsigned transport_send = 0;        // the transport's buffers (0: the
  unsigned transport_receive = 0;     // library's UDPMSGSIZE)
  unsigned reply_cache = 0;           // replies kept for calls sent again (0: none);
                                      // a fixed number, oldest replaced first
  bool unset_portmapper = false;      // pmap_unset before registering
  const PeerList* allowed = nullptr;  // null: every peer; else those listed
  const UserList* users = nullptr;    // null: every user; else a local peer's owner must be listed
  // Called for every refused request (after the reply is sent), with the
  // peer and admits()'s text.
  std::function<void(const Peer&, const std::string& refusal)> on_refused;
};

using Dispatch = void (*)(struct svc_req*, SVCXPRT*);

class UdpServer {
 public:
  UdpServer() = default;
  UdpServer(const UdpServer&) = delete;
  UdpServer& operator=(const UdpServer&) = delete;
  // Destroys the transport (or closes the socket) unless it was released.
  ~UdpServer();

  // Opens the socket, sets its buffers and binds it.  False: failure().
  bool bind(const UdpSettings& settings);
  int port() const { return port_; }
  int socket() const { return socket_; }

  // Makes the transport and registers `dispatch` for the program (requests
  // from peers that admits() refuses get AUTH_TOOWEAK before the dispatcher
  // sees them).  False: failure(), and nothing is left open.
  // Called again, it registers another program or version on the same
  // transport (false: failure(), the transport stays).
  bool attach(u_long program, u_long version, Dispatch dispatch);
  SVCXPRT* transport() const { return transport_; }

  // Closes whatever is open.
  void close();

  const Failure& failure() const { return failure_; }

 private:
  bool fail(Step step);
  UdpSettings settings_;
  int socket_ = -1;
  int port_ = 0;
  SVCXPRT* transport_ = nullptr;
  Failure failure_;
};

// Serves every registered RPC service: waits for requests and signals,
// prepares each UDP transport so that a request is decoded only from its own
// datagram, and between requests hands the signals that arrived to
// `on_signal` (false ends the loop).  0 when a handler ended it, else the
// errno of the wait that failed.
int serve(Signals& signals, const std::function<bool(int)>& on_signal);

// Work a server leaves until it is idle (a buffered console trace written
// out): `run` is called once no request or signal came for `delay_ms`
// while `pending` says there is such work.
struct Idle {
  int delay_ms = 0;
  std::function<bool()> pending;
  std::function<void()> run;
};
int serve(Signals& signals, const std::function<bool(int)>& on_signal, const Idle& idle);

// Length of the datagram being served (for within_datagram).
size_t datagram_length();

// An argument routine that fails when its decoding went past the datagram,
// so a short datagram is GARBAGE_ARGS and never decoded with the bytes of an
// earlier request.
template <class T, bool_t (*F)(XDR*, T*)>
bool_t within_datagram(XDR* x, T* v) {
  if (!F(x, v)) return FALSE;
  if (x->x_op == XDR_DECODE && XDR_GETPOS(x) > datagram_length()) return FALSE;
  return TRUE;
}

}  // namespace plosk::server
