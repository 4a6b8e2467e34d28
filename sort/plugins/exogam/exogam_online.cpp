// ZQsortInputExogamOnline: EXOGAM blocks from the Glint stream files
// (32768-byte slots) as the data-link merge writes them, with the EXOGAM
// translator.  Each block is a 32-byte " WUXADAT" header (12 bytes in when
// the block starts with a 0 word) and 16-bit words; blocks of other names
// are reported and passed over, and a length word beyond the block's bytes
// drops the block.  The stream is emptied when the handler opens.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "../common/handler_common.h"
#include "exogam_translator.h"
#include "glint_transport.h"
#include "online_common.h"
#include "sort_input_plugin.h"

namespace {

using exogam_translator::kHeaderBytes;

constexpr int kBlockBytes = 16384;
constexpr int kLeadBytes = 12;  // before the header of a block that starts with a 0 word

int instream = 1;
online::PollPeriod period;
int event_block_length = kBlockBytes;
char messagebuf[128];

int trace() { return sort_cntl != nullptr ? sort_cntl->input_trace : 0; }
int run_state() { return __atomic_load_n(&input_run_state, __ATOMIC_ACQUIRE); }

uint16_t get16(const unsigned char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

int dev_read(int stream, unsigned char* b, int* data_offset) {
  for (;;) {
    const int r = glintRead(instream, b, event_block_length);
    if (r == 0) {
      if (trace() >= 4) std::fputs(".", stderr);
      if (run_state() != HS_GOING) return 0;
      online::pause_a_period(period);
      continue;
    }
    if (r < 0) {
      std::printf("Exogam online read: rlen %d - returning...\n", r);
      std::fflush(stdout);
      return 0;
    }
    const int lead = r >= 2 && get16(b) == 0 ? kLeadBytes : 0;
    const unsigned char* h = b + lead;
    if (r < lead + kHeaderBytes || !exogam_translator::is_block_name(h)) {
      char type[9] = {};
      std::memcpy(type, h, r - lead < 8 ? static_cast<std::size_t>(r - lead > 0 ? r - lead : 0) : 8);
      std::printf("In2p3 tape read record type %s\n", type);
      continue;
    }
    uint32_t length;
    std::memcpy(&length, h + 28, 4);
    if (length > static_cast<uint32_t>(r - lead - kHeaderBytes) / 2) {
      std::snprintf(messagebuf, sizeof messagebuf, "***error: bad header format: stream %d\n", stream);
      sort_message(messagebuf, 0);
      continue;
    }
    *data_offset = lead + kHeaderBytes;
    const int n = static_cast<int>(length) * 2;
    if (trace() >= 5)
      std::printf("dev_read: head %x %x %x %x %x len %x\n", get16(h + 32), get16(h + 34), get16(h + 36), get16(h + 38),
                  get16(h + 40), length);
    if (trace() >= 4)
      std::printf("Exiting In2p3 dev_read() stream %d buffer %x ret %d\n", stream,
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(b)), n);
    return n;
  }
}

}  // namespace

extern "C" {

[[gnu::visibility("default")]] int input_handler_init(void) {
  if (trace() >= 2) std::printf("Entering input_handler_init()...\n");
  handler_common::config_file(exogam_translator::cf_file, sizeof exogam_translator::cf_file);
  instream = 1;
  return online::start_entry(&period, "Starting Net input handler ...\n");
}

[[gnu::visibility("default")]] int input_handler_open(int stream) {
  const int r = glintOpen(instream);
  if (trace() >= 1) {
    std::perror("InputHandler Open");
    std::printf("Input stream %d: Opening online connection %08x\n", stream, r);
    std::fflush(stdout);
  }
  if (r != 0) return r;
  // Empty the stream: blocks already waiting belong to an earlier part of
  // the run.
  if (online::flush_transport(instream, kBlockBytes) != 0) return -1;
  online::clear_start_blocks();
  return 0;
}

[[gnu::visibility("default")]] int input_handler_read(int stream, void* buffer, int* data_offset) {
  if (trace() >= 4) std::printf("Entering input_handler_read() stream %d \n", stream);
  *data_offset = 0;
  const int r = dev_read(stream, static_cast<unsigned char*>(buffer), data_offset);
  if (r > 0 && trace() >= 4) std::printf("InputHandlerRead: stream %d buffer %p ret %d\n", stream, buffer, r);
  return r;
}

[[gnu::visibility("default")]] int input_handler_close(int, int) { return glintClose(instream); }
[[gnu::visibility("default")]] int input_handler_flush(int, int) { return 0; }
[[gnu::visibility("default")]] int input_handler_setpos(int, int) { return 0; }
[[gnu::visibility("default")]] int input_handler_command(int, char*) { return 1; }

}  // extern "C"
