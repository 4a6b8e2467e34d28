// ZQsortShmDump: prints the control table of a live or finished sort, or
// writes it to a file, and optionally the bytes around the current event.
//   ZQsortShmDump [ -v | -h ] [ -d [dumpfile] ] [ -e ] path
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "shmdump.h"

namespace {

void usage() {
  std::printf("ZQsortShmDump  [ -v | -h ] [ -d [dumpfile] ] [ -e ] path\n");
  std::printf("   where v|h = print usage\n");
  std::printf("   where d   = binary dump of control table\n");
  std::printf("   where e   = 512 byte hex dump around current event\n");
  std::printf("   where path= sort directory\n");
}

}  // namespace

int main(int argc, char** argv) {
  zqdump::ToolOptions options;
  if (int status = zqdump::parse_options(argc, argv, 'e', "shmdump", usage, &options); status >= 0) return status;
  zqdump::SegmentSource segment;
  if (!zqdump::attach_sort(options.path, segment)) return 8;
  const sort_cntl_struct table = segment.table();
  if (options.dump) {
    int fd = open(options.dumpfile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, segment.base(), sizeof table) != static_cast<ssize_t>(sizeof table)) {
      std::perror("Dump file");
      if (fd >= 0) close(fd);
      return 8;
    }
    close(fd);
  } else {
    zqdump::print_table(table, stdout);
  }
  if (options.hex) zqdump::print_event_hex(segment, table, stdout);
  return 0;
}
