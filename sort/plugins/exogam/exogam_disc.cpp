// The EXOGAM disc input handler: the medium half of ZQsortInputExogamDisc.
// It reads the stream's files through the host's disc reader in blocks of
// `event_block_length` bytes (16384 unless a command sets it), each a
// 32-byte " WUXADAT" header and 16-bit data words; a block of the other
// byte order (its 32-bit length word has bits in its upper half) is put
// into this machine's order.  Blocks with another name are reported and
// passed over; a length word beyond the block's bytes is cut to them.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "../common/handler_common.h"
#include "exogam_translator.h"
#include "sort_input_plugin.h"

namespace {

using exogam_translator::kHeaderBytes;

constexpr int kMaxBlock = 16384;

int event_block_length = kMaxBlock;
bool file_open = false;

int trace() { return sort_cntl != nullptr ? sort_cntl->input_trace : 0; }

uint16_t get16(const unsigned char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

int dev_read(int stream, unsigned char* b, int* data_offset) {
  (void)stream;
  for (;;) {
    const int n = handler_common::disc_read_exact(discfd, b, event_block_length);
    if (n < 0) return -1;
    if (n == 0) return 0;
    if (n < 8 || std::memcmp(b, " WUXADAT", 8) != 0) {
      char type[9] = {};
      std::memcpy(type, b, n < 8 ? static_cast<std::size_t>(n) : 8);
      std::printf("In2p3 tape read record type %s\n", type);
      continue;
    }
    if (n < kHeaderBytes) return 0;  // a piece of a header at the file's end
    uint32_t length;
    std::memcpy(&length, b + 28, 4);
    const bool swapped = (length >> 16) != 0;
    if (swapped) length = __builtin_bswap32(length);
    int datalen = (length >> 16) != 0 ? INT32_MAX : static_cast<int>(length) * 2;
    const int room = (n - kHeaderBytes) & ~1;
    if (datalen > kMaxBlock || datalen > room) {
      std::printf("Exogam read: Data length in header too large %d\n", datalen);
      datalen = room < kMaxBlock ? room : kMaxBlock;
    }
    if (swapped) {
      const uint32_t l = static_cast<uint32_t>(datalen / 2);
      std::memcpy(b + 28, &l, 4);
      byteswap(b + kHeaderBytes, datalen / 2, 2);
    }
    *data_offset = kHeaderBytes;
    if (trace() > 4) {
      std::printf("dev_read: head %x %x %x %x %x len %x datalen %x\n", get16(b + 32), get16(b + 34), get16(b + 36),
                  get16(b + 38), get16(b + 40), static_cast<unsigned>(datalen / 2), static_cast<unsigned>(datalen));
      handler_common::print_words(b, n < 256 ? n : 256);
    }
    return datalen;
  }
}

}  // namespace

extern "C" {

[[gnu::visibility("default")]] int input_handler_init(void) {
  if (trace() >= 2) std::printf("Entering input_handler_init()...");
  handler_common::config_file(exogam_translator::cf_file, sizeof exogam_translator::cf_file);
  return handler_common::disc_init_entry(&file_open, "Exogam");
}

[[gnu::visibility("default")]] int input_handler_open(int stream) {
  return handler_common::disc_open(stream, 2, &file_open);
}

[[gnu::visibility("default")]] int input_handler_setpos(int, int block) {
  return handler_common::disc_setpos(file_open, block, event_block_length);
}

[[gnu::visibility("default")]] int input_handler_read(int stream, void* buffer, int* data_offset) {
  if (trace() >= 4) std::printf("Entering input_handler_read() stream %d \n", stream);
  *data_offset = kHeaderBytes;
  if (!file_open) return 0;
  const int r = dev_read(stream, static_cast<unsigned char*>(buffer), data_offset);
  if (trace() >= 4) std::printf("Exiting Exogam dev_read() stream %d buffer %p ret %d offset %d\n", stream, buffer, r, *data_offset);
  return r;
}

[[gnu::visibility("default")]] int input_handler_close(int stream, int) {
  return handler_common::disc_close_entry(stream, &file_open, "Exogam");
}

[[gnu::visibility("default")]] int input_handler_flush(int, int) {
  handler_common::disc_close(&file_open);
  return 0;
}

[[gnu::visibility("default")]] int input_handler_command(int command, char* text) {
  if (command == 1) handler_common::block_length_command(text, &event_block_length, kMaxBlock);
  return 1;
}

}  // extern "C"
