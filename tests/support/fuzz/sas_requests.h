// Requests of the spectrum access protocol cut from fuzz input and handed
// to the service routines of the server linked in (its sas_*_2_svc), as the
// shared dispatcher hands them: each argument decoded within its bytes,
// the routine called with a request of the chosen credential, its result
// encoded into a reply that must fit the server's datagram, the argument
// freed.  The input is a series of requests, each
//   procedure (a row of SAS_PROCEDURE_LIST, the byte modulo its rows),
//   flags: bits 0-1 the credential (none, Unix of sasuser, of sasother,
//          of nobody), bit 2 a machine name of another host, bit 3 the
//          capability of an earlier authorise (kept 4, bits 4-5 choose)
//          in place of the argument's own,
//   16-bit length (big-endian), that many bytes of XDR argument.
// With PLOSK_SAS_REQUESTS_TRACE set, each request's procedure and reply
// status go to standard error (for replaying an input).
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "sas_dispatch.h"

namespace plosk::fuzz::sas {

// What a target checks or skips: `admit` is asked before each routine is
// called with its decoded argument (false: the request is left out).
struct Hooks {
  bool (*admit)(u_int procedure, const void* argument) = nullptr;
};

namespace detail {

struct Caller {
  SVCXPRT transport{};
  sockaddr_in from{};
  char local[256] = {};
  char other[16] = "elsewhere.test";
  // Requests come from this host's own address (the first its name
  // resolves to), as a client on this host sends them.
  Caller() {
    gethostname(local, sizeof local - 1);
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(local, nullptr, &hints, &found) == 0 && found != nullptr)
      from.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    if (found != nullptr) freeaddrinfo(found);
    transport.xp_rtaddr.buf = &from;
    transport.xp_rtaddr.len = transport.xp_rtaddr.maxlen = sizeof from;
  }
};

inline Caller& caller() {
  static Caller c;
  return c;
}

// The reply as the transport would send it: false when it does not fit.
inline bool reply_fits(xdrproc_t encode, void* result) {
  static std::vector<char> datagram(SAS_SOCKET_BUFFER);
  rpc_msg reply{};
  reply.rm_xid = 1;
  reply.rm_direction = REPLY;
  reply.rm_reply.rp_stat = MSG_ACCEPTED;
  reply.acpted_rply.ar_verf = _null_auth;
  reply.acpted_rply.ar_stat = SUCCESS;
  reply.acpted_rply.ar_results.where = static_cast<caddr_t>(result);
  reply.acpted_rply.ar_results.proc = encode;
  XDR x;
  xdrmem_create(&x, datagram.data(), static_cast<u_int>(datagram.size()), XDR_ENCODE);
  const bool ok = xdr_replymsg(&x, &reply);
  xdr_destroy(&x);
  return ok;
}

inline int status_of(const STAT* s) { return static_cast<int>(*s); }
template <class Result>
int status_of(const Result* r) {
  return static_cast<int>(r->status);
}

inline bool tracing() {
  static const bool on = std::getenv("PLOSK_SAS_REQUESTS_TRACE") != nullptr;
  return on;
}

template <class Arg, class Result>
void call(u_int procedure, bool_t (*decode)(XDR*, Arg*), bool_t (*encode)(XDR*, Result*),
          Result* (*routine)(Arg*, svc_req*), const uint8_t* bytes, size_t size, uint8_t flags,
          const std::vector<std::string>& caps, std::string* granted, const Hooks& hooks) {
  Arg arg;
  std::memset(&arg, 0, sizeof arg);
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(const_cast<uint8_t*>(bytes)), static_cast<u_int>(size), XDR_DECODE);
  const bool decoded = decode(&x, &arg);
  xdr_destroy(&x);
  if (!decoded && tracing()) std::fprintf(stderr, "sas_requests: procedure %u: arguments not decoded\n", procedure);
  if (decoded) {
    if constexpr (!std::is_same_v<Arg, AUTH_ARG>) {
      if ((flags & 8) != 0 && !caps.empty()) std::memcpy(arg.cap, caps[(flags >> 4 & 3) % caps.size()].data(), 8);
    }
    if (hooks.admit == nullptr || hooks.admit(procedure, &arg)) {
      Caller& c = caller();
      authunix_parms unix_cred{};
      unix_cred.aup_time = 0;
      unix_cred.aup_machname = (flags & 4) != 0 ? c.other : c.local;
      static const uid_t uids[] = {0, 2001, 2002, 65534};
      unix_cred.aup_uid = uids[flags & 3];
      unix_cred.aup_gid = uids[flags & 3];
      svc_req rq{};
      rq.rq_prog = SAS_PELLORIN_PROG;
      rq.rq_vers = SAS_VERS;
      rq.rq_proc = procedure;
      rq.rq_cred.oa_flavor = (flags & 3) == 0 ? AUTH_NONE : AUTH_UNIX;
      rq.rq_clntcred = (flags & 3) == 0 ? nullptr : reinterpret_cast<caddr_t>(&unix_cred);
      rq.rq_xprt = &c.transport;
      Result* result = routine(&arg, &rq);
      if (tracing())
        std::fprintf(stderr, "sas_requests: procedure %u flags 0x%02x: status %d\n", procedure, flags,
                     result != nullptr ? status_of(result) : -1);
      if (result != nullptr && !reply_fits(reinterpret_cast<xdrproc_t>(encode), result)) {
        std::fprintf(stderr, "sas_requests: the reply of procedure %u does not fit a datagram\n", procedure);
        std::abort();
      }
      if constexpr (std::is_same_v<Result, AUTH_RTN>) {
        if (result != nullptr && result->status == SAS_OK) granted->assign(result->cap, 8);
      }
    }
  }
  xdr_free(reinterpret_cast<xdrproc_t>(decode), reinterpret_cast<char*>(&arg));
}

}  // namespace detail

// Runs the requests of the input in order.
inline void run(const uint8_t* data, size_t size, const Hooks& hooks = {}) {
  std::vector<std::string> caps;
  size_t at = 0;
  while (size - at >= 4) {
    const uint8_t which = data[at], flags = data[at + 1];
    const size_t length = std::min<size_t>(size - at - 4, size_t{data[at + 2]} << 8 | data[at + 3]);
    const uint8_t* bytes = data + at + 4;
    at += 4 + length;
    std::string granted;
    int row = 0;
    constexpr int kRows = 0
#define SAS_COUNT_ROW(proc, argt, rest, fn) +1
        SAS_PROCEDURE_LIST(SAS_COUNT_ROW);
#undef SAS_COUNT_ROW
    const int chosen = which % kRows;
#define SAS_CALL_ROW(proc, argt, rest, fn)                                                             \
  if (row++ == chosen) detail::call<argt, rest>(proc, xdr_##argt, xdr_##rest, fn, bytes, length, flags, caps, \
                                                 &granted, hooks);
    SAS_PROCEDURE_LIST(SAS_CALL_ROW)
#undef SAS_CALL_ROW
    if (!granted.empty()) {
      if (caps.size() == 4) caps.erase(caps.begin());
      caps.push_back(granted);
    }
  }
}

}  // namespace plosk::fuzz::sas
