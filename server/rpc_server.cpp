// ONC RPC services over UDP and their request loop.
#include <rpc/pmap_clnt.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

// A UDP transport and the size of its receive buffer.
struct Transport {
  SVCXPRT* transport;
  size_t buffer;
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

void forget(SVCXPRT* transport) {
  auto& t = transports();
  t.erase(std::remove_if(t.begin(), t.end(), [&](const Transport& v) { return v.transport == transport; }), t.end());
}

// Records the length of the datagram waiting on the transport and clears
// the transport's receive buffer, so that decoding can never reach bytes of
// an earlier request.
void prepare_receive(const Transport& t) {
  current_length = 0;
  char probe;
  const ssize_t n = recv(t.transport->xp_fd, &probe, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  current_length = n > 0 ? std::min(static_cast<size_t>(n), t.buffer) : 0;
  // The UDP transport keeps its receive buffer in xp_p1.
  if (t.transport->xp_p1) std::memset(t.transport->xp_p1, 0, t.buffer);
}

// In front of every registered dispatcher: the allow-list.
void checked_dispatch(struct svc_req* request, SVCXPRT* transport) {
  for (const Service& s : services()) {
    if (s.program != request->rq_prog || s.version != request->rq_vers) continue;
    const UdpSettings& u = *s.settings;
    if (u.allowed) {
      const netbuf* caller = svc_getrpccaller(transport);
      const sockaddr* peer = caller && caller->buf ? static_cast<const sockaddr*>(caller->buf) : nullptr;
      const socklen_t length = caller ? static_cast<socklen_t>(caller->len) : 0;
      if (!u.allowed->allows(peer, length)) {
        svcerr_auth(transport, AUTH_TOOWEAK);
        if (u.on_refused) u.on_refused(peer, length);
        return;
      }
    }
    s.dispatch(request, transport);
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
  if (settings_.reply_cache > 0) svc_dg_enablecache(t, settings_.reply_cache);
  sockaddr_storage address{};
  socklen_t len = sizeof address;
  if (getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &len) < 0) return undo(Step::kNameAfter);
  if (settings_.unset_portmapper) pmap_unset(program, version);
  // Protocol 0: the portmapper is not told.
  if (!svc_register(t, program, version, checked_dispatch, 0)) return undo(Step::kRegister);
  transport_ = t;
  services().push_back(Service{program, version, dispatch, &settings_});
  // The transport's buffer holds the larger of its two sizes, rounded up.
  transports().push_back(Transport{t, (std::max(send, receive) + 3) / 4 * 4});
  return true;
}

size_t datagram_length() { return current_length; }

int serve(Signals& signals, const std::function<bool(int)>& on_signal) {
  for (;;) {
    fd_set readable = svc_fdset;
    int top = svc_maxfd;
    if (signals.fd() >= 0) {
      FD_SET(signals.fd(), &readable);
      top = std::max(top, signals.fd());
    }
    const int n = select(top + 1, &readable, nullptr, nullptr, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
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
