// The server shell's entry for gSOAP control services over TCP: bind to a
// settable address, accept with a time-out, refuse the peers that admits()
// refuses (outside the allowed hosts, or a local user not allowed), and
// serve every allowed connection in a thread of its own with a bounded
// whole-request time, so that one stalled peer waits alone.  The service
// routines still run one at a time (the shell takes one lock from the end
// of a request's receipt to the start of its reply), so they need no
// locking of their own; current_peer() in a routine is the connection's
// peer.
//
//   struct soap proto;
//   soap_init(&proto);
//   plosk::server::SoapSettings s;
//   s.bind_address = "127.0.0.1";
//   s.port = 15560;
//   s.allowed = &net.allowed;
//   s.users = &net.users;
//   s.on_refused = [](const std::string& peer) { printf("refused %s\n", peer.c_str()); };
//   plosk::server::SoapServer server;
//   if (!server.bind(&proto, s)) { soap_print_fault(&proto, stderr); exit(8); }
//   server.run(&proto, signals, on_signal, soap_serve);
#pragma once

#include <stdsoap2.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "server_shell.h"

namespace plosk::server {

struct SoapConnection;

struct SoapSettings {
  std::string bind_address = "127.0.0.1";
  int port = 0;
  int backlog = 100;
  const PeerList* allowed = nullptr;  // null: every peer
  const UserList* users = nullptr;    // null: every user; else a local peer's owner must be listed
  int request_seconds = 10;           // the whole of one request, and each read or write in it
  size_t max_request = 65536;         // bytes of one request
  int accept_seconds = 1;             // an accept that finds no connection gives up after this
  unsigned max_connections = 16;      // served at once; the next wait to be accepted
  // With every place taken, a connection still sending its request after
  // this long is dropped for the next one (the oldest first): a flood of
  // slow clients never keeps a quick request out.
  int drop_after_ms = 50;
  // A connection refused, with admits()'s text: the address alone for a
  // refused host, else the address, port and uid.
  std::function<void(const std::string& refusal)> on_refused;
  std::function<void(const std::string& peer, int count, SOAP_SOCKET socket)> on_accepted;
  // A failed accept or request (the soap context tells what failed).
  std::function<void(struct soap*)> on_fault;
  // A slow request dropped for another: its peer and the count dropped so
  // far (at most one call a second).
  std::function<void(const std::string& peer, unsigned long dropped)> on_dropped;
};

// Reads one request from `soap` and answers it as soap_serve does, with
// `serve_request` (the service's generated soap_serve_request) choosing
// the operation, but with a SOAP 1.1 fault for every request that is not
// understood: gSOAP's own soap_serve closes the connection without a reply
// when the envelope itself cannot be read; here an envelope of another
// namespace gets the fault VersionMismatch, XML (or text) that is no
// envelope a Client fault, and a request that ends inside its envelope a
// Client fault too.  One request a connection.  Returns the runtime's
// status of the request.
int serve_soap_request(struct soap* soap, int (*serve_request)(struct soap*));

class SoapServer {
 public:
  SoapServer() = default;
  ~SoapServer();
  SoapServer(const SoapServer&) = delete;
  SoapServer& operator=(const SoapServer&) = delete;

  // Binds the context's master socket to the address and port
  // (SO_REUSEADDR; replies sent with MSG_NOSIGNAL).  False: the context
  // holds the fault.
  bool bind(struct soap* proto, const SoapSettings& settings);
  int port() const { return port_; }

  // Serves until `on_signal` returns false for a signal of `signals`; waits
  // for the connections being served and returns 0 then, or the errno of a
  // wait that failed.  `serve` is the generated soap_serve.
  int run(struct soap* proto, Signals& signals, const std::function<bool(int)>& on_signal, int (*serve)(struct soap*));

  // Called by a connection's own thread: its request has arrived whole;
  // it has ended (the connection is deleted).
  void received(SoapConnection* c);
  void finished(SoapConnection* c);

 private:
  bool drop_slowest(std::chrono::steady_clock::time_point now);
  SoapSettings settings_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable idle_;
  unsigned active_ = 0;
  std::vector<SoapConnection*> connections_;
  unsigned long dropped_ = 0;
  std::chrono::steady_clock::time_point last_drop_report_{};
  int wake_[2] = {-1, -1};
};

}  // namespace plosk::server
