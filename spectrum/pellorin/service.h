// The RPC service of the shared-memory spectrum server: the service routines
// of program 28000235 version 2 (the dispatcher is the shared one), the
// creation of the UDP service and the request loop.
#pragma once

#include <rpc/rpc.h>

#include "sas_dispatch.h"
#include "sas_protocol.h"

extern "C" {

// Creates the UDP service on port 10235 and registers the dispatcher
// without the portmapper: 0, or -1 after the failing step's message.
int createspectrumAccessServer(void);

}  // extern "C"

namespace pellorin {

// Serves requests until the loop fails (result: non-zero) or a SIGHUP or
// SIGTERM ends the server (exit status 0).  The reset (SIGUSR1) and the
// listing (SIGUSR2) run here between requests.
int serve();

// Takes SIGUSR1, SIGUSR2, SIGHUP and SIGTERM from the serve loop and puts
// the fault guard's handler in place.
void install_signals();

}  // namespace pellorin
