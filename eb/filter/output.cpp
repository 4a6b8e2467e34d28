// The output thread's run: it drains the two output queues, queue 0 first,
// and gives every buffer back to the free ring of its queue.  Writing a
// buffer to the channels that take its output mode (null, net and disc
// handlers with their run records) belongs in offer().
#include <cstdio>

#include "filter.h"

namespace vknfilter {

namespace {

// Offers a full buffer to the open channels; no channel is opened yet.
void offer(void* /*buffer*/, int /*datalen*/, int /*queue*/) {}

}  // namespace

void output_preinitialise() { output_channels_close(); }

void output_channels_close() {
  for (IOchannel& c : sd->OutChannel) c.status = 0;
}

void output_run() {
  set(sd->outputState, GOING);
  long blocks = 0;
  for (;;) {
    int datalen = 0, queue = 0;
    void* buffer = output_ready_buffer_get(&datalen, &queue);
    if (buffer == nullptr) {
      std::printf("Output finishing ...\n");
      std::printf("Output : Finished after %ld blocks\n", blocks);
      return;
    }
    count(STAT_OUTPUT_TAKEN);
    if (datalen != 0 && load(sd->transmit_state_output) != 0) offer(buffer, datalen, queue);
    if (output_free_buffer_put(buffer, queue) != 1) {
      std::printf("Output finishing: buffer return %d \n", queue);
      std::printf("Output : Finished after %ld blocks\n", blocks);
      return;
    }
    ++blocks;
    const int s = get(sd->outputState);
    if (s < GOING) {
      std::printf("Output : Finished after %ld blocks\n", blocks);
      return;
    }
    if (s >= FLUSHED) {
      std::printf("Output finishing: state %d \n", s);
      std::printf("Output : Finished after %ld blocks\n", blocks);
      return;
    }
  }
}

}  // namespace vknfilter
