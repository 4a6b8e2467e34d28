// The control service's operations ns:command and ns:ping, and the serving
// of one request (the server shell's, with a fault for every request that
// is not understood).
#include "soapops.h"

#include <cstdio>
#include <cstring>

#include "ebcontrol.h"
#include "ebcommon.h"
#include "soapH.h"
#include "soap_server.h"
#include "vknEB.nsmap"

namespace ebmaster {

int serve_control_request(struct soap* soap) { return plosk::server::serve_soap_request(soap, soap_serve_request); }

}  // namespace ebmaster

int ns__command(struct soap* soap, char* classname, char* commandname, char* value, char** ret) {
  const char* fault = eb::control_command(classname, commandname, value);
  if (fault != nullptr) return soap_receiver_fault(soap, fault, nullptr);
  // The reply is sent after the next request's routine may have run (the
  // routines run one at a time, the replies do not): it goes out as a copy.
  *ret = soap_strdup(soap, eb::retstring);
  return SOAP_OK;
}

int ns__ping(struct soap*, int* ret) {
  *ret = 0;
  if (eb::trace_on(2)) std::printf("\nns__ping:  ret %d\n", *ret);
  return SOAP_OK;
}
