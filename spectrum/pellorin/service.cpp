// The service routines of the shared-memory spectrum server, called by the
// shared dispatcher.  One request at a time; each routine returns its own
// static result area, which lives until the next request of that procedure.
#include "service.h"

#include <signal.h>
#include <stdio_ext.h>
#include <syslog.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "disc_ops.h"
#include "korbast.h"
#include "names.h"
#include "sas_routines.h"
#include "server_shell.h"
#include "shm_client.h"
#include "shm_store.h"
#include "users.h"
#include "window.h"

namespace {

using sasproto::Request;

// How long the console trace may wait in its buffer while the server is idle.
constexpr int kTraceDelayMs = 100;

void pellorin_procedure(int proc, const char* word) { sasDebugMessage("Pellorin procedure %d:\t%s\n", proc, word); }

// Read spectrum and zero spectrum trace as the library's own procedures.
void sas_procedure(int proc, const char* word) {
  sasDebugMessage("SAS Version %d\n", 2);
  sasDebugMessage("SAS procedure %d:\t%s\n", proc, word);
}

const sasproto::Style kPellorin{pellorin_procedure, "Pellorin: search path = %s\n", true, false};
const sasproto::Style kLibrary{sas_procedure, "SAS: search path = %s\n", true, false};

// The common start of a procedure on a path: the capability validated for
// it (with write access when asked).
struct PathRequest : Request {
  PathRequest(const svc_req* rq, const char* word, const void* arg, const char* path, int write,
              const sasproto::Style& style = kPellorin)
      : Request(rq, word, path, style) {
    validated(sasValidate(arg, path, write));
  }
};

// Zero spectrum traces as the library's own procedure.
struct LibraryRequest : PathRequest {
  LibraryRequest(const svc_req* rq, const char* word, const void* arg, const char* path, int write)
      : PathRequest(rq, word, arg, path, write, kLibrary) {}
};

// ---- server state --------------------------------------------------------

// Ends the server: nothing of the store is removed (histogramming programs
// and the next server use it), only this process's mappings go.
[[noreturn]] void sasDie(int sig) {
  pellorin::become_root();
  if (sasDebug) sasDebugMessage("Pellorin: exiting on signal %d\n", sig);
  pellorin::release_users();
  pellorin::shm_detach_all();
  fflush(stdout);
  fflush(stderr);
  exit(0);
}

using plosk::server::Step;

// What the server says when a step of setting up its service fails.
const plosk::server::StepMessage kSetupFailures[] = {
    {Step::kSocket, "spectrumAccessServer: socket creation problem", true},
    {Step::kSendBuffer, "Shm spectrum access Server Failed : couldn't resize socket send buffer", true},
    {Step::kReceiveBuffer, "Shm spectrum access Server Failed : couldn't resize socket receive buffer", true},
    {Step::kBind, "Shm spectrum access server - couldn't bind to udp port", true},
    {Step::kName, "Shm spectrum access server - cannot getsockname", true},
    {Step::kTransport, "Shm spectrum access server - couldn't create a UDP RPC server\n", false},
    {Step::kNameAfter, "Shm spectrum access server - cannot getsockname after svcudp_create", true},
    {Step::kRegister, "couldn't register prog %d vers %d\n", false},
};

// Arguments the dispatcher cannot free are reported to the system log.
void log_fatal(const char* text) { syslog(LOG_ERR, "%s", text); }

// What the server holds: its signals and its UDP service.
struct Server {
  plosk::server::Signals signals;
  plosk::server::UdpServer udp;
};

Server& server() {
  static Server s;
  return s;
}

// The work of a signal, between requests: SIGHUP and SIGTERM end the
// server, SIGUSR1 empties the store last served, SIGUSR2 lists the store.
bool on_signal(int sig) {
  if (sig == SIGHUP || sig == SIGTERM) sasDie(sig);
  if (sig == SIGUSR1) {
    pellorin::become_root();
    shmInitTable(SIGUSR1);
  }
  if (sig == SIGUSR2) shmListTable(SIGUSR2);
  fflush(stdout);
  return true;
}

}  // namespace

SAS_ROUTINES_ALIKE(PathRequest, LibraryRequest, nullptr)

extern "C" {

AUTH_RTN* sas_authorise_2_svc(AUTH_ARG* arg, struct svc_req* rq) {
  static AUTH_RTN result;
  memset(&result, 0, sizeof result);
  Request r(rq, "authorise", "", kPellorin);
  const int trust = sasCheckMachine(rq);
  int cred_uid = -1;
  if (rq->rq_cred.oa_flavor == AUTH_UNIX && rq->rq_clntcred)
    cred_uid = static_cast<int>(static_cast<struct authunix_parms*>(rq->rq_clntcred)->aup_uid);
  CAP cap{};
  const int rc = sasAuthorise(arg->id, arg->pass, arg->mode, trust, cred_uid, &cap);
  if (rc == 0) memcpy(result.cap, &cap, sizeof cap);
  result.status = r.returned(sasproto::reply_status(rc));
  return &result;
}

// A delete of the store's own directory removes the whole store.
STAT* sas_delete_spectrum_2_svc(DLS_ARG* arg, struct svc_req* rq) {
  static STAT result;
  PathRequest r(rq, "delete", arg, arg->path, 1);
  if (r.ok()) {
    std::string path = arg->path;
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    if (!pShmSys) {
      printf("Pellorin: pShmSys zero\n");
    } else if (path == std::string(pShmSys->directory, strnlen(pShmSys->directory, sizeof pShmSys->directory))) {
      zapShmUser();
    } else {
      r.done(sasDeleteSpectrum(arg->path));
    }
  }
  result = r.finish();
  return &result;
}

// Answers only for a name the store has a record of; the address word names
// the store's user object.
LUS_RTN* sas_lookup_spectrum_2_svc(LUS_ARG* arg, struct svc_req* rq) {
  static LUS_RTN result;
  memset(&result, 0, sizeof result);
  Request r(rq, "lookup", arg->path, kPellorin);
  printf("Pellorin: search path = %s\n", arg->path);
  r.validated(sasValidate(arg, arg->path, 0));
  const char* name = plosk::shm::last_component(arg->path);
  HEADER* h = nullptr;
  if (r.ok() && r.done(checkShmName(name))) {
    h = sasLookupSpectrum(arg->path, nullptr);
    r.done(h ? 0 : -1);
  }
  if (r.ok()) {
    if (sasDebug & SAS_DEBUG_HEADER_DUMP) sas_dump_spectrum(h);
    // Words as the file keeps them.
    sasproto::fill_lookup(&result.data, h, [](const HEADER*, const uint32_t& word) { return word; });
    const bool recorded = shmHdrDesc && pellorin::shm_has_record(name);
    result.data.address = recorded ? plosk::shm::address_word(userentry) : 0xFFFFFFFFu;
    if (sasDebug & SAS_DEBUG_STORE)
      sasDebugMessage("Lookup: path %s name %s shmid %d %d\n", arg->path, name, 0, userentry);
  }
  result.status = r.finish();
  return &result;
}

// The window is read straight into the reply, which holds exactly `count`
// elements: those the read delivered, zeroes after them.
RDS_RTN* sas_read_spectrum_2_svc(RDS_ARG* arg, struct svc_req* rq) {
  static RDS_RTN result;
  static uint8_t reply[SAS_MAX_READ_BYTES];
  memset(&result, 0, sizeof result);
  Request r(rq, "read spectrum", arg->path, kLibrary);
  uint64_t length = 0;
  if (r.read_length(arg->type, arg->count, &length)) {
    errmsg = "";
    r.validated(sasValidate(arg, arg->path, 0));
  } else {
    // Refused before the capability is examined: the text goes to the
    // capability's own user only, never to the previous request's.
    user = pellorin::valid_user_of(arg);
  }
  uint32_t flag = FLAG_OK, delivered = 0;
  if (r.ok()) {
    uint8_t* data = sasReadSpectrum2(arg->path, arg->number, arg->offset, arg->count, arg->bse, arg->rng, arg->s,
                                     arg->type, reply, sizeof reply, &flag, &delivered);
    if (sasDebug & SAS_DEBUG_STATUS)
      sasDebugMessage("SAS: readspectrum returned = %x (errno %d)\n",
                      static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)), static_cast<int>(SASerrno));
    if (r.done(data ? 0 : -1)) sasproto::finish_read(&result, reply, data, length, delivered, arg->type, flag);
  }
  result.status = r.finish();
  return &result;
}

WRS_RTN* sas_write_spectrum_2_svc(WRS_ARG* arg, struct svc_req* rq) {
  static WRS_RTN result;
  memset(&result, 0, sizeof result);
  PathRequest r(rq, "write spectrum", arg, arg->path, 1);
  printf("Pellorin: pShmSys %x\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(pShmSys)));
  const uint32_t type = arg->type & 0xFF;
  if (r.ok() && type > TYPE_32_BIT_FLOAT) r.refuse(arg->type, "Type out of range");
  if (r.ok() && static_cast<uint64_t>(arg->count) * plosk::spectrum::kTypeSize[type] > arg->data.len) {
    char detail[48];
    snprintf(detail, sizeof detail, "%u bytes for %u elements", arg->data.len, arg->count);
    r.refuse(detail, "Write data shorter than the count");
  }
  // Bit 8 of the type word tells the byte order of the values (set:
  // little-endian); values of the other order than this host's are turned
  // before they are stored, as Vastrel does.
  const bool little = (arg->type & kWriteLittleEndian) != 0;
  if (r.ok() && little != (std::endian::native == std::endian::little))
    byte_swap_buffer(arg->data.val, arg->count, plosk::spectrum::kTypeSize[type]);
  uint32_t flag = FLAG_OK;
  if (r.ok() && r.done(sasWriteSpectrum(arg->path, arg->number, arg->offset, arg->count, arg->bse, arg->rng, type,
                                        reinterpret_cast<uint8_t*>(arg->data.val), arg->data.len, &flag)))
    result.flag = flag;
  result.status = r.finish();
  return &result;
}

STAT* sas_unauthorise_2_svc(UNA_ARG* arg, struct svc_req* rq) {
  static STAT result;
  Request r(rq, "unauthorise", "", kPellorin);
  r.done(sasUnauthorise(arg));
  result = r.finish();
  return &result;
}

GER_RTN* sas_generate_error_report_2_svc(GER_ARG* arg, struct svc_req* rq) {
  static GER_RTN result;
  static std::string text;
  Request r(rq, "error report", "", kPellorin);
  const int rc = sasValidate(arg, nullptr, 0);
  if (rc == 0) {
    const char* t = sasGetErrmsg();
    text = t ? t : "OK";
  } else {
    text = "Capability Unknown";
  }
  result.text = const_cast<char*>(text.c_str());
  result.status = r.returned(sasproto::reply_status(rc));
  return &result;
}

int createspectrumAccessServer(void) {
  plosk::server::UdpSettings u;
  u.first_port = u.last_port = SAS_PELLORIN_PORT;
  u.send_buffer = u.receive_buffer = SAS_SOCKET_BUFFER;
  u.transport_send = u.transport_receive = SAS_SOCKET_BUFFER;
  u.unset_portmapper = true;
  plosk::server::UdpServer& udp = server().udp;
  sasproto::DispatchHooks hooks;
  hooks.fatal = log_fatal;
  hooks.flush_each_request = false;  // the serve loop writes the trace out when idle
  sasproto::set_dispatch_hooks(hooks);
  if (!udp.bind(u) || !udp.attach(SAS_PELLORIN_PROG, SAS_VERS, spectrum_access_server_2)) {
    const plosk::server::StepMessage& m = plosk::server::message_for(kSetupFailures, udp.failure().step);
    errno = udp.failure().error;
    if (m.system_error)
      perror(m.text);
    else
      fprintf(stderr, m.text, static_cast<int>(SAS_PELLORIN_PROG), static_cast<int>(SAS_VERS));
    return -1;
  }
  fprintf(stderr, "Shm spectrum access Server Installed\n");
  return 0;
}

}  // extern "C"

namespace pellorin {

void install_signals() {
  plosk::server::install_fault_handler(nullptr);
  if (server().signals.fd() < 0 && !server().signals.open({SIGHUP, SIGTERM, SIGUSR1, SIGUSR2}))
    perror("Pellorin: signals");
}

int serve() {
  // The console trace is written out whenever the server has been idle for
  // a moment (or its buffer is full), not once per request.
  fflush(stdout);
  plosk::server::Idle idle;
  idle.delay_ms = kTraceDelayMs;
  idle.pending = [] { return __fpending(stdout) > 0; };
  idle.run = [] { fflush(stdout); };
  errno = plosk::server::serve(server().signals, on_signal, idle);
  perror("Pellorin: select");
  return 1;
}

}  // namespace pellorin
