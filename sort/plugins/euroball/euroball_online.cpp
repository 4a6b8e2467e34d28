// ZQsortInputEuroballOnline: the on-line handler over the Euroball farm
// client.  Each farm answer is one plain block of Euroball events (data
// offset 0); while no answer comes and the run goes on, the handler polls
// every SORTSLEEPTIME milliseconds.  The farm host list is the source named
// in ".zqsort.cf" (read by the translator's initialisation), or the text of
// plug-in command 2.
//
// A failed receive (a farm host that has gone away) is not the end of the
// stream: the farm client has taken that host's socket out of the rotation
// and the handler reads on from the others.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../common/handler_common.h"
#include "euroball_translator.h"
#include "farm_client.h"
#include "online_common.h"
#include "sort_input_plugin.h"

namespace {

int instream = 1;
online::PollPeriod period;
int event_block_length = 32768;
char messagebuf[128];

int trace() { return sort_cntl != nullptr ? sort_cntl->input_trace : 0; }
int run_state() { return __atomic_load_n(&input_run_state, __ATOMIC_ACQUIRE); }

int dev_read(unsigned char* buffer, int* data_offset) {
  *data_offset = 0;
  int r;
  for (;;) {
    r = glintRead(instream, buffer, event_block_length);
    if (r > 0) break;
    if (r < 0 && trace() >= 1) std::printf("Euroball online read: rlen %d - reading on...\n", r);
    if (trace() >= 4) std::fputs(".", stderr);
    if (run_state() != HS_GOING) return 0;
    online::pause_a_period(period);
  }
  if (trace() >= 4) {
    std::fprintf(stderr, "\nreturn code=0x%x\n", r);
    for (int k = 0; k < 8 && 4 * (k + 1) <= r; ++k) {
      uint32_t w;
      std::memcpy(&w, buffer + 4 * k, 4);
      std::fprintf(stderr, "0x%08x ", w);
    }
    std::fputs("\n\n", stderr);
  }
  if (r > event_block_length) {
    std::printf("Euroball online read: ***warning! input data block truncated: eventbuf too small\n");
    r = event_block_length;
  }
  if (trace() >= 2) std::printf("Euroball online read return: buffer %p len %d\n", static_cast<void*>(buffer), r);
  return r;
}

}  // namespace

extern "C" {

[[gnu::visibility("default")]] int input_handler_init(void) {
  if (trace() >= 2) std::printf("Entering input_handler_init()...\n");
  char* cf = euroball_translator::cf_file;
  handler_common::config_file(cf, sizeof euroball_translator::cf_file);
  instream = 1;
  return online::start_entry(&period, "Starting Euroball Net input handler ...\n");
}

[[gnu::visibility("default")]] int input_handler_open(int stream) {
  (void)stream;
  const int r = glintOpen(instream, euroball_translator::spysource, euroball_translator::spyport);
  if (r != 0) {
    std::perror("InputHandler Open");
    std::printf("Input: Opening online connection %08x\n", r);
    std::fflush(stdout);
    return r;
  }
  online::clear_start_blocks();
  return 0;
}

[[gnu::visibility("default")]] int input_handler_read(int stream, void* buffer, int* data_offset) {
  if (trace() >= 4) std::printf("Entering input_handler_read() stream %d \n", stream);
  const int r = dev_read(static_cast<unsigned char*>(buffer), data_offset);
  if (r > 0 && trace() >= 4) std::printf("InputHandlerRead: stream %d buffer %p ret %d\n", stream, buffer, r);
  return r;
}

[[gnu::visibility("default")]] int input_handler_close(int stream, int mode) {
  (void)mode;
  const int r = glintClose(instream);
  std::snprintf(messagebuf, sizeof messagebuf, "Euroball stream %d: Closed\n", stream);
  sort_message(messagebuf, 0);
  return r;
}

[[gnu::visibility("default")]] int input_handler_flush(int, int) { return 0; }
[[gnu::visibility("default")]] int input_handler_setpos(int, int) { return 0; }

[[gnu::visibility("default")]] int input_handler_command(int command, char* text) {
  if (text == nullptr) return 1;
  if (command == 1) {
    handler_common::block_length_command(text, &event_block_length);
  } else if (command == 2) {
    std::snprintf(euroball_translator::spysource, sizeof euroball_translator::spysource, "%.*s",
                  SORT_PLUGIN_TEXT - 1, text);
  }
  return 1;
}

}  // extern "C"
