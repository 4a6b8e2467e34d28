// The on-line handlers' poll period and data-link block recognition.
#include "online_common.h"

#include <sys/select.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "byteorder.h"
#include "glint_transport.h"
#include "sort_input_plugin.h"

namespace online {

// Holds the steps the on-line handlers share around the transport calls. A handler's
// initialisation goes through start_entry, which fills the period that pause_a_period later waits
// between empty reads. Opening attaches with open_transport before any flush_transport, since the
// flush reads the same stream. is_link_block must accept a block before link_endian is used,
// because only the former checks the length.
PollPeriod poll_period() {
  PollPeriod p;
  if (const char* s = std::getenv("SORTSLEEPTIME")) {
    int v = 0;
    if (std::sscanf(s, "%d", &v) == 1) p.num_sleep_msec = v;
  }
  // The product is 64-bit because a large setting times 1024 would overflow an int; 1000 gives
  // 1024000 us, split into 1 s and 24000 us.
  const long long us = static_cast<long long>(p.num_sleep_msec < 1 ? 1 : p.num_sleep_msec) * 1024;
  p.select_timeout.tv_sec = static_cast<time_t>(us / 1000000);
  p.select_timeout.tv_usec = static_cast<suseconds_t>(us % 1000000);
  return p;
}

void pause_a_period(const PollPeriod& p) {
  // Linux select writes the time left into its argument, so it gets a copy and the period stays
  // whole for the next wait.
  timeval tv = p.select_timeout;
  select(0, nullptr, nullptr, nullptr, &tv);
}

int start_entry(PollPeriod* period, const char* message) {
  *period = poll_period();
  input_handler_type = NET_HANDLER;
  sort_message(message, 0);
  return 1;
}

void dump_block(const unsigned char* block, int r) {
  std::fprintf(stderr, "return code=0x%x\n", r);
  // Only whole words inside the block are read: r = 10 prints two, a negative r none.
  for (int k = 0; k < 16 && 4 * k + 4 <= r; ++k) {
    uint32_t w;
    std::memcpy(&w, block + 4 * k, 4);
    std::fprintf(stderr, "0x%08x ", w);
  }
  std::fprintf(stderr, "\n\n");
}

bool is_link_block(const unsigned char* b, int length) {
  return length >= kLinkHeader && plosk::load_be32(b + 24) == 0x19062002u && plosk::load_be32(b + 28) == 0x09592400u;
}

uint16_t link_endian(const unsigned char* b) {
  uint16_t endian;
  std::memcpy(&endian, b + 4, 2);
  return endian;
}

int open_transport(int stream) {
  const int r = glintOpen(stream);
  if (r != 0) {
    std::perror("InputHandler Open");
    std::printf("Input: Opening online connection %08x\n", r);
    std::fflush(stdout);
  }
  return r;
}

int flush_transport(int stream, int bytes) {
  constexpr int kReads = 65;
  std::unique_ptr<unsigned char[]> scratch(new (std::nothrow) unsigned char[static_cast<std::size_t>(bytes)]);
  if (!scratch) return -1;
  int flushed = 0;
  for (int reads = 0; reads < kReads; ++reads) {
    // An error ends the loop just as an empty transport does, and the result is still 0.
    if (glintRead(stream, scratch.get(), bytes) <= 0) break;
    // The 65th read discards its block too but is not counted.
    if (reads < kReads - 1) ++flushed;
  }
  std::printf("Input: Opening online connection, flushed %d buffers\n", flushed);
  std::fflush(stdout);
  return 0;
}

void clear_start_blocks() {
  if (sort_cntl == nullptr) return;
  constexpr int kRecords = static_cast<int>(sizeof sort_cntl->input / sizeof sort_cntl->input[0]);
  for (int k = 0; k < input_streams_supported_by_handler && k < kRecords; ++k)
    sort_cntl->input[k].data_record.start_block = 0;
}

}  // namespace online
