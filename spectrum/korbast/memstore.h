// The memory spectrum store: who owns it, its directory calls and the fault
// guard of the count zeroing.  The allocation calls themselves (memAllocMem,
// memFreeMem, sasAllocMem, sasFreeMem) are declared in korbast_mem.h.
#pragma once

#include "fault_guard.h"  // the fault guard (sasLocation, sasJmpEnv) of the server's count accesses
#include "korbast_mem.h"

#ifdef KORBAST_MEMORY_FLAVOUR

extern "C" {

// The two owners of a store.  The server names its objects and directory
// after its UDP port, has 1111 directory blocks, zeroes new count objects
// under the fault guard and serves no counts from the heap; the Tcl package
// uses port 0, 100 blocks, zeroes plainly and serves MCOUNTS heap blocks.
enum { MEM_STORE_PACKAGE = 0, MEM_STORE_SERVER = 1 };

// Chooses the owner and the port (default: the package on port 0).  Only
// before the directory is attached (the first memAllocMem or memFreeMem) or
// after closeVastrel: 0, else -1.
int memSetStoreOwner(int owner, int port);
int memGetStorePort(void);
int memGetStoreOwner(void);

// Attaches the port's directory: its block index is created if absent and
// set to -1.  A port whose directory another live process owns is refused
// (-1, with the error text set and logged), so that a second owner never
// takes over the first one's directory or count objects.
int initVastrel(void);
// Releases block array `block` of the port's directory.
void closeSharedMem(int block);
// Releases every block array and the block index; the names of count objects
// still held are removed too (their mappings stay valid in this process).
// The process may attach again afterwards.
void closeVastrel(void);

}  // extern "C"

#endif
