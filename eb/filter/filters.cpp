// The filter stages' runs: stage 1 (the BGO veto filter) takes input
// buffers, stage 2 (the slow scan and the fast scan) the stage-1 queue.
// Their passes belong here; without them a run idles until the run control
// flushes the filter.
#include "filter.h"

namespace vknfilter {

void stage1_run() {
  while (get(sd->prefilterState) == GOING && get(sd->systemState) != EXITING) eb::wait_msecs(10);
}

void stage2_run() {
  while (get(sd->prefilterState) == GOING && get(sd->systemState) != EXITING) eb::wait_msecs(20);
}

void slow_scan() {
  while (get(sd->systemState) != EXITING) eb::wait_msecs(20);
}

}  // namespace vknfilter
