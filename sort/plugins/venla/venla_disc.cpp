// ZQsortInputVenlaDisc and ZQsortInputVenlaDiscMini: VENLA list-mode data
// from disc files, read through the host's disc reader (plain, gzip and
// bzip2 files alike).  Files are records of event_block_length bytes
// (1024 unless a plug-in command sets it) with no header; each record is
// handed to the host whole (data offset 0), its 16-bit words put into this
// machine's order, and the translator linked with it makes Tarquen events
// of them.
//
// VENLA (the default build): most significant byte first; a record whose
// first word is not 1 holds no event start and is counted in badblocks and
// passed over.  Built with VENLA_MINI: Mini-VENLA, least significant byte
// first.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "../common/handler_common.h"
#include "sort_input_plugin.h"
#include "venla_common.h"

namespace {

#ifdef VENLA_MINI
constexpr const char* kName = "Mini-Venla";
constexpr venla::Order kOrder = venla::Order::kLittleEndian;
#else
constexpr const char* kName = "Venla";
constexpr venla::Order kOrder = venla::Order::kBigEndian;
#endif
constexpr int kMaxRecord = 16384;

using venla::trace;

// Bytes per record; set by a plug-in command on the command thread.
std::atomic<int> event_block_length{1024};
bool file_open = false;

// One record of `length` bytes, fewer only at the file's end, or -1.  A
// ".cz" file gives one decoded block a read whatever the length asked, so
// it is read once.
int read_record(char* buffer, int length) {
  if (cz_compressed) {
    const int r = discfileread(discfd, buffer, length);
    return r > length ? length : r;
  }
  return handler_common::disc_read_exact(discfd, buffer, length);
}

// The first 256 bytes of a record, sixteen words a line.
void dump(const char* record, int bytes) { handler_common::print_words(record, bytes < 256 ? bytes : 256); }

}  // namespace

extern "C" {

[[gnu::visibility("default")]] int input_handler_init(void) {
  if (trace() >= 2) std::printf("Entering input_handler_init()...");
  return handler_common::disc_init_entry(&file_open, kName);
}

[[gnu::visibility("default")]] int input_handler_open(int stream) {
  return handler_common::disc_open(stream, 2, &file_open);
}

[[gnu::visibility("default")]] int input_handler_setpos(int stream, int block) {
  (void)stream;
  return handler_common::disc_setpos(file_open, block, event_block_length.load(std::memory_order_relaxed));
}

[[gnu::visibility("default")]] int input_handler_read(int stream, void* buffer, int* data_offset) {
  *data_offset = 0;
  if (!file_open) return 0;
  char* record = static_cast<char*>(buffer);
  for (;;) {
    int n = read_record(record, event_block_length.load(std::memory_order_relaxed));
    if (n <= 0) return n < 0 ? -1 : 0;
    // A trailing odd byte is no word (the translator reads whole words).
    n &= ~1;
    if (n == 0) continue;
#ifndef VENLA_MINI
    if (venla::first_word(record, n, kOrder) != 1) {
      ++badblocks;
      continue;
    }
#endif
    venla::to_host(record, n, kOrder);
    if (trace() > 3) std::printf("Exiting %s dev_read() stream %d buffer %p ret %d\n", kName, stream, buffer, n);
    if (trace() > 4) dump(record, n);
    return n;
  }
}

[[gnu::visibility("default")]] int input_handler_close(int stream, int mode) {
  (void)mode;
  return handler_common::disc_close_entry(stream, &file_open, kName);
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
    handler_common::block_length_command(text, &n, kMaxRecord);
    event_block_length.store(n, std::memory_order_relaxed);
  }
  return 1;
}

}  // extern "C"
