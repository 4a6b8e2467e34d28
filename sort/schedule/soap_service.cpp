// The scheduler's SOAP service on the server shell: its settings, the
// shell's bind and serve loop, and the operation, which hands the command
// line to the command language.
#include <pthread.h>
#include <sys/socket.h>

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "scheduler.h"
#include "soapH.h"
#include "soap_server.h"
#include "soap_service.h"
#include "zqsort.nsmap"

namespace zqsched {

namespace {

namespace srv = plosk::server;

// The same ceiling goes to gSOAP as recv_maxlength and to the shell as max_request, so the two
// limits cannot drift apart.
constexpr size_t kMaxRequest = 65536;

// The one context shared by soap_open, which initialises and binds it, by the serving thread, and
// by soap_close, which takes it down. While the thread runs it belongs to the thread, so soap_stop
// has to come before soap_close.
struct soap service;
bool open_ = false;
// Kept at file scope because the shell's settings hold pointers to its allowed and users members,
// which must outlive soap_open.
srv::NetSettings net;
srv::SoapServer server;
pthread_t serving;
bool serving_started = false;
srv::Signals* terminate_signals = nullptr;

// The value of the older setting `name`, else `fallback`.
const char* older(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' ? v : fallback;
}

// A setting's error names the variable the bad value came from.
std::string named_error(std::string error) {
  // An error starts with the newer name even when the value came through older(). With
  // ZQSORT_BIND_ADDRESS unset or empty, a message beginning with that name is changed to begin
  // with ZQSORT_SOAP_ADDRESS.
  for (auto [now, before] : {std::pair<const char*, const char*>{"ZQSORT_BIND_ADDRESS", "ZQSORT_SOAP_ADDRESS"},
                             {"ZQSORT_ALLOWED_HOSTS", "ZQSORT_SOAP_HOSTS"}}) {
    const char* v = std::getenv(now);
    if ((v == nullptr || v[0] == '\0') && error.rfind(now, 0) == 0) error.replace(0, std::strlen(now), before);
  }
  return error;
}

// Called from the shell's callbacks during serving, hence the atomic read. Relaxed order is enough
// because no other data depends on the value.
int level() { return __atomic_load_n(&trace, __ATOMIC_RELAXED); }

// One request: within the shell's 2 s for the whole of it, 100 ms of
// silence also ends it, so a request cut short ends at once.
int serve_request(struct soap* soap) {
  // gSOAP takes a negative timeout as microseconds, so -100000 is 100 ms.
  soap->recv_timeout = -100000;
  return soap_serve(soap);
}

void* serve_main(void*) {
  const int failed = server.run(
      &service, *terminate_signals,
      [](int sig) {
        // The flag tells soap_stop's own SIGTERM from one sent from outside: the first gets false
        // and no message, the second is reported and wakes the main thread to begin the
        // close-down.
        if (closing_down_received) return false;
        std::printf("Scheduler: Terminate signal received %d:\n", sig);
        wake_main();
        return true;
      },
      serve_request);
  // Without this the main thread would not learn that the serving has ended by itself.
  if (failed != 0 && !closing_down_received) {
    std::printf("Scheduler: SOAP service ended: %s\n", std::strerror(failed));
    wake_main();
  }
  return nullptr;
}

}  // namespace

// Needs a context that soap_init has already prepared, since soap_init sets these fields back to
// their defaults. It leaves the socket timeouts alone.
void soap_decoding_limits(struct soap* soap) {
  soap_set_imode(soap, SOAP_XML_STRICT);
  soap->recv_maxlength = kMaxRequest;
  soap->maxlevel = 32;
}

// On failure open_ stays false, so a later soap_start or soap_close does nothing.
bool soap_open(int port) {
  net = srv::read_net_settings("ZQSORT", older("ZQSORT_SOAP_ADDRESS", "127.0.0.1"),
                               older("ZQSORT_SOAP_HOSTS", "127.0.0.1,::1"), srv::Families::kIPv4AndIPv6);
  if (!net.error.empty()) {
    std::printf("Scheduler: %s\n", named_error(net.error).c_str());
    return false;
  }
  const std::string address = srv::peer_text(reinterpret_cast<const sockaddr*>(&net.bind), net.bind_length);
  srv::SoapSettings s;
  s.bind_address = address;
  s.port = port;
  s.allowed = &net.allowed;
  s.users = &net.users;
  s.request_seconds = 2;
  s.max_request = kMaxRequest;
  s.on_refused = [](const std::string& peer) { std::printf("Scheduler: refused connection from %s\n", peer.c_str()); };
  s.on_accepted = [](const std::string& peer, int, SOAP_SOCKET socket) {
    if (level() >= 1) std::printf("Soap comms: accepted connection from IP=%s socket=%d\n", peer.c_str(), socket);
  };
  s.on_fault = [](struct soap* soap) {
    if (level() >= 1) soap_print_fault(soap, stderr);
  };
  s.on_dropped = [](const std::string& peer, unsigned long dropped) {
    std::printf("Scheduler: dropped a slow request from %s for the next (%lu so far)\n", peer.c_str(), dropped);
  };
  soap_init(&service);
  soap_decoding_limits(&service);
  if (trace >= 1) std::printf("Creating soap comms for %s on port %d ...\n", address.c_str(), port);
  if (!server.bind(&service, s)) {
    soap_print_fault(&service, stderr);
    std::printf("Scheduler: cannot serve the SOAP port; is another sort using it?\n");
    soap_done(&service);
    return false;
  }
  if (trace >= 1) std::printf("Socket connection successful: master socket = %d\n", service.master);
  open_ = true;
  return true;
}

int soap_bound_port() { return server.port(); }

bool soap_start(srv::Signals& signals) {
  if (!open_) return false;
  // Set before the thread is created, because serve_main dereferences it at once.
  terminate_signals = &signals;
  serving_started = pthread_create(&serving, nullptr, serve_main, nullptr) == 0;
  return serving_started;
}

// The caller sets closing_down_received first; otherwise serve_main's handler would take this
// SIGTERM for an outside request. The signal is aimed at the serving thread alone, and clearing
// serving_started keeps a second call from joining twice.
void soap_stop() {
  if (!serving_started) return;
  serving_started = false;
  pthread_kill(serving, SIGTERM);
  pthread_join(serving, nullptr);
}

void soap_close() {
  if (!open_) return;
  open_ = false;
  // gSOAP's order: first the C++ objects, then the temporary data, and last the context itself.
  soap_destroy(&service);
  soap_end(&service);
  soap_done(&service);
}

}  // namespace zqsched

// The operation: the reply of the command language to one command line.
int ns__zqsortcommand(struct soap* soap, char* command, char** ret) {
  const char* text = command != nullptr ? command : "";
  // The lock also covers soap_strdup, so the reply is copied into this request's own memory before
  // another command can run.
  std::lock_guard<std::mutex> hold(zqsched::command_lock);
  *ret = soap_strdup(soap, zqsched::run_command(text, std::strlen(text)));
  return SOAP_OK;
}
