// Whole reads and writes on a descriptor, retried over EINTR and short
// transfers.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace blockfile {

// Reads up to n bytes; fewer only at end of file.  -1 on an error (errno).
ssize_t read_full(int fd, void* p, std::size_t n);
// Writes all n bytes; false on an error or when nothing more is taken
// (errno set, ENOSPC for a write that took 0 bytes).
bool write_full(int fd, const void* p, std::size_t n);

}  // namespace blockfile
