// The filter stages' runs: stage 1 (the BGO veto filter) takes input
// buffers, stage 2 (the slow scan and the fast scan) the stage-1 queue.
// Their passes belong here; without them a run idles until the run control
// flushes the filter.
#include "filter.h"

namespace vknfilter {

// Takes the input blocks and gives the buffers back to the input.  The
// veto pass over them is not part of this build: the filtered stream
// (output mode 2) stays empty.
void stage1_run() {
  while (get(sd->systemState) != EXITING) {
    int length = 0;
    void* buffer = input_ready_buffer_get(&length);
    if (buffer == nullptr) {
      if (get(sd->prefilterState) != GOING || get(sd->inputState) > FLUSHING) return;
      continue;
    }
    input_free_buffer_put(buffer);
  }
}

void stage2_run() {
  while (get(sd->prefilterState) == GOING && get(sd->systemState) != EXITING) eb::wait_msecs(20);
}

void slow_scan() {
  while (get(sd->systemState) != EXITING) eb::wait_msecs(20);
}

}  // namespace vknfilter
