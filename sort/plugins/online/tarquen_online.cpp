// The native Tarquen on-line handlers: blocks that already hold Tarquen
// events are taken from the transport by the plug-in's translator and placed
// in the event buffer as they are (the host's native read).  One source,
// two forms:
//
//   TARQUEN_ONLINE_TS      ZQsortInputTarquenRemoteTS (data-link listener)
//                          and ZQsortInputTarquenOnlineTS (TSspy ring):
//                          blocks of the ts_block_header form, the header
//                          placed in the 24 bytes before `out`; a data-link
//                          header in front of one is passed over.
//   otherwise              ZQsortInputTarquenOnline (stream files of
//                          65536-byte slots): a block's data placed at `out`.
//
// The medium half (input_handler_read) only hands the host the "BOT " block
// of each open and then waits for the translator to report the end.  While no
// block comes the translator polls every SORTSLEEPTIME milliseconds, and
// ends the input once the run is stopped, flushed or left, so that an idle
// stream never holds the sort up.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "byteorder.h"
#include "glint_transport.h"
#include "online_common.h"
#include "sort_input_plugin.h"
#include "ts_block_header.h"

extern "C" {
// 1 from an open until the first read (the host's native read looks at it).
[[gnu::visibility("default")]] int input_just_opened = 0;
}

namespace {

using online::is_link_block;
using online::kLinkHeader;
constexpr int kHeader = TS_BLOCK_HEADER_SIZE;
constexpr int kScratch = 65536 + kLinkHeader;

int instream = 1;
online::PollPeriod period;
std::vector<unsigned char> scratch;  // one block from the transport

int trace() { return sort_cntl != nullptr ? sort_cntl->input_trace : 0; }
int run_state() { return __atomic_load_n(&input_run_state, __ATOMIC_ACQUIRE); }

void end_of_input(int code) {
  __atomic_store_n(&input_eof_code, code, __ATOMIC_RELEASE);
  __atomic_store_n(&input_eof_reached, 1, __ATOMIC_RELEASE);
}

// The next block into the scratch buffer: its length; 0 when the input ends
// (the end flags set); -1 on a transport error (the flags set).
int next_block() {
  for (;;) {
    const int r = glintRead(instream, scratch.data(), kScratch);
    if (r > 0) return r;
    if (r < 0) {
      end_of_input(-1);
      return -1;
    }
    const int state = run_state();
    if (state == HS_STOPPED || state == HS_FLUSHING || state == HS_EXITING) {
      end_of_input(0);
      return 0;
    }
    online::pause_a_period(period);
  }
}

void swap16(unsigned char* p, int bytes) { byteswap(p, bytes / 2, 2); }

#ifdef TARQUEN_ONLINE_TS
const char* const kStartMessage = "Starting OnlineTS input handler ...\n";
char messagebuf[128];

int bad_header(int stream, bool data) {
  std::snprintf(messagebuf, sizeof messagebuf, data ? "***error: bad header format: stream %d \n"
                                                     : "***error: bad header format: stream %d\n",
                stream);
  sort_message(messagebuf, 0);
  end_of_input(-1);
  return -1;
}

int translate(int stream, short* out, short* outend) {
  int n = next_block();
  if (n <= 0) return n;
  const unsigned char* block = scratch.data();
  if (is_link_block(block, n)) {
    block += kLinkHeader;
    n -= kLinkHeader;
  }
  unsigned char* to = reinterpret_cast<unsigned char*>(out) - kHeader;
  const int room = static_cast<int>((outend - out) * 2) + kHeader;
  if (n > room) {
    std::fputs("***warning: input data block truncated: eventbuf too small\n", stderr);
    n = room;
  }
  if (n <= kHeader) {
    // A block of no more than a header carries no data.
    std::memset(to, 0, kHeader);
    std::memcpy(to, block, static_cast<size_t>(n > 0 ? n : 0));
    ts_block_header* h = reinterpret_cast<ts_block_header*>(to);
    h->nbytes = 0;
    return kHeader;
  }
  std::memcpy(to, block, static_cast<size_t>(n));
  ts_block_header h;
  std::memcpy(&h, to, sizeof h);
  uint32_t nbytes = static_cast<uint32_t>(h.nbytes);
  switch (h.TSEndian) {
    case 1: break;
    case 0x0100: nbytes = plosk::bswap32(nbytes); break;
    case 0:
      if ((nbytes & 0xFFFF0000u) != 0) nbytes = plosk::bswap32(nbytes);
      break;
    default: return bad_header(stream, false);
  }
  bool swap;
  switch (h.DataEndian) {
    case 1: swap = false; break;
    case 0x0100: swap = true; break;
    case 0: swap = static_cast<uint32_t>(h.nbytes) > 32768u; break;
    default: return bad_header(stream, true);
  }
  // A length beyond the bytes received is a bad header, not a reason to read on.
  if (nbytes > static_cast<uint32_t>(n - kHeader)) return bad_header(stream, false);
  if (swap) swap16(to + kHeader, static_cast<int>(nbytes));
  h.nbytes = static_cast<int32_t>(nbytes);
  h.TSEndian = h.DataEndian = 1;
  std::memcpy(to, &h, sizeof h);
  return static_cast<int>(nbytes) + kHeader;
}

int flush_at_open() { return 0; }

#else
const char* const kStartMessage = "Starting Net input handler ...\n";

int translate(int, short* out, short* outend) {
  int n = next_block();
  if (n <= 0) return n;
  const unsigned char* block = scratch.data();
  bool swap = false;
  if (is_link_block(block, n)) {
    const uint16_t endian = online::link_endian(block);
    swap = endian == 0x0100;
    block += kLinkHeader;
    n -= kLinkHeader;
    if (swap && trace() >= 2)
      std::printf("Byte-swapping %d bytes from %p (endian=%04x) ...\n", n, static_cast<const void*>(block), endian);
  }
  const int room = static_cast<int>((outend - out) * 2);
  if (n > room) {
    std::fputs("***warning: input data block truncated: eventbuf too small\n", stderr);
    n = room;
  }
  n &= ~3;  // whole 32-bit words
  unsigned char* to = reinterpret_cast<unsigned char*>(out);
  std::memcpy(to, block, static_cast<size_t>(n));
  if (swap) swap16(to, n);
  return n + kHeader;
}

// Empties the stream files' ring, so that a sort opened in a run starts
// with fresh blocks.
int flush_at_open() {
  int flushed = 0;
  for (int k = 0; k < 65; ++k) {
    if (glintRead(instream, scratch.data(), 65536) <= 0) break;
    if (flushed < 64) ++flushed;
  }
  std::printf("Input: Opening online connection, flushed %d buffers\n", flushed);
  return flushed;
}
#endif

}  // namespace

extern "C" {

[[gnu::visibility("default")]] int input_handler_init(void) {
  if (trace() >= 2) std::printf("Entering input_handler_init()...\n");
#ifdef TARQUEN_ONLINE_LISTENER
  char cf_file[128];
  if (std::snprintf(cf_file, sizeof cf_file, "%.*s/.port.cf", static_cast<int>(sizeof basedir), basedir) >=
      static_cast<int>(sizeof cf_file))
    cf_file[0] = '\0';
  Tcp_Port = port_file_read(cf_file);
#endif
  scratch.assign(kScratch, 0);
  instream = 1;
  native_handler = 1;
  return online::start_entry(&period, kStartMessage);
}

[[gnu::visibility("default")]] int input_handler_open(int stream) {
  (void)stream;
  std::printf("Input: Opening online connection ...\n");
  std::fflush(stdout);
  const int r = online::open_transport(instream);
  if (r != 0) return r;
  flush_at_open();
  online::clear_start_blocks();
  input_just_opened = 1;
  return 0;
}

// The host's native read: the "BOT " block once after an open, then the end
// the translator reports.
[[gnu::visibility("default")]] int input_handler_read(int stream, void* buffer, int* data_offset) {
  *data_offset = 0;
  if (input_just_opened) {
    input_just_opened = 0;
    __atomic_store_n(&translator_eof_reached, 0, __ATOMIC_RELEASE);
    const int record = sort_cntl != nullptr && stream >= 1 && stream <= 1 ? sort_cntl->input[stream - 1].nth_record : 0;
    char text[16];
    std::snprintf(text, sizeof text, "BOT %04x", record & 0xFFFF);
    std::memcpy(buffer, text, 8);
    return 4;
  }
  for (;;) {
    if (__atomic_load_n(&input_restart, __ATOMIC_ACQUIRE) != 0) return 0;
    if (__atomic_load_n(&input_eof_reached, __ATOMIC_ACQUIRE) != 0)
      return __atomic_load_n(&input_eof_code, __ATOMIC_ACQUIRE);
    if (run_state() == HS_EXITING) return 0;
    wait_msecs(10);
  }
}

[[gnu::visibility("default")]] int input_handler_close(int, int) { return glintClose(instream); }
[[gnu::visibility("default")]] int input_handler_flush(int, int) { return 0; }
[[gnu::visibility("default")]] int input_handler_setpos(int, int) { return 0; }
[[gnu::visibility("default")]] int input_handler_command(int, char*) { return 1; }

[[gnu::visibility("default")]] int tarquen_translator_init(void) { return 0; }

[[gnu::visibility("default")]] int tarquen_translator(int stream, short* out, short* outend) {
  if (trace() >= 4) std::printf("Entering input_handler_read() stream %d buffer %p state %d\n", stream, static_cast<void*>(out), run_state());
  return translate(stream, out, outend);
}

}  // extern "C"
