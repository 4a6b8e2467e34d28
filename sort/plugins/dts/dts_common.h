// What every build of the dts tape library shares: the device calls on a
// drive's descriptor, the device file of a drive name and the texts of the
// return codes.
#pragma once

#include <cctype>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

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

// A trace line on standard error when the stream's `verbose` is set (the
// stream record differs between builds).
template <class Stream>
void verbose_line(const Stream& s, const char* format, ...) __attribute__((format(printf, 2, 3)));
template <class Stream>
void verbose_line(const Stream& s, const char* format, ...) {
  if (s.verbose == 0) return;
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
}
template <class Stream>
void verbose_perror(const Stream& s, const char* what) {
  if (s.verbose != 0) std::perror(what);
}

// The bail-out routine of a stream that names none: never bail out.
inline int dummy_bailout_routine() { return 0; }
inline void toupperstring(char* text) {
  for (; *text != '\0'; ++text) *text = static_cast<char>(std::toupper(static_cast<unsigned char>(*text)));
}
// A file name that is a selection list or pattern, not one name.
inline bool is_wildcard(const char* name) { return std::strpbrk(name, "*?-") != nullptr; }

}  // namespace dtscommon
