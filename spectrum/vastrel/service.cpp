// The service routines of the memory spectrum server (called by the shared
// dispatcher, after its peer check), the creation of its UDP service, its
// signals and its request loop.  One request at a time; each routine returns
// its own static result area, which lives until the next request of that
// procedure.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "mem_ops.h"
#include "memstore.h"
#include "sas_dispatch.h"
#include "sas_routines.h"
#include "server_shell.h"
#include "vastrel.h"

extern "C" {
int32_t sasPort = 0;
int32_t sasPid = 0;
int32_t server_id = 0;
const char* sasBanner =
    "Spectrum Access Server version 3.34(Linux 2.6.18-308.11.1.el5 x86_64/MEMORY), " __DATE__ " " __TIME__;
}

namespace {

using korbast::hget;
using plosk::spectrum::kUnset;

constexpr int kFirstPort = 10230;
constexpr int kLastPort = 10249;
constexpr u_long kProgramBase = 28000000;

void sas_procedure(int proc, const char* word) { sasDebugMessage("SAS procedure %d:\t%s\n", proc, word); }

const sasproto::Style kVastrel{sas_procedure, "SAS: search path = %s\n", false, true};

// The common start of a procedure on a path: the capability validated (with
// write access when asked).
struct PathRequest : sasproto::Request {
  PathRequest(const svc_req* rq, const char* word, const void* arg, const char* path, int write)
      : Request(rq, word, path, kVastrel) {
    validated(sasValidate(arg, write));
  }
};

void log_failure(const char* detail) {
  if (sasLogging) sasLogMessage(SAS_SEV_FAILURE, "", detail, "Spectrum Access Server Failed");
}

using plosk::server::Step;

// What the server says (and logs) when a step of setting up its service
// fails.
const plosk::server::StepMessage kSetupFailures[] = {
    {Step::kSocket, "spectrumAccessServer: socket creation problem", true, "socket creation problem"},
    {Step::kSendBuffer, "Spectrum Access Server Failed : couldn't resize socket send buffer", true,
     "couldn't resize socket send buffer"},
    {Step::kReceiveBuffer, "Spectrum Access Server Failed : couldn't resize socket receive buffer", true,
     "couldn't resize socket receive buffer"},
    {Step::kBind, "Spectrum access server - couldn't bind to udp port", true, "couldn't bind to udp port"},
    {Step::kName, "Spectrum access server - cannot getsockname", true, "cannot getsockname"},
    {Step::kTransport, "Spectrum access server - couldn't create a UDP RPC server\n", false,
     "couldn't create a UDP RPC server"},
    {Step::kNameAfter, "Spectrum access server - cannot getsockname after svcudp_create", true,
     "cannot getsockname after svcudp_create"},
    {Step::kRegister, "couldn't register prog %d vers %d\n", false, "couldn't register program"},
};

// ---- server state ----------------------------------------------------------

// What the server holds: its signals, its address and peer settings, its
// UDP service and the count of refused requests.
struct Server {
  plosk::server::Signals signals;
  plosk::server::NetSettings net;
  plosk::server::UdpServer udp;
  unsigned long refused_peers = 0;
};

Server& server() {
  static Server s;
  return s;
}

void write_text(const char* text) { (void)!write(STDERR_FILENO, text, strlen(text)); }

// sasDie for a fault outside a guarded step (a fault inside one resumes its
// guard): the lock files go and the process ends by the signal.
void sasDie(int sig) {
  vastrel::remove_lock_files_now();
  write_text(sig == SIGBUS ? "Spectrum Access Server: Caught SIGBUS\n" : "Spectrum Access Server: Caught SIGSEGV\n");
  write_text("Spectrum Access Server Exiting\n");
}

[[noreturn]] void end_server() {
  removeLockFiles();
  sasDeleteAllSpectra();
  fflush(stdout);
  Report("Spectrum Access Server Exiting\n");
  exit(0);
}

void sasToggleDebug() {
  sasDebug = sasDebug == 0 ? -1 : 0;
  printf("%s\n", sasBanner);
  printf("Debug level now set to %d (0x%x)\n", sasDebug, static_cast<unsigned>(sasDebug));
  fflush(stdout);
}

// The work of a signal, between requests.  SIGUSR2 toggles the debug
// output (only the server itself toggles; another process passes it on),
// SIGUSR1 is taken and ignored, the others end the server.
bool on_signal(int sig) {
  if (sig == SIGUSR2) {
    if (getpid() != server_id) {
      if (server_id > 1) kill(server_id, SIGUSR2);
    } else {
      sasToggleDebug();
    }
  } else if (sig != SIGUSR1) {
    end_server();
  }
  return true;
}

// The server checks no capability: only allowed peers are served.  A
// local user refused is told on standard error, at most one line a second
// (the count says how many were refused in all); a refused host under the
// users' debug flag.
void note_refused(const plosk::server::Peer& peer, const std::string& refusal) {
  Server& s = server();
  ++s.refused_peers;
  const bool user = s.net.allowed.allows(reinterpret_cast<const sockaddr*>(&peer.address), peer.length);
  if (user) {
    static time_t last = 0;
    const time_t now = time(nullptr);
    if (now != last) {
      last = now;
      printErr("Spectrum access server: request from %s refused (%lu refused so far)\n", refusal.c_str(),
               s.refused_peers);
    }
  } else if (sasDebug & SAS_DEBUG_USERS) {
    sasDebugMessage("SAS: request from %s refused (%lu refused so far)\n", refusal.c_str(), s.refused_peers);
  }
}

}  // namespace

// A string written counts as a change of the spectrum.
SAS_ROUTINES_ALIKE(PathRequest, PathRequest, sasNoteChange)

extern "C" {

// The server keeps one user and checks no password: every authorise is
// answered with a capability.
AUTH_RTN* sas_authorise_2_svc(AUTH_ARG* arg, struct svc_req* rq) {
  static AUTH_RTN result;
  sasproto::Request r(rq, "authorise", "", kVastrel);
  memset(&result, 0, sizeof result);
  CAP cap{};
  sasAuthorise(arg->id, arg->pass, arg->mode, 0, &cap);
  memcpy(result.cap, &cap, sizeof cap);
  result.status = r.returned(SAS_OK);
  return &result;
}

STAT* sas_delete_spectrum_2_svc(DLS_ARG* arg, struct svc_req* rq) {
  static STAT result;
  PathRequest r(rq, "delete", arg, arg->path, 1);
  if (r.ok()) r.done(sasDeleteSpectrum(arg->path));
  result = r.finish();
  return &result;
}

// The address word is the counts' address in this process, which the
// memory store's readers (libbraskel) never use; -1 without counts.
LUS_RTN* sas_lookup_spectrum_2_svc(LUS_ARG* arg, struct svc_req* rq) {
  static LUS_RTN result;
  memset(&result, 0, sizeof result);
  PathRequest r(rq, "lookup", arg, arg->path, 0);
  HEADER* h = nullptr;
  if (r.ok()) {
    h = sasLookupSpectrum(arg->path);
    r.done(h ? 0 : -1);
  }
  if (r.ok()) {
    if (sasDebug & SAS_DEBUG_HEADER_DUMP) sas_dump_spectrum(h);
    sasproto::fill_lookup(&result.data, h, hget);
    const uint8_t* counts = korbast::mem_block(h)->counts;
    const uint32_t pointer = hget(h, h->array[0].pointer);
    result.data.address = counts && pointer != kUnset
                              ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(counts + pointer))
                              : 0xFFFFFFFFu;
  }
  result.status = r.finish();
  return &result;
}

// The window is read straight into the reply, which holds exactly `count`
// elements: those the read delivered, zeroes after them.
RDS_RTN* sas_read_spectrum_2_svc(RDS_ARG* arg, struct svc_req* rq) {
  static RDS_RTN result;
  static uint8_t reply[SAS_MAX_READ_BYTES];
  sasproto::Request r(rq, "read spectrum", arg->path, kVastrel);
  memset(&result, 0, sizeof result);
  uint64_t length = 0;
  r.read_length(arg->type, arg->count, &length);
  // Every capability is valid here: validation only makes the slot current.
  sasValidate(arg, 0);
  r.trace_path();
  uint32_t flag = FLAG_OK, delivered = 0;
  if (r.ok()) {
    uint8_t* data = sasReadSpectrum2(arg->path, arg->number, arg->offset, arg->count, arg->bse, arg->rng, arg->s,
                                     arg->type, reply, sizeof reply, &flag, &delivered);
    if (sasDebug & SAS_DEBUG_STATUS)
      sasDebugMessage("SAS: readspectrum returned = %p (errno %d)\n", static_cast<void*>(data),
                      static_cast<int>(SASerrno));
    if (r.done(data ? 0 : -1)) sasproto::finish_read(&result, reply, data, length, delivered, arg->type, flag);
  }
  result.status = r.finish();
  return &result;
}

WRS_RTN* sas_write_spectrum_2_svc(WRS_ARG* arg, struct svc_req* rq) {
  static WRS_RTN result;
  PathRequest r(rq, "write spectrum", arg, arg->path, 1);
  memset(&result, 0, sizeof result);
  uint32_t flag = FLAG_OK;
  if (r.ok() && r.done(sasWriteSpectrum(arg->path, arg->number, arg->offset, arg->count, arg->bse, arg->rng, arg->type,
                                        reinterpret_cast<uint8_t*>(arg->data.val), arg->data.len, &flag)))
    result.flag = flag;
  result.status = r.finish();
  return &result;
}

STAT* sas_unauthorise_2_svc(UNA_ARG*, struct svc_req* rq) {
  static STAT result;
  sasproto::Request r(rq, "unauthorise", "", kVastrel);
  r.done(sasUnauthorise());
  result = r.finish();
  return &result;
}

GER_RTN* sas_generate_error_report_2_svc(GER_ARG* arg, struct svc_req* rq) {
  static GER_RTN result;
  static std::string text;
  sasproto::Request r(rq, "error report", "", kVastrel);
  sasValidate(arg, 0);
  text = sasGetErrmsg();
  result.text = const_cast<char*>(text.c_str());
  result.status = r.returned(SAS_OK);
  return &result;
}

int createspectrumAccessServer(int choice) {
  Server& srv = server();
  srv.net = plosk::server::read_net_settings("VASTREL", "127.0.0.1", "127.0.0.0/8");
  if (!srv.net.error.empty()) {
    printErr("Spectrum access server - %s\n", srv.net.error.c_str());
    log_failure(srv.net.error.c_str());
    return -1;
  }
  plosk::server::UdpSettings u;
  u.bind = srv.net.bind;
  u.bind_length = srv.net.bind_length;
  u.first_port = u.last_port = choice;
  if (choice >= 0 && choice < 20) {
    u.first_port = u.last_port = kFirstPort + choice;
  } else if (choice == -1) {
    u.first_port = kFirstPort;
    u.last_port = kLastPort;
  }
  u.send_buffer = u.receive_buffer = SAS_SOCKET_BUFFER;
  u.transport_send = u.transport_receive = SAS_SOCKET_BUFFER;
  u.unset_portmapper = true;
  u.allowed = &srv.net.allowed;
  u.users = &srv.net.users;
  u.on_refused = note_refused;
  plosk::server::UdpServer& udp = srv.udp;
  auto failed = [&](bool after_locks) {
    const plosk::server::StepMessage& m = plosk::server::message_for(kSetupFailures, udp.failure().step);
    errno = udp.failure().error;
    if (m.system_error)
      perror(m.text);
    else
      printErr(m.text, static_cast<int>(kProgramBase + udp.port() % 1000), static_cast<int>(SAS_VERS));
    log_failure(m.log);
    if (after_locks) removeLockFiles();
    return -1;
  };
  if (!udp.bind(u)) return failed(false);
  const int bound = udp.port();
  sasPid = getpid();
  sasPort = bound;
  memSetStoreOwner(MEM_STORE_SERVER, bound);
  if (createLockFiles() != 0) {
    udp.close();
    return -1;
  }
  const u_long program = kProgramBase + static_cast<u_long>(bound % 1000);
  if (!udp.attach(program, SAS_VERS, spectrum_access_server_2)) return failed(true);
  // The port's store is taken over at once, so that what an owner killed
  // earlier left goes now (a failure is reported, and creates fail later).
  initVastrel();
  char text[64];
  snprintf(text, sizeof text, "Spectrum Access Server installed on port %d", bound);
  if (sasLogging) sasLogMessage(SAS_SEV_INFORMATION, "", "", text);
  Report(text);
  return 0;
}

}  // extern "C"

namespace vastrel {

void install_signals() {
  plosk::server::install_fault_handler(sasDie);
  server().signals.open({SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTRAP, SIGUSR1, SIGUSR2});
  server_id = getpid();
}

int serve() {
  plosk::server::serve(server().signals, on_signal);
  return 1;
}

}  // namespace vastrel
