/*
 * Turns a received call into a call of one service routine: the procedure number selects the XDR
 * routines and the function, the arguments are decoded into a zeroed union, the routine runs, its
 * result is sent and the decoded memory is released. The result itself is not freed here, so it
 * must outlive the routine that returns it.
 */
#include "sas_dispatch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "server_shell.h"

namespace {
sasproto::DispatchHooks hooks;
}

namespace sasproto {

void set_dispatch_hooks(const DispatchHooks& h) { hooks = h; }

}  // namespace sasproto

extern "C" void spectrum_access_server_2(struct svc_req* rq, SVCXPRT* transp) {
// Each row adds one member, so the union has the size and alignment of the largest argument.
#define SAS_ARGUMENT_MEMBER(proc, argt, rest, fn) argt of_##fn;
  union {
    SAS_PROCEDURE_LIST(SAS_ARGUMENT_MEMBER)
  } argument;
#undef SAS_ARGUMENT_MEMBER
  xdrproc_t xdr_argument, xdr_result;
  using Local = char* (*)(char*, struct svc_req*);
  Local local;
#define SAS_ROUTE(proc, argt, rest, fn)                                           \
  case proc:                                                                      \
    xdr_argument = sas_xdrproc(plosk::server::within_datagram<argt, xdr_##argt>); \
    xdr_result = sas_xdrproc(xdr_##rest);                                         \
    local = reinterpret_cast<Local>(fn);                                          \
    break;
  switch (rq->rq_proc) {
    case SAS_NULL_PROC:
      svc_sendreply(transp, reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)), nullptr);
      return;
    SAS_PROCEDURE_LIST(SAS_ROUTE)
    default:
      svcerr_noproc(transp);
      return;
  }
#undef SAS_ROUTE
  // XDR decoding allocates only where it finds a null pointer; stale bytes here would be taken for
  // buffers to write into.
  memset(&argument, 0, sizeof argument);
  if (!svc_getargs(transp, xdr_argument, reinterpret_cast<char*>(&argument))) {
    svcerr_decode(transp);
    // What the failed decoding allocated goes too.
    svc_freeargs(transp, xdr_argument, reinterpret_cast<char*>(&argument));
    return;
  }
  char* result = local(reinterpret_cast<char*>(&argument), rq);
  // A null result sends no reply at all, and the client waits until it times out.
  if (result && !svc_sendreply(transp, xdr_result, result)) svcerr_systemerr(transp);
  if (!svc_freeargs(transp, xdr_argument, reinterpret_cast<char*>(&argument))) {
    if (hooks.fatal)
      hooks.fatal("unable to free arguments");
    else
      fputs("unable to free arguments", stderr);
    exit(1);
  }
  if (hooks.flush_each_request) fflush(stdout);
}
