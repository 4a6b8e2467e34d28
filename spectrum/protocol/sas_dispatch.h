// The dispatcher of version 2 of the spectrum access program, shared by the
// spectrum servers.  Each server defines the service routines declared here
// and registers spectrum_access_server_2 with the server shell (which checks
// the peer first); the dispatcher decodes a request (only from its own
// datagram), calls the routine and sends its result.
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

}  // extern "C"

namespace sasproto {

// What a server adds to the dispatcher.
struct DispatchHooks {
  // Reports that a request's arguments could not be freed (the process
  // then exits with status 1).  Null: the text goes to standard error.
  void (*fatal)(const char* text) = nullptr;
};

// Installs the hooks before the dispatcher is registered.
void set_dispatch_hooks(const DispatchHooks& hooks);

}  // namespace sasproto
