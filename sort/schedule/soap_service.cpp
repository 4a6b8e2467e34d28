// The scheduler's SOAP service: settings, bind, the peer check and the
// serving of one request.  The operation hands the command line to the
// command language.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "scheduler.h"
#include "soapH.h"
#include "soap_limits.h"
#include "soap_service.h"
#include "zqsort.nsmap"

namespace zqsched {

namespace {

struct soap service;
bool open_ = false;
int bound_port = 0;

// An allowed peer: family and address bytes.
struct Allowed {
  int family;
  unsigned char address[16];
};
std::vector<Allowed> allowed;

std::string setting(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' ? v : fallback;
}

void read_allowed_hosts() {
  allowed.clear();
  std::string list = setting("ZQSORT_SOAP_HOSTS", "127.0.0.1,::1");
  for (size_t at = 0; at <= list.size();) {
    size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    std::string item = list.substr(at, comma - at);
    at = comma + 1;
    if (item.empty()) continue;
    Allowed a{};
    if (inet_pton(AF_INET, item.c_str(), a.address) == 1)
      a.family = AF_INET;
    else if (inet_pton(AF_INET6, item.c_str(), a.address) == 1)
      a.family = AF_INET6;
    else {
      std::fprintf(stderr, "ZQSORT_SOAP_HOSTS: %s is not an address, ignored\n", item.c_str());
      continue;
    }
    allowed.push_back(a);
  }
}

// The peer of `fd` as text; true when it is allowed.  A v4 peer reaching a
// v6 socket is taken by its v4 address.
bool peer_is_allowed(int fd, char* text, size_t size) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  std::snprintf(text, size, "?");
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  int family = peer.ss_family;
  const unsigned char* bytes = nullptr;
  if (family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
    bytes = reinterpret_cast<const unsigned char*>(&in->sin_addr);
    inet_ntop(AF_INET, &in->sin_addr, text, static_cast<socklen_t>(size));
  } else if (family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    bytes = in6->sin6_addr.s6_addr;
    inet_ntop(AF_INET6, &in6->sin6_addr, text, static_cast<socklen_t>(size));
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      family = AF_INET;
      bytes += 12;
    }
  } else {
    return false;
  }
  const size_t n = family == AF_INET ? 4 : 16;
  for (const Allowed& a : allowed)
    if (a.family == family && std::memcmp(a.address, bytes, n) == 0) return true;
  return false;
}

void close_on_exec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

bool soap_open(int port) {
  read_allowed_hosts();
  soap_init(&service);
  service.bind_flags = SO_REUSEADDR;
  soap_request_limits(&service);
  const std::string address = setting("ZQSORT_SOAP_ADDRESS", "127.0.0.1");
  if (trace >= 1) std::printf("Creating soap comms for %s on port %d ...\n", address.c_str(), port);
  SOAP_SOCKET master = soap_bind(&service, address.c_str(), port, 100);
  if (!soap_valid_socket(master)) {
    soap_print_fault(&service, stderr);
    soap_done(&service);
    return false;
  }
  close_on_exec(master);
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  bound_port = port;
  if (getsockname(master, reinterpret_cast<sockaddr*>(&local), &len) == 0)
    bound_port = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                                   : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  if (trace >= 1) std::printf("Socket connection successful: master socket = %d\n", master);
  open_ = true;
  return true;
}

int soap_listen_fd() { return open_ ? service.master : -1; }
int soap_bound_port() { return bound_port; }

void soap_serve_connection() {
  if (!open_) return;
  SOAP_SOCKET s = soap_accept(&service);
  if (!soap_valid_socket(s)) return;
  close_on_exec(s);
  char peer[64];
  if (!peer_is_allowed(s, peer, sizeof peer)) {
    std::printf("Scheduler: refused connection from %s\n", peer);
    soap_force_closesock(&service);
  } else {
    if (trace >= 1)
      std::printf("Soap comms: accepted connection from IP=%d.%d.%d.%d socket=%d\n",
                  static_cast<int>((service.ip >> 24) & 0xFF), static_cast<int>((service.ip >> 16) & 0xFF),
                  static_cast<int>((service.ip >> 8) & 0xFF), static_cast<int>(service.ip & 0xFF), s);
    if (soap_serve(&service) != SOAP_OK && trace >= 1) soap_print_fault(&service, stderr);
  }
  soap_destroy(&service);
  soap_end(&service);
}

void soap_close() {
  if (!open_) return;
  open_ = false;
  soap_destroy(&service);
  soap_end(&service);
  soap_done(&service);
}

}  // namespace zqsched

// The operation: the reply of the command language to one command line.
int ns__zqsortcommand(struct soap* soap, char* command, char** ret) {
  const char* text = command != nullptr ? command : "";
  *ret = soap_strdup(soap, zqsched::run_command(text, std::strlen(text)));
  return SOAP_OK;
}
