/*
 * Wraps the calls on a tape descriptor and turns drive names and return codes into paths and
 * texts. The tape requests go through tapedev rather than straight to the system, so a simulated
 * drive can stand behind the same descriptor. A caller builds a path with device_file, opens it
 * itself, and then passes the descriptor to the other calls. Nothing is kept between calls here;
 * position and state belong to the drive and the caller.
 */
#include "dts_common.h"

#include <sys/mtio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tapedev.h"

namespace dtscommon {

// For example, /dev/nrst0 is cut to st0 and becomes /dev/nst0, while 1 becomes /dev/rmt/1. A path
// longer than size is cut off by snprintf.
void device_file(const char* device, char* path, size_t size) {
  const char* shortname = (device == nullptr || *device == '\0') ? "/dev/rmt/0" : device;
  static const char* const st_prefixes[] = {"/dev/rst", "/dev/nrst", "/dev/st", "/dev/nst"};
  for (const char* p : st_prefixes) {
    if (std::strncmp(shortname, p, std::strlen(p)) == 0) {
      shortname = std::strstr(shortname, "st");
      break;
    }
  }
  // Stripping this prefix first lets /dev/rmt/st1 reach the st test as st1, and keeps /dev/rmt/0
  // from getting the folder twice.
  if (std::strncmp(shortname, "/dev/rmt/", 9) == 0) shortname += 9;
  if (std::strncmp(shortname, "st", 2) == 0) {
    std::snprintf(path, size, "/dev/n%s", shortname);
  } else {
    std::snprintf(path, size, "/dev/rmt/%s", shortname);
  }
}

int tape_op(int fd, short op, int count) {
  mtop m{};
  m.mt_op = op;
  m.mt_count = count;
  return tapedev::ioctl(fd, MTIOCTOP, &m);
}

int read_block(int fd, void* buffer, size_t size) {
  ssize_t n;
  do {
    n = tapedev::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

int write_block(int fd, const void* data, size_t size) {
  ssize_t n;
  do {
    n = tapedev::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

// The offset goes back to 0 once it is past 0x40000000 (1 GB), well before 2 GB, so the next block
// cannot cross the limit. A failed lseek gives -1, which is not above the threshold, and nothing
// happens.
void fix2gblimit(int fd) {
  const off_t at = tapedev::lseek(fd, 0, SEEK_CUR);
  if (at > 0x40000000) tapedev::lseek(fd, 0, SEEK_SET);
}

// Codes whose text depends on the arguments are handled before the table. Without
// uninitialised_known, -7 finds no entry and ends as an unknown error.
int print_error(int code, const char* kind, bool uninitialised_known) {
  if (code == -5) {
    std::fprintf(stderr, "dtsmount: not %s format tape\n", kind);
    return 0;
  }
  if (code == -12) {
    std::fprintf(stderr, "dtsopen: faulty file structure (not %s tape?)\n", kind);
    return 0;
  }
  if (code == -7 && uninitialised_known) {
    std::fputs("dtsmount: uninitialised tape\n", stderr);
    return 0;
  }
  static const struct {
    int code;
    const char* text;
  } texts[] = {
      {0, "successful completion\n"},
      {-1, "dtsmount: unknown file open mode\n"},
      {-2, "dtsmount: error during open\n"},
      {-3, "dtsmount: invalid tape drive\n"},
      {-4, "dtsmount: wrong tape\n"},
      {-6, "dtsmount: invalid volume name\n"},
      {-10, "dtsopen: no volume currently mounted\n"},
      {-11, "dtsopen: end of volume\n"},
      {-13, "dtsopen: file already open\n"},
      {-14, "dtsopen: file not found\n"},
      {-15, "dtsopen: unknown open mode\n"},
      {-16, "dtsopen: invalid record size\n"},
      {-17, "dtsopen: invalid block size\n"},
      {-20, "dtsclose: no open file to be closed\n"},
      {-21, "dtsclose: faulty file structure\n"},
      {-22, "dtsclose: unknown close mode\n"},
      {-25, "dtslabel: invalid volume name\n"},
      {-26, "dtslabel: invalid tape drive\n"},
      {-27, "dtslabel: error during open\n"},
      {-30, "dtswrite: invalid record size\n"},
      {-31, "dtswrite: error writing to tape\n"},
      {-32, "dtswrite: file not open\n"},
      {-40, "dtsread: invalid block size (faulty structure)\n"},
      {-41, "dtsread: error reading from tape\n"},
      {-42, "dtsread: file not open\n"},
      {-50, "dts: error positioning tape\n"},
      {-60, "dtsrewind: wrong device\n"},
      {-61, "dtsrewind: file not open\n"},
      {-62, "dtsrewind: error positioning tape\n"},
      {-70, "dtsskip: record number invalid (negative)\n"},
      {-71, "dtsskip: file not open\n"},
      {-72, "dtsskip: blocks are not fixed format\n"},
      {-73, "dtsskip: error positioning tape\n"},
      {-80, "dts: stream not connected\n"},
      {-81, "dts: stream idinvalid\n"},
      {-82, "dts: stream in use\n"},
  };
  for (const auto& t : texts) {
    if (t.code == code) {
      std::fputs(t.text, stderr);
      return 0;
    }
  }
  std::fputs("unknown error\n", stderr);
  return -1;
}

}  // namespace dtscommon
