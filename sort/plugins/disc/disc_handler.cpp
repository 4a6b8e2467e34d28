// The disc input handlers' common part.
#include "disc_handler.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "sort_input_plugin.h"

namespace dischandler {

namespace {
// Opens, reads, positions and closes the run file through the host's disc reader, with discfd as
// the handle shared with the host. file_open records whether there is a file to close or position,
// and only a successful open() sets it; read_exact makes no such check.
bool file_open = false;
}  // namespace

int trace() { return sort_cntl != nullptr ? sort_cntl->input_trace : 0; }

const char* record_file(int stream) {
  if (sort_cntl == nullptr || stream != 1) return "";
  return sort_cntl->input[stream - 1].data_record.file_name;
}

int open(int stream, int trace_level) {
  if (trace() >= trace_level) std::printf("Input: Opening file %s ...\n", record_file(stream));
  const intptr_t fd = discfileopen(stream);
  if (fd == -1) {
    if (trace() >= trace_level) {
      std::perror("InputHandler Open");
      std::printf("Input: Opening file %s\n", record_file(stream));
    }
    discfd = 0;
    return -1;
  }
  discfd = fd;
  // Leaves before file_open is set, as there is no handle for close() to give back.
  if (fd == -2) return 0;  // the wildcard list is used up: the host ends it
  file_open = true;
  if (trace() >= trace_level) std::printf("Input: Opened file %s\n", record_file(stream));
  return 0;
}

bool is_open() { return file_open; }

void close() {
  if (file_open) {
    discfileclose(discfd);
    file_open = false;
  }
  discfd = 0;
}

int read_exact(void* buffer, int n) {
  int got = 0;
  while (got < n) {
    const int r = discfileread(discfd, static_cast<char*>(buffer) + got, n - got);
    // A failure drops the count of bytes already read; the end of the file keeps it.
    if (r < 0) return -1;
    if (r == 0) break;
    got += r;
  }
  return got;
}

int setpos(int block, int length) {
  if (!file_open || cz_compressed) return -1;
  // Blocks count from 1: block 3 of 16384 bytes starts at 32768. The cast comes before the
  // product, which could overflow an int.
  const off_t at = static_cast<off_t>(block > 1 ? block - 1 : 0) * length;
  return lseek(static_cast<int>(discfd), at, SEEK_SET) == at ? 0 : -1;
}

int block_length_command(int command, const char* text, int max, int* length) {
  if (command != 1) return 1;
  char* end = nullptr;
  // strtol never clears errno, so an old value must not remain for the test below.
  errno = 0;
  const long n = text != nullptr ? std::strtol(text, &end, 10) : 0;
  while (end != nullptr && (*end == ' ' || *end == '\n')) ++end;
  if (text != nullptr && end != text && end != nullptr && *end == '\0' && errno == 0 && n >= 1 && n <= max)
    *length = static_cast<int>(n);
  else
    std::printf("Input handler command: Invalid block length\n");
  return 1;
}

}  // namespace dischandler
