// Name listing of the shared-memory server (read names).
#pragma once

#include <cstdint>

#include "sas_protocol.h"

extern "C" {

// Fills `buffer` (room for 1024 entries) with the linked entries of one
// reply to a read-names request of the current user: its store's spectra
// for a path, the users' directories for the empty path.  *end tells that
// the listing is complete.  0, or -1 with the status word set
// (SAS_COUNT_TOO_SMALL when not even the first entry fits `count`).
int sasReadNames(const char* path, RDN_LIST* buffer, uint32_t count, bool_t* end, uint32_t cookie);

}  // extern "C"
