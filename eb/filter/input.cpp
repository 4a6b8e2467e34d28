// The input thread's run.  The input handlers (data-link server, block-file
// reader) and the block loop that fills and queues input buffers belong
// here; without a handler the run idles until the run control flushes it.
#include "filter.h"

namespace vknfilter {

void input_run() {
  set(sd->inputState, GOING);
  while (get(sd->inputState) == GOING) eb::wait_msecs(100);
}

void input_close() { sd->InChannel.status = 0; }

}  // namespace vknfilter
