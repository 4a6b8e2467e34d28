/*
 * Gives the host one marker block for each opened file, then holds the input thread until that
 * file has ended. An open sets input_just_opened; the first read clears it and returns the marker,
 * and the next read polls shared flags. end_of_input sets the flags that release that wait.
 * Separately, check_block brings a block's header and data into this machine's byte order.
 */
#include "native_input.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "ts_block_header.h"

int input_just_opened = 0;

namespace native {

namespace {

int32_t reverse32(int32_t v) { return static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(v))); }
int16_t reverse16(int16_t v) { return static_cast<int16_t>(__builtin_bswap16(static_cast<uint16_t>(v))); }

}  // namespace

int bot_then_wait(int stream, void* buffer, int* data_offset) {
  *data_offset = 0;
  if (input_just_opened != 0) {
    input_just_opened = 0;
    __atomic_store_n(&translator_eof_reached, 0, __ATOMIC_RELEASE);
    char text[16];
    // Four hex digits hold the low 16 bits of the record number: 26 gives 001a, and 65537 gives
    // 0001.
    std::snprintf(text, sizeof text, "%s%04x", SORT_BOT_MARKER,
                  static_cast<unsigned>(sort_cntl->input[stream - 1].nth_record) & 0xFFFFu);
    std::memcpy(buffer, text, 8);
    return SORT_MARKER_BYTES;
  }
  for (;;) {
    // Tested before the end flag, so a restart returns 0 even when an end code is already there.
    if (__atomic_load_n(&input_restart, __ATOMIC_ACQUIRE) != 0) return 0;
    if (__atomic_load_n(&input_eof_reached, __ATOMIC_ACQUIRE) != 0)
      return __atomic_load_n(&input_eof_code, __ATOMIC_ACQUIRE);
    // A flush or exit does not wait for a translator that may never come.
    const int state = __atomic_load_n(&input_run_state, __ATOMIC_ACQUIRE);
    if (state == 6 || state == 7) return 0;
    timespec t{0, 10 * 1000000L};
    nanosleep(&t, nullptr);
  }
}

void end_of_input(int code) {
  // The code is stored before the flag; a reader that sees the flag set therefore reads this code
  // and not an older one.
  __atomic_store_n(&input_eof_code, code, __ATOMIC_RELEASE);
  __atomic_store_n(&input_eof_reached, 1, __ATOMIC_RELEASE);
}

int check_block(char* block, int length, bool tape) {
  ts_block_header h;
  std::memcpy(&h, block, sizeof h);
  // Kept as read, because both order tests below need the value before any swap. With an order
  // word of 0 the size decides: 16384 stored in the other order reads as 4194304, which is too
  // large, so it is swapped.
  const uint32_t raw_nbytes = static_cast<uint32_t>(h.nbytes);
  const int words = (length - TS_BLOCK_HEADER_SIZE) / 2;
  bool swap_data;
  switch (h.DataEndian) {
    case 1: swap_data = false; break;
    case 256: swap_data = true; break;
    case 0: swap_data = raw_nbytes > 32768u; break;
    default: return -1;
  }
  bool swap_header;
  switch (h.TSEndian) {
    case 1: swap_header = false; break;
    case 256: swap_header = true; break;
    case 0: swap_header = (raw_nbytes & 0xFFFF0000u) != 0; break;
    // Both order words are judged before anything is written, so a refused block is left
    // unchanged.
    default: return -1;
  }
  if (swap_data && words > 0) byteswap(block + TS_BLOCK_HEADER_SIZE, words, 2);
  if (swap_header) {
    h.nbytes = reverse32(h.nbytes);
    // On tape only the data length is swapped; the other header numbers stay as read.
    if (!tape) {
      h.blockno = reverse32(h.blockno);
      h.QXdatastreamno = reverse16(h.QXdatastreamno);
      h.streamno = reverse16(h.streamno);
    }
  }
  // The order words are written back as they were, so a second call on a block marked 256 would
  // swap it back again.
  std::memcpy(block, &h, sizeof h);
  return h.nbytes;
}

}  // namespace native
