// merge: merges the time-stamped items of up to 64 front-end links into
// time-ordered event blocks on the data link.  Started by the acquisition
// master with the task-segment key as its only argument (default 11000).
#include <string>

#include <cstdint>

#include "plosk_cli.h"
#include "merge_program.h"
#include "taskfw.h"

int main(int argc, char** argv) {
  namespace fw = plosk::taskfw;
  plosk::cli::usage(argc, argv,
                    "usage: merge [key]\n"
                    "Started by the data-acquisition master, which makes the task segment /SHM_<key>\n"
                    "(default key 11000) and drives the merge through network variables and signals.\n");
  if (argc > 2) plosk::cli::refuse(1, "one argument too many: %s", argv[2]);
  long long key = 0;
  if (argc > 1 && !plosk::cli::number(argv[1], 0, INT32_MAX, &key))
    plosk::cli::bad_value(1, "the key", argv[1], "a decimal number");
  fw::task_startup(fw::Flavour::Merge, argc, argv,
                   "Velmo MERGE Program (64-bit) Build " + plosk::merge::build_stamp("%b %e %Y %H:%M:%S"));
  // Lives until the process ends: its threads use it to the last.
  auto* program = new plosk::merge::MergeProgram;
  program->startup();
  program->merge_server();
}
