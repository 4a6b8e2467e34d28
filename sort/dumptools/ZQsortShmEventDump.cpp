// ZQsortShmEventDump: decodes the most recent event buffer of a live or
// finished sort, or the most recent output buffer of one output stream,
// with the names of "adcwords" in the sort directory.
//   ZQsortShmEventDump [ -v | -h ] [ -d [dumpfile] ] [ -o<stream> ] path
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "plosk_cli.h"
#include "shmdump.h"
#include "trusted_files.h"

namespace {

constexpr const char* kUsage =
    "ZQsortShmEventDump  [ -v | -h ] [ -d [dumpfile] ] path\n"
    "   where v|h = print usage\n"
    "   where d   = Event dump file\n"
    "   where path= sort directory\n"
    "   -o<stream>: the most recent buffer of output stream 1 to 4 (0: the event buffer)\n";

}  // namespace

int main(int argc, char** argv) {
  zqdump::ToolOptions options;
  plosk::cli::usage(argc, argv, kUsage);
  if (int status = zqdump::parse_options(argc, argv, 'o', "shmeventdump", &options); status >= 0)
    return status;
  zqdump::SegmentSource segment;
  if (!zqdump::attach_sort(options.path, segment)) return 8;
  zqdump::Names names;
  names.load(options.path + "/adcwords");
  if (!options.dump) {
    zqdump::decode_buffer(segment, segment.table(), options.stream, names, stdout);
    return 0;
  }
  // Put in place whole, never through a link or into another user's file.
  plosk::files::Replacement out;
  std::string why;
  if (!out.open(options.dumpfile, 0644, why) || out.stream() == nullptr) {
    std::fprintf(stderr, "Dump file: %s\n", why.empty() ? std::strerror(errno) : why.c_str());
    return 8;
  }
  zqdump::decode_buffer(segment, segment.table(), options.stream, names, out.stream());
  if (!out.commit(why)) {
    std::fprintf(stderr, "Dump file: %s\n", why.c_str());
    return 8;
  }
  return 0;
}
