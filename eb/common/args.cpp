// The command line of the analysis stages VKNcluster and VKNeventsearch:
//   [-d<digit>] [-l]
#include <cstdio>

#include "ebcommon.h"

namespace eb {

void print_stage_usage() { std::printf("usage: args [-d debug-level] [-l log]\n"); }

int decode_stage_args(int argc, char** argv, int* debug, int* logging) {
  for (int k = 1; k < argc; ++k) {
    const char* a = argv[k];
    if (a[0] != '-') {
      std::printf("Invalid argument format found\n");
      print_stage_usage();
      return -1;
    }
    switch (a[1]) {
      case 'd': {
        // The character's code & 15, and 1 for what is above 9.
        int v = a[2] != '\0' ? (static_cast<unsigned char>(a[2]) & 15) : 0;
        if (v > 9) v = 1;
        *debug = v;
        std::printf("Set debug level to %d ...\n", *debug);
        break;
      }
      case 'l':
        *logging = 1;
        std::printf("Setting logging ...\n");
        break;
      default:
        std::printf("Unknown argument -%c specified\n", a[1]);
        return -1;
    }
  }
  return 0;
}

}  // namespace eb
