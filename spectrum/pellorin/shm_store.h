// The shared-memory spectrum store of the shared-memory server: the control
// table "/shmcontrol", one user object "/shmuser."+key and one spectrum object
// "/shmspectra."+key per (user, directory).  Single-threaded: one request at a
// time works on one current entry, set by checkShmUser.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "sas_capability.h"
#include "shm_records.h"

extern "C" {

// ---- Object primitives (print their progress on standard output) ---------
void* create_control_segment(uint32_t length);
void* connect_control_segment(uint32_t length);
void* create_spectrum_segment(int key, uint32_t length);
void* connect_spectrum_segment(int key, uint32_t length);
int disconnect_spectrum_segment(int key, void* address, uint32_t length);
int delete_spectrum_segment(int key, void* address, uint32_t length);
void* create_user_segment(int key, uint32_t length);
void* connect_user_segment(int key, uint32_t length);
int disconnect_user_segment(int key, void* address, uint32_t length);
int delete_user_segment(int key, void* address, uint32_t length);

// ---- Table and area operations --------------------------------------------
int initShmSystem(void);
int checkShmUser(USER* user, const char* directory);
int attachUserBase(USER* user);
int attachSpectrumBase(void);
int shmAllocateSpectrumSpace(const char* path, uint32_t size);
int shmDeallocateSpectrumSpace(const char* path);
int shmCreateSegments(void);
// Address of the counts' area of the named spectrum, or (void*)-1.
void* shmGetMemBase(const char* path);
void* shmSpectrumCreated(const char* path);
int checkShmName(const char* name);
int zapShmUser(void);
int shmInitTable(int sig);
int shmListTable(int sig);
const char* process_shm_directory(const char* path);
const char* process_directory(const char* path);
const char* shmGetPath(const char* name);
const char* prunetail(const char* path);

// Server-process state.
extern SHM_SYS_DESC* sysShmAddr;
extern uint32_t sysShmSize;
extern SHM_SYS_DESC* pShmSys;
extern int userentry;
extern uint32_t userShmSize;
extern SHM_HDR_DESC* shmHdrDesc;
extern SHM_SEG_DESC* shmSegDesc;
extern SHM_SEG_DESC* pShmSeg;
extern SHM_SPEC_DESC* shmSpecDesc;
extern int32_t thisVersion;
extern int32_t AllocateSpectrumHeader;

// Called by a reset for every spectrum path of the store being emptied, so
// that the server unmaps the disc files it holds for it.
typedef void (*shmUnmapPathFn)(const char* path);
extern shmUnmapPathFn shmUnmapPathHook;

}  // extern "C"

namespace pellorin {

// The counts' area of the named spectrum (including the 512-byte reserve
// under option -h) and its length, from the server's own record of the last
// layout, checked against the mapped spectrum object; null when it has none.
uint8_t* shm_area(const char* path, uint32_t* length);

// A file as a status saw it.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// The size of the spectrum file `path` names (and which file it is), when
// resolving the request's directory just saw it (once; -1 otherwise).
int64_t resolved_size(const char* path, FileId* file);

// The current entry has a used record carrying the name.
bool shm_has_record(const char* name);

// Leaves no entry current.
void shm_forget_current();

// Unmaps everything this process holds of the store and forgets the control
// table (for a clean exit; the objects stay).
void shm_detach_all();

}  // namespace pellorin
