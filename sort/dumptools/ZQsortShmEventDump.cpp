// ZQsortShmEventDump: decodes the most recent event buffer of a live or
// finished sort, or the most recent output buffer of one output stream,
// with the names of "adcwords" in the sort directory.
//   ZQsortShmEventDump [ -v | -h ] [ -d [dumpfile] ] [ -o<stream> ] path
#include <cstdio>
#include <cstdlib>
#include <string>

#include "shmdump.h"

namespace {

int usage() {
  std::printf("ZQsortShmEventDump  [ -v | -h ] [ -d [dumpfile] ] path\n");
  std::printf("   where v|h = print usage\n");
  std::printf("   where d   = Event dump file\n");
  std::printf("   where path= sort directory\n");
  return 8;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path, dumpfile;
  bool dump = false;
  int stream = 0;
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
        dumpfile = i + 1 < argc - 1 && argv[i + 1][0] != '-' ? argv[++i] : "shmeventdump";
        break;
      case 'o': {
        char* end = nullptr;
        const long s = std::strtol(a + 2, &end, 10);
        if (end == a + 2 || *end != '\0' || s < 0 || s > 4) {
          std::printf("Output stream must be 0 to 4: %s\n", a);
          return usage();
        }
        stream = static_cast<int>(s);
        break;
      }
      default:
        std::printf("Unknown argument -%c specified\n", a[1]);
        return 0;
    }
  }
  if (path.empty()) return usage();
  zqdump::SegmentSource segment;
  if (!zqdump::attach_sort(path, segment)) return 8;
  zqdump::Names names;
  names.load(path + "/adcwords");
  FILE* out = stdout;
  if (dump && (out = std::fopen(dumpfile.c_str(), "we")) == nullptr) {
    std::perror("Dump file");
    return 8;
  }
  zqdump::decode_buffer(segment, segment.table(), stream, names, out);
  if (out != stdout) std::fclose(out);
  return 0;
}
