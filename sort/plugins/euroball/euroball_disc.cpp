// The Euroball disc input handler: the medium half of ZQsortInputEuroballDisc.
// It reads the files of the stream's run record through the host's disc
// reader in blocks of event_block_length bytes (32768).  A block named
// "EBEVENTD" (a 32-byte eb_block_header) gives its data after the header,
// as many bytes as its nbytes says and no more than were read; any other
// block is handed over whole.
//
// Built with EUROBALL_DISC_GASP it is the disc handler of
// ZQsortInputGaspDiscEuroball: blocks are GASP-style records whose header
// records set the byte order of the records that follow; data records give
// their data after the 32-byte record header, other records are passed over.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "euroball_translator.h"
#include "../common/handler_common.h"
#include "gasp_euroball_record.h"
#include "sort_input_plugin.h"

namespace {

#ifdef EUROBALL_DISC_GASP
constexpr bool kGasp = true;
constexpr const char* variant = "Gasp";
#else
constexpr bool kGasp = false;
constexpr const char* variant = "Euroball";
#endif

constexpr int kEbHeader = 32;

int event_block_length = 32768;
bool file_open = false;
gasp_record::State gasp;

int trace() { return sort_cntl != nullptr ? sort_cntl->input_trace : 0; }


int read_exact(void* buffer, int n) { return handler_common::disc_read_exact(discfd, buffer, n); }

void dump_in(const unsigned char* b, int bytes) {
  for (int line = 0; line < 8 && (line + 1) * 32 <= bytes; ++line) {
    const unsigned char* p = b + 32 * line;
    std::printf("In %p:", static_cast<const void*>(p));
    for (int k = 0; k < 8; ++k) {
      uint16_t a, c;
      std::memcpy(&a, p + 4 * k, 2);
      std::memcpy(&c, p + 4 * k + 2, 2);
      std::printf(" %04x%04x", a, c);
    }
    std::printf("\n");
  }
}

int dev_read(int stream, unsigned char* buffer, int* data_offset) {
  if (cz_compressed) {
    std::printf("%s stream %d: compressed block files (.cz) hold no %s blocks\n", variant, stream, variant);
    return -1;
  }
  for (;;) {
    const int got = read_exact(buffer, event_block_length);
    if (got <= 0) {
      if (got < 0 && trace() >= 1) std::printf("Input stream %d: discfileread ret %d errno %d\n", stream, got, errno);
      *data_offset = 0;
      return got;
    }
    if (kGasp) {
      const int n = gasp_record::handle(buffer, got, gasp, false);
      if (n <= 0) continue;
      *data_offset = gasp_record::kHeader;
      return n;
    }
    if (got >= kEbHeader && std::memcmp(buffer, "EBEVENTD", 8) == 0) {
      uint32_t nbytes;
      std::memcpy(&nbytes, buffer + 28, 4);
      const uint32_t room = static_cast<uint32_t>(got - kEbHeader);
      if (nbytes > room) {
        // More data announced than the block holds: what is there is used.
        if (trace() >= 1)
          std::printf("%s stream %d: block %d nbytes %u beyond the %u bytes read\n", variant, stream, input_blocks_read,
                      nbytes, room);
        nbytes = room;
      }
      *data_offset = kEbHeader;
      if (nbytes == 0) continue;  // nothing in it; 0 would end the file
      return static_cast<int>(nbytes);
    }
    *data_offset = 0;
    return got;
  }
}

}  // namespace

extern "C" {

[[gnu::visibility("default")]] int input_handler_init(void) {
  handler_common::config_file(euroball_translator::cf_file, sizeof euroball_translator::cf_file);
  return handler_common::disc_init_entry(&file_open, variant);
}

[[gnu::visibility("default")]] int input_handler_open(int stream) {
  gasp.swap = false;
  return handler_common::disc_open(stream, 2, &file_open);
}

[[gnu::visibility("default")]] int input_handler_setpos(int stream, int block) {
  (void)stream;
  if (!file_open || cz_compressed) return -1;
  // Blocks are read whole from the start: the ones before `block` are passed.
  static unsigned char scratch[65536];
  for (int k = 1; k < block; ++k) {
    const int r = read_exact(scratch, event_block_length);
    if (r < event_block_length) return -1;
  }
  return 0;
}

[[gnu::visibility("default")]] int input_handler_read(int stream, void* buffer, int* data_offset) {
  if (trace() >= 4) std::printf("Entering input_handler_read() stream %d \n", stream);
  *data_offset = 0;
  if (!file_open) return 0;
  const int r = dev_read(stream, static_cast<unsigned char*>(buffer), data_offset);
  if (trace() >= 4) {
    if (kGasp)
      std::printf("Exiting Gasp dev_read() stream %d buffer %p ret %d\n", stream, buffer, r);
    else if (r > 0)
      std::printf("Exiting Euroball dev_read() stream %d buffer %p len %d ret %d\n", stream, buffer, r, *data_offset);
    else
      std::printf("Exiting Euroball dev_read() stream %d buffer %p ret %d\n", stream, buffer, r);
  }
  if (trace() >= 5 && r > 0) {
    if (kGasp)
      print_lines(buffer, 256);
    else
      dump_in(static_cast<unsigned char*>(buffer), 256);
  }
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
  if (command == 1) handler_common::block_length_command(text, &event_block_length);
  return 1;
}

}  // extern "C"
