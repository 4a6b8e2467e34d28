// Named Windows kernel objects on POSIX: file mappings, events and
// semaphores.  Each named object is a POSIX shared-memory object: a mapping
// "/<name>", an event "/event.<name>", a semaphore "/semaphore.<name>" (with
// "/" and "\" in the name written "_").  Like their Windows models they live
// as long as some process holds a handle: every holder keeps a shared lock
// on the object, the last one to close removes it, and an object left
// behind by a killed process (nobody holds a lock) is taken over as new.
// Objects are made owner-only (mode 0600): the processes that share one
// run as one user.
//
// Events and semaphores work between processes: a process sets an event or
// releases a semaphore that another process waits on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plosk::win {

struct Object;
using HANDLE = Object*;

constexpr uint32_t ERROR_SUCCESS = 0;
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t ERROR_INVALID_HANDLE = 6;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
constexpr uint32_t ERROR_TOO_MANY_POSTS = 298;

constexpr uint32_t INFINITE = 0xFFFFFFFFu;
constexpr uint32_t WAIT_OBJECT_0 = 0;
constexpr uint32_t WAIT_TIMEOUT = 258;
constexpr uint32_t WAIT_FAILED = 0xFFFFFFFFu;

// The result of the last call of this thread: ERROR_ALREADY_EXISTS after a
// Create call that opened an existing object, else an error code or
// ERROR_SUCCESS.  Codes of system errors without a Windows code are the
// errno value with bit 29 set.
uint32_t GetLastError();
// A one-line text for a code of GetLastError().
std::string ErrorText(uint32_t code);

// ---- file mappings ---------------------------------------------------------

// Creates the named mapping of `size` bytes (zero-filled), or opens it if
// it exists (GetLastError() == ERROR_ALREADY_EXISTS, the size stays as it
// was).  Null on failure.
HANDLE CreateFileMapping(const char* name, size_t size);
// Opens an existing named mapping; null (ERROR_FILE_NOT_FOUND) when none.
HANDLE OpenFileMapping(const char* name);
// Maps the whole object read-write; null on failure.
void* MapViewOfFile(HANDLE h);
bool UnmapViewOfFile(HANDLE h, void* view);

// ---- events ----------------------------------------------------------------

// Creates the named event, or opens it if it exists (ERROR_ALREADY_EXISTS;
// the arguments then do not change it).  An auto-reset event is reset by
// the wait that it ends; a manual-reset one stays set.
HANDLE CreateEvent(bool manual_reset, bool initially_set, const char* name);
// Opens an existing named event; null (ERROR_FILE_NOT_FOUND) when none.
HANDLE OpenEvent(const char* name);
bool SetEvent(HANDLE h);
bool ResetEvent(HANDLE h);

// ---- semaphores -------------------------------------------------------------

// Creates the named semaphore with its count and largest count (1 to
// 0x7FFFFFFF), or opens it if it exists (ERROR_ALREADY_EXISTS).
HANDLE CreateSemaphore(long initial, long maximum, const char* name);
// Opens an existing named semaphore; null (ERROR_FILE_NOT_FOUND) when none.
HANDLE OpenSemaphore(const char* name);
// Raises the count by `count` (at least 1); fails with ERROR_TOO_MANY_POSTS,
// changing nothing, when that would pass the largest count.  `previous`
// (may be null) receives the count before.
bool ReleaseSemaphore(HANDLE h, long count, long* previous);

// ---- waits ------------------------------------------------------------------

// Waits up to `ms` milliseconds (INFINITE: no limit) until the event is set
// or the semaphore's count is above 0, and takes it (resets an auto-reset
// event, lowers the count by one).  WAIT_OBJECT_0, WAIT_TIMEOUT (also left
// in GetLastError()), or WAIT_FAILED with the error in GetLastError().
uint32_t WaitForSingleObject(HANDLE h, uint32_t ms);
// Waits for the first of `count` events or semaphores (any one of them;
// waiting for all is not offered): WAIT_OBJECT_0 + the index of the one
// taken (the lowest index when several are ready), WAIT_TIMEOUT or
// WAIT_FAILED.
uint32_t WaitForMultipleObjects(uint32_t count, const HANDLE* handles, bool wait_all, uint32_t ms);

// Closes the handle (and its views); the last handle removes the object.
bool CloseHandle(HANDLE h);

}  // namespace plosk::win
