// The command line of the analysis stages VKNcluster and VKNeventsearch:
//   [-d<digit>] [-l]
// A wrong command line: what is wrong, then the usage, on standard error,
// status 2 (the worker attached nothing yet).
#include <cstdio>
#include <cstring>
#include <string>

#include "ebcommon.h"
#include "plosk_cli.h"

namespace eb {

void print_stage_usage() { plosk::cli::print_usage(stdout); }

int decode_stage_args(int argc, char** argv, int* debug, int* logging) {
  const char* slash = argc > 0 ? std::strrchr(argv[0], '/') : nullptr;
  const std::string me = slash != nullptr ? slash + 1 : argc > 0 ? argv[0] : "The stage";
  plosk::cli::usage(argc, argv,
                    "usage: args [-d debug-level] [-l log]\n" + me +
                        " is started by VKNmain, which runs the event builder.\n");
  for (int k = 1; k < argc; ++k) {
    const char* a = argv[k];
    if (a[0] != '-') plosk::cli::refuse_as_is(2, "Invalid argument format found");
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
        plosk::cli::refuse_as_is(2, "Unknown argument -%c specified", a[1]);
    }
  }
  return 0;
}

}  // namespace eb
