// ZQsortShmDump: prints the control table of a live or finished sort, or
// writes it to a file, and optionally the bytes around the current event.
//   ZQsortShmDump [ -v | -h ] [ -d [dumpfile] ] [ -e ] path
#include <cstdio>
#include <string>
#include <string_view>

#include "plosk_cli.h"
#include "shmdump.h"
#include "trusted_files.h"

namespace {

constexpr const char* kUsage =
    "ZQsortShmDump  [ -v | -h ] [ -d [dumpfile] ] [ -e ] path\n"
    "   where v|h = print usage\n"
    "   where d   = binary dump of control table\n"
    "   where e   = 512 byte hex dump around current event\n"
    "   where path= sort directory\n";

}  // namespace

int main(int argc, char** argv) {
  zqdump::ToolOptions options;
  plosk::cli::usage(argc, argv, kUsage);
  if (int status = zqdump::parse_options(argc, argv, 'e', "shmdump", &options); status >= 0) return status;
  zqdump::SegmentSource segment;
  if (!zqdump::attach_sort(options.path, segment)) return 8;
  const sort_cntl_struct table = segment.table();
  if (options.dump) {
    // Put in place whole, never through a link or into another user's file.
    std::string why;
    if (!plosk::files::replace_file(options.dumpfile,
                                    std::string_view(reinterpret_cast<const char*>(segment.base()), sizeof table), 0644,
                                    why)) {
      std::fprintf(stderr, "Dump file: %s\n", why.c_str());
      return 8;
    }
  } else {
    zqdump::print_table(table, stdout);
  }
  if (options.hex) zqdump::print_event_hex(segment, table, stdout);
  return 0;
}
