// ONC RPC services over UDP and their request loop.
#include <rpc/pmap_clnt.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "peer_scope.h"
#include "server_shell.h"

namespace plosk::server {

namespace {

// A registered program and what the shell checks before its dispatcher.
struct Service {
  u_long program;
  u_long version;
  Dispatch dispatch;
  const UdpSettings* settings;
};

using Ops = std::remove_const_t<std::remove_pointer_t<decltype(std::declval<SVCXPRT>().xp_ops)>>;

// The replies a transport keeps for calls sent again (same transaction id,
// program, version, procedure and peer), oldest replaced first.  Fixed in
// number and bounded in size, so a server's memory does not grow with the
// number of requests.
struct ReplyCache {
  struct Entry {
    uint32_t xid = 0;
    u_long program = 0, version = 0, procedure = 0;
    std::vector<unsigned char> peer;
    std::vector<char> reply;
  };
  std::vector<Entry> entries;
  size_t next = 0;
  size_t send_size = 0;

  const Entry* find(uint32_t xid, const svc_req* rq, const netbuf* caller) const {
    for (const Entry& e : entries)
      if (e.xid == xid && e.program == rq->rq_prog && e.version == rq->rq_vers && e.procedure == rq->rq_proc &&
          caller && e.peer.size() == caller->len && std::memcmp(e.peer.data(), caller->buf, caller->len) == 0)
        return &e;
    return nullptr;
  }
};

// A UDP transport, the size of its receive buffer, and (with a reply cache)
// its replies kept and the library's own operations it was made with.
struct Transport {
  SVCXPRT* transport;
  size_t buffer;
  std::shared_ptr<ReplyCache> cache;
  std::shared_ptr<Ops> ops;  // the transport's operations, its reply wrapped
  const Ops* library_ops = nullptr;
};

// Never destroyed: servers keep their UdpServer in statics of their own,
// which may close at exit after these would have gone.
std::vector<Service>& services() {
  static auto* s = new std::vector<Service>;
  return *s;
}

std::vector<Transport>& transports() {
  static auto* t = new std::vector<Transport>;
  return *t;
}

size_t current_length = 0;
uint32_t current_xid = 0;

// The call being dispatched, for the reply cache: set while a dispatcher
// runs, so that only replies to a served call are kept.
struct Call {
  bool active = false;
  uint32_t xid = 0;
  u_long program = 0, version = 0, procedure = 0;
};
Call current_call;

Transport* transport_of(SVCXPRT* x) {
  for (Transport& t : transports())
    if (t.transport == x) return &t;
  return nullptr;
}

// The transport's reply, wrapped: the reply of a served call is encoded once
// more into the cache (before the library's reply, which takes the results
// out of the message), then sent by the library.
bool_t cached_reply(SVCXPRT* x, struct rpc_msg* msg) {
  Transport* t = transport_of(x);
  if (!t || !t->library_ops) return FALSE;
  std::vector<char> bytes;
  if (t->cache && current_call.active && msg) {
    bytes.resize(t->cache->send_size);
    XDR xdr;
    xdrmem_create(&xdr, bytes.data(), static_cast<u_int>(bytes.size()), XDR_ENCODE);
    if (xdr_replymsg(&xdr, msg))
      bytes.resize(XDR_GETPOS(&xdr));
    else
      bytes.clear();
    xdr_destroy(&xdr);
  }
  const bool_t sent = t->library_ops->xp_reply(x, msg);
  if (sent && !bytes.empty()) {
    ReplyCache& c = *t->cache;
    ReplyCache::Entry& e = c.entries[c.next];
    c.next = (c.next + 1) % c.entries.size();
    e.xid = current_call.xid;
    e.program = current_call.program;
    e.version = current_call.version;
    e.procedure = current_call.procedure;
    const netbuf* caller = svc_getrpccaller(x);
    if (caller && caller->buf)
      e.peer.assign(static_cast<const unsigned char*>(caller->buf),
                    static_cast<const unsigned char*>(caller->buf) + caller->len);
    else
      e.peer.clear();
    e.reply = std::move(bytes);
  }
  return sent;
}

// Sends the kept reply of a call sent again; true when there was one.
bool answer_from_cache(const svc_req* rq, SVCXPRT* x) {
  Transport* t = transport_of(x);
  if (!t || !t->cache) return false;
  const netbuf* caller = svc_getrpccaller(x);
  const ReplyCache::Entry* e = t->cache->find(current_xid, rq, caller);
  if (!e || !caller || !caller->buf) return false;
  sendto(x->xp_fd, e->reply.data(), e->reply.size(), 0, static_cast<const sockaddr*>(caller->buf),
         static_cast<socklen_t>(caller->len));
  return true;
}

// Forgets a transport, giving it back the library's operations first (so
// that it can still be destroyed).
void forget(SVCXPRT* transport) {
  auto& t = transports();
  for (Transport& v : t)
    if (v.transport == transport && v.library_ops) transport->xp_ops = v.library_ops;
  t.erase(std::remove_if(t.begin(), t.end(), [&](const Transport& v) { return v.transport == transport; }), t.end());
}

// Records the length of the datagram waiting on the transport and clears
// the transport's receive buffer, so that decoding can never reach bytes of
// an earlier request.
void prepare_receive(const Transport& t) {
  current_length = 0;
  current_xid = 0;
  unsigned char head[4] = {0, 0, 0, 0};
  const ssize_t n = recv(t.transport->xp_fd, head, sizeof head, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  current_length = n > 0 ? std::min(static_cast<size_t>(n), t.buffer) : 0;
  current_xid = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
  // The UDP transport keeps its receive buffer in xp_p1.
  if (t.transport->xp_p1) std::memset(t.transport->xp_p1, 0, t.buffer);
}

// In front of every registered dispatcher: the check of the peer.  The
// peer's owner is looked up only where the service checks users, or when a
// routine asks for it.
void checked_dispatch(struct svc_req* request, SVCXPRT* transport) {
  for (const Service& s : services()) {
    if (s.program != request->rq_prog || s.version != request->rq_vers) continue;
    const UdpSettings& u = *s.settings;
    const netbuf* caller = svc_getrpccaller(transport);
    const sockaddr* from = caller && caller->buf ? static_cast<const sockaddr*>(caller->buf) : nullptr;
    const socklen_t length = caller && from ? static_cast<socklen_t>(caller->len) : 0;
    std::optional<Peer> known;
    Peer bare;
    if (from && length > 0) {
      bare.length = std::min<socklen_t>(length, sizeof bare.address);
      std::memcpy(&bare.address, from, bare.length);
    }
    if (u.users) known = udp_peer(transport->xp_fd, from, length);
    if (u.allowed || u.users) {
      std::string refusal;
      const Peer& p = known ? *known : bare;
      if (!admits(p, u.allowed, u.users, &refusal)) {
        svcerr_auth(transport, AUTH_TOOWEAK);
        if (u.on_refused) u.on_refused(p, refusal);
        return;
      }
    }
    if (answer_from_cache(request, transport)) return;
    const std::function<const Peer*()> find = [&]() -> const Peer* {
      if (!known) known = udp_peer(transport->xp_fd, from, length);
      return &*known;
    };
    LazyPeerScope scope(find);
    current_call = Call{true, current_xid, request->rq_prog, request->rq_vers, request->rq_proc};
    s.dispatch(request, transport);
    current_call = Call{};
    return;
  }
  svcerr_noprog(transport);
}

}  // namespace

UdpServer::~UdpServer() { close(); }

bool UdpServer::fail(Step step) {
  failure_ = Failure{step, errno};
  return false;
}

void UdpServer::close() {
  if (transport_) {
    for (Service& s : services())
      if (s.settings == &settings_) svc_unregister(s.program, s.version);
    auto& s = services();
    s.erase(std::remove_if(s.begin(), s.end(), [&](const Service& v) { return v.settings == &settings_; }), s.end());
    forget(transport_);
    svc_destroy(transport_);
  } else if (socket_ >= 0) {
    ::close(socket_);
  }
  transport_ = nullptr;
  socket_ = -1;
}

bool UdpServer::bind(const UdpSettings& settings) {
  close();
  settings_ = settings;
  failure_ = Failure{};
  sockaddr_storage address = settings.bind;
  socklen_t length = settings.bind_length;
  if (address.ss_family == 0) any_ipv4(&address, &length);
  if (length == 0) length = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  socket_ = ::socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) return fail(Step::kSocket);
  auto undo = [&](Step step) {
    fail(step);
    ::close(socket_);
    socket_ = -1;
    errno = failure_.error;
    return false;
  };
  if (settings.send_buffer > 0 &&
      setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &settings.send_buffer, sizeof settings.send_buffer) < 0)
    return undo(Step::kSendBuffer);
  if (settings.receive_buffer > 0 &&
      setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &settings.receive_buffer, sizeof settings.receive_buffer) < 0)
    return undo(Step::kReceiveBuffer);
  bool bound = false;
  errno = EINVAL;
  for (int port = settings.first_port; port <= settings.last_port; ++port) {
    if (port < 0 || port > 65535) break;
    const uint16_t p = htons(static_cast<uint16_t>(port));
    if (address.ss_family == AF_INET6)
      reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = p;
    else
      reinterpret_cast<sockaddr_in*>(&address)->sin_port = p;
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) == 0) {
      bound = true;
      break;
    }
  }
  if (!bound) return undo(Step::kBind);
  socklen_t len = sizeof address;
  if (getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &len) < 0) return undo(Step::kName);
  port_ = ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return true;
}

bool UdpServer::attach(u_long program, u_long version, Dispatch dispatch) {
  failure_ = Failure{};
  if (transport_) {
    // Another program or version on the same transport.
    if (!svc_register(transport_, program, version, checked_dispatch, 0)) return fail(Step::kRegister);
    services().push_back(Service{program, version, dispatch, &settings_});
    return true;
  }
  if (socket_ < 0) {
    errno = EBADF;
    return fail(Step::kTransport);
  }
  const unsigned send = settings_.transport_send ? settings_.transport_send : UDPMSGSIZE;
  const unsigned receive = settings_.transport_receive ? settings_.transport_receive : UDPMSGSIZE;
  SVCXPRT* t = svcudp_bufcreate(socket_, send, receive);
  if (!t) {
    fail(Step::kTransport);
    ::close(socket_);
    socket_ = -1;
    return false;
  }
  auto undo = [&](Step step) {
    fail(step);
    svc_destroy(t);
    socket_ = -1;
    errno = failure_.error;
    return false;
  };
  sockaddr_storage address{};
  socklen_t len = sizeof address;
  if (getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &len) < 0) return undo(Step::kNameAfter);
  if (settings_.unset_portmapper) pmap_unset(program, version);
  // Protocol 0: the portmapper is not told.
  if (!svc_register(t, program, version, checked_dispatch, 0)) return undo(Step::kRegister);
  transport_ = t;
  services().push_back(Service{program, version, dispatch, &settings_});
  // The transport's buffer holds the larger of its two sizes, rounded up.
  Transport kept{t, (std::max(send, receive) + 3) / 4 * 4, nullptr, nullptr, nullptr};
  if (settings_.reply_cache > 0) {
    // Our own cache in place of the library's, which leaks an address per
    // reply once it is full and hands a later request an old request's
    // buffer.
    kept.cache = std::make_shared<ReplyCache>();
    kept.cache->entries.resize(settings_.reply_cache);
    kept.cache->send_size = send;
    kept.library_ops = t->xp_ops;
    kept.ops = std::make_shared<Ops>(*t->xp_ops);
    kept.ops->xp_reply = cached_reply;
    t->xp_ops = kept.ops.get();
  }
  transports().push_back(std::move(kept));
  return true;
}

size_t datagram_length() { return current_length; }

int serve(Signals& signals, const std::function<bool(int)>& on_signal) { return serve(signals, on_signal, Idle{}); }

int serve(Signals& signals, const std::function<bool(int)>& on_signal, const Idle& idle) {
  for (;;) {
    fd_set readable = svc_fdset;
    int top = svc_maxfd;
    if (signals.fd() >= 0) {
      FD_SET(signals.fd(), &readable);
      top = std::max(top, signals.fd());
    }
    const bool waiting = idle.run && idle.pending && idle.pending();
    timeval delay{idle.delay_ms / 1000, (idle.delay_ms % 1000) * 1000};
    const int n = select(top + 1, &readable, nullptr, nullptr, waiting ? &delay : nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) {
      idle.run();
      continue;
    }
    if (signals.fd() >= 0 && FD_ISSET(signals.fd(), &readable)) {
      if (!signals.take(on_signal)) return 0;
      FD_CLR(signals.fd(), &readable);
    }
    for (const Transport& t : transports())
      if (FD_ISSET(t.transport->xp_fd, &readable)) prepare_receive(t);
    svc_getreqset(&readable);
  }
}

}  // namespace plosk::server
