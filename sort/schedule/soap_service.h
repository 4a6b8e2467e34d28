// The scheduler's SOAP service "urn:zqsort" (operation ns:zqsortcommand).
// The service binds the address of ZQSORT_SOAP_ADDRESS (default 127.0.0.1)
// and serves only the peers listed in ZQSORT_SOAP_HOSTS (addresses separated
// by commas; default 127.0.0.1,::1).  One request is served at a time, each
// bounded in size and time, on the command thread.
#pragma once

namespace zqsched {

// Binds the service on `port` (0: a port the system chooses); false after
// printing the fault.
bool soap_open(int port);
// The listening descriptor, for the command thread's poll; -1 when closed.
int soap_listen_fd();
// The port the service listens on.
int soap_bound_port();
// Accepts the connection waiting on the listening descriptor and serves its
// request (a peer that is not allowed is closed unserved).
void soap_serve_connection();
void soap_close();

}  // namespace zqsched
