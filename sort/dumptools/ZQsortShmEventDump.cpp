// ZQsortShmEventDump: decodes the most recent event buffer of a live or
// finished sort, or the most recent output buffer of one output stream,
// with the names of "adcwords" in the sort directory.
//   ZQsortShmEventDump [ -v | -h ] [ -d [dumpfile] ] [ -o<stream> ] path
#include <cstdio>

#include "shmdump.h"

namespace {

void usage() {
  std::printf("ZQsortShmEventDump  [ -v | -h ] [ -d [dumpfile] ] path\n");
  std::printf("   where v|h = print usage\n");
  std::printf("   where d   = Event dump file\n");
  std::printf("   where path= sort directory\n");
}

}  // namespace

int main(int argc, char** argv) {
  zqdump::ToolOptions options;
  if (int status = zqdump::parse_options(argc, argv, 'o', "shmeventdump", usage, &options); status >= 0)
    return status;
  zqdump::SegmentSource segment;
  if (!zqdump::attach_sort(options.path, segment)) return 8;
  zqdump::Names names;
  names.load(options.path + "/adcwords");
  FILE* out = stdout;
  if (options.dump && (out = std::fopen(options.dumpfile.c_str(), "we")) == nullptr) {
    std::perror("Dump file");
    return 8;
  }
  zqdump::decode_buffer(segment, segment.table(), options.stream, names, out);
  if (out != stdout) std::fclose(out);
  return 0;
}
