// The control service's operations ns:command and ns:ping, and the serving
// of one request with a fault for every request that is not understood.
#include "soapops.h"

#include <cstdio>
#include <cstring>

#include "ebcontrol.h"
#include "ebcommon.h"
#include "soapH.h"
#include "vknEB.nsmap"

namespace ebmaster {

namespace {

// The local part of a qualified tag ("SOAP-ENV:Envelope" -> "Envelope").
const char* local_name(const char* tag) {
  const char* colon = std::strrchr(tag, ':');
  return colon != nullptr ? colon + 1 : tag;
}

// Opens the request as soap_begin_serve does: the HTTP head, the envelope,
// its header and the body.  Where soap_begin_serve takes content without an
// envelope for a REST request (SOAP_POST, which a service without a REST
// handler leaves unanswered) and closes the connection, the request gets
// the fault here: a root element named Envelope in another namespace is a
// SOAP version the service does not speak (VersionMismatch); any other
// content is the client's fault.
int begin_request(struct soap* soap, bool* head_read) {
  if (soap_begin_recv(soap) != SOAP_OK) return soap->error;
  *head_read = true;
  if (soap_envelope_begin_in(soap) != SOAP_OK) {
    if (soap->error == SOAP_EOF) return soap->error;
    if (soap->tag[0] != '\0' && std::strcmp(local_name(soap->tag), "Envelope") == 0)
      return soap->error = SOAP_VERSIONMISMATCH;
    char text[128] = "The request is not a SOAP envelope";
    if (soap->tag[0] != '\0')
      std::snprintf(text, sizeof text, "The request is not a SOAP envelope (root element <%.64s>)", soap->tag);
    soap_set_version(soap, 1);  // the fault in SOAP 1.1
    return soap_sender_fault(soap, soap_strdup(soap, text), nullptr);
  }
  if (soap_recv_header(soap) != SOAP_OK || soap_body_begin_in(soap) != SOAP_OK) return soap->error;
  return SOAP_OK;
}

}  // namespace

int serve_control_request(struct soap* soap) {
  soap->keep_alive = 0;  // one request a connection
  bool head_read = false;
  if (begin_request(soap, &head_read) != SOAP_OK ||
      (soap_serve_request(soap) != SOAP_OK && soap->error != SOAP_OK)) {
    const int error = soap->error;
    if (error == SOAP_EOF && head_read) {
      // The request ended (or stalled) inside its XML: the runtime would
      // close without a word; the client is told.
      soap_set_version(soap, 1);
      soap_sender_fault(soap, "The request ended before its envelope did", nullptr);
    }
    if (soap->error != SOAP_EOF && soap->error < SOAP_STOP)
      soap_send_fault(soap);
    else
      soap_closesock(soap);
    return error;
  }
  return SOAP_OK;
}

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
