// ZQsortInputTarquenLEOnline and ZQsortInputTarquenOnlineLE: Tarquen event
// blocks of a machine of the other byte order, from the older stream files
// (16384-byte slots), of the older contract (sort_input_older_plugin.h).
// No translator: each read places one block behind the header of the
// host's input buffer, its 16-bit words reversed, so that the buffer is an
// event block as it stands.
//
// The transport is emptied when the handler opens.  While no block comes
// the read polls every SORTSLEEPTIME milliseconds, and gives up once the
// run is stopped, flushed or left, so that an idle stream never holds the
// sort up.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "byteorder.h"
#include "../common/handler_common.h"
#include "../common/older_contract.h"
#include "glint_transport.h"
#include "online_common.h"
#include "sort_input_older_plugin.h"

namespace {

constexpr int kMaxBlock = 32768;  // the maxsize of every read
constexpr int kHeader = OLDER_BLOCK_HEADER_BYTES;

int instream = 1;
online::PollPeriod period;
char cf_file[128];
char map_file[128];  // the translator's configuration file (none is read)

int trace() { return sort_cntl != nullptr ? sort_cntl->input_trace : 0; }
int run_state() { return __atomic_load_n(&input_run_state, __ATOMIC_ACQUIRE); }
bool stopping(int state) { return state == HS_STOPPED || state == HS_FLUSHING || state == HS_EXITING; }

}  // namespace

extern "C" {

[[gnu::visibility("default")]] int input_handler_init(void) {
  if (trace() >= 2) std::printf("Entering input_handler_init()...\n");
  older_contract::stamp_buffers(trace());
  if (std::snprintf(cf_file, sizeof cf_file, "%.*s/.port.cf", static_cast<int>(sizeof basedir), basedir) >=
      static_cast<int>(sizeof cf_file))
    cf_file[0] = '\0';
  Tcp_Port = port_file_read(cf_file);
  handler_common::config_file(map_file, sizeof map_file);
  instream = 1;
  return online::start_entry(&period, "Starting Net input handler ...\n");
}

[[gnu::visibility("default")]] int input_handler_open(int) {
  const int r = online::open_transport(instream);
  if (r != 0) return r;
  online::flush_transport(instream, kMaxBlock);
  online::clear_start_blocks();
  return 0;
}

[[gnu::visibility("default")]] int input_handler_read(int stream, void* buffer) {
  if (trace() >= 4) std::printf("Entering input_handler_read() stream %d \n", stream);
  auto* data = static_cast<unsigned char*>(buffer) + kHeader;
  int r;
  for (;;) {
    r = glintRead(instream, data, kMaxBlock);
    if (r != 0) break;
    if (trace() >= 4) std::fputs(".", stderr);
    if (stopping(run_state())) return 0;
    online::pause_a_period(period);
  }
  if (trace() >= 4) {
    std::fputs("\n", stderr);
    online::dump_block(data, r);
  }
  if (r < 0) return 0;
  if (r > kMaxBlock) {
    std::fputs("***warning: input data block truncated: eventbuf too small\n", stderr);
    r = kMaxBlock;
  }
  plosk::swap16_words(data, static_cast<std::size_t>(r) / 2);
  if (trace() >= 4) std::printf("InputHandlerRead: stream %d buffer %p ret %d\n", stream, buffer, r + kHeader);
  return r + kHeader;
}

[[gnu::visibility("default")]] int input_handler_close(int, int) { return glintClose(instream); }
[[gnu::visibility("default")]] int input_handler_flush(int, int) { return 0; }
[[gnu::visibility("default")]] int input_handler_setpos(int, int) { return 0; }
[[gnu::visibility("default")]] int input_handler_command(int, char*) { return 1; }

}  // extern "C"
