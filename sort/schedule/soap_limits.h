// The bounds within which the scheduler's SOAP service reads a request.
#pragma once

struct soap;

namespace zqsched {

// Strict XML, at most 64 KiB and 32 levels of nesting, 100 ms of silence and
// 2 s in all to read a request, 5 s to send a reply, no SIGPIPE; so a
// stalled or hostile peer holds the service only this long.
void soap_request_limits(struct soap* soap);

}  // namespace zqsched
