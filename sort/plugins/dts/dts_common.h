// What every build of the dts tape library shares: the device calls on a
// drive's descriptor, the device file of a drive name and the texts of the
// return codes.
#pragma once

#include <cstddef>

namespace dtscommon {

// The no-rewind device file of a drive name: st<n> (also /dev/[n][r]st<n>)
// is /dev/nst<n>, another name /dev/rmt/<name>, none /dev/rmt/0.
void device_file(const char* device, char* path, size_t size);

// One magnetic-tape control request.
int tape_op(int fd, short op, int count);
// One block read or written (EINTR retried): its length, 0 at a tape mark,
// -1 on failure.
int read_block(int fd, void* buffer, size_t size);
int write_block(int fd, const void* data, size_t size);
// Keeps the descriptor's file offset below the 2 GB limit of some drivers.
void fix2gblimit(int fd);

// Prints the text of a return code on standard error (0), or "unknown
// error" (-1).  `kind` names the tape format in the texts of -5 and -12;
// `uninitialised_known` gives -7 a text of its own.
int print_error(int code, const char* kind, bool uninitialised_known);

}  // namespace dtscommon
