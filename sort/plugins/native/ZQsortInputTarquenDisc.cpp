// ZQsortInputTarquenDisc: Tarquen event blocks read natively from disc
// files (plain, gzip, bzip2 or ".cz") through the host's disc reader.  The
// translator thread reads one block per call into the event buffer, the
// block's own header in the 24 bytes before `out`.
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "../common/handler_common.h"
#include "discfile.h"
#include "native_input.h"
#include "ts_block_header.h"

namespace {

// Total length, header included, of the last data block, which is also taken as the length of a
// padding block. Open sets it to 0, meaning no data block yet, and padding leaves it unchanged.
int readlen = 0;        // length of the last block read (padding blocks)
int restlen = 0;        // bytes to read after a header
// Kept apart from discfd because an open can succeed without giving a file (handle -2), and
// because discfd is set to 0 when nothing is open.
bool file_open = false;  // an open gave a file (whatever the handle)

int trace() { return sort_cntl != nullptr ? sort_cntl->input_trace : 0; }

void message(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into a fixed 256-byte buffer, so a longer text is cut at 255 characters. The format
// attribute on the declaration lets the compiler check the arguments.
void message(const char* format, ...) {
  char text[256];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  sort_message(text, 0);
}

int32_t reverse32(int32_t v) { return static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(v))); }
int16_t reverse16(int16_t v) { return static_cast<int16_t>(__builtin_bswap16(static_cast<uint16_t>(v))); }
// Tells the byte order of a length from its size: a block's data length fits in 16 bits, so a set
// upper half means the bytes are in the other order. 16360 is 0x00003FE8, and reversed it reads as
// 0xE83F0000.
bool high_bits(int32_t v) { return (static_cast<uint32_t>(v) & 0xFFFF0000u) != 0; }

// The data length of a header by its TSEndian; false for a bad order word.
bool header_length(const ts_block_header& h, int32_t& nbytes, bool& reversed) {
  nbytes = h.nbytes;
  reversed = false;
  switch (h.TSEndian) {
    case 1: return true;
    case 256:
      nbytes = reverse32(nbytes);
      reversed = true;
      // The order word can disagree with the length. If reversing 0x00003FE8 gives 0xE83F0000, the
      // length was already in this machine's order, so it is put back and the header counts as not
      // reversed.
      if (high_bits(nbytes)) {
        nbytes = h.nbytes;
        reversed = false;
      }
      return true;
    // With no order recorded, the length itself decides: 0xE83F0000 has high bits and is reversed
    // to 16360, while 0x00003FE8 is kept as it stands.
    case 0:
      if (high_bits(nbytes)) {
        nbytes = reverse32(nbytes);
        reversed = true;
      }
      return true;
    default: return false;
  }
}

// Reports the block, dumps its first 64 bytes and ends the input as an error. It returns -1 so
// that a caller can return the result directly.
int bad_header(int stream, char* block) {
  message("***error: bad header format: stream %d block %d\n", stream, input_blocks_read);
  print_lines(block, 64);
  native::end_of_input(-1);
  return -1;
}

// The data words in the reader's order, as DataEndian asks; false for a
// bad order word.
bool data_order(char* block, const ts_block_header& raw, int32_t nbytes) {
  bool swap;
  switch (raw.DataEndian) {
    case 1: swap = false; break;
    case 256: swap = true; break;
    case 0: swap = static_cast<uint32_t>(raw.nbytes) > 32768u; break;
    default: return false;
  }
  // Swaps 16-bit words. nbytes / 2 leaves an odd last byte alone, and a block with fewer than two
  // data bytes has nothing to swap.
  if (swap && nbytes > 1) byteswap(block + TS_BLOCK_HEADER_SIZE, nbytes / 2, 2);
  return true;
}

// Works on its own copy of the header, then writes it over the one in the block. The length comes
// from header_length already in the right order, so it is stored and not reversed again. The
// stream number becomes 1 whatever the file held.
void header_order(char* block, ts_block_header h, int32_t nbytes, bool reversed) {
  if (reversed) {
    h.blockno = reverse32(h.blockno);
    h.QXdatastreamno = reverse16(h.QXdatastreamno);
    h.streamno = reverse16(h.streamno);
  }
  h.nbytes = nbytes;
  h.streamno = 1;
  std::memcpy(block, &h, sizeof h);
}

int end_of_file() {
  native::end_of_input(0);
  return 0;
}

int read_error(int stream, int r) {
  if (trace() >= 1) std::printf("Input stream %d: discfileread ret %d errno %d\n", stream, r, errno);
  native::end_of_input(-1);
  return -1;
}

// Here one discfileread call delivers header and data together, at most 65536 bytes, so the header
// is checked after the data have arrived. The return value is the length read, header included.
int read_cz_block(int stream, char* block) {
  const int r = discfileread(discfd, block, 65536);
  if (r <= 0) {
    if (trace() >= 1) std::printf("Input stream %d: discfileread ret %d errno %d\n", stream, r, errno);
    native::end_of_input(r == 0 ? 0 : -1);
    return -1;
  }
  if (trace() >= 4) {
    std::printf("Tarquen_disc read: ret %d compressed blen %d buf %p\n", r, r, static_cast<void*>(block));
    print_lines(block, 64);
  }
  if (r < TS_BLOCK_HEADER_SIZE) return bad_header(stream, block);
  ts_block_header h;
  std::memcpy(&h, block, sizeof h);
  int32_t nbytes;
  bool reversed;
  // The data must lie within the bytes actually read: with r = 16384, nbytes may be at most 16360.
  // The negative test comes first because nbytes is signed.
  if (!header_length(h, nbytes, reversed) || nbytes < 0 || nbytes > r - TS_BLOCK_HEADER_SIZE)
    return bad_header(stream, block);
  if (!data_order(block, h, nbytes)) return bad_header(stream, block);
  header_order(block, h, nbytes, reversed);
  if (trace() >= 2) std::printf("Input stream %d: read-len %d header-data-len %d\n", stream, r, nbytes);
  return r;
}

}  // namespace

PLUGIN_EXPORT int input_handler_init(void) {
  native_handler = 1;
  input_handler_type = DISC_HANDLER;
  discfd = 0;
  file_open = false;
  sort_message("Starting Tarquen Disc input handler ...\n", 0);
  return 1;
}

PLUGIN_EXPORT int tarquen_translator_init(void) { return 0; }

PLUGIN_EXPORT int input_handler_open(int stream) {
  // Cleared so that the perror below speaks only of an error set during this open.
  errno = 0;
  const intptr_t fd = discfileopen(stream);
  if (fd == -1) {
    if (errno != 0) std::perror("InputHandler Open");
    std::printf("Input: Opening file %s\n", discfname);
    discfd = 0;
    file_open = false;
    return -1;
  }
  discfd = fd;
  // Handle -2 is a successful open without a file: the open returns 0, and the translator then
  // reports the end of the input on its first call.
  file_open = fd != -2;
  readlen = 0;
  input_just_opened = 1;
  return 0;
}

PLUGIN_EXPORT int input_handler_setpos(int, int block) {
  return handler_common::disc_setpos(file_open, block, 65536);
}

PLUGIN_EXPORT int input_handler_read(int stream, void* buffer, int* data_offset) {
  return native::bot_then_wait(stream, buffer, data_offset);
}

PLUGIN_EXPORT int input_handler_close(int, int) {
  // Clearing file_open makes a second close, or a flush after a close, do nothing.
  if (file_open) discfileclose(discfd);
  file_open = false;
  discfd = 0;
  return 0;
}

PLUGIN_EXPORT int input_handler_flush(int stream, int mode) { return input_handler_close(stream, mode); }

PLUGIN_EXPORT int input_handler_command(int, char*) { return 1; }

PLUGIN_EXPORT int tarquen_translator(int stream, short* out, short* outend) {
  (void)outend;  // the event buffer holds a whole block behind its header
  if (!file_open) return end_of_file();
  // Starting one header length before out places the first data word exactly at out, with no
  // copying. The caller must own those bytes in front of out.
  char* block = reinterpret_cast<char*>(out) - TS_BLOCK_HEADER_SIZE;
  if (cz_compressed != 0) return read_cz_block(stream, block);
  for (;;) {
    int r = discfileread(discfd, block, TS_BLOCK_HEADER_SIZE);
    if (trace() >= 4) std::printf("Input stream %d: discfileread %p ret %d\n", stream, static_cast<void*>(block), r);
    if (r == -1) return read_error(stream, r);
    // A short header, zero bytes included, counts as the end of the file, not as an error.
    if (r < TS_BLOCK_HEADER_SIZE) return end_of_file();
    ts_block_header h;
    std::memcpy(&h, block, sizeof h);
    int32_t nbytes;
    bool reversed;
    const bool known = header_length(h, nbytes, reversed);
    // Tested before the order word and length are judged, so padding with an unusable header is
    // skipped instead of ending the input.
    if (std::memcmp(h.name, TS_BLOCK_PADDING_NAME, 8) == 0) {
      // Padding: passed over whole.  Before any data block its own length
      // word says how long it is.
      int skip = readlen;
      if (skip == 0) skip = known && ts_block_nbytes_fits(nbytes) ? ts_block_length(nbytes) : 65536;
      // The header is already read, so only the rest is passed over: 16360 bytes when skip is
      // 16384. The bytes land in the event buffer and the next block overwrites them.
      r = discfileread(discfd, block + TS_BLOCK_HEADER_SIZE, skip - TS_BLOCK_HEADER_SIZE);
      if (r == -1) return read_error(stream, r);
      if (r < skip - TS_BLOCK_HEADER_SIZE) return end_of_file();
      continue;
    }
    if (!known || !ts_block_nbytes_fits(nbytes)) return bad_header(stream, block);
    const int blocklen = ts_block_length(nbytes);
    restlen = blocklen - TS_BLOCK_HEADER_SIZE;
    r = discfileread(discfd, block + TS_BLOCK_HEADER_SIZE, restlen);
    if (r == -1) return read_error(stream, r);
    // A block cut off by the end of the file is dropped whole; none of its data are passed on.
    if (r < restlen) return end_of_file();
    readlen = blocklen;
    if (!data_order(block, h, nbytes)) return bad_header(stream, block);
    header_order(block, h, nbytes, reversed);
    if (trace() >= 2) std::printf("Input stream %d: read-len %d header-data-len %d\n", stream, blocklen, nbytes);
    return blocklen;
  }
}
