// The on-line input handler of the digitiser plug-ins: the template of
// online_handler.cpp with the digitisers' differences, built once per
// plug-in.  ZQsortInputAfroditeRemoteTS (data-link listener) and
// ZQsortInputAfroditeOnlineTS (TSspy ring) carry the AFRODITE translator;
// ZQsortInputCaenDigitiserOnlineTS (TSspy ring) the CAEN one, and takes
// blocks with a 24-byte ts_block_header; ZQsortInputAfroditeOnline (the
// older stream files of 16384-byte slots) carries the xsys translator.
//
// The transport is emptied when the handler opens, so that a sort started
// in the middle of a run begins with fresh blocks.  Data of the other byte
// order are 16-bit words, reversed here and only here, once.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "byteorder.h"
#include "../common/handler_common.h"
#include "glint_transport.h"
#include "online_common.h"
#include "sort_input_plugin.h"
#include "ts_block_header.h"
#ifdef DIGITISER_ONLINE_XSYS
#include "xsys_translator.h"
#endif

namespace {

#ifdef DIGITISER_ONLINE_CAEN
constexpr const char* kRead = "Caen online read: ";
constexpr bool kTsBlocks = true;
#else
constexpr const char* kRead = "Afrodite online read: ";
constexpr bool kTsBlocks = false;
#endif
#ifdef DIGITISER_ONLINE_XSYS
constexpr bool kOldStreams = true;  // no port file; 16384-byte blocks
constexpr int kFlushBytes = 32768;
#else
constexpr bool kOldStreams = false;
constexpr int kFlushBytes = 65536;
#endif

int instream = 1;
online::PollPeriod period;
int event_block_length = kOldStreams ? 16384 : 65536;
char cf_file[128];
#ifndef DIGITISER_ONLINE_XSYS
char map_file[128];  // the translator's configuration file (none is read)
#endif
char messagebuf[128];

int trace() { return sort_cntl != nullptr ? sort_cntl->input_trace : 0; }
int run_state() { return __atomic_load_n(&input_run_state, __ATOMIC_ACQUIRE); }

void swap16(unsigned char* p, int bytes) { plosk::swap16_words(p, bytes > 0 ? static_cast<std::size_t>(bytes) / 2 : 0); }

// A block with a ts_block_header: its data put into this machine's order;
// the data length, or -1 for a header of no known order.
int ts_block(int stream, unsigned char* buffer, int r, int* data_offset) {
  ts_block_header h;
  if (r < TS_BLOCK_HEADER_SIZE) {
    *data_offset = TS_BLOCK_HEADER_SIZE;
    return 0;
  }
  std::memcpy(&h, buffer, sizeof h);
  uint32_t n = static_cast<uint32_t>(h.nbytes);
  if (h.TSEndian == 0x0100) {
    n = __builtin_bswap32(n);
  } else if (h.TSEndian != 1) {
    std::snprintf(messagebuf, sizeof messagebuf, "***error: bad header format: stream %d\n", stream);
    sort_message(messagebuf, 0);
    return -1;
  }
  const int avail = r - TS_BLOCK_HEADER_SIZE;
  if (h.DataEndian != 1 && h.DataEndian != 0x0100) {
    std::snprintf(messagebuf, sizeof messagebuf, "***error: bad header format: stream %d \n", stream);
    sort_message(messagebuf, 0);
    return -1;
  }
  // A data length beyond the bytes that came is cut to them.
  if (n > static_cast<uint32_t>(avail)) n = static_cast<uint32_t>(avail);
  if (h.DataEndian == 0x0100) swap16(buffer + TS_BLOCK_HEADER_SIZE, static_cast<int>(n));
  *data_offset = TS_BLOCK_HEADER_SIZE;
  return static_cast<int>(n);
}

int dev_read(int stream, void* buffer_arg, int* data_offset) {
  auto* buffer = static_cast<unsigned char*>(buffer_arg);
  int r;
  for (;;) {
    r = glintRead(instream, buffer, event_block_length);
    if (r != 0) break;
    if (trace() >= 4) std::fputs(".", stderr);
    const int state = run_state();
    if (state != HS_GOING) {
      std::printf("%sstate %d - returning...\n", kRead, state);
      std::fflush(stdout);
      return 0;
    }
    online::pause_a_period(period);
  }
  if (trace() >= 4) {
    std::fputs("\n", stderr);
    online::dump_block(buffer, r);
  }
  if (r < 0) {
    std::printf("%srlen %d - returning...\n", kRead, r);
    std::fflush(stdout);
    return 0;
  }
  if (r > event_block_length) {
    std::printf("%s***warning! input data block truncated: eventbuf too small\n", kRead);
    r = event_block_length;
  }
  if (kTsBlocks) return ts_block(stream, buffer, r, data_offset);
  if (online::is_link_block(buffer, r)) {
    const uint16_t endian = online::link_endian(buffer);
    const int n = r - online::kLinkHeader;
    if (endian == 1) {
      if (trace() >= 2) std::printf("Byte-swapping not needed (endian=%x) ...\n", endian);
    } else if (endian == 0x0100) {
      swap16(buffer + online::kLinkHeader, n);
      if (trace() >= 2) {
        if (kOldStreams)
          std::printf("Byte-swapping %d bytes from %x (endian=%x) ...\n", n,
                      static_cast<unsigned>(reinterpret_cast<uintptr_t>(buffer + online::kLinkHeader)), endian);
        else
          std::printf("Byte-swapping %d bytes from %p (endian=%x) ...\n", n,
                      static_cast<void*>(buffer + online::kLinkHeader), endian);
      }
    }
    *data_offset = online::kLinkHeader;
    return n;
  }
  *data_offset = 0;
  return r;
}

}  // namespace

extern "C" {

[[gnu::visibility("default")]] int input_handler_init(void) {
  if (trace() >= 2) std::printf("Entering input_handler_init()...\n");
  // A name that does not fit is left empty, so that no other file is read.
  if (!kOldStreams) {
    if (std::snprintf(cf_file, sizeof cf_file, "%.*s/.port.cf", static_cast<int>(sizeof basedir), basedir) >=
        static_cast<int>(sizeof cf_file))
      cf_file[0] = '\0';
    Tcp_Port = port_file_read(cf_file);
  }
#ifdef DIGITISER_ONLINE_XSYS
  char* map = xsys_translator::cf_file;
  constexpr std::size_t kMapSize = sizeof xsys_translator::cf_file;
#else
  char* map = map_file;
  constexpr std::size_t kMapSize = sizeof map_file;
#endif
  handler_common::config_file(map, kMapSize);
  instream = 1;
  return online::start_entry(&period, kOldStreams ? "Starting Net input handler ...\n" : "Starting TS  input handler ...\n");
}

[[gnu::visibility("default")]] int input_handler_open(int stream) {
  const int r = online::open_transport(instream);
  if (r != 0) return r;
  // Empty the transport: blocks already waiting belong to an earlier part
  // of the run.
  online::flush_transport(stream, kFlushBytes);
  online::clear_start_blocks();
  return 0;
}

[[gnu::visibility("default")]] int input_handler_read(int stream, void* buffer, int* data_offset) {
  if (trace() >= 4) std::printf("Entering input_handler_read() stream %d \n", stream);
  *data_offset = 0;
  const int r = dev_read(stream, buffer, data_offset);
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
#ifdef DIGITISER_ONLINE_CAEN
// The name older hosts of this plug-in looked up.
[[gnu::visibility("default")]] int Input_handler_command(int command, char* text) {
  return input_handler_command(command, text);
}
#endif

}  // extern "C"
