// The memory spectrum server: its process-wide state, output routines, lock
// files, single-user authorisation, name listing and RPC service.
#pragma once

#include <rpc/rpc.h>

#include <csignal>
#include <cstdint>
#include <string>

#include "korbast_mem.h"
#include "sas_capability.h"
#include "sas_protocol.h"

extern "C" {

extern int32_t sasPort;
extern int32_t sasPid;
extern int32_t server_id;
extern const char* sasBanner;

// ---- output --------------------------------------------------------------
// Writes the text to standard error, adding a line end when it has none.
void Report(const char* text);
void printErr(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Ends the server: the error text and "Spectrum Access Server Exiting".
[[noreturn]] void leave(int status);
// Contacts the message logger and prints whether it was; sets sasLogging
// and routes the library's debug and log lines.
void sasInitLogging(void);

// ---- lock files ----------------------------------------------------------
int createLockFiles(void);
void removeLockFiles(void);

// ---- users ---------------------------------------------------------------
int sasAuthorise(const char* id, const char* pass, uint32_t mode, int trust, CAP* cap);
int sasValidate(const void* argument, int write);
int sasUnauthorise(void);
void sasSetErrmsg(const char* path);
const char* sasGetErrmsg(void);

// ---- listing -------------------------------------------------------------
int sasReadNames(const char* path, RDN_LIST* buffer, uint32_t count, bool_t* end, uint32_t cookie);

// ---- service -------------------------------------------------------------
// Creates the UDP service for the port choice (0..19: 10230 + n; -1: the
// first free port of 10230..10249; else that port): 0, or -1 after the
// failing step's message.
int createspectrumAccessServer(int choice);

}  // extern "C"

namespace vastrel {

// Lock directory: VelmoTempDir when set; else for root the runtime
// directory (/run/plosk); else the first of TEMP, TMP that is set, else
// "/tmp"; and the lock-file paths made from it (a path of more than 79
// characters is never written).
std::string lock_directory();
std::string lock_path(const char* kind, int number);
// Removes this server's lock files with async-signal-safe calls only.
void remove_lock_files_now();

// Takes the server's signals from the serve loop and puts the fault
// guard's handler in place (a fault outside a guarded step removes the lock
// files and ends the server by the signal).
void install_signals();
// Serves requests until a signal ends the server (never returns then) or
// the loop fails (result non-zero).
int serve();

}  // namespace vastrel
