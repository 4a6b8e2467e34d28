// Named Windows kernel objects on POSIX.  A named file mapping is a POSIX
// shared-memory object "/<name>".  Like its Windows model it lives as long
// as some process holds a handle: every holder keeps a shared lock on it,
// the last one to close removes it, and an object left behind by a killed
// process (nobody holds a lock) is taken over as new.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plosk::win {

struct Object;
using HANDLE = Object*;

constexpr uint32_t ERROR_SUCCESS = 0;
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_ALREADY_EXISTS = 183;

// The result of the last call of this thread: ERROR_ALREADY_EXISTS after a
// CreateFileMapping that opened an existing object, else an error code or
// ERROR_SUCCESS.
uint32_t GetLastError();

// Creates the named mapping of `size` bytes (zero-filled), or opens it if
// it exists (GetLastError() == ERROR_ALREADY_EXISTS, the size stays as it
// was).  Null on failure.
HANDLE CreateFileMapping(const char* name, size_t size);
// Opens an existing named mapping; null (ERROR_FILE_NOT_FOUND) when none.
HANDLE OpenFileMapping(const char* name);
// Maps the whole object read-write; null on failure.
void* MapViewOfFile(HANDLE h);
bool UnmapViewOfFile(HANDLE h, void* view);
// Closes the handle (and its views); the last handle removes the object.
bool CloseHandle(HANDLE h);

}  // namespace plosk::win
