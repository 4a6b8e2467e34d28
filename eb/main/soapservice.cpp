// The master's control service on the main thread: the SOAP socket, bound
// to the address of a setting and serving only the allowed peers, one
// request at a time, and the service's two operations.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "master.h"
#include "soapH.h"
#include "soapops.h"

namespace ebmaster {

namespace {

// ---- address and peers ------------------------------------------------------

// Address the service binds to and the peers it serves, from the
// environment: VKNEB_SOAP_ADDRESS (default the loopback address) and
// VKNEB_SOAP_HOSTS (addresses separated by commas; default the local host).
std::string soap_address() {
  const char* v = std::getenv("VKNEB_SOAP_ADDRESS");
  return v != nullptr && v[0] != '\0' ? v : "127.0.0.1";
}

struct Peer {
  int family;
  unsigned char bytes[16];
};

std::vector<Peer> allowed_hosts() {
  std::vector<Peer> out;
  const char* v = std::getenv("VKNEB_SOAP_HOSTS");
  std::string list = v != nullptr && v[0] != '\0' ? v : "127.0.0.1,::1";
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    Peer p{};
    if (inet_pton(AF_INET, item.c_str(), p.bytes) == 1) {
      p.family = AF_INET;
      out.push_back(p);
    } else if (inet_pton(AF_INET6, item.c_str(), p.bytes) == 1) {
      p.family = AF_INET6;
      out.push_back(p);
    } else if (!item.empty()) {
      std::fprintf(stderr, "VKNEB_SOAP_HOSTS: %s is not an address, ignored\n", item.c_str());
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

// The peer of a connection in text, and whether the service may serve it.
bool peer_allowed(int socket, const std::vector<Peer>& allowed, char* text, size_t size) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  std::snprintf(text, size, "?");
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  Peer p{};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    p.family = AF_INET;
    std::memcpy(p.bytes, &a->sin_addr, 4);
    inet_ntop(AF_INET, &a->sin_addr, text, static_cast<socklen_t>(size));
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, text, static_cast<socklen_t>(size));
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      p.family = AF_INET;
      std::memcpy(p.bytes, a->sin6_addr.s6_addr + 12, 4);
    } else {
      p.family = AF_INET6;
      std::memcpy(p.bytes, &a->sin6_addr, 16);
    }
  } else {
    return false;
  }
  for (const Peer& q : allowed)
    if (q.family == p.family && std::memcmp(q.bytes, p.bytes, p.family == AF_INET ? 4 : 16) == 0) return true;
  return false;
}

// The service's sockets are not the workers' to keep: a worker that held
// the listening socket would hold the port after the master died.
void close_on_exec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

[[noreturn]] void serve_control_service() {
  struct soap soap;
  soap_init(&soap);
  soap.bind_flags = SO_REUSEADDR;
  // One request at a time: a peer that stalls may hold the service only
  // this long, and a request only this large is read.
  soap.recv_timeout = 10;
  soap.send_timeout = 10;
  soap.recv_maxlength = 65536;
  // A client that goes away while its reply is sent must not end the master.
  soap.socket_flags = MSG_NOSIGNAL;
  const std::string address = soap_address();
  const std::vector<Peer> allowed = allowed_hosts();
  SOAP_SOCKET master_socket = soap_bind(&soap, address.c_str(), master.soap_port, 100);
  if (!soap_valid_socket(master_socket)) {
    // No worker has been started yet.  The run-control thread ends the
    // master once it has stopped making the block and the pools, and
    // removes what this start made.
    soap_print_fault(&soap, stderr);
    master.service_failed.store(true, std::memory_order_release);
    for (;;) pause();
  }
  close_on_exec(master_socket);
  master.service_bound.store(true, std::memory_order_release);
  while (!master.setup_done.load(std::memory_order_acquire)) wait_msecs(10);
  if (trace_level() != 0) std::fprintf(stderr, "Socket connection successful: master socket = %d\n", master_socket);
  for (int count = 1;; ++count) {
    SOAP_SOCKET s = soap_accept(&soap);
    if (!soap_valid_socket(s)) {
      soap_print_fault(&soap, stderr);
      continue;
    }
    close_on_exec(s);
    char peer[64];
    if (!peer_allowed(s, allowed, peer, sizeof peer)) {
      std::printf("Main: refused connection from %s\n", peer);
      soap_force_closesock(&soap);
      soap_destroy(&soap);
      soap_end(&soap);
      continue;
    }
    const bool tr = trace_on(2);
    if (tr)
      std::printf("%d: accepted connection from IP=%d.%d.%d.%d socket=%d", count, (soap.ip >> 24) & 0xFF,
                  (soap.ip >> 16) & 0xFF, (soap.ip >> 8) & 0xFF, soap.ip & 0xFF, s);
    if (serve_control_request(&soap) != SOAP_OK) soap_print_fault(&soap, stderr);
    if (tr) std::printf("request served\n");
    soap_destroy(&soap);
    soap_end(&soap);
  }
}

}  // namespace ebmaster
