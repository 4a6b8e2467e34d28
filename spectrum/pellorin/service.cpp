// The service routines of the shared-memory spectrum server, called by the
// shared dispatcher.  One request at a time; each routine returns its own
// static result area, which lives until the next request of that procedure.
#include "service.h"

#include <signal.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "disc_ops.h"
#include "korbast.h"
#include "names.h"
#include "server_shell.h"
#include "shm_store.h"
#include "users.h"

namespace {

using plosk::spectrum::kUnset;

// The status a reply carries: the low 16 bits of the status word, and a
// failure that left no word still fails.
STAT status_of(int rc) {
  STAT s = static_cast<STAT>(SASerrno & 0xFFFF);
  if (rc != 0 && s == SAS_OK) s = SAS_DATA_ACCESS_ERROR;
  return rc == 0 ? SAS_OK : s;
}

void trace_procedure(const svc_req* rq, const char* word) {
  if (sasDebug & 0x1) sasDebugMessage("Pellorin procedure %d:\t%s\n", static_cast<int>(rq->rq_proc), word);
}

void trace_path(const char* path) {
  if (sasDebug & 0x2) sasDebugMessage("Pellorin: search path = %s\n", path ? path : "");
}

// Common start of a procedure: trace, clear the status, validate the
// capability for the path (with write access when asked).
int begin(const svc_req* rq, const char* word, const void* arg, const char* path, int write) {
  trace_procedure(rq, word);
  sasClearStatus();
  const int rc = sasValidate(arg, path, write);
  trace_path(path);
  return rc;
}

// Common end of a procedure: record a failure's text for the user.
STAT finish(STAT status, const char* path) {
  if (status != SAS_OK) sasSetErrmsg(path ? path : "");
  if (sasDebug & 0x2) sasDebugMessage("Returning status %d\n", static_cast<int>(status));
  return status;
}

uint32_t slot_mask(const uint32_t* slots, int n) {
  uint32_t mask = 0;
  for (int i = 0; i < n; ++i)
    if (slots[i] != kUnset) mask |= 1u << (31 - i);
  return mask;
}

const char* last_component(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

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

extern "C" {

AUTH_RTN* sas_authorise_2_svc(AUTH_ARG* arg, struct svc_req* rq) {
  static AUTH_RTN result;
  trace_procedure(rq, "authorise");
  memset(&result, 0, sizeof result);
  sasClearStatus();
  const int trust = sasCheckMachine(rq);
  int cred_uid = -1;
  if (rq->rq_cred.oa_flavor == AUTH_UNIX && rq->rq_clntcred)
    cred_uid = static_cast<int>(static_cast<struct authunix_parms*>(rq->rq_clntcred)->aup_uid);
  CAP cap{};
  const int rc = sasAuthorise(arg->id, arg->pass, arg->mode, trust, cred_uid, &cap);
  result.status = status_of(rc);
  if (rc == 0) memcpy(result.cap, &cap, sizeof cap);
  if (sasDebug & 0x2) sasDebugMessage("Returning status %d\n", static_cast<int>(result.status));
  return &result;
}

STAT* sas_create_spectrum_2_svc(CRS_ARG* arg, struct svc_req* rq) {
  static STAT result;
  int rc = begin(rq, "create", arg, arg->path, 1);
  if (rc == 0)
    rc = sasCreateSpectrum(arg->path, arg->dim, arg->bse, arg->rng, arg->layout1, arg->type1, arg->layout2,
                           arg->type2);
  result = finish(status_of(rc), arg->path);
  return &result;
}

STAT* sas_delete_spectrum_2_svc(DLS_ARG* arg, struct svc_req* rq) {
  static STAT result;
  int rc = begin(rq, "delete", arg, arg->path, 1);
  if (rc == 0) {
    std::string path = arg->path;
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    if (!pShmSys) {
      printf("Pellorin: pShmSys zero\n");
    } else if (path == std::string(pShmSys->directory, strnlen(pShmSys->directory, sizeof pShmSys->directory))) {
      zapShmUser();
    } else {
      rc = sasDeleteSpectrum(arg->path);
    }
  }
  result = finish(status_of(rc), arg->path);
  return &result;
}

LUS_RTN* sas_lookup_spectrum_2_svc(LUS_ARG* arg, struct svc_req* rq) {
  static LUS_RTN result;
  trace_procedure(rq, "lookup");
  memset(&result, 0, sizeof result);
  sasClearStatus();
  printf("Pellorin: search path = %s\n", arg->path);
  int rc = sasValidate(arg, arg->path, 0);
  trace_path(arg->path);
  const char* name = last_component(arg->path);
  if (rc == 0) rc = checkShmName(name);
  HEADER* h = nullptr;
  if (rc == 0) {
    h = sasLookupSpectrum(arg->path, nullptr);
    if (!h) rc = -1;
  }
  if (rc == 0) {
    if (sasDebug & 0x8000) sas_dump_spectrum(h);
    LUS_DATA& d = result.data;
    d.dim = h->dimension;
    memcpy(d.creation, h->creation, sizeof d.creation);
    memcpy(d.modification, h->modification, sizeof d.modification);
    memcpy(d.bse, h->base, sizeof d.bse);
    memcpy(d.rng, h->range, sizeof d.rng);
    d.information = slot_mask(h->information, 32);
    d.annotation = slot_mask(h->annotation, 8);
    d.calibration = slot_mask(h->calibration, 8);
    d.efficiency = slot_mask(h->efficiency, 8);
    for (int i = 0; i < 2; ++i) {
      d.array[i].layout = h->array[i].layout;
      d.array[i].type = h->array[i].type;
    }
    d.address = 0xFFFFFFFFu;
    const size_t n = strlen(name);
    for (int i = 0; shmSpecDesc && i < plosk::shm::kRecords; ++i) {
      const SHM_SPEC_DESC& r = shmSpecDesc[i];
      if (r.chars != 0 && r.chars == n && n <= static_cast<size_t>(plosk::shm::kMaxName) &&
          strncmp(r.name, name, n) == 0) {
        d.address = plosk::shm::address_word(userentry);
        break;
      }
    }
    if (sasDebug & 0x20) sasDebugMessage("Lookup: path %s name %s shmid %d %d\n", arg->path, name, 0, userentry);
  }
  result.status = finish(status_of(rc), arg->path);
  return &result;
}

RDSTR_RTN* sas_read_string_2_svc(RDSTR_ARG* arg, struct svc_req* rq) {
  static RDSTR_RTN result;
  memset(&result, 0, sizeof result);
  int rc = begin(rq, "read string", arg, arg->path, 0);
  int length = 0;
  char* text = nullptr;
  if (rc == 0) rc = sasReadString(arg->path, static_cast<int>(arg->stype), static_cast<int>(arg->snumber), &length, &text);
  if (rc == 0) {
    result.data.len = length > 0 ? static_cast<u_int>(length) : 0;
    result.data.val = text;
  }
  result.status = finish(status_of(rc), arg->path);
  return &result;
}

STAT* sas_write_string_2_svc(WRSTR_ARG* arg, struct svc_req* rq) {
  static STAT result;
  int rc = begin(rq, "write string", arg, arg->path, 1);
  if (rc == 0 && arg->data.len > INT32_MAX) {
    sasFail(SAS_PARAMETER_INVALID, 4, arg->path, "", "String too long");
    rc = -1;
  }
  if (rc == 0)
    rc = sasWriteString(arg->path, static_cast<int>(arg->stype), static_cast<int>(arg->snumber),
                        static_cast<int>(arg->data.len), arg->data.val);
  result = finish(status_of(rc), arg->path);
  return &result;
}

RDN_RTN* sas_read_names_2_svc(RDN_ARG* arg, struct svc_req* rq) {
  static RDN_RTN result;
  // The listing buffer, reused by every request once its reply went out.
  static RDN_LIST entries[SAS_LISTING_ENTRIES];
  memset(&result, 0, sizeof result);
  int rc = begin(rq, "read names", arg, arg->path, 0);
  bool_t end = FALSE;
  if (rc == 0) rc = sasReadNames(arg->path, entries, arg->count, &end, arg->cookje);
  if (rc == 0) {
    result.ok.list = entries[0].name ? &entries[0] : nullptr;
    result.ok.end = end;
  }
  result.status = finish(status_of(rc), arg->path);
  return &result;
}

RDS_RTN* sas_read_spectrum_2_svc(RDS_ARG* arg, struct svc_req* rq) {
  static RDS_RTN result;
  static uint8_t buffer[32768];
  static uint8_t reply[SAS_MAX_READ_BYTES];
  if (sasDebug & 0x1) {
    sasDebugMessage("SAS Version %d\n", 2);
    sasDebugMessage("SAS procedure %d:\tread spectrum\n", static_cast<int>(rq->rq_proc));
  }
  memset(&result, 0, sizeof result);
  sasClearStatus();
  int rc = 0;
  uint64_t length = 0;
  if (arg->type > TYPE_32_BIT_FLOAT) {
    char v[16];
    snprintf(v, sizeof v, "%u", arg->type);
    sasFail(SAS_PARAMETER_INVALID, 4, arg->path, v, "Type out of range");
    rc = -1;
  } else {
    length = static_cast<uint64_t>(arg->count) * plosk::spectrum::kTypeSize[arg->type];
    if (length > SAS_MAX_READ_BYTES) {
      char detail[32];
      snprintf(detail, sizeof detail, "%llu bytes", static_cast<unsigned long long>(length));
      sasFail(SAS_PARAMETER_INVALID, 4, arg->path, detail, "Requested length too long");
      rc = -1;
    } else {
      errmsg = "";
    }
  }
  if (rc != 0) {
    // Refused before the capability is examined: the text goes to the
    // capability's own user only, never to the previous request's.
    user = pellorin::valid_user_of(arg);
  } else {
    rc = sasValidate(arg, arg->path, 0);
    if (sasDebug & 0x2) sasDebugMessage("SAS: search path = %s\n", arg->path);
  }
  uint32_t flag = FLAG_OK, delivered = 0;
  uint8_t* data = nullptr;
  if (rc == 0) {
    data = sasReadSpectrum2(arg->path, arg->number, arg->offset, arg->count, arg->bse, arg->rng, arg->s,
                            arg->type, buffer, sizeof buffer, &flag, &delivered);
    if (sasDebug & 0x2)
      sasDebugMessage("SAS: readspectrum returned = %x (errno %d)\n",
                      static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)), static_cast<int>(SASerrno));
    if (!data) rc = -1;
  }
  if (rc == 0) {
    // Exactly count elements: those the read delivered, zeroes after them.
    const uint64_t got = std::min<uint64_t>(static_cast<uint64_t>(delivered) * plosk::spectrum::kTypeSize[arg->type],
                                            length);
    memcpy(reply, data, got);
    memset(reply + got, 0, length - got);
    result.data.flag = flag | 1u;  // counts are delivered little-endian
    result.data.data.len = static_cast<u_int>(length);
    result.data.data.val = reinterpret_cast<char*>(reply);
  }
  result.status = finish(status_of(rc), arg->path);
  return &result;
}

WRS_RTN* sas_write_spectrum_2_svc(WRS_ARG* arg, struct svc_req* rq) {
  static WRS_RTN result;
  memset(&result, 0, sizeof result);
  int rc = begin(rq, "write spectrum", arg, arg->path, 1);
  printf("Pellorin: pShmSys %x\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(pShmSys)));
  const uint32_t type = arg->type & 0xFF;
  if (rc == 0 && type > TYPE_32_BIT_FLOAT) {
    char v[16];
    snprintf(v, sizeof v, "%u", arg->type);
    sasFail(SAS_PARAMETER_INVALID, 4, arg->path, v, "Type out of range");
    rc = -1;
  }
  if (rc == 0 && static_cast<uint64_t>(arg->count) * plosk::spectrum::kTypeSize[type] > arg->data.len) {
    char detail[48];
    snprintf(detail, sizeof detail, "%u bytes for %u elements", arg->data.len, arg->count);
    sasFail(SAS_PARAMETER_INVALID, 4, arg->path, detail, "Write data shorter than the count");
    rc = -1;
  }
  uint32_t flag = FLAG_OK;
  if (rc == 0)
    rc = sasWriteSpectrum(arg->path, arg->number, arg->offset, arg->count, arg->bse, arg->rng, type,
                          reinterpret_cast<uint8_t*>(arg->data.val), arg->data.len, &flag);
  if (rc == 0) result.flag = flag;
  result.status = finish(status_of(rc), arg->path);
  return &result;
}

STAT* sas_change_array_options_2_svc(CAO_ARG* arg, struct svc_req* rq) {
  static STAT result;
  int rc = begin(rq, "array options", arg, arg->path, 1);
  if (rc == 0) rc = sasChangeArrayOptions(arg->path, arg->number, arg->layout, arg->type);
  result = finish(status_of(rc), arg->path);
  return &result;
}

STAT* sas_unauthorise_2_svc(UNA_ARG* arg, struct svc_req* rq) {
  static STAT result;
  trace_procedure(rq, "unauthorise");
  sasClearStatus();
  const int rc = sasUnauthorise(arg);
  result = finish(status_of(rc), "");
  return &result;
}

GER_RTN* sas_generate_error_report_2_svc(GER_ARG* arg, struct svc_req* rq) {
  static GER_RTN result;
  static std::string text;
  trace_procedure(rq, "error report");
  sasClearStatus();
  const int rc = sasValidate(arg, nullptr, 0);
  if (rc == 0) {
    const char* t = sasGetErrmsg();
    text = t ? t : "OK";
    result.status = SAS_OK;
  } else {
    text = "Capability Unknown";
    result.status = status_of(rc);
  }
  result.text = const_cast<char*>(text.c_str());
  if (sasDebug & 0x2) sasDebugMessage("Returning status %d\n", static_cast<int>(result.status));
  return &result;
}

STAT* sas_zero_spectrum_2_svc(ZRS_ARG* arg, struct svc_req* rq) {
  static STAT result;
  if (sasDebug & 0x1) {
    sasDebugMessage("SAS Version %d\n", 2);
    sasDebugMessage("SAS procedure %d:\tzero spectrum\n", static_cast<int>(rq->rq_proc));
  }
  sasClearStatus();
  int rc = sasValidate(arg, arg->path, 1);
  if (sasDebug & 0x2) sasDebugMessage("SAS: search path = %s\n", arg->path);
  if (rc == 0) rc = sasZeroSpectrum(arg->path, arg->number);
  result = finish(status_of(rc), arg->path);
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
  sasproto::set_dispatch_hooks(hooks);
  if (!udp.bind(u) || !udp.attach(SAS_PELLORIN_PROG, SAS_VERS, spectrum_access_server_2)) {
    using plosk::server::Step;
    errno = udp.failure().error;
    switch (udp.failure().step) {
      case Step::kSocket: perror("spectrumAccessServer: socket creation problem"); break;
      case Step::kSendBuffer: perror("Shm spectrum access Server Failed : couldn't resize socket send buffer"); break;
      case Step::kReceiveBuffer:
        perror("Shm spectrum access Server Failed : couldn't resize socket receive buffer");
        break;
      case Step::kBind: perror("Shm spectrum access server - couldn't bind to udp port"); break;
      case Step::kName: perror("Shm spectrum access server - cannot getsockname"); break;
      case Step::kTransport: fprintf(stderr, "Shm spectrum access server - couldn't create a UDP RPC server\n"); break;
      case Step::kNameAfter: perror("Shm spectrum access server - cannot getsockname after svcudp_create"); break;
      default:
        fprintf(stderr, "couldn't register prog %d vers %d\n", static_cast<int>(SAS_PELLORIN_PROG),
                static_cast<int>(SAS_VERS));
    }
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
  errno = plosk::server::serve(server().signals, on_signal);
  perror("Pellorin: select");
  return 1;
}

}  // namespace pellorin
