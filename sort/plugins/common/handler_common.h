// Small pieces that several input handlers share: the disc handlers' open,
// close, positioning and read of a whole length through the host's disc
// reader, plug-in command 1, which sets the handler's block length, the
// configuration file's name, and a trace dump of 16-bit words.
// Header-only, so that every plug-in build takes them without a library of
// its own.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "sort_input_plugin.h"

namespace handler_common {

// Reads up to n bytes through the host's disc reader (which may give less
// at a time): the bytes read (fewer only at the file's end), or -1.
inline int disc_read_exact(intptr_t handle, void* buffer, int n) {
  int got = 0;
  while (got < n) {
    const int r = discfileread(handle, static_cast<char*>(buffer) + got, n - got);
    if (r < 0) return -1;
    if (r == 0) break;
    got += r;
  }
  return got;
}

// Plug-in command 1: its text, a block length of 1 to `max` bytes (65536
// unless the handler reads less; blanks and a newline may follow), is
// stored in *length; any other text leaves it and prints "Input handler
// command: Invalid block length".
inline void block_length_command(const char* text, int* length, int max = 65536) {
  char* end = nullptr;
  errno = 0;
  const long n = text != nullptr ? std::strtol(text, &end, 10) : 0;
  while (end != nullptr && (*end == ' ' || *end == '\n')) ++end;
  if (text != nullptr && end != text && end != nullptr && *end == '\0' && errno == 0 && n >= 1 && n <= max)
    *length = static_cast<int>(n);
  else
    std::printf("Input handler command: Invalid block length\n");
}

// The configuration file "<basedir>/.zqsort.cf" into `name` (`size`
// bytes); a name that does not fit is left empty, so that no other file is
// read.
inline void config_file(char* name, std::size_t size) {
  if (std::snprintf(name, size, "%.*s/.zqsort.cf", static_cast<int>(sizeof basedir), basedir) >=
      static_cast<int>(size))
    name[0] = '\0';
}

// The file name of the stream's run record ("" without one), which may
// fill its field: a copy with its end.
inline const char* record_file(int stream) {
  if (sort_cntl == nullptr || stream < 1 || stream > 1) return "";
  static thread_local char name[sizeof sort_cntl->input[0].data_record.file_name + 1];
  std::memcpy(name, sort_cntl->input[stream - 1].data_record.file_name, sizeof name - 1);
  name[sizeof name - 1] = '\0';
  return name;
}

// Opens the stream's run record through the host's disc reader, with the
// open's trace lines from input trace level `trace_from`: 0, or -1 when the
// file does not open.  When the wildcard list is used up, -2 stays in
// discfd (the host then ends the list) and the result is 0; *open says
// whether a file is open.
inline int disc_open(int stream, int trace_from, bool* open) {
  const int trace = sort_cntl != nullptr ? sort_cntl->input_trace : 0;
  if (trace >= trace_from) std::printf("Input: Opening file %s ...\n", record_file(stream));
  *open = false;
  const intptr_t fd = discfileopen(stream);
  if (fd == -1) {
    if (trace >= trace_from) {
      std::perror("InputHandler Open");
      std::printf("Input: Opening file %s\n", record_file(stream));
    }
    discfd = 0;
    return -1;
  }
  discfd = fd;
  if (fd == -2) return 0;
  *open = true;
  if (trace >= trace_from) std::printf("Input: Opened file %s\n", record_file(stream));
  return 0;
}

// Closes the open file (if any) and clears discfd.
inline void disc_close(bool* open) {
  if (*open) {
    discfileclose(discfd);
    *open = false;
  }
  discfd = 0;
}

// input_handler_init's common part of a disc handler: no file open, the
// host told this is a disc handler, "Starting <name> Disc input handler
// ..." in the sort log; 1.
inline int disc_init_entry(bool* open, const char* name) {
  discfd = 0;
  *open = false;
  input_handler_type = DISC_HANDLER;
  char text[128];
  std::snprintf(text, sizeof text, "Starting %s Disc input handler ...\n", name);
  sort_message(text, 0);
  return 1;
}

// input_handler_close of a disc handler: the file closed and "<name>
// stream N: Closed" in the sort log; 0.
inline int disc_close_entry(int stream, bool* open, const char* name) {
  disc_close(open);
  char text[128];
  std::snprintf(text, sizeof text, "%s stream %d: Closed\n", name, stream);
  sort_message(text, 0);
  return 0;
}

// Places the open disc file at block `block` of `length` bytes (1 or less:
// its start): 0, or -1 when it cannot be placed (no file open, or not a
// plain file; the host then leaves the position as it is).  Only a plain
// file has a descriptor to seek: the handle of a gzip file is a zlib handle
// and that of a bzip2 file is 0.
inline int disc_setpos(bool open, int block, int length) {
  if (!open || gz_compressed != 0 || bz_compressed != 0 || cz_compressed != 0 || discfd < 0) return -1;
  const off_t at = static_cast<off_t>(block > 1 ? block - 1 : 0) * length;
  return lseek(static_cast<int>(discfd), at, SEEK_SET) == at ? 0 : -1;
}

// Trace dump of the `bytes` bytes from `at`, a line for each 32: "In
// <address>:" and its sixteen 16-bit words in pairs (0 beyond the bytes).
inline void print_words(const void* at, int bytes) {
  const auto* b = static_cast<const unsigned char*>(at);
  for (int line = 0; line * 32 < bytes; ++line) {
    const unsigned char* l = b + 32 * line;
    uint16_t w[16] = {};
    const int n = bytes - 32 * line < 32 ? bytes - 32 * line : 32;
    std::memcpy(w, l, static_cast<std::size_t>(n / 2 * 2));
    std::printf("In %p: %04x%04x %04x%04x %04x%04x %04x%04x %04x%04x %04x%04x %04x%04x %04x%04x\n",
                static_cast<const void*>(l), w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11],
                w[12], w[13], w[14], w[15]);
  }
}

}  // namespace handler_common
