// VKNprefilter: the prefilter stage of the event builder.  VKNmain starts it
// from its bin directory; it takes no arguments.
#include "plosk_cli.h"
#include "worker.h"

int main(int argc, char** argv) {
  plosk::cli::usage(argc, argv,
                    "usage: VKNprefilter   (no arguments)\n"
                    "VKNprefilter is started by VKNmain, which runs the event builder.\n");
  if (argc > 1) plosk::cli::refuse(2, "takes no arguments: %s", argv[1]);
  return prefilterstage::prefilter_main();
}
