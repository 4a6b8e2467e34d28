// The two operations of the event builder's control service and the serving
// of one request, apart from the socket that carries it (soapservice.cpp),
// so that the request decoder also runs on requests from memory.
#pragma once

struct soap;

namespace ebmaster {

// Reads one request from `soap` and answers it: the operation's response,
// or a SOAP 1.1 fault for a request that is not understood.  gSOAP's own
// soap_serve closes the connection without a reply when the envelope itself
// cannot be read; here an envelope of another namespace gets the fault
// VersionMismatch and XML (or text) that is no envelope a Client fault.
// Returns the runtime's status of the request.
int serve_control_request(struct soap* soap);

}  // namespace ebmaster
