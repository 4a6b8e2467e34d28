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
#include <string>

#include "mem_ops.h"
#include "sas_dispatch.h"
#include "server_shell.h"
#include "memstore.h"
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

// The status a reply carries: the low 16 bits of the status word; a
// failure that left no word still fails.
STAT status_of(int rc) {
  STAT s = static_cast<STAT>(SASerrno & 0xFFFF);
  if (rc != 0 && s == SAS_OK) s = SAS_DATA_ACCESS_ERROR;
  return rc == 0 ? SAS_OK : s;
}

// Common start and end of a procedure.
void begin(const svc_req* rq, const char* word) {
  errno = 0;
  SASerrno = 0;
  if (sasDebug & 0x1) sasDebugMessage("SAS procedure %d:\t%s\n", static_cast<int>(rq->rq_proc), word);
}

void trace_path(const char* path) {
  if (sasDebug & 0x2) sasDebugMessage("SAS: search path = %s\n", path ? path : "");
}

STAT finish(int rc, const char* path) {
  const STAT status = status_of(rc);
  if (status != SAS_OK) sasSetErrmsg(path ? path : "");
  if (sasDebug & 0x2) sasDebugMessage("Returning status %d\n", static_cast<int>(status));
  errno = SASerrno;
  return status;
}

uint32_t slot_mask(const HEADER* h, const uint32_t* slots, int n) {
  uint32_t mask = 0;
  for (int i = 0; i < n; ++i)
    if (hget(h, slots[i]) != kUnset) mask |= 1u << (31 - i);
  return mask;
}

void log_failure(const char* detail) {
  if (sasLogging) sasLogMessage(8, "", detail, "Spectrum Access Server Failed");
}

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

// The server checks no capability: only allowed peers are served.
void note_refused(const sockaddr* peer, socklen_t length) {
  Server& s = server();
  ++s.refused_peers;
  if (sasDebug & 0x4) {
    const std::string host = plosk::server::peer_text(peer, length);
    sasDebugMessage("SAS: request from %s refused (%lu refused so far)\n", host.c_str(), s.refused_peers);
  }
}

}  // namespace

extern "C" {

AUTH_RTN* sas_authorise_2_svc(AUTH_ARG* arg, struct svc_req* rq) {
  static AUTH_RTN result;
  begin(rq, "authorise");
  memset(&result, 0, sizeof result);
  CAP cap{};
  sasAuthorise(arg->id, arg->pass, arg->mode, 0, &cap);
  result.status = SAS_OK;
  memcpy(result.cap, &cap, sizeof cap);
  if (sasDebug & 0x2) sasDebugMessage("Returning status %d\n", 0);
  errno = SASerrno;
  return &result;
}

STAT* sas_create_spectrum_2_svc(CRS_ARG* arg, struct svc_req* rq) {
  static STAT result;
  begin(rq, "create");
  int rc = sasValidate(arg, 1);
  trace_path(arg->path);
  if (rc == 0)
    rc = sasCreateSpectrum(arg->path, arg->dim, arg->bse, arg->rng, arg->layout1, arg->type1, arg->layout2,
                           arg->type2);
  result = finish(rc, arg->path);
  return &result;
}

STAT* sas_delete_spectrum_2_svc(DLS_ARG* arg, struct svc_req* rq) {
  static STAT result;
  begin(rq, "delete");
  int rc = sasValidate(arg, 1);
  trace_path(arg->path);
  if (rc == 0) rc = sasDeleteSpectrum(arg->path);
  result = finish(rc, arg->path);
  return &result;
}

LUS_RTN* sas_lookup_spectrum_2_svc(LUS_ARG* arg, struct svc_req* rq) {
  static LUS_RTN result;
  begin(rq, "lookup");
  memset(&result, 0, sizeof result);
  int rc = sasValidate(arg, 0);
  trace_path(arg->path);
  HEADER* h = nullptr;
  if (rc == 0) {
    h = sasLookupSpectrum(arg->path);
    if (!h) rc = -1;
  }
  if (rc == 0) {
    if (sasDebug & 0x8000) sas_dump_spectrum(h);
    LUS_DATA& d = result.data;
    d.dim = hget(h, h->dimension);
    memcpy(d.creation, h->creation, sizeof d.creation);
    memcpy(d.modification, h->modification, sizeof d.modification);
    for (int i = 0; i < 8; ++i) {
      d.bse[i] = hget(h, h->base[i]);
      d.rng[i] = hget(h, h->range[i]);
    }
    d.information = slot_mask(h, h->information, 32);
    d.annotation = slot_mask(h, h->annotation, 8);
    d.calibration = slot_mask(h, h->calibration, 8);
    d.efficiency = slot_mask(h, h->efficiency, 8);
    for (int i = 0; i < 2; ++i) {
      d.array[i].layout = hget(h, h->array[i].layout);
      d.array[i].type = hget(h, h->array[i].type);
    }
    const uint8_t* counts = korbast::mem_block(h)->counts;
    const uint32_t pointer = hget(h, h->array[0].pointer);
    d.address = counts && pointer != kUnset
                    ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(counts + pointer))
                    : 0xFFFFFFFFu;
  }
  result.status = finish(rc, arg->path);
  return &result;
}

RDSTR_RTN* sas_read_string_2_svc(RDSTR_ARG* arg, struct svc_req* rq) {
  static RDSTR_RTN result;
  begin(rq, "read string");
  memset(&result, 0, sizeof result);
  int rc = sasValidate(arg, 0);
  trace_path(arg->path);
  int length = 0;
  char* text = nullptr;
  if (rc == 0)
    rc = sasReadString(arg->path, static_cast<int>(arg->stype), static_cast<int>(arg->snumber), &length, &text);
  if (rc == 0) {
    result.data.len = length > 0 ? static_cast<u_int>(length) : 0;
    result.data.val = text;
  }
  result.status = finish(rc, arg->path);
  return &result;
}

STAT* sas_write_string_2_svc(WRSTR_ARG* arg, struct svc_req* rq) {
  static STAT result;
  begin(rq, "write string");
  int rc = sasValidate(arg, 1);
  trace_path(arg->path);
  if (rc == 0 && arg->data.len > INT32_MAX) {
    sasFail(SAS_PARAMETER_INVALID, 4, arg->path, "", "String too long");
    rc = -1;
  }
  if (rc == 0)
    rc = sasWriteString(arg->path, static_cast<int>(arg->stype), static_cast<int>(arg->snumber),
                        static_cast<int>(arg->data.len), arg->data.val);
  if (rc == 0) sasNoteChange(arg->path);
  result = finish(rc, arg->path);
  return &result;
}

RDN_RTN* sas_read_names_2_svc(RDN_ARG* arg, struct svc_req* rq) {
  static RDN_RTN result;
  static RDN_LIST entries[SAS_LISTING_ENTRIES];
  begin(rq, "read names");
  memset(&result, 0, sizeof result);
  int rc = sasValidate(arg, 0);
  trace_path(arg->path);
  bool_t end = FALSE;
  if (rc == 0) {
    memset(entries, 0, sizeof entries);
    rc = sasReadNames(arg->path, entries, arg->count, &end, arg->cookje);
  }
  if (rc == 0) {
    result.ok.list = entries[0].name ? &entries[0] : nullptr;
    result.ok.end = end;
  }
  result.status = finish(rc, arg->path);
  return &result;
}

RDS_RTN* sas_read_spectrum_2_svc(RDS_ARG* arg, struct svc_req* rq) {
  static RDS_RTN result;
  static uint8_t buffer[32768];
  static uint8_t reply[SAS_MAX_READ_BYTES];
  begin(rq, "read spectrum");
  memset(&result, 0, sizeof result);
  int rc = 0;
  uint64_t length = 0;
  if (arg->type > TYPE_32_BIT_FLOAT) {
    sasFail(SAS_PARAMETER_INVALID, 4, arg->path, std::to_string(arg->type).c_str(), "Type out of range");
    rc = -1;
  } else {
    length = static_cast<uint64_t>(arg->count) * plosk::spectrum::kTypeSize[arg->type];
    if (length > SAS_MAX_READ_BYTES) {
      char detail[32];
      snprintf(detail, sizeof detail, "%llu bytes", static_cast<unsigned long long>(length));
      sasFail(SAS_PARAMETER_INVALID, 4, arg->path, detail, "Requested length too long");
      rc = -1;
    }
  }
  // Every capability is valid here: validation only makes the slot current.
  sasValidate(arg, 0);
  trace_path(arg->path);
  uint32_t flag = FLAG_OK, delivered = 0;
  uint8_t* data = nullptr;
  if (rc == 0) {
    data = sasReadSpectrum2(arg->path, arg->number, arg->offset, arg->count, arg->bse, arg->rng, arg->s, arg->type,
                            buffer, sizeof buffer, &flag, &delivered);
    if (sasDebug & 0x2)
      sasDebugMessage("SAS: readspectrum returned = %p (errno %d)\n", static_cast<void*>(data),
                      static_cast<int>(SASerrno));
    if (!data) rc = -1;
  }
  if (rc == 0) {
    // Exactly count elements: those the read delivered, zeroes after them.
    const uint64_t got =
        std::min<uint64_t>(static_cast<uint64_t>(delivered) * plosk::spectrum::kTypeSize[arg->type], length);
    memcpy(reply, data, got);
    memset(reply + got, 0, length - got);
    result.data.flag = flag | 1u;  // counts are delivered little-endian
    result.data.data.len = static_cast<u_int>(length);
    result.data.data.val = reinterpret_cast<char*>(reply);
  }
  result.status = finish(rc, arg->path);
  return &result;
}

WRS_RTN* sas_write_spectrum_2_svc(WRS_ARG* arg, struct svc_req* rq) {
  static WRS_RTN result;
  begin(rq, "write spectrum");
  memset(&result, 0, sizeof result);
  int rc = sasValidate(arg, 1);
  trace_path(arg->path);
  uint32_t flag = FLAG_OK;
  if (rc == 0)
    rc = sasWriteSpectrum(arg->path, arg->number, arg->offset, arg->count, arg->bse, arg->rng, arg->type,
                          reinterpret_cast<uint8_t*>(arg->data.val), arg->data.len, &flag);
  if (rc == 0) result.flag = flag;
  result.status = finish(rc, arg->path);
  return &result;
}

STAT* sas_change_array_options_2_svc(CAO_ARG* arg, struct svc_req* rq) {
  static STAT result;
  begin(rq, "array options");
  int rc = sasValidate(arg, 1);
  trace_path(arg->path);
  if (rc == 0) rc = sasChangeArrayOptions(arg->path, arg->number, arg->layout, arg->type);
  result = finish(rc, arg->path);
  return &result;
}

STAT* sas_unauthorise_2_svc(UNA_ARG*, struct svc_req* rq) {
  static STAT result;
  begin(rq, "unauthorise");
  const int rc = sasUnauthorise();
  result = finish(rc, "");
  return &result;
}

GER_RTN* sas_generate_error_report_2_svc(GER_ARG* arg, struct svc_req* rq) {
  static GER_RTN result;
  static std::string text;
  begin(rq, "error report");
  sasValidate(arg, 0);
  text = sasGetErrmsg();
  result.status = SAS_OK;
  result.text = const_cast<char*>(text.c_str());
  if (sasDebug & 0x2) sasDebugMessage("Returning status %d\n", 0);
  errno = SASerrno;
  return &result;
}

STAT* sas_zero_spectrum_2_svc(ZRS_ARG* arg, struct svc_req* rq) {
  static STAT result;
  begin(rq, "zero spectrum");
  int rc = sasValidate(arg, 1);
  trace_path(arg->path);
  if (rc == 0) rc = sasZeroSpectrum(arg->path, arg->number);
  result = finish(rc, arg->path);
  return &result;
}

int createspectrumAccessServer(int choice) {
  using plosk::server::Step;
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
  u.on_refused = note_refused;
  plosk::server::UdpServer& udp = srv.udp;
  auto failed = [&](bool after_locks) {
    errno = udp.failure().error;
    switch (udp.failure().step) {
      case Step::kSocket:
        perror("spectrumAccessServer: socket creation problem");
        log_failure("socket creation problem");
        break;
      case Step::kSendBuffer:
        perror("Spectrum Access Server Failed : couldn't resize socket send buffer");
        log_failure("couldn't resize socket send buffer");
        break;
      case Step::kReceiveBuffer:
        perror("Spectrum Access Server Failed : couldn't resize socket receive buffer");
        log_failure("couldn't resize socket receive buffer");
        break;
      case Step::kBind:
        perror("Spectrum access server - couldn't bind to udp port");
        log_failure("couldn't bind to udp port");
        break;
      case Step::kName:
        perror("Spectrum access server - cannot getsockname");
        log_failure("cannot getsockname");
        break;
      case Step::kTransport:
        printErr("Spectrum access server - couldn't create a UDP RPC server\n");
        log_failure("couldn't create a UDP RPC server");
        break;
      case Step::kNameAfter:
        perror("Spectrum access server - cannot getsockname after svcudp_create");
        log_failure("cannot getsockname after svcudp_create");
        break;
      default:
        printErr("couldn't register prog %d vers %d\n", static_cast<int>(kProgramBase + udp.port() % 1000),
                 static_cast<int>(SAS_VERS));
        log_failure("couldn't register program");
    }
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
  char text[64];
  snprintf(text, sizeof text, "Spectrum Access Server installed on port %d", bound);
  if (sasLogging) sasLogMessage(3, "", "", text);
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
