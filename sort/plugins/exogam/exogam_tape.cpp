// The IN2P3-style tape handler over the IN2P3-header build of the tape
// library (files found by their " FILEH"/" EVENTH" records).  Built twice:
//   ZQsortInputExogamTape  with the EXOGAM translator: records are
//                          " WUXADAT" blocks, 16-bit words after a 32-byte
//                          header whose length word (offset 28) also tells
//                          the writer's byte order;
//   ZQsortInputIn2p3Tape   (IN2P3_TAPE_RECORDS) with the IN2P3 translator:
//                          " EVENTDB" records of 16-bit words stored least
//                          significant byte first; " SCALER " records are
//                          printed.
// Other records are reported and passed over.  Lengths from a record are
// checked against the bytes read before use.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "byteorder.h"
#include "../common/handler_common.h"
#include "dts.h"
#include "sort_input_plugin.h"
#include "tape_handler.h"
#ifdef IN2P3_TAPE_RECORDS
#include "in2p3_translator.h"
#else
#include "exogam_translator.h"
#endif

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using tapehandler::message;
using tapehandler::ti;
using tapehandler::trace;

constexpr int kIn2p3Record = 16384;
constexpr int kIn2p3Data = kIn2p3Record - 12;

uint16_t get16(const unsigned char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
[[maybe_unused]] uint32_t get32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void swap16s(unsigned char* p, int words) { plosk::swap16_words(p, static_cast<std::size_t>(words)); }
// A 32-bit value stored least significant byte first.
[[maybe_unused]] uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void report_type(const unsigned char* b, int n) {
  char type[9] = {};
  std::memcpy(type, b, n < 8 ? static_cast<std::size_t>(n < 0 ? 0 : n) : 8);
  std::printf("In2p3 tape read record type %s offset %d\n", type, ti[0].block_offset);
}

int read_record(int stream, unsigned char* b) {
  const int n = tapehandler::read_block(stream, b);
  if (trace() > 4) std::printf("In2p3 tape read record returned %x\n", static_cast<unsigned>(n));
  return n;
}

void exiting(int stream, void* buffer, int r) {
  if (trace() > 3) std::printf("Exiting In2p3 dev_read() stream %d buffer %p ret %d\n", stream, buffer, r);
}

#ifdef IN2P3_TAPE_RECORDS
// The scalers of a " SCALER " record: number and value of each non-zero one.
void print_scalers(const unsigned char* b, int n) {
  if (n < 20) return;
  const uint32_t count = le32(b + 16);
  const uint32_t fit = n > 32 ? static_cast<uint32_t>(n - 32) / 32 : 0;
  for (uint32_t k = 0; k < count && k < fit; ++k) {
    const unsigned char* e = b + 32 + 32 * k;
    const int32_t value = static_cast<int32_t>(le32(e + 8));
    if (value != 0) std::printf("  %4d = %8d\n", static_cast<int32_t>(le32(e)), value);
  }
}

int dev_read(int stream, void* buffer, int* data_offset) {
  auto* b = static_cast<unsigned char*>(buffer);
  for (;;) {
    const int n = read_record(stream, b);
    if (n <= 0) return n < 0 ? -1 : 0;
    if (n > 12 && std::memcmp(b, " EVENTDB", 8) == 0) {
      // A short record gives what it holds; a longer one its first 16384 bytes.
      const int len = (n - 12 < kIn2p3Data ? n - 12 : kIn2p3Data) & ~1;
      if (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) swap16s(b + 12, len / 2);
      *data_offset = 12;
      ++ti[0].block_offset;
      if (trace() > 4)
        std::printf("dev_read: head %x %x %x %x %x\n", get16(b + 12), get16(b + 14), get16(b + 16), get16(b + 18),
                    get16(b + 20));
      exiting(stream, buffer, len);
      return len;
    }
    report_type(b, n);
    if (n >= 8 && std::memcmp(b, " SCALER ", 8) == 0) print_scalers(b, n);
  }
}
#else
int dev_read(int stream, void* buffer, int* data_offset) {
  auto* b = static_cast<unsigned char*>(buffer);
  using exogam_translator::kHeaderBytes;
  for (;;) {
    const int n = read_record(stream, b);
    if (n <= 0) return n < 0 ? -1 : 0;
    if (n < kHeaderBytes || !exogam_translator::is_block_name(b)) {
      report_type(b, n);
      continue;
    }
    uint32_t length = get32(b + 28);
    const bool swapped = length > 0x8000;
    if (swapped) length = __builtin_bswap32(length);
    if (length > static_cast<uint32_t>(n - kHeaderBytes) / 2) {
      // The length word does not fit the record: the block is dropped.
      message(0, "***error: bad header format: stream %d block %d\n", stream, ti[0].block_offset);
      continue;
    }
    if (swapped) {
      std::memcpy(b + 28, &length, 4);
      swap16s(b + kHeaderBytes, static_cast<int>(length));
    }
    *data_offset = kHeaderBytes;
    const int r = static_cast<int>(length) * 2;
    if (trace() > 4)
      std::printf("dev_read: head %x %x %x %x %x len %x\n", get16(b + 32), get16(b + 34), get16(b + 36),
                  get16(b + 38), get16(b + 40), length);
    ++ti[0].block_offset;
    exiting(stream, buffer, r);
    return r;
  }
}
#endif

}  // namespace

PLUGIN_EXPORT int input_handler_init(void) {
  if (trace() >= 2) std::printf("Entering input_handler_init()...");
#ifdef IN2P3_TAPE_RECORDS
  handler_common::config_file(in2p3_translator::cf_file, sizeof in2p3_translator::cf_file);
#else
  handler_common::config_file(exogam_translator::cf_file, sizeof exogam_translator::cf_file);
#endif
  tapehandler::variant = "In2p3";  // both: "In2p3 stream N: Closed"
  tapehandler::options.mount_verbosity = 0;
  tapehandler::options.later_wait = 60;
  tapehandler::options.open_block_offset = 1;
  tapehandler::init(1);
  message(0, "Input: Starting IN2P3 Tape handler ...\n");
  return 1;
}

PLUGIN_EXPORT int input_handler_open(int stream) { return tapehandler::open(stream); }

PLUGIN_EXPORT int input_handler_setpos(int stream, int block) { return tapehandler::setpos(stream, block); }

PLUGIN_EXPORT int input_handler_read(int stream, void* buffer, int* data_offset) {
  *data_offset = 0;
  if (ti[0].tape_open == 0) return 0;
  if (trace() >= 4) std::printf("Entering input_handler_read() stream %d state %d\n", stream, input_run_state);
  return dev_read(stream, buffer, data_offset);
}

PLUGIN_EXPORT int input_handler_close(int stream, int mode) { return tapehandler::close_entry(stream, mode); }

PLUGIN_EXPORT int input_handler_flush(int stream, int mode) {
  tapehandler::flush(stream, mode);
  return 0;
}

PLUGIN_EXPORT int input_handler_command(int, char*) { return 1; }
