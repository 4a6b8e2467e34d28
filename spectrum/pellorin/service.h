// The RPC service of the shared-memory spectrum server: the dispatcher, the
// service routines of program 28000235 version 2, the creation of the UDP
// service and the request loop.
#pragma once

#include <rpc/rpc.h>

#include "sas_protocol.h"

extern "C" {

AUTH_RTN* sas_authorise_2_svc(AUTH_ARG* arg, struct svc_req* request);
STAT* sas_create_spectrum_2_svc(CRS_ARG* arg, struct svc_req* request);
STAT* sas_delete_spectrum_2_svc(DLS_ARG* arg, struct svc_req* request);
LUS_RTN* sas_lookup_spectrum_2_svc(LUS_ARG* arg, struct svc_req* request);
RDSTR_RTN* sas_read_string_2_svc(RDSTR_ARG* arg, struct svc_req* request);
STAT* sas_write_string_2_svc(WRSTR_ARG* arg, struct svc_req* request);
RDN_RTN* sas_read_names_2_svc(RDN_ARG* arg, struct svc_req* request);
RDS_RTN* sas_read_spectrum_2_svc(RDS_ARG* arg, struct svc_req* request);
WRS_RTN* sas_write_spectrum_2_svc(WRS_ARG* arg, struct svc_req* request);
STAT* sas_change_array_options_2_svc(CAO_ARG* arg, struct svc_req* request);
STAT* sas_unauthorise_2_svc(UNA_ARG* arg, struct svc_req* request);
GER_RTN* sas_generate_error_report_2_svc(GER_ARG* arg, struct svc_req* request);
STAT* sas_zero_spectrum_2_svc(ZRS_ARG* arg, struct svc_req* request);

void spectrum_access_server_2(struct svc_req* request, SVCXPRT* transport);

// Creates the UDP service on port 10235 and registers the dispatcher
// without the portmapper: 0, or -1 after the failing step's message.
int createspectrumAccessServer(void);

}  // extern "C"

namespace pellorin {

// Serves requests until the loop fails (result: non-zero) or a SIGHUP or
// SIGTERM ends the server (exit status 0).  SIGUSR1 and SIGUSR2 only
// record the signal; the reset and the listing run here between requests.
int serve();

// Installs the handlers of SIGUSR1, SIGUSR2, SIGHUP and SIGTERM.
void install_signals();

}  // namespace pellorin
