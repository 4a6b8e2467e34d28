// The disc plug-ins of the Oak Ridge family over the host's disc reader
// (plain, gzip and bzip2 files alike).  Files hold records of a fixed
// length, event_block_length bytes (a block length command changes it):
//   ZQsortInputOakRidgeDisc  records of 32776 bytes: an 8-byte header whose
//                            NUL-terminated text "DATA" marks a data record
//                            (other records are passed over), then 16-bit
//                            words stored least significant byte first
//   ZQsortInputRawVXIDisc    records of 16384 bytes, all data, 16-bit words
//                            stored most significant byte first
//                            (OAKVXI_DISC_RAWVXI)
// The words are put into this machine's order once, here.  A short record
// at the end of a file is taken as it is.
#include <cstdio>
#include <cstring>

#include "../common/handler_common.h"
#include "sort_input_plugin.h"
#if defined(OAKVXI_DISC_RAWVXI)
#include "rawvxi_translator.h"
#else
#include "oakridge_translator.h"
#endif

namespace {

#if defined(OAKVXI_DISC_RAWVXI)
constexpr const char* kVariant = "RawVXI";
constexpr int kDefaultLength = 16384;
constexpr int kMaxLength = 16384;
constexpr int kHeader = 0;
constexpr bool kBigEndian = true;
#else
constexpr const char* kVariant = "Oakridge";
constexpr int kDefaultLength = 32776;
constexpr int kMaxLength = 33792;
constexpr int kHeader = 8;  // the record header before the data
constexpr bool kBigEndian = false;
#endif
static_assert(kMaxLength <= SORT_INPUT_BLOCK_BYTES, "a record fits the host's buffer");

int event_block_length = kDefaultLength;
bool file_open = false;

int trace() { return sort_cntl != nullptr ? sort_cntl->input_trace : 0; }

void words_to_host(void* data, int bytes) {
  const bool host_big = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
  if (kBigEndian != host_big) byteswap(data, bytes / 2, 2);
}

}  // namespace

extern "C" {

[[gnu::visibility("default")]] int input_handler_init(void) {
  if (trace() >= 2) std::printf("Entering input_handler_init()...");
  handler_common::disc_close(&file_open);
#if !defined(OAKVXI_DISC_RAWVXI)
  // A name that does not fit is left empty, so that no other file is read.
  char* cf = oakridge_translator::cf_file;
  handler_common::config_file(cf, sizeof oakridge_translator::cf_file);
  oakridge_translator::disc_variant = true;
#endif
  return handler_common::disc_init_entry(&file_open, kVariant);
}

[[gnu::visibility("default")]] int input_handler_open(int stream) {
  return handler_common::disc_open(stream, 2, &file_open);
}

[[gnu::visibility("default")]] int input_handler_setpos(int stream, int block) {
  (void)stream;
  return handler_common::disc_setpos(file_open, block, event_block_length);
}

[[gnu::visibility("default")]] int input_handler_read(int stream, void* buffer, int* data_offset) {
  if (trace() >= 4) std::printf("Entering input_handler_read() stream %d \n", stream);
  *data_offset = kHeader;
  if (!file_open) return 0;
  char* b = static_cast<char*>(buffer);
  for (;;) {
    const int got = handler_common::disc_read_exact(discfd, b, event_block_length);
    if (got < 0) return -1;
    if (got == 0) return 0;
#if defined(OAKVXI_DISC_RAWVXI)
    words_to_host(b, got);
    if (trace() > 3) std::printf("Exiting RawVXI dev_read() stream %d buffer %p ret %d \n", stream, buffer, got);
    if (trace() > 4) handler_common::print_words(b, 20 * 32);
    return got;
#else
    if (got < kHeader || std::memcmp(b, "DATA", 5) != 0) {
      if (trace() > 1) {
        char kind[5] = {};
        std::memcpy(kind, b, got < 4 ? static_cast<std::size_t>(got) : 4);
        std::printf("Oakridge read %d: %s block skipping ...\n", stream, kind);
      }
      continue;
    }
    const int length = got - kHeader;
    words_to_host(b + kHeader, length);
    ++goodblocks;
    if (trace() > 4) print_lines(buffer, 1024);
    if (trace() > 3) std::printf("Exiting Oakridge dev_read() stream %d buffer %p ret %d\n", stream, buffer, length);
    if (length == 0) continue;  // a data record without data
    return length;
#endif
  }
}

[[gnu::visibility("default")]] int input_handler_close(int stream, int mode) {
  (void)mode;
  return handler_common::disc_close_entry(stream, &file_open, kVariant);
}

[[gnu::visibility("default")]] int input_handler_flush(int stream, int mode) {
  (void)stream;
  (void)mode;
  handler_common::disc_close(&file_open);
  return 0;
}

[[gnu::visibility("default")]] int input_handler_command(int command, char* text) {
  if (command == 1) handler_common::block_length_command(text, &event_block_length, kMaxLength);
  return 1;
}

}  // extern "C"
