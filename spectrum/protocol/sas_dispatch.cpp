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
  union {
    AUTH_ARG auth;
    CRS_ARG crs;
    DLS_ARG dls;
    LUS_ARG lus;
    RDSTR_ARG rdstr;
    WRSTR_ARG wrstr;
    RDN_ARG rdn;
    RDS_ARG rds;
    WRS_ARG wrs;
    CAO_ARG cao;
    UNA_ARG una;
    GER_ARG ger;
    ZRS_ARG zrs;
  } argument;
  xdrproc_t xdr_argument, xdr_result;
  using Local = char* (*)(char*, struct svc_req*);
  Local local;
#define SAS_ROUTE(proc, argt, rest, fn)                                      \
  case proc:                                                                 \
    xdr_argument = sas_xdrproc(plosk::server::within_datagram<argt, xdr_##argt>); \
    xdr_result = sas_xdrproc(xdr_##rest);                                    \
    local = reinterpret_cast<Local>(fn);                                     \
    break;
  switch (rq->rq_proc) {
    case SAS_NULL_PROC:
      svc_sendreply(transp, reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)), nullptr);
      return;
    SAS_ROUTE(SAS_AUTHORISE, AUTH_ARG, AUTH_RTN, sas_authorise_2_svc)
    SAS_ROUTE(SAS_CREATE_SPECTRUM, CRS_ARG, STAT, sas_create_spectrum_2_svc)
    SAS_ROUTE(SAS_DELETE_SPECTRUM, DLS_ARG, STAT, sas_delete_spectrum_2_svc)
    SAS_ROUTE(SAS_LOOKUP_SPECTRUM, LUS_ARG, LUS_RTN, sas_lookup_spectrum_2_svc)
    SAS_ROUTE(SAS_READ_STRING, RDSTR_ARG, RDSTR_RTN, sas_read_string_2_svc)
    SAS_ROUTE(SAS_WRITE_STRING, WRSTR_ARG, STAT, sas_write_string_2_svc)
    SAS_ROUTE(SAS_READ_NAMES, RDN_ARG, RDN_RTN, sas_read_names_2_svc)
    SAS_ROUTE(SAS_READ_SPECTRUM, RDS_ARG, RDS_RTN, sas_read_spectrum_2_svc)
    SAS_ROUTE(SAS_WRITE_SPECTRUM, WRS_ARG, WRS_RTN, sas_write_spectrum_2_svc)
    SAS_ROUTE(SAS_CHANGE_ARRAY_OPTIONS, CAO_ARG, STAT, sas_change_array_options_2_svc)
    SAS_ROUTE(SAS_UNAUTHORISE, UNA_ARG, STAT, sas_unauthorise_2_svc)
    SAS_ROUTE(SAS_GENERATE_ERROR_REPORT, GER_ARG, GER_RTN, sas_generate_error_report_2_svc)
    SAS_ROUTE(SAS_ZERO_SPECTRUM, ZRS_ARG, STAT, sas_zero_spectrum_2_svc)
    default:
      svcerr_noproc(transp);
      return;
  }
#undef SAS_ROUTE
  memset(&argument, 0, sizeof argument);
  if (!svc_getargs(transp, xdr_argument, reinterpret_cast<char*>(&argument))) {
    svcerr_decode(transp);
    // What the failed decoding allocated goes too.
    svc_freeargs(transp, xdr_argument, reinterpret_cast<char*>(&argument));
    return;
  }
  char* result = local(reinterpret_cast<char*>(&argument), rq);
  if (result && !svc_sendreply(transp, xdr_result, result)) svcerr_systemerr(transp);
  if (!svc_freeargs(transp, xdr_argument, reinterpret_cast<char*>(&argument))) {
    if (hooks.fatal)
      hooks.fatal("unable to free arguments");
    else
      fputs("unable to free arguments", stderr);
    exit(1);
  }
  fflush(stdout);
}
