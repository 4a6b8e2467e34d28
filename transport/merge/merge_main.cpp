// merge: merges the time-stamped items of up to 64 front-end links into
// time-ordered event blocks on the data link.  Started by the acquisition
// master with the task-segment key as its only argument (default 11000).
#include <string>

#include "merge_program.h"
#include "taskfw.h"
#include "versiondate.h"

int main(int argc, char** argv) {
  namespace fw = plosk::taskfw;
  std::time_t t = versiondate;
  char date[32];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(date, sizeof date, "%b %e %Y %H:%M:%S", &tm);
  fw::task_startup(fw::Flavour::Merge, argc, argv, std::string("Velmo MERGE Program (64-bit) Build ") + date);
  static plosk::merge::MergeProgram program;
  program.startup();
  program.merge_server();
}
