// The on-line input handler: the medium half of an on-line VKN plug-in.  It
// takes complete blocks from the transport linked with it (the data-link
// listener in ZQsortInputVKNOnline, the TSspy ring in ZQsortInputVKNOnlineTS)
// through glintOpen, glintRead and glintClose, tells the host where each
// block's data begin, and polls politely while no block is there: every
// SORTSLEEPTIME milliseconds (default 100, counted in units of 1.024 ms)
// for as long as the run goes on, returning as soon as it does not.
//
// A data-link block (the id words of a transfer_block_header in its words 6
// and 7) is handed on after its 32-byte header; one from a sender of the
// other byte order has its VKN data reversed in 8-byte items, here and only
// here (the listener does not touch the data).  Any other block is handed on
// whole.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../common/handler_common.h"
#include "byteorder.h"
#include "glint_transport.h"
#include "online_common.h"
#include "sort_input_plugin.h"
#include "vkn_translator.h"

namespace {

using online::kLinkHeader;

int instream = 1;
online::PollPeriod period;
int event_block_length = 65536;
char cf_file[128];

int trace() { return sort_cntl != nullptr ? sort_cntl->input_trace : 0; }
int run_state() { return __atomic_load_n(&input_run_state, __ATOMIC_ACQUIRE); }

int dev_read(void* buffer_arg, int* data_offset) {
  auto* buffer = static_cast<unsigned char*>(buffer_arg);
  int r;
  for (;;) {
    r = glintRead(instream, buffer, event_block_length);
    if (r != 0) break;
    if (trace() >= 4) std::fputs(".", stderr);
    const int state = run_state();
    if (state != HS_GOING) {
      std::printf("VKN online read: state %d - returning...\n", state);
      std::fflush(stdout);
      return 0;
    }
    online::pause_a_period(period);
  }
  if (trace() >= 4) {
    std::fputs("\n", stderr);
    std::printf("return code=0x%x\n", r);
    if (r > 0) print_lines(buffer, r < 64 ? r : 64);
    std::printf("\n");
  }
  if (r < 0) {
    std::printf("VKN online read: rlen %d - returning...\n", r);
    std::fflush(stdout);
    return 0;
  }
  if (r > event_block_length) {
    std::printf("VKN online read: ***warning! input data block length %d exceeds eventbuf %d\n", r,
                event_block_length);
    print_lines(buffer, 64);
    r = event_block_length;
  }
  if (trace() >= 2 && r >= kLinkHeader) {
    uint32_t w6, w7;
    std::memcpy(&w6, buffer + 24, 4);
    std::memcpy(&w7, buffer + 28, 4);
    std::printf("id1 %08x %08x id2 %08x %08x ...\n", w6, plosk::bswap32(w6), w7, plosk::bswap32(w7));
  }
  if (online::is_link_block(buffer, r)) {
    const uint16_t endian = online::link_endian(buffer);
    const int n = r - kLinkHeader;
    if (endian == 1) {
      if (trace() >= 2) std::printf("Byte-swapping not needed (endian=%x) ...\n", endian);
    } else if (endian == 0x0100) {
      byteswap(buffer + kLinkHeader, n / 8, 8);
      if (trace() >= 2)
        std::printf("Byte-swapping %d bytes from %p (endian=%x) ...\n", n, static_cast<void*>(buffer + kLinkHeader),
                    endian);
    }
    *data_offset = kLinkHeader;
    r = n;
  } else {
    *data_offset = 0;
  }
  if (trace() >= 2) std::printf("VKN online read return: buffer %p len %d\n", buffer_arg, r);
  return r;
}

}  // namespace

extern "C" {

[[gnu::visibility("default")]] int input_handler_init(void) {
  if (trace() >= 2) std::printf("Entering input_handler_init()...\n");
  // A name that does not fit is left empty, so that no other file is read.
  if (std::snprintf(cf_file, sizeof cf_file, "%.*s/.port.cf", static_cast<int>(sizeof basedir), basedir) >=
      static_cast<int>(sizeof cf_file))
    cf_file[0] = '\0';
  Tcp_Port = port_file_read(cf_file);
  char* map = vkn_translator::map_file;
  handler_common::config_file(map, sizeof vkn_translator::map_file);
  instream = 1;
  return online::start_entry(&period, "Starting Net input handler ...\n");
}

[[gnu::visibility("default")]] int input_handler_open(int stream) {
  (void)stream;
  const int r = online::open_transport(instream);
  if (r != 0) return r;
  online::clear_start_blocks();
  return 0;
}

[[gnu::visibility("default")]] int input_handler_read(int stream, void* buffer, int* data_offset) {
  if (trace() >= 4) std::printf("Entering input_handler_read() stream %d \n", stream);
  *data_offset = 0;
  const int r = dev_read(buffer, data_offset);
  if (r > 0 && trace() >= 4) std::printf("InputHandlerRead: stream %d buffer %p ret %d\n", stream, buffer, r);
  return r;
}

[[gnu::visibility("default")]] int input_handler_close(int stream, int mode) {
  (void)stream;
  (void)mode;
  return glintClose(instream);
}

[[gnu::visibility("default")]] int input_handler_flush(int, int) { return 0; }
[[gnu::visibility("default")]] int input_handler_setpos(int, int) { return 0; }
[[gnu::visibility("default")]] int input_handler_command(int, char*) { return 1; }

}  // extern "C"
