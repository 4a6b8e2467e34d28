// The service routines of the memory spectrum server (called by the shared
// dispatcher, after its peer check), the creation of its UDP service, its
// signals and its request loop.  One request at a time; each routine returns
// its own static result area, which lives until the next request of that
// procedure.
#include <arpa/inet.h>
#include <fcntl.h>
#include <rpc/pmap_clnt.h>
#include <sys/select.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mem_ops.h"
#include "sas_dispatch.h"
#include "sas_svc.h"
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

// The transport being served (its receive buffer is cleared and the
// datagram's length recorded before each receive).
SVCXPRT* transport = nullptr;

// ---- signals -------------------------------------------------------------
// The faults SIGBUS and SIGSEGV have a handler (they arrive synchronously,
// inside the step that caused them); every other signal the server answers
// is blocked and read from a signal descriptor in the request loop.
int signal_fd = -1;
int pending_exit = 0;
bool pending_toggle = false;
const int mysignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGBUS, SIGSEGV, SIGTERM, SIGTRAP, -1};

void write_text(const char* text) { (void)!write(STDERR_FILENO, text, strlen(text)); }

// A fault inside a guarded step resumes at its guard point; any other fault
// removes the lock files and ends the process by the signal.
void sasDie(int sig) {
  if (sasLocation) {
    sasLocation = 0;
    siglongjmp(sasJmpEnv, 1);
  }
  vastrel::remove_lock_files_now();
  write_text(sig == SIGBUS ? "Spectrum Access Server: Caught SIGBUS\n" : "Spectrum Access Server: Caught SIGSEGV\n");
  write_text("Spectrum Access Server Exiting\n");
  signal(sig, SIG_DFL);
  raise(sig);
}

void read_signals() {
  signalfd_siginfo info;
  while (signal_fd >= 0 && read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    const int sig = static_cast<int>(info.ssi_signo);
    if (sig == SIGUSR2) {
      // Only the server itself toggles; another process passes it on.
      if (getpid() != server_id) {
        if (server_id > 1) kill(server_id, SIGUSR2);
      } else {
        pending_toggle = true;
      }
    } else if (sig != SIGUSR1) {
      pending_exit = sig;
    }
  }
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

void run_pending_signals() {
  if (pending_exit) end_server();
  if (pending_toggle) {
    pending_toggle = false;
    sasToggleDebug();
  }
}

unsigned long refused_peers = 0;

// The server checks no capability: only allowed peers are served.
bool admit_peer(struct svc_req*, SVCXPRT* transp) {
  const netbuf* caller = svc_getrpccaller(transp);
  const sockaddr_in* peer = caller && caller->buf && caller->len >= sizeof(sockaddr_in)
                                ? static_cast<const sockaddr_in*>(caller->buf)
                                : nullptr;
  if (!peer || !vastrel::peer_allowed(*peer)) {
    ++refused_peers;
    if (sasDebug & 0x4) {
      char host[INET_ADDRSTRLEN] = "?";
      if (peer) inet_ntop(AF_INET, &peer->sin_addr, host, sizeof host);
      sasDebugMessage("SAS: request from %s refused (%lu refused so far)\n", host, refused_peers);
    }
    svcerr_auth(transp, AUTH_TOOWEAK);
    return false;
  }
  return true;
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
  const vastrel::PeerSettings& peers = vastrel::peer_settings();
  if (!peers.error.empty()) {
    printErr("Spectrum access server - %s\n", peers.error.c_str());
    log_failure(peers.error.c_str());
    return -1;
  }
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    perror("spectrumAccessServer: socket creation problem");
    log_failure("socket creation problem");
    return -1;
  }
  int size = SAS_SOCKET_BUFFER;
  if (setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) < 0) {
    perror("Spectrum Access Server Failed : couldn't resize socket send buffer");
    log_failure("couldn't resize socket send buffer");
    close(sock);
    return -1;
  }
  if (setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) < 0) {
    perror("Spectrum Access Server Failed : couldn't resize socket receive buffer");
    log_failure("couldn't resize socket receive buffer");
    close(sock);
    return -1;
  }
  int first = choice, last = choice;
  if (choice >= 0 && choice < 20) {
    first = last = kFirstPort + choice;
  } else if (choice == -1) {
    first = kFirstPort;
    last = kLastPort;
  }
  struct sockaddr_in addr {};
  int bound = -1;
  errno = EINVAL;
  for (int port = first; port <= last; ++port) {
    if (port <= 0 || port > 65535) break;
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = peers.bind_address;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0) {
      bound = port;
      break;
    }
  }
  if (bound < 0) {
    perror("Spectrum access server - couldn't bind to udp port");
    log_failure("couldn't bind to udp port");
    close(sock);
    return -1;
  }
  sasPid = getpid();
  sasPort = bound;
  memSetStoreOwner(MEM_STORE_SERVER, bound);
  if (createLockFiles() != 0) {
    close(sock);
    return -1;
  }
  auto fail_after_locks = [&](SVCXPRT* transp) {
    if (transp)
      svc_destroy(transp);
    else
      close(sock);
    removeLockFiles();
    return -1;
  };
  socklen_t len = sizeof addr;
  if (getsockname(sock, reinterpret_cast<struct sockaddr*>(&addr), &len) < 0) {
    perror("Spectrum access server - cannot getsockname");
    log_failure("cannot getsockname");
    return fail_after_locks(nullptr);
  }
  SVCXPRT* transp = svcudp_bufcreate(sock, SAS_SOCKET_BUFFER, SAS_SOCKET_BUFFER);
  if (!transp) {
    printErr("Spectrum access server - couldn't create a UDP RPC server\n");
    log_failure("couldn't create a UDP RPC server");
    return fail_after_locks(nullptr);
  }
  len = sizeof addr;
  if (getsockname(sock, reinterpret_cast<struct sockaddr*>(&addr), &len) < 0) {
    perror("Spectrum access server - cannot getsockname after svcudp_create");
    log_failure("cannot getsockname after svcudp_create");
    return fail_after_locks(transp);
  }
  transport = transp;
  sasproto::DispatchHooks hooks;
  hooks.admit = admit_peer;
  sasproto::set_dispatch_hooks(hooks);
  const u_long program = kProgramBase + static_cast<u_long>(bound % 1000);
  pmap_unset(program, SAS_VERS);
  if (!svc_register(transp, program, SAS_VERS, spectrum_access_server_2, 0)) {
    printErr("couldn't register prog %d vers %d\n", static_cast<int>(program), static_cast<int>(SAS_VERS));
    log_failure("couldn't register program");
    transport = nullptr;
    return fail_after_locks(transp);
  }
  char text[64];
  snprintf(text, sizeof text, "Spectrum Access Server installed on port %d", bound);
  if (sasLogging) sasLogMessage(3, "", "", text);
  Report(text);
  return 0;
}

}  // extern "C"

namespace vastrel {

void install_signals() {
  sigset_t answered;
  sigemptyset(&answered);
  for (const int* sig = mysignals; *sig != -1; ++sig)
    if (*sig != SIGBUS && *sig != SIGSEGV) sigaddset(&answered, *sig);
  sigaddset(&answered, SIGUSR1);
  sigaddset(&answered, SIGUSR2);
  sigprocmask(SIG_BLOCK, &answered, nullptr);
  if (signal_fd < 0) signal_fd = signalfd(-1, &answered, SFD_NONBLOCK | SFD_CLOEXEC);
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sa.sa_handler = sasDie;
  sigaction(SIGBUS, &sa, nullptr);
  sigaction(SIGSEGV, &sa, nullptr);
  server_id = getpid();
}

int serve() {
  for (;;) {
    run_pending_signals();
    fd_set readable = svc_fdset;
    int top = svc_maxfd;
    if (signal_fd >= 0) {
      FD_SET(signal_fd, &readable);
      top = std::max(top, signal_fd);
    }
    const int n = select(top + 1, &readable, nullptr, nullptr, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (signal_fd >= 0 && FD_ISSET(signal_fd, &readable)) {
      read_signals();
      FD_CLR(signal_fd, &readable);
    }
    run_pending_signals();
    if (transport && FD_ISSET(transport->xp_fd, &readable)) sasproto::prepare_receive(transport, SAS_SOCKET_BUFFER);
    svc_getreqset(&readable);
  }
}

}  // namespace vastrel
