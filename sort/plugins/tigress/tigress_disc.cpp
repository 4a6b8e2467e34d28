// The TIGRESS disc input handler: the medium half of ZQsortInputTigressDisc.
// It reads a TIGRESS event file through the host's disc reader (plain,
// gzip and bzip2 files alike) in blocks of `event_block_length` bytes,
// passes over the file's begin record, and tells the translator the file's
// byte order, which the begin record's first word shows (0x8000 as written
// by a machine of this order, 0x0080 by one of the other).
//
// The data are handed over as they are; the events run across the blocks
// and the translator reassembles them.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "byteorder.h"
#include "../common/handler_common.h"
#include "sort_input_plugin.h"
#include "tigress_event.h"
#include "tigress_translator.h"

namespace {

using handler_common::record_file;
using tigress_translator::variant;

// Written by the command thread, read by the input thread.
std::atomic<int> event_block_length{tigress::kDefaultBlockLength};
int file_header_block = 0;  // the begin record of the open file has been passed
bool file_open = false;
char messagebuf[320];
char skipbuf[tigress::kDefaultBlockLength];

int trace() { return sort_cntl != nullptr ? sort_cntl->input_trace : 0; }

int read_exact(void* buffer, int n) { return handler_common::disc_read_exact(discfd, buffer, n); }

// Reads and drops n bytes in reads of at most one block: 1, 0 at the end
// of the file, -1 on an error.
int discard(long long n, int length) {
  while (n > 0) {
    const int want = n < length ? static_cast<int>(n) : length;
    const int r = read_exact(skipbuf, want);
    if (trace() > 4)
      std::printf("Tigress buffer: read %d reading %d left %d start %x ...\n", r, want, static_cast<int>(n - want),
                  r > 0 ? plosk::load_le16(skipbuf) : 0);
    if (r < 0) return -1;
    if (r < want) return 0;
    n -= want;
  }
  return 1;
}

// The byte order from the first word of a file, told to the translator.
bool detect_order(const unsigned char* first) {
  const unsigned id = plosk::load_le16(first);
  const bool swapped = id == tigress::kBeginRecordIdSwapped;
  tigress_translator::set_wrong_endian_data(swapped);
  std::printf("Tigress: detected %d endian header\n", swapped ? 1 : 0);
  return swapped;
}

// dev_read: the next block, the begin record passed over at a file's start.
int dev_read(int stream, char* buffer, int* data_offset) {
  const int length = event_block_length.load(std::memory_order_relaxed);
  *data_offset = 0;
  int got = read_exact(buffer, length);
  if (got <= 0) return got;
  if (file_header_block == 0) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(buffer);
    const unsigned id = plosk::load_le16(b);
    const bool swapped = detect_order(b);
    if (got < 16) return 0;  // not even a whole begin record header
    const int32_t datalen = static_cast<int32_t>(swapped ? plosk::load_be32(b + 12) : plosk::load_le32(b + 12));
    const long long record = 16LL + datalen;
    if (trace() > 2)
      std::printf("Tigress buffer: Event header length %d datalen %d type %04x\n", static_cast<int>(record), datalen, id);
    if (datalen < 0) {
      std::snprintf(messagebuf, sizeof messagebuf, "Tigress stream %d: bad begin record length %d\n", stream, datalen);
      sort_message(messagebuf, 0);
      return -1;
    }
    if (record < got) {
      // A begin record shorter than the block: the data follow it here.
      file_header_block = 1;
      *data_offset = static_cast<int>(record);
      got -= static_cast<int>(record);
    } else {
      const int d = discard(record - got, length);
      if (d <= 0) return d;
      got = read_exact(buffer, length);
      std::printf("Exiting Tigress dev_read() id %d ret %d\n", id, got);
      if (got < 0) return -1;
      if (got == 0) {
        std::printf("Exiting Tigress dev_read() stream %d buffer %p read ret %d\n", stream, static_cast<void*>(buffer),
                    got);
        return 0;
      }
      file_header_block = 1;
    }
  }
  if (trace() > 3)
    std::printf("Exiting Tigress dev_read() stream %d buffer %p offset %d id %d ret %d\n", stream,
                static_cast<void*>(buffer), *data_offset, plosk::load_le16(buffer + *data_offset), got);
  return got;
}

}  // namespace

extern "C" {

[[gnu::visibility("default")]] int input_handler_init(void) {
  handler_common::config_file(tigress_translator::cf_file, sizeof tigress_translator::cf_file);
  return handler_common::disc_init_entry(&file_open, variant);
}

[[gnu::visibility("default")]] int input_handler_open(int stream) {
  if (handler_common::disc_open(stream, 2, &file_open) != 0) return -1;
  if (!file_open) return 0;  // the wildcard list is used up: the host ends it
  if (cz_compressed) {
    // Compressed block files hold blocks with headers, never event files.
    std::snprintf(messagebuf, sizeof messagebuf, "%s stream %d: %s is a compressed block file, not an event file\n",
                  variant, stream, record_file(stream));
    sort_message(messagebuf, 0);
    handler_common::disc_close(&file_open);
    return -1;
  }
  // The file's begin record is passed over and its byte order detected at
  // its first read.  The translator keeps the order of the last file until
  // then, so that blocks of the previous file still being translated are
  // read in their own order.
  file_header_block = 0;
  return 0;
}

[[gnu::visibility("default")]] int input_handler_setpos(int stream, int block) {
  (void)stream;
  if (!file_open) return -1;
  if (block <= 1) return 0;
  // Block b starts (b - 1) blocks from the start of the file; the blocks
  // before it are read and dropped (the same for every kind of file), and
  // the byte order is taken from the begin record on the way.
  const int length = event_block_length.load(std::memory_order_relaxed);
  const long long skip = static_cast<long long>(block - 1) * length;
  const int first = read_exact(skipbuf, length);
  if (first < length) return -1;
  detect_order(reinterpret_cast<const unsigned char*>(skipbuf));
  file_header_block = 1;
  return discard(skip - first, length) == 1 ? 0 : -1;
}

[[gnu::visibility("default")]] int input_handler_read(int stream, void* buffer, int* data_offset) {
  *data_offset = 0;
  if (!file_open) return 0;
  const int r = dev_read(stream, static_cast<char*>(buffer), data_offset);
  if (r < 0 && trace() >= 1) std::printf("Input stream %d: discfileread ret %d errno %d\n", stream, r, errno);
  return r;
}

[[gnu::visibility("default")]] int input_handler_close(int stream, int mode) {
  (void)mode;
  return handler_common::disc_close_entry(stream, &file_open, variant);
}

[[gnu::visibility("default")]] int input_handler_flush(int stream, int mode) {
  (void)stream;
  (void)mode;
  handler_common::disc_close(&file_open);
  return 0;
}

[[gnu::visibility("default")]] int input_handler_command(int command, char* text) {
  if (command == 1) {
    int n = event_block_length.load(std::memory_order_relaxed);
    handler_common::block_length_command(text, &n, tigress::kDefaultBlockLength);
    event_block_length.store(n, std::memory_order_relaxed);
  }
  return 1;
}

}  // extern "C"
