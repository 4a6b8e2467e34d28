// ZQsortShmDump: prints the control table of a live or finished sort, or
// writes it to a file, and optionally the bytes around the current event.
//   ZQsortShmDump [ -v | -h ] [ -d [dumpfile] ] [ -e ] path
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "shmdump.h"

namespace {

int usage() {
  std::printf("ZQsortShmDump  [ -v | -h ] [ -d [dumpfile] ] [ -e ] path\n");
  std::printf("   where v|h = print usage\n");
  std::printf("   where d   = binary dump of control table\n");
  std::printf("   where e   = 512 byte hex dump around current event\n");
  std::printf("   where path= sort directory\n");
  return 8;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path, dumpfile;
  bool dump = false, hex = false;
  if (argc < 2) return usage();
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-') {
      path = a;
      continue;
    }
    switch (a[1]) {
      case 'v':
      case 'h': return usage();
      case 'd':
        dump = true;
        // The next argument names the file unless it is the last one (the
        // sort directory).
        dumpfile = i + 1 < argc - 1 && argv[i + 1][0] != '-' ? argv[++i] : "shmdump";
        break;
      case 'e': hex = true; break;
      default:
        std::printf("Unknown argument -%c specified\n", a[1]);
        return 0;
    }
  }
  if (path.empty()) return usage();
  zqdump::SegmentSource segment;
  if (!zqdump::attach_sort(path, segment)) return 8;
  const sort_cntl_struct table = segment.table();
  if (dump) {
    int fd = open(dumpfile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, segment.base(), sizeof table) != static_cast<ssize_t>(sizeof table)) {
      std::perror("Dump file");
      if (fd >= 0) close(fd);
      return 8;
    }
    close(fd);
  } else {
    zqdump::print_table(table, stdout);
  }
  if (hex) zqdump::print_event_hex(segment, table, stdout);
  return 0;
}
