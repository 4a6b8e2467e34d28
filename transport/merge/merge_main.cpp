// merge: merges the time-stamped items of up to 64 front-end links into
// time-ordered event blocks on the data link.  Started by the acquisition
// master with the task-segment key as its only argument (default 11000).
#include <string>

#include "merge_program.h"
#include "taskfw.h"

int main(int argc, char** argv) {
  namespace fw = plosk::taskfw;
  fw::task_startup(fw::Flavour::Merge, argc, argv,
                   "Velmo MERGE Program (64-bit) Build " + plosk::merge::build_stamp("%b %e %Y %H:%M:%S"));
  // Lives until the process ends: its threads use it to the last.
  auto* program = new plosk::merge::MergeProgram;
  program->startup();
  program->merge_server();
}
