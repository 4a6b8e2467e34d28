#include "soap_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace plosk::server {

// A connection being served: its thread's context, and for the server a
// second descriptor of its socket (so that the server may cut a slow
// request short without racing the thread's close of its own descriptor).
struct SoapConnection {
  Peer peer;
  struct soap* soap = nullptr;
  int (*serve)(struct soap*) = nullptr;
  int (*received)(struct soap*) = nullptr;  // the context's own hooks
  int (*respond)(struct soap*, int, ULONG64) = nullptr;
  bool holding = false;
  SoapServer* server = nullptr;
  std::function<void(struct soap*)> on_fault;
  int handle = -1;
  std::chrono::steady_clock::time_point since;
  bool receiving = true;  // the request has not arrived whole yet (under the server's lock)
};

namespace {

// The service routines run one at a time: the lock is taken when a request
// has been received whole and let go when its reply starts.
std::mutex routines;

using Connection = SoapConnection;

thread_local Connection* current = nullptr;

int on_received(struct soap* soap) {
  if (current && !current->holding) {
    current->server->received(current);
    routines.lock();
    current->holding = true;
  }
  return current && current->received ? current->received(soap) : SOAP_OK;
}

void let_go() {
  if (current && current->holding) {
    current->holding = false;
    routines.unlock();
  }
}

int on_respond(struct soap* soap, int status, ULONG64 count) {
  let_go();
  return current->respond(soap, status, count);
}

// The local part of a qualified tag ("SOAP-ENV:Envelope" -> "Envelope").
const char* local_name(const char* tag) {
  const char* colon = std::strrchr(tag, ':');
  return colon != nullptr ? colon + 1 : tag;
}

// Opens the request as soap_begin_serve does: the HTTP head, the envelope,
// its header and the body.  Where soap_begin_serve takes content without an
// envelope for a REST request (SOAP_POST, which a service without a REST
// handler leaves unanswered) and closes the connection, the request gets
// the fault here.
int begin_request(struct soap* soap, bool* head_read) {
  if (soap_begin_recv(soap) != SOAP_OK) return soap->error;
  *head_read = true;
  if (soap_envelope_begin_in(soap) != SOAP_OK) {
    if (soap->error == SOAP_EOF) return soap->error;
    if (soap->tag[0] != '\0' && std::strcmp(local_name(soap->tag), "Envelope") == 0)
      return soap->error = SOAP_VERSIONMISMATCH;
    char text[128] = "The request is not a SOAP envelope";
    if (soap->tag[0] != '\0')
      std::snprintf(text, sizeof text, "The request is not a SOAP envelope (root element <%.64s>)", soap->tag);
    soap_set_version(soap, 1);  // the fault in SOAP 1.1
    return soap_sender_fault(soap, soap_strdup(soap, text), nullptr);
  }
  if (soap_recv_header(soap) != SOAP_OK || soap_body_begin_in(soap) != SOAP_OK) return soap->error;
  return SOAP_OK;
}

}  // namespace

int serve_soap_request(struct soap* soap, int (*serve_request)(struct soap*)) {
  soap->keep_alive = 0;  // one request a connection
  bool head_read = false;
  if (begin_request(soap, &head_read) != SOAP_OK ||
      (serve_request(soap) != SOAP_OK && soap->error != SOAP_OK)) {
    const int error = soap->error;
    if (error == SOAP_EOF && head_read) {
      // The request ended (or stalled) inside its XML: the runtime would
      // close without a word; the client is told.
      soap_set_version(soap, 1);
      soap_sender_fault(soap, "The request ended before its envelope did", nullptr);
    }
    if (soap->error != SOAP_EOF && soap->error < SOAP_STOP)
      soap_send_fault(soap);
    else
      soap_closesock(soap);
    return error;
  }
  return SOAP_OK;
}

bool SoapServer::bind(struct soap* proto, const SoapSettings& settings) {
  settings_ = settings;
  proto->bind_flags = SO_REUSEADDR;
  proto->socket_flags = MSG_NOSIGNAL;
  proto->accept_timeout = settings.accept_seconds;
  const SOAP_SOCKET m = soap_bind(proto, settings.bind_address.c_str(), settings.port, settings.backlog);
  if (!soap_valid_socket(m)) return false;
  fcntl(m, F_SETFD, FD_CLOEXEC);
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (getsockname(m, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port_ = ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  return true;
}

SoapServer::~SoapServer() {
  for (int fd : wake_)
    if (fd >= 0) close(fd);
}

void SoapServer::received(SoapConnection* c) {
  std::lock_guard<std::mutex> lock(mutex_);
  c->receiving = false;
}

// Under the lock throughout: once the count reaches 0, run() may return and
// the server go, so nothing of it is touched after the lock is let go.
void SoapServer::finished(SoapConnection* c) {
  std::lock_guard<std::mutex> lock(mutex_);
  connections_.erase(std::remove(connections_.begin(), connections_.end(), c), connections_.end());
  if (c->handle >= 0) close(c->handle);
  delete c;
  --active_;
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  idle_.notify_all();
}

namespace {

// A connection waiting for its client: nothing received that its thread
// has still to read (a thread slow to read, on a busy machine, is not a
// slow client).
bool waiting_for_client(const SoapConnection* c) {
  int unread = 0;
  return c->receiving && ioctl(c->handle, FIONREAD, &unread) == 0 && unread == 0;
}

}  // namespace

// With every place taken, the connection that has been waiting for the
// rest of its request longest (at least drop_after_ms since it was
// accepted) is cut short, so that a flood of slow or silent clients never
// keeps a quick request out.  True when one was.  Called under the lock.
bool SoapServer::drop_slowest(std::chrono::steady_clock::time_point now) {
  SoapConnection* oldest = nullptr;
  for (SoapConnection* c : connections_)
    if (now - c->since >= std::chrono::milliseconds(settings_.drop_after_ms) && waiting_for_client(c) &&
        (!oldest || c->since < oldest->since))
      oldest = c;
  if (!oldest) return false;
  oldest->receiving = false;
  shutdown(oldest->handle, SHUT_RDWR);
  ++dropped_;
  if (settings_.on_dropped && now - last_drop_report_ >= std::chrono::seconds(1)) {
    last_drop_report_ = now;
    settings_.on_dropped(oldest->peer.text(), dropped_);
  }
  return true;
}

int SoapServer::run(struct soap* proto, Signals& signals, const std::function<bool(int)>& on_signal,
                    int (*serve)(struct soap*)) {
  if (wake_[0] < 0 && pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return errno;
  int result = 0;
  for (int count = 1;;) {
    // Room for the next connection: a free place, or the place of a slow
    // request to give up (never more than twice the places while those
    // end).  While full, the wait ends when the oldest request being
    // received may be given up.
    bool room = true, full;
    int wait_ms = -1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      full = active_ >= settings_.max_connections;
      if (full) {
        room = false;
        const SoapConnection* oldest = nullptr;
        for (const SoapConnection* c : connections_)
          if (waiting_for_client(c) && (!oldest || c->since < oldest->since)) oldest = c;
        if (oldest && active_ < 2 * settings_.max_connections) {
          const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                 oldest->since);
          room = age.count() >= settings_.drop_after_ms;
          if (!room) wait_ms = static_cast<int>(settings_.drop_after_ms - age.count()) + 1;
        }
      }
    }
    pollfd fds[3] = {{signals.fd(), POLLIN, 0}, {wake_[0], POLLIN, 0}, {room ? proto->master : -1, POLLIN, 0}};
    if (poll(fds, 3, wait_ms) < 0) {
      if (errno == EINTR) continue;
      result = errno;
      break;
    }
    if (fds[0].revents & POLLIN) {
      if (!signals.take(on_signal)) break;
    }
    if (fds[1].revents & POLLIN) {
      char drain[64];
      while (read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    if (!(fds[2].revents & POLLIN)) continue;
    if (full) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (active_ >= settings_.max_connections && !drop_slowest(std::chrono::steady_clock::now())) continue;
    }
    const SOAP_SOCKET s = soap_accept(proto);
    if (!soap_valid_socket(s)) {
      // A time-out leaves no error: the connection went away again.
      if (proto->errnum != 0 && settings_.on_fault) settings_.on_fault(proto);
      continue;
    }
    fcntl(s, F_SETFD, FD_CLOEXEC);
    const Peer peer = tcp_peer(s);
    std::string refusal;
    if (!admits(peer, settings_.allowed, settings_.users, &refusal)) {
      if (settings_.on_refused) settings_.on_refused(refusal);
      soap_force_closesock(proto);
      soap_destroy(proto);
      soap_end(proto);
      continue;
    }
    const std::string text = peer_text(reinterpret_cast<const sockaddr*>(&peer.address), peer.length);
    if (settings_.on_accepted) settings_.on_accepted(text, count, s);
    ++count;
    struct soap* copy = soap_copy(proto);
    proto->socket = SOAP_INVALID_SOCKET;
    if (!copy) {
      close(s);
      continue;
    }
    copy->master = SOAP_INVALID_SOCKET;
    copy->recv_timeout = settings_.request_seconds;
    copy->send_timeout = settings_.request_seconds;
    copy->transfer_timeout = settings_.request_seconds;
    copy->recv_maxlength = settings_.max_request;
    auto* c = new Connection;
    c->peer = peer;
    c->soap = copy;
    c->serve = serve;
    c->received = copy->fpreparefinalrecv;
    c->respond = copy->fresponse;
    c->server = this;
    c->on_fault = settings_.on_fault;
    c->handle = fcntl(s, F_DUPFD_CLOEXEC, 0);
    c->since = std::chrono::steady_clock::now();
    c->receiving = c->handle >= 0;
    copy->fpreparefinalrecv = on_received;
    copy->fresponse = on_respond;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++active_;
      connections_.push_back(c);
    }
    pthread_t thread;
    auto body = [](void* arg) -> void* {
      auto* c = static_cast<Connection*>(arg);
      current = c;
      {
        PeerScope scope(c->peer);
        if (c->serve(c->soap) != SOAP_OK && c->on_fault) c->on_fault(c->soap);
      }
      let_go();
      current = nullptr;
      soap_destroy(c->soap);
      soap_end(c->soap);
      soap_free(c->soap);
      c->server->finished(c);
      return nullptr;
    };
    if (pthread_create(&thread, nullptr, body, c) != 0) {
      soap_free(copy);
      finished(c);
      continue;
    }
    pthread_detach(thread);
  }
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [&] { return active_ == 0; });
  return result;
}

}  // namespace plosk::server
