// The master's control service on the main thread, on the server shell's
// gSOAP entry: the socket bound to the address of a setting, only the
// allowed peers served, each connection in a thread of its own with a
// bounded whole-request time (one idle or slow client waits alone), the
// service routines one at a time, and the master's answered signals taken
// between requests.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "master.h"
#include "soapH.h"
#include "soap_server.h"
#include "soapops.h"

namespace ebmaster {

namespace {

// Address the service binds to and the peers it serves, from the
// environment: VKNEB_SOAP_ADDRESS (default the loopback address),
// VKNEB_SOAP_HOSTS (the shell's allow-list words; default the local host)
// and VKNEB_SOAP_USERS (the local users served; default root and the
// master's own user).
std::string setting(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' ? v : fallback;
}

plosk::server::PeerList allowed_hosts() {
  plosk::server::PeerList list;
  std::string bad;
  if (!list.add(setting("VKNEB_SOAP_HOSTS", "127.0.0.1,::1"), &bad))
    std::fprintf(stderr, "VKNEB_SOAP_HOSTS: %s is neither an address nor a host name, ignored\n", bad.c_str());
  return list;
}

// One request of a connection, with the trace line after it.
int serve_traced(struct soap* soap) {
  const int rc = serve_control_request(soap);
  if (trace_on(2)) std::printf("request served\n");
  return rc;
}

}  // namespace

[[noreturn]] void serve_control_service() {
  struct soap soap;
  soap_init(&soap);
  const plosk::server::PeerList allowed = allowed_hosts();
  std::string bad_users;
  const plosk::server::UserList users = plosk::server::read_users("VKNEB_SOAP_USERS", &bad_users);
  if (!bad_users.empty()) std::fprintf(stderr, "%s; serving root and the master's own user\n", bad_users.c_str());
  plosk::server::SoapSettings s;
  s.bind_address = setting("VKNEB_SOAP_ADDRESS", "127.0.0.1");
  s.port = master.soap_port;
  s.backlog = 100;
  // As the sort's: a whole request within 2 s, a slow one dropped for the
  // next when every place is taken.
  s.request_seconds = 2;
  s.on_dropped = [](const std::string& peer, unsigned long dropped) {
    std::printf("Main: dropped a slow request from %s for the next (%lu so far)\n", peer.c_str(), dropped);
  };
  s.allowed = &allowed;
  s.users = &users;
  s.on_refused = [](const std::string& peer) { std::printf("Main: refused connection from %s\n", peer.c_str()); };
  s.on_accepted = [](const std::string& peer, int count, SOAP_SOCKET socket) {
    if (trace_on(2)) std::printf("%d: accepted connection from IP=%s socket=%d", count, peer.c_str(), socket);
  };
  s.on_fault = [](struct soap* failed) { soap_print_fault(failed, stderr); };
  plosk::server::SoapServer server;
  if (!server.bind(&soap, s)) {
    // No worker has been started yet.  The run-control thread ends the
    // master once it has stopped making the block and the pools, and
    // removes what this start made.
    soap_print_fault(&soap, stderr);
    master.service_failed.store(true, std::memory_order_release);
    for (;;) pause();
  }
  master.service_bound.store(true, std::memory_order_release);
  while (!master.setup_done.load(std::memory_order_acquire)) wait_msecs(10);
  if (trace_level() != 0) std::fprintf(stderr, "Socket connection successful: master socket = %d\n", soap.master);
  // SIGTERM and SIGINT end the master through its exit path.
  server.run(&soap, answered_signals(), [](int) {
    tidyup();
    ends(0);
    return false;
  }, serve_traced);
  ends(0);
}

}  // namespace ebmaster
