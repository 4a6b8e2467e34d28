// The VKN disc input handler: the medium half of ZQsortInputVKNDisc.  It
// reads the block files of the stream's run record through the host's disc
// reader (plain, gzip, bzip2 and ".cz" files alike), passes over padding
// blocks, puts headers and data of the other byte order into this
// machine's order, and hands each block's data to the VKN translator.
//
// VKN data of the other byte order are reversed in 8-byte items, the unit
// of the data (the tape and on-line handlers do the same); every length read
// from a file is checked against the block and the host's buffer before use.
//
// Built with DISC_DIGITISER_VARIANT (a quoted name) it is the disc handler
// of the digitiser plug-ins (ZQsortInputCaenDigitiserDisc, ZQsortInputAfroditeDisc):
// their data are 16-bit words, reversed as such; no port file; quieter
// open and close; its translator is the one linked with it.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "../common/handler_common.h"
#include "sort_input_plugin.h"
#include "ts_block_header.h"
#ifndef DISC_DIGITISER_VARIANT
#include "vkn_translator.h"
#endif

namespace {

#ifdef DISC_DIGITISER_VARIANT
constexpr bool kDigitiser = true;
constexpr const char* variant = DISC_DIGITISER_VARIANT;
constexpr int kSwapItem = 2;   // 16-bit data words
constexpr int kOpenTrace = 2;  // open's trace lines from this level
char map_file[128];            // the translator's configuration file
#else
constexpr bool kDigitiser = false;
using vkn_translator::variant;
constexpr int kSwapItem = 8;   // 8-byte VKN items
constexpr int kOpenTrace = 1;
#endif

constexpr int kHeader = TS_BLOCK_HEADER_SIZE;

int event_block_length = 65536;  // bytes per block for positioning
int readlen = 0;                 // length of the last block read
int restlen = 0;
int datalen = 0;
char messagebuf[128];
char cf_file[128];
bool file_open = false;

int trace() { return sort_cntl != nullptr ? sort_cntl->input_trace : 0; }

uint16_t swap16(uint16_t v) { return static_cast<uint16_t>((v << 8) | (v >> 8)); }
uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }

int read_exact(void* buffer, int n) { return handler_common::disc_read_exact(discfd, buffer, n); }

void read_failed(int stream, int r) {
  if (trace() >= 1) std::printf("Input stream %d: discfileread ret %d errno %d\n", stream, r, errno);
}

int bad_header(int stream, const void* block) {
  std::snprintf(messagebuf, sizeof messagebuf, "***error: bad header format: stream %d block %d\n", stream, input_blocks_read);
  sort_message(messagebuf, 0);
  print_lines(block, 64);
  return -1;
}

// The data length of a header as written, put into this machine's order;
// -1 when TSEndian names no order.
int data_length(const ts_block_header& h, bool* reversed) {
  uint32_t n = static_cast<uint32_t>(h.nbytes);
  *reversed = false;
  switch (h.TSEndian) {
    case 1:
      break;
    case 256:
      n = swap32(n);
      *reversed = true;
      if ((n & 0xFFFF0000u) != 0) {
        n = swap32(n);
        *reversed = false;
      }
      break;
    case 0:
      if ((n & 0xFFFF0000u) != 0) {
        n = swap32(n);
        *reversed = true;
      }
      break;
    default:
      return -1;
  }
  return static_cast<int>(n);
}

int read_block(int stream, char* buffer) {
  for (;;) {
    int got;
    if (cz_compressed) {
      // A ".cz" file gives one whole decoded block a read.
      got = discfileread(discfd, buffer, SORT_INPUT_BLOCK_BYTES);
      if (got < 0) {
        read_failed(stream, got);
        return -1;
      }
      if (got < kHeader) return 0;
    } else {
      got = read_exact(buffer, kHeader);
      if (kDigitiser && trace() >= 4) std::printf("Input stream %d: discfileread %p ret %d\n", stream, static_cast<void*>(buffer), got);
      if (got < 0) {
        read_failed(stream, got);
        return -1;
      }
      if (got < kHeader) return 0;
    }
    ts_block_header h;
    std::memcpy(&h, buffer, sizeof h);
    if (std::memcmp(h.name, TS_BLOCK_PADDING_NAME, 8) == 0) {
      if (cz_compressed) continue;
      // As long as the last data block; before any, as its own header says.
      int length = readlen;
      if (length == 0) {
        bool rev;
        const int n = data_length(h, &rev);
        length = n >= 0 && ts_block_nbytes_fits(n) ? ts_block_length(n) : 0;
      }
      const int rest = length > kHeader ? length - kHeader : 0;
      const int r = rest > 0 ? read_exact(buffer + kHeader, rest) : 0;
      if (r < 0) {
        read_failed(stream, r);
        if (kDigitiser) {
          input_eof_reached = 1;
          input_eof_code = -1;
        }
        return -1;
      }
      if (r < rest) return 0;
      continue;
    }
    bool reversed = false;
    datalen = data_length(h, &reversed);
    if (datalen < 0 || !ts_block_nbytes_fits(datalen)) return bad_header(stream, buffer);
    const int length = ts_block_length(datalen);
    if (cz_compressed) {
      if (datalen > got - kHeader) return bad_header(stream, buffer);
    } else {
      restlen = length - kHeader;
      const int r = read_exact(buffer + kHeader, restlen);
      if (r < 0) {
        read_failed(stream, r);
        return -1;
      }
      if (r < restlen) return 0;
    }
    readlen = length;
    // The data of the other order: each item (an 8-byte VKN word, or a
    // 16-bit digitiser word) is reversed, once.
    bool swap_data;
    switch (h.DataEndian) {
      case 1: swap_data = false; break;
      case 256: swap_data = true; break;
      case 0: swap_data = static_cast<uint32_t>(h.nbytes) > 32768u; break;
      default: return bad_header(stream, buffer);
    }
    if (swap_data) {
      char* d = buffer + kHeader;
      for (int k = 0; k + kSwapItem <= datalen; k += kSwapItem) {
        if (kSwapItem == 8) {
          uint64_t w;
          std::memcpy(&w, d + k, 8);
          w = __builtin_bswap64(w);
          std::memcpy(d + k, &w, 8);
        } else {
          uint16_t w;
          std::memcpy(&w, d + k, 2);
          w = swap16(w);
          std::memcpy(d + k, &w, 2);
        }
      }
    }
    if (reversed) {
      h.blockno = static_cast<int32_t>(swap32(static_cast<uint32_t>(h.blockno)));
      h.QXdatastreamno = static_cast<int16_t>(swap16(static_cast<uint16_t>(h.QXdatastreamno)));
      h.streamno = static_cast<int16_t>(swap16(static_cast<uint16_t>(h.streamno)));
    }
    h.nbytes = datalen;
    std::memcpy(buffer, &h, sizeof h);
    return datalen;
  }
}

}  // namespace

extern "C" {

[[gnu::visibility("default")]] int input_handler_init(void) {
  if (trace() >= 2) std::printf("Entering input_handler_init()...");
  discfd = 0;
  file_open = false;
  // A name that does not fit is left empty, so that no other file is read.
#ifdef DISC_DIGITISER_VARIANT
  (void)cf_file;
  char* map = map_file;
  constexpr std::size_t kMapSize = sizeof map_file;
#else
  if (std::snprintf(cf_file, sizeof cf_file, "%.*s/.port.cf", static_cast<int>(sizeof basedir), basedir) >=
      static_cast<int>(sizeof cf_file))
    cf_file[0] = '\0';
  char* map = vkn_translator::map_file;
  constexpr std::size_t kMapSize = sizeof vkn_translator::map_file;
#endif
  handler_common::config_file(map, kMapSize);
  input_handler_type = DISC_HANDLER;
  std::snprintf(messagebuf, sizeof messagebuf, "Starting %s Disc input handler ...\n", variant);
  sort_message(messagebuf, 0);
  return 1;
}

[[gnu::visibility("default")]] int input_handler_open(int stream) {
  readlen = 0;
  return handler_common::disc_open(stream, kOpenTrace, &file_open);
}

[[gnu::visibility("default")]] int input_handler_setpos(int stream, int block) {
  (void)stream;
  return handler_common::disc_setpos(file_open, block, event_block_length);
}

[[gnu::visibility("default")]] int input_handler_read(int stream, void* buffer, int* data_offset) {
  if (trace() >= 4) std::printf("Entering input_handler_read() stream %d \n", stream);
  *data_offset = kHeader;
  if (!file_open) return 0;
  const int r = read_block(stream, static_cast<char*>(buffer));
  if (kDigitiser ? trace() >= 4 : trace() >= 2 && r > 0) std::printf("Input stream %d: discfileread %p ret %d\n", stream, buffer, r);
  if (trace() >= 4) {
    std::printf("InputHandlerRead: stream %d buffer %p ret %d\n", stream, buffer, r);
    std::printf("Exiting %s dev_read() stream %d buffer %p ret %d offset %d\n", variant, stream, buffer, r, *data_offset);
  }
  if (trace() >= 5 && r > 0) print_lines(buffer, 1024);
  return r;
}

[[gnu::visibility("default")]] int input_handler_close(int stream, int mode) {
  (void)mode;
  handler_common::disc_close(&file_open);
  if (!kDigitiser) {
    std::snprintf(messagebuf, sizeof messagebuf, "%s stream %d:  Closed\n", variant, stream);
    sort_message(messagebuf, 0);
  }
  return 0;
}

[[gnu::visibility("default")]] int input_handler_flush(int stream, int mode) {
  (void)stream;
  (void)mode;
  handler_common::disc_close(&file_open);
  return 0;
}

[[gnu::visibility("default")]] int input_handler_command(int command, char* text) {
  if (command == 1) handler_common::block_length_command(text, &event_block_length);
  return 1;
}

}  // extern "C"
