// The dispatcher of version 2 of the spectrum access program, shared by the
// spectrum servers.  Each server defines the service routines declared here
// and registers spectrum_access_server_2 with the server shell (which checks
// the peer first); the dispatcher decodes a request (only from its own
// datagram), calls the routine and sends its result.
#pragma once

#include <rpc/rpc.h>

#include "sas_protocol.h"

// The procedures of the program, one row each: number, argument, result
// and the service routine each server defines.
#define SAS_PROCEDURE_LIST(X)                                                            \
  X(SAS_AUTHORISE, AUTH_ARG, AUTH_RTN, sas_authorise_2_svc)                               \
  X(SAS_CREATE_SPECTRUM, CRS_ARG, STAT, sas_create_spectrum_2_svc)                        \
  X(SAS_DELETE_SPECTRUM, DLS_ARG, STAT, sas_delete_spectrum_2_svc)                        \
  X(SAS_LOOKUP_SPECTRUM, LUS_ARG, LUS_RTN, sas_lookup_spectrum_2_svc)                     \
  X(SAS_READ_STRING, RDSTR_ARG, RDSTR_RTN, sas_read_string_2_svc)                         \
  X(SAS_WRITE_STRING, WRSTR_ARG, STAT, sas_write_string_2_svc)                            \
  X(SAS_READ_NAMES, RDN_ARG, RDN_RTN, sas_read_names_2_svc)                               \
  X(SAS_READ_SPECTRUM, RDS_ARG, RDS_RTN, sas_read_spectrum_2_svc)                         \
  X(SAS_WRITE_SPECTRUM, WRS_ARG, WRS_RTN, sas_write_spectrum_2_svc)                       \
  X(SAS_CHANGE_ARRAY_OPTIONS, CAO_ARG, STAT, sas_change_array_options_2_svc)              \
  X(SAS_UNAUTHORISE, UNA_ARG, STAT, sas_unauthorise_2_svc)                                \
  X(SAS_GENERATE_ERROR_REPORT, GER_ARG, GER_RTN, sas_generate_error_report_2_svc)         \
  X(SAS_ZERO_SPECTRUM, ZRS_ARG, STAT, sas_zero_spectrum_2_svc)

extern "C" {

#define SAS_ROUTINE_DECLARATION(proc, argt, rest, fn) rest* fn(argt* arg, struct svc_req* request);
SAS_PROCEDURE_LIST(SAS_ROUTINE_DECLARATION)
#undef SAS_ROUTINE_DECLARATION

void spectrum_access_server_2(struct svc_req* request, SVCXPRT* transport);

}  // extern "C"

namespace sasproto {

// What a server adds to the dispatcher.
struct DispatchHooks {
  // Reports that a request's arguments could not be freed (the process
  // then exits with status 1).  Null: the text goes to standard error.
  void (*fatal)(const char* text) = nullptr;
  // Standard output is flushed after every request; a server that writes
  // its trace out when idle turns this off.
  bool flush_each_request = true;
};

// Installs the hooks before the dispatcher is registered.
void set_dispatch_hooks(const DispatchHooks& hooks);

}  // namespace sasproto
