// The scheduler's SOAP service "urn:zqsort" (operation ns:zqsortcommand),
// served by the server shell's gSOAP entry: every connection in a thread of
// its own, each request bounded in size and time, the operation run under
// the command lock, so that requests, queue commands and handler messages
// still run strictly one at a time.  The address and the allowed peers come
// from ZQSORT_BIND_ADDRESS and ZQSORT_ALLOWED_HOSTS (unset: the older names
// ZQSORT_SOAP_ADDRESS and ZQSORT_SOAP_HOSTS; defaults 127.0.0.1 and
// 127.0.0.1,::1).
#pragma once

struct soap;

namespace plosk::server {
class Signals;
}

namespace zqsched {

// Reads the settings and binds the service on `port` (0: a port the system
// chooses); false after printing what failed.
bool soap_open(int port);
// The port the service listens on.
int soap_bound_port();
// Serves on a thread of its own until soap_stop().  A signal of `signals`
// (the terminate signals) that arrives meanwhile starts the close-down.
// False when the thread cannot be started.
bool soap_start(plosk::server::Signals& signals);
// Ends the serving (closing_down_received is set) and waits for the
// requests being served.
void soap_stop();
void soap_close();
// What the service demands of a request it decodes: strict XML, at most
// 64 KiB and 32 levels of nesting.
void soap_decoding_limits(struct soap* soap);

}  // namespace zqsched
