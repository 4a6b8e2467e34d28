// Client library of the KLV register server: client set-up with version
// negotiation, one call function per procedure over the generated stubs,
// the connection table, the pending list results and the status texts.
#include "klv.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

// A client here is a UDP socket paired with an RPC handle, entered together in a table so that
// closing the client releases both. A call function fills a zeroed argument record, runs its stub
// and passes the reply through a common check that turns a missing reply or a nonzero status into
// -1 plus errno. Single values are copied out and the reply is released at once. Lists are handed
// over uncopied, and their replies are chained up until klvFreeMemory walks the chain.
static_assert(sizeof(CAP) == KLV_CAP_SIZE);
static_assert(sizeof(CPBLTY) == KLV_CAP_SIZE);
// The list reads hand out the decoded lists themselves.
static_assert(sizeof(REG_LIST) == sizeof(R_LIST));
static_assert(offsetof(REG_LIST, reg) == offsetof(R_LIST, reg));
static_assert(offsetof(REG_LIST, cookie) == offsetof(R_LIST, cookie));
static_assert(offsetof(REG_LIST, next) == offsetof(R_LIST, next));
static_assert(sizeof(VAL_LIST) == sizeof(V_LIST));
static_assert(offsetof(VAL_LIST, reg) == offsetof(V_LIST, reg));
// V_LIST keeps length and pointer in a nested record while VAL_LIST has them as plain members, so
// their offsets are compared one by one. Changing either struct without the other must fail here,
// because list_call only casts the pointer.
static_assert(offsetof(VAL_LIST, length) == offsetof(V_LIST, value.OPQUE_len));
static_assert(offsetof(VAL_LIST, value) == offsetof(V_LIST, value.OPQUE_val));
static_assert(offsetof(VAL_LIST, cookie) == offsetof(V_LIST, cookie));
static_assert(offsetof(VAL_LIST, next) == offsetof(V_LIST, next));

namespace {

constexpr int kDefaultPort = 10220;
constexpr unsigned long kProgramBase = 28000000;
// Replies of long listings are far bigger than the RPC library's default
// UDP buffer; take the largest datagram.
constexpr unsigned kReceiveSize = 65536;

// A blank entry (null handle, socket -1) is free for reuse. The socket is stored because the RPC
// library does not close a descriptor it was given.
struct Connection {
  CLIENT* handle = nullptr;
  int socket = -1;
};

std::vector<Connection> connections;
// Size of the table. Entries are blanked and not erased, so it does not shrink when clients close.
int maxConnects = 0;
int numConnects = 0;

// One list reply awaiting klvFreeMemory. The filter is the XDR routine of whichever union member
// was stored, so it both identifies the member and frees it.
struct Pending {
  xdrproc_t filter;
  union {
    RL_OK rl;
    RV_OK rv;
  } result;
  Pending* next;
};

// Head and tail of the chain: memStart is the oldest node, memory the newest. They are both null
// or both set.
Pending* memStart = nullptr;
Pending* memory = nullptr;

// An XDR routine as the RPC library takes it.
template <class F>
xdrproc_t filter(F f) {
  // The routines differ in their second parameter. Going through void (*)() keeps GCC from warning
  // about a cast between incompatible function types.
  return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(f));
}

// Seconds that a time-out of 0 stands for: 25, or KLVTIMEOUT.
int default_timeout() {
  // Evaluated once per process, so later changes of the environment have no effect.
  static const int seconds = [] {
    const char* t = std::getenv("KLVTIMEOUT");
    if (t && *t) {
      char* end = nullptr;
      long v = std::strtol(t, &end, 10);
      // The whole text must be a number from 1 to 3600. "40" gives 40 seconds, while "40s", "0"
      // and "3601" all fall back to 25.
      if (*end == '\0' && v > 0 && v <= 3600) return static_cast<int>(v);
    }
    return 25;
  }();
  return seconds;
}

// Negative time-outs count as 0 and also select the default.
int effective_timeout(int timeout) { return timeout > 0 ? timeout : default_timeout(); }

// An IPv4 UDP socket, non-blocking; 0 on failure (recorded for the RPC
// library as a system error).
int assignKlvSocket() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (s == 0) {
    // 0 means failure to every caller: move the socket off descriptor 0.
    int moved = fcntl(s, F_DUPFD_CLOEXEC, 1);
    close(s);
    s = moved;
  }
  // Also catches a failed move off descriptor 0, which leaves s at -1. The error number is saved
  // first because close may change it.
  if (s < 0 || fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK) != 0) {
    int e = errno;
    if (s > 0) close(s);
    rpc_createerr.cf_stat = RPC_SYSTEMERROR;
    rpc_createerr.cf_error.re_errno = e;
    errno = e;
    return 0;
  }
  return s;
}

// Takes the first IPv4 address found. The port must already be within 0 to 65535, since the cast
// to 16 bits would cut off anything larger.
bool resolve(const char* host, int port, sockaddr_in* out) {
  if (!host || !*host) {
    rpc_createerr.cf_stat = RPC_UNKNOWNHOST;
    errno = EINVAL;
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int r = getaddrinfo(host, nullptr, &hints, &found);
  if (r != 0 || !found) {
    rpc_createerr.cf_stat = RPC_UNKNOWNHOST;
    // The system error text a caller prints: the resolver's own error, a
    // temporary failure, or no such address.
    if (r != EAI_SYSTEM) errno = r == EAI_AGAIN ? EAGAIN : ENXIO;
    if (found) freeaddrinfo(found);
    return false;
  }
  *out = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
  out->sin_port = htons(static_cast<uint16_t>(port));
  freeaddrinfo(found);
  return true;
}

// Records a handle in the first free entry, growing the table by one when
// every entry is in use; -1 when the table cannot grow.
int record(CLIENT* handle, int sock) {
  for (auto& c : connections) {
    if (!c.handle) {
      c = {handle, sock};
      ++numConnects;
      return 0;
    }
  }
  try {
    connections.push_back({handle, sock});
  } catch (const std::bad_alloc&) {
    return -1;
  }
  maxConnects = static_cast<int>(connections.size());
  ++numConnects;
  return 0;
}

// Removes a handle's entry and closes its socket; -1 for a handle not in
// the table.
int unrecord(CLIENT* handle) {
  for (auto& c : connections) {
    if (c.handle == handle) {
      close(c.socket);
      // Blanking the entry makes it reusable and keeps a handle later allocated at the same
      // address from matching a stale one.
      c = {};
      --numConnects;
      return 0;
    }
  }
  return -1;
}

// The address needs a nonzero port, because with port 0 the RPC library would ask the portmapper.
// The socket is already open, so the handle uses it without owning it: clnt_destroy leaves it open
// unless CLSET_FD_CLOSE was set. Requests are limited to UDPMSGSIZE bytes, replies to
// kReceiveSize.
CLIENT* create_handle(const sockaddr_in& address, unsigned long program, unsigned long version,
                      timeval wait, int* sock) {
  sockaddr_in a = address;
  return clntudp_bufcreate(&a, program, version, wait, sock, UDPMSGSIZE, kReceiveSize);
}

// The common tail of every call function.
template <class Result>
Result* checked(Result* r) {
  // A null result means that the stub got no usable reply. The status has to be tested before a
  // caller touches the reply's union, whose value arm is there only for KLV_OK.
  if (!r) {
    errno = KLV_RPC_ERROR;
    return nullptr;
  }
  if (r->status != KLV_OK) {
    errno = r->status;
    return nullptr;
  }
  return r;
}

// The same check for procedures whose whole reply is a status number.
int checked_status(int* r) {
  if (!r) {
    errno = KLV_RPC_ERROR;
    return -1;
  }
  if (*r != KLV_OK) {
    errno = *r;
    return -1;
  }
  return 0;
}

// The argument records have non-const members, but encoding a request only reads the strings.
char* text(const char* s) { return const_cast<char*>(s); }

// The size comes from the constant because an array parameter is really a pointer, so sizeof would
// not give the array's size. A null capability is sent as zero bytes.
void copy_cap(CPBLTY to, const CAP* cap) {
  if (cap)
    std::memcpy(to, cap->theContentsOfThisBufferShouldNotBeReferenced, KLV_CAP_SIZE);
  else
    std::memset(to, 0, KLV_CAP_SIZE);
}

// A value the caller passes for sending: null only when empty.
bool value_ok(int length, const char* value) {
  // Length 0 passes with or without a pointer; length 5 with a null pointer is refused.
  // KLV_MAX_VALUE itself is still allowed.
  return length >= 0 && length <= KLV_MAX_VALUE && (value || length == 0);
}

// Returns the value's length, so 0 is a successful read of an empty value. The buffer must have
// room for the whole value, and no terminator is added. With a null buffer only the length is
// reported.
int single_read(CLIENT* handle, RTN_V* (*stub)(ARG_CRR*, CLIENT*), const CAP* cap,
                const char* resource, const char* reg, char* buffer) {
  if (!handle) {
    errno = KLV_RPC_ERROR;
    return -1;
  }
  ARG_CRR a{};
  copy_cap(a.capability, cap);
  a.resource = text(resource);
  a.reg = text(reg);
  RTN_V* r = checked(stub(&a, handle));
  if (!r) return -1;
  const u_int n = r->RTN_V_u.value.OPQUE_len;
  if (n && buffer) std::memcpy(buffer, r->RTN_V_u.value.OPQUE_val, n);
  // The decoded value is on the heap and belongs to the reply, so it is released only after the
  // copy. The length was taken beforehand for the same reason.
  clnt_freeres(handle, filter(xdr_RTN_V), reinterpret_cast<char*>(r));
  return static_cast<int>(n);
}

// Hands a decoded list to the caller and keeps it for klvFreeMemory.
template <class Ok>
int keep_list(CLIENT* handle, xdrproc_t result_filter, xdrproc_t ok_filter, void* whole, Ok& ok,
              void** head) {
  Pending* node = new (std::nothrow) Pending;
  if (!node) {
    // Without a node nothing would ever free the list, so the entire reply is released and the
    // caller gets no pointer.
    clnt_freeres(handle, result_filter, static_cast<char*>(whole));
    errno = KLV_OUT_OF_MEMORY;
    return -1;
  }
  node->filter = ok_filter;
  // A shallow copy: the node takes over the list's memory, and the reply must not be freed as
  // well. The copy is needed because the stub's result is static storage that the next call of
  // that stub overwrites.
  std::memcpy(&node->result, &ok, sizeof ok);
  node->next = nullptr;
  if (memory)
    memory->next = node;
  else
    memStart = node;
  memory = node;
  // With a null head the list is still chained and freed later.
  if (head) *head = ok.list;
  return ok.end ? 1 : 0;
}

// Overloads that let list_call reach the success arm of either reply type by one name.
RV_OK& ok_of(RTN_VL& r) { return r.RTN_VL_u.ok; }
RL_OK& ok_of(RTN_RL& r) { return r.RTN_RL_u.ok; }

// A list read: the reply's list goes to the caller and stays until
// klvFreeMemory.
template <class Result, class Entry>
int list_call(CLIENT* handle, Result* (*stub)(ARG_CRPKN*, CLIENT*), xdrproc_t result_filter,
              xdrproc_t ok_filter, const CAP* cap, const char* resource, const char* pattern,
              int cookie, int count, Entry** list) {
  if (!handle) {
    errno = KLV_RPC_ERROR;
    return -1;
  }
  ARG_CRPKN a{};
  copy_cap(a.capability, cap);
  a.resource = text(resource);
  a.pattern = text(pattern);
  // Cookie and count go to the server unchanged.
  a.cookie = cookie;
  a.count = count;
  Result* r = checked(stub(&a, handle));
  if (!r) return -1;
  return keep_list(handle, result_filter, ok_filter, r, ok_of(*r), reinterpret_cast<void**>(list));
}

int list_values(CLIENT* handle, RTN_VL* (*stub)(ARG_CRPKN*, CLIENT*), const CAP* cap,
                const char* resource, const char* pattern, int cookie, int count, VAL_LIST** list) {
  return list_call(handle, stub, filter(xdr_RTN_VL), filter(xdr_RV_OK), cap, resource, pattern,
                   cookie, count, list);
}

template <class Arg>
int status_call(CLIENT* handle, int* (*stub)(Arg*, CLIENT*), Arg& a) {
  if (!handle) {
    errno = KLV_RPC_ERROR;
    return -1;
  }
  // The null handle is caught here, so callers may fill their records before any check.
  return checked_status(stub(&a, handle));
}

// A procedure on one register or pattern (the record's member `Name`),
// with a value to send or none.
template <class Arg, KLV_STRING Arg::*Name>
int name_call(CLIENT* handle, int* (*stub)(Arg*, CLIENT*), const CAP* cap,
              const char* resource, const char* name) {
  Arg a{};
  copy_cap(a.capability, cap);
  a.resource = text(resource);
  a.*Name = text(name);
  return status_call(handle, stub, a);
}

template <class Arg, KLV_STRING Arg::*Name>
int value_call(CLIENT* handle, int* (*stub)(Arg*, CLIENT*), const CAP* cap,
               const char* resource, const char* name, int length, const char* value) {
  // A bad length or pointer is refused before anything is sent, with the same errno as a lost
  // reply.
  if (!value_ok(length, value)) {
    errno = KLV_RPC_ERROR;
    return -1;
  }
  Arg a{};
  copy_cap(a.capability, cap);
  a.resource = text(resource);
  a.*Name = text(name);
  a.value.OPQUE_len = static_cast<u_int>(length);
  a.value.OPQUE_val = const_cast<char*>(value);
  return status_call(handle, stub, a);
}

// Register and attribute procedures share argument records, so these four instances serve both
// families.
constexpr auto kOnRegister = &name_call<ARG_CRR, &ARG_CRR::reg>;
constexpr auto kOnPattern = &name_call<ARG_CRP, &ARG_CRP::pattern>;
constexpr auto kWriteRegister = &value_call<ARG_CRRV, &ARG_CRRV::reg>;
constexpr auto kWritePattern = &value_call<ARG_CRPV, &ARG_CRPV::pattern>;

}  // namespace

extern "C" {

int klvDefaultPort(void) { return kDefaultPort; }

// Failures before the handle exists leave a system error such as EINVAL or ENXIO in errno, with
// details in rpc_createerr, unlike the KLV statuses that the call functions set. No packet is
// sent, so a handle does not prove that a server is there.
CLIENT* klvCreateClientVersion(const char* host, int port, int timeout, int version) {
  if (port < 0 || port > 65535) {
    rpc_createerr.cf_stat = RPC_UNKNOWNADDR;
    errno = EINVAL;
    return nullptr;
  }
  // Ports 0 to 9 are offsets from the default port: 3 becomes 10223. The program number takes the
  // last three digits, giving 28000223, so ports 10220 and 11220 share one program number.
  if (static_cast<unsigned>(port) <= 9) port += kDefaultPort;
  const unsigned long program = kProgramBase + static_cast<unsigned long>(port % 1000);
  const int seconds = effective_timeout(timeout);

  int sock = assignKlvSocket();
  if (!sock) return nullptr;
  sockaddr_in address{};
  if (!resolve(host, port, &address)) {
    int e = errno;
    close(sock);
    errno = e;
    return nullptr;
  }
  // Version 0 is taken as 1. The extra 100 microseconds put the retry interval above the total set
  // below.
  CLIENT* handle =
      create_handle(address, program, version ? version : 1, timeval{seconds, 100}, &sock);
  if (!handle) {
    int e = errno;
    close(sock);
    errno = e;
    return nullptr;
  }
  // The retransmission interval is longer than the total time-out: one
  // transmission per call.
  timeval total{seconds, 0};
  if (!CLNT_CONTROL(handle, CLSET_TIMEOUT, reinterpret_cast<char*>(&total))) {
    clnt_destroy(handle);
    // The handle does not own the socket yet, so both have to be released here.
    close(sock);
    errno = KLV_RPC_ERROR;
    return nullptr;
  }
  if (record(handle, sock) != 0) {
    // Unrecorded: the handle closes its socket itself when destroyed.
    CLNT_CONTROL(handle, CLSET_FD_CLOSE, nullptr);
  }
  return handle;
}

CLIENT* klvCreateClient(const char* host, int port, int timeout) {
  return klvCreateClientVersion(host, port, timeout, 1);
}

CLIENT* klvCreateClient2(const char* host, int port, int timeout) {
  return klvCreateClientVersion(host, port, timeout, 2);
}

// Tries version 2, then version 1 on a fresh socket, and returns only a handle that has answered a
// ping. With a silent server both pings run out, which takes 50 seconds at the default time-out.
// Any failure of the first try, even an unknown host, leads to the second.
CLIENT* klvOpenClient(const char* host, int port) {
  CLIENT* handle = klvCreateClient2(host, port, 0);
  if (handle && klvPing(handle, 0) != 0) {
    // Closing the client may change errno, so the ping's error is carried across it.
    int e = errno;
    klvCloseClient(handle);
    errno = e;
    handle = nullptr;
  }
  if (handle) return handle;
  handle = klvCreateClient(host, port, 0);
  if (handle && klvPing(handle, 0) != 0) {
    int e = errno;
    klvCloseClient(handle);
    errno = e;
    return nullptr;
  }
  return handle;
}

// Like klvOpenClient but for the default port only, with both versions tried on one socket.
CLIENT* klvInitialise(const char* host) {
  int sock = assignKlvSocket();
  if (!sock) return nullptr;
  sockaddr_in address{};
  if (!resolve(host, kDefaultPort, &address)) {
    int e = errno;
    close(sock);
    errno = e;
    return nullptr;
  }
  const unsigned long program = kProgramBase + kDefaultPort % 1000;
  const int seconds = default_timeout();
  // With KLVTIMEOUT the calls of these handles are bounded by it too;
  // without, the total time-out stays unset and each call uses the stubs'
  // 25 seconds.
  auto shorten = [&](CLIENT* h) {
    // At 25 seconds nothing needs setting, as the stubs' own limit is the same.
    if (seconds != 25) {
      timeval total{seconds, 0};
      CLNT_CONTROL(h, CLSET_TIMEOUT, reinterpret_cast<char*>(&total));
    }
  };
  for (unsigned long version : {2ul, 1ul}) {
    CLIENT* handle = create_handle(address, program, version, timeval{seconds, 0}, &sock);
    if (!handle) {
      int e = errno;
      close(sock);
      errno = e;
      return nullptr;
    }
    shorten(handle);
    if (klvNullProc(handle) == 0) {
      // Recorded only once the server has answered, so a failed try needs no table entry undone.
      if (record(handle, sock) != 0) CLNT_CONTROL(handle, CLSET_FD_CLOSE, nullptr);
      return handle;
    }
    // The socket stays for the next try; the handle goes.
    clnt_destroy(handle);
  }
  close(sock);
  errno = KLV_RPC_ERROR;
  return nullptr;
}

void klvCloseClient(CLIENT* handle) {
  if (!handle) return;
  // Unrecording closes the socket before the handle is destroyed. That does not close it twice,
  // because a recorded handle never had CLSET_FD_CLOSE set.
  if (unrecord(handle) != 0) {
    // Not in the table: the socket goes with the handle.
    CLNT_CONTROL(handle, CLSET_FD_CLOSE, nullptr);
  }
  clnt_destroy(handle);
}

int klvPing(CLIENT* handle, int timeout) {
  if (!handle) {
    errno = KLV_RPC_ERROR;
    return -1;
  }
  // A total time-out stored in the handle overrides the one passed to clnt_call, so the ping's
  // limit must be stored there too. The previous setting is put back after a successful ping so
  // that later calls keep theirs.
  timeval saved{};
  if (!CLNT_CONTROL(handle, CLGET_TIMEOUT, reinterpret_cast<char*>(&saved))) {
    errno = KLV_RPC_ERROR;
    return -1;
  }
  timeval wait{effective_timeout(timeout), 0};
  if (!CLNT_CONTROL(handle, CLSET_TIMEOUT, reinterpret_cast<char*>(&wait))) {
    errno = KLV_RPC_ERROR;
    return -1;
  }
  // Procedure 0 takes and returns nothing, so success shows only that the server offers this
  // program and version.
  if (clnt_call(handle, 0, filter(xdr_void), nullptr, filter(xdr_void), nullptr, wait) !=
      RPC_SUCCESS) {
    errno = KLV_RPC_ERROR;
    return -1;
  }
  if (!CLNT_CONTROL(handle, CLSET_TIMEOUT, reinterpret_cast<char*>(&saved))) {
    errno = KLV_RPC_ERROR;
    return -1;
  }
  return 0;
}

int klvNullProc(CLIENT* handle) { return klvPing(handle, 0); }

// Invalidates every list handed out so far, whichever client it came from. It needs no handle, so
// lists outlive klvCloseClient and can be freed after it.
void klvFreeMemory(void) {
  Pending* node = memStart;
  while (node) {
    Pending* next = node->next;
    xdr_free(node->filter, reinterpret_cast<char*>(&node->result));
    delete node;
    node = next;
  }
  // Resetting both ends makes a second call harmless and lets the next list start a new chain.
  memStart = memory = nullptr;
}

// The texts are indexed by status, so their order is fixed: 4 is "Register not known", 14 is "Bad
// request". A new status goes at the end.
const char* klvErrMsg(int status) {
  static const char* const texts[] = {
      "OK",
      "Resource not known",
      "Resource already in use",
      "Capability invalid",
      "Register not known",
      "Types incompatible",
      "Register already defined",
      "Class not known",
      "Application not responding",
      "Invalid cookie",
      "Application detected failure",
      "Illegal register name",
      "Out of memory",
      "Count too small",
      "Bad request",
  };
  if (status == KLV_RPC_ERROR) return "RPC error";
  if (status < 0 || status >= static_cast<int>(sizeof texts / sizeof texts[0]))
    return "Unknown error";
  return texts[status];
}

const char* klvPerror(const char* text) {
  // Printing may change errno, so it is read first and restored afterwards. The caller can still
  // test it.
  const int status = errno;
  const char* message = klvErrMsg(status);
  if (text && *text) std::fprintf(stderr, "%s: ", text);
  std::fprintf(stderr, "KLV error %d\n%s\n", status, message);
  errno = status;
  return message;
}

// Prints the line as well as returning it. The returned text is static and includes the newline.
const char* klvVersion(void) {
  static char buffer[64];
  std::snprintf(buffer, sizeof buffer, "KLV version %d.%d\n", 1, 0);
  std::fputs(buffer, stdout);
  return buffer;
}

int klvClaimResource(CLIENT* handle, const char* resource, CAP* cap) {
  if (!handle) {
    errno = KLV_RPC_ERROR;
    return -1;
  }
  ARG_R a{};
  a.resource = text(resource);
  // The version sent is the one in the handle, not the stub's suffix. The _1 stubs therefore also
  // run on version 2 handles, and a version 2 server has to offer these procedures under the same
  // numbers.
  RTN_C* r = checked(klv_claim_resource_1(&a, handle));
  if (!r) return -1;
  // The claim stands even when cap is null, but the capability needed for later requests is then
  // lost to the caller.
  if (cap)
    std::memcpy(cap->theContentsOfThisBufferShouldNotBeReferenced, r->RTN_C_u.capability,
                KLV_CAP_SIZE);
  return 0;
}

int klvFreeResource(CLIENT* handle, const CAP* cap, const char* resource) {
  ARG_CR a{};
  copy_cap(a.capability, cap);
  a.resource = text(resource);
  return status_call(handle, klv_free_resource_1, a);
}

int klvDefineRegister(CLIENT* handle, const CAP* cap, const char* resource, const char* reg,
                      const char* reg_class) {
  ARG_CRRC a{};
  copy_cap(a.capability, cap);
  a.resource = text(resource);
  a.reg = text(reg);
  a.reg_class = text(reg_class);
  return status_call(handle, klv_define_register_1, a);
}

int klvUndefineRegister(CLIENT* handle, const CAP* cap, const char* resource, const char* reg) {
  return kOnRegister(handle, klv_undefine_register_1, cap, resource, reg);
}

int klvReadRegister(CLIENT* handle, const CAP* cap, const char* resource, const char* reg,
                    char* buffer) {
  return single_read(handle, klv_read_register_1, cap, resource, reg, buffer);
}

int klvWriteRegister(CLIENT* handle, const CAP* cap, const char* resource, const char* reg,
                     int length, const char* value) {
  return kWriteRegister(handle, klv_write_register_1, cap, resource, reg, length, value);
}

int klvInitialiseRegister(CLIENT* handle, const CAP* cap, const char* resource, const char* reg) {
  return kOnRegister(handle, klv_initialise_register_1, cap, resource, reg);
}

int klvInquireRegisters(CLIENT* handle, const CAP* cap, const char* resource, const char* pattern,
                        int cookie, int count, REG_LIST** list) {
  return list_call(handle, klv_inquire_registers_1, filter(xdr_RTN_RL), filter(xdr_RL_OK), cap,
                   resource, pattern, cookie, count, list);
}

int klvReadRegisters(CLIENT* handle, const CAP* cap, const char* resource, const char* pattern,
                     int cookie, int count, VAL_LIST** list) {
  return list_values(handle, klv_read_registers_1, cap, resource, pattern, cookie, count, list);
}

int klvWriteRegisters(CLIENT* handle, const CAP* cap, const char* resource, const char* pattern,
                      int length, const char* value) {
  return kWritePattern(handle, klv_write_registers_1, cap, resource, pattern, length, value);
}

int klvInitialiseRegisters(CLIENT* handle, const CAP* cap, const char* resource,
                           const char* pattern) {
  return kOnPattern(handle, klv_initialise_registers_1, cap, resource, pattern);
}

int klvReadAttribute(CLIENT* handle, const CAP* cap, const char* resource, const char* reg,
                     char* buffer) {
  return single_read(handle, klv_read_attribute_1, cap, resource, reg, buffer);
}

int klvWriteAttribute(CLIENT* handle, const CAP* cap, const char* resource, const char* reg,
                      int length, const char* value) {
  return kWriteRegister(handle, klv_write_attribute_1, cap, resource, reg, length, value);
}

int klvUndefineRegisters(CLIENT* handle, const CAP* cap, const char* resource,
                         const char* pattern) {
  return kOnPattern(handle, klv_undefine_registers_1, cap, resource, pattern);
}

int klvReadAttributes(CLIENT* handle, const CAP* cap, const char* resource, const char* pattern,
                      int cookie, int count, VAL_LIST** list) {
  return list_values(handle, klv_read_attributes_1, cap, resource, pattern, cookie, count, list);
}

int klvWriteAttributes(CLIENT* handle, const CAP* cap, const char* resource, const char* pattern,
                       int length, const char* value) {
  return kWritePattern(handle, klv_write_attributes_1, cap, resource, pattern, length, value);
}

// Needs a handle created with version 2. On a version 1 handle the request still goes out as
// version 1, and a server without the procedure there makes the call fail with KLV_RPC_ERROR.
int klvReadClass(CLIENT* handle, const CAP* cap, const char* resource, const char* reg,
                 char* buffer) {
  return single_read(handle, klv_read_class_2, cap, resource, reg, buffer);
}

// Has the same need for a version 2 handle as klvReadClass; its lists join the same chain as those
// of the other list reads.
int klvReadClasses(CLIENT* handle, const CAP* cap, const char* resource, const char* pattern,
                   int cookie, int count, VAL_LIST** list) {
  return list_values(handle, klv_read_classes_2, cap, resource, pattern, cookie, count, list);
}

}  // extern "C"
