// The Gammasphere tape input handler: the tape handler over the dts-gsphere
// build of the tape library (Gammasphere tapes, whose header records the
// library reads itself) or over the dts-raw build (prescan and skim tapes,
// records of event data alone).  The translator's read mode decides what a
// read delivers: event data records behind their header (normal), or whole
// records (raw, prescan), each put into this machine's word order from the
// order the format has on tape.
#include <cstdio>
#include <cstring>

#include "byteorder.h"
#include "dts.h"
#include "gsphere_shared.h"
#include "sort_input_plugin.h"
#include "tape_handler.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using tapehandler::message;
using tapehandler::ti;
using tapehandler::trace;

constexpr int kMaxRecord = 32768;

// One record of the normal mode: its data length, 0 at the end of the file,
// -1 on a read error.
int read_normal(int stream, char* buffer, int* data_offset) {
  auto& t = ti[0];
  for (;;) {
    int n = dtsread(stream, buffer);
    if (n < 0) {
      dtsperror(n);
      message(0, "***error: bad block read: stream %d block %d\n", stream, t.block_offset);
      return -1;
    }
    if (n == 0) return 0;
    if (n > kMaxRecord) n = kMaxRecord;
    const int type = n >= 2 ? static_cast<int16_t>(plosk::load_be16(buffer)) : 0;
    gsphere::instart = reinterpret_cast<const gsphere::event_data_record*>(buffer);
    if (type > gsphere::kEventDataType) {
      if (trace() >= 2) std::printf("Gammasphere tape read record type %d\n", type);
      continue;
    }
    if (type < gsphere::kEventDataType) {
      if (trace() >= 2) std::printf("Gammasphere tape read record type %d\n", type);
      return 0;  // a header record inside the data ends the file
    }
    gsphere::be_words_to_host(buffer, n);
    gsphere::event_data_record rec;
    std::memcpy(&rec, buffer, sizeof rec < static_cast<size_t>(n) ? sizeof rec : static_cast<size_t>(n));
    // The data must lie inside the record read.
    const int length = 2 * static_cast<int>(rec.datawords);
    if (n < gsphere::kEventRecordHeaderBytes || rec.headerbytes < gsphere::kEventRecordHeaderBytes ||
        rec.headerbytes > n || (rec.headerbytes & 1) != 0 || rec.datawords < 0 || length > n - rec.headerbytes) {
      message(0, "***error: bad header format: stream %d block %d\n", stream, t.block_offset);
      continue;
    }
    if (length == 0) continue;  // no events in it
    ++t.block_offset;
    if (trace() >= 4)
      std::printf("Exiting Gsphere dev_read() stream %d buffer %p len %d ret %d\n", stream, static_cast<void*>(buffer),
                  rec.datawords, n);
    *data_offset = rec.headerbytes;
    if (trace() >= 5) print_lines(buffer, 1024);
    gsphere::carry_modeflags(buffer, rec.modeflags);
    if (trace() >= 4) std::printf("modeflags=@%x\n", static_cast<unsigned>(static_cast<uint16_t>(rec.modeflags)));
    return length;
  }
}

// One whole record of the raw and prescan modes.
int read_whole(int stream, char* buffer, int mode) {
  auto& t = ti[0];
  int n = dtsread(stream, buffer);
  if (n < 0) {
    dtsperror(n);
    message(0, "***error: bad block read: stream %d block %d\n", stream, t.block_offset);
    return -1;
  }
  if (n == 0) {
    if (mode != gsphere::kReadRaw && trace() >= 1) std::printf("dev_read_prescan: ret=%d\n", n);
    return 0;
  }
  if (n > kMaxRecord) n = kMaxRecord;
  ++t.block_offset;
  if (mode == gsphere::kReadRaw) {
    gsphere::be_words_to_host(buffer, n);
    if (trace() >= 4) std::printf("Exiting Gsphere dev_read() stream %d buffer %p len/ret %d\n", stream, static_cast<void*>(buffer), n);
    return n;
  }
  if (mode == gsphere::kReadPrescanSwap) gsphere::le_words_to_host(buffer, n);
  if (trace() >= 4) std::printf("Exiting Gsphere dev_read() stream %d buffer %p len/ret %d \n", stream, static_cast<void*>(buffer), n);
  if (trace() >= 5) print_lines(buffer, 1024);
  return n;
}

}  // namespace

PLUGIN_EXPORT int input_handler_init(void) {
  if (trace() >= 2) std::printf("Entering input_handler_init()...");
  tapehandler::variant = "Gammasphere";
  tapehandler::options.mount_verbosity = 0;
  tapehandler::options.first_wait = 10;
  tapehandler::options.later_wait = 60;
  tapehandler::options.open_block_offset = 1;
  tapehandler::init(1);
  message(0, "Input: Starting Gammasphere Tape handler ...\n");
  return 1;
}

PLUGIN_EXPORT int input_handler_open(int stream) {
  auto& t = ti[0];
  dtsverbose(stream, trace());
  if (trace() >= 2) std::printf("calling intape_open() stream %d ...\n", stream);
  const int r = tapehandler::intape_open(stream);
  if (r == 0) {
    t.block_offset = 1;
    t.tape_open = 1;
    tapehandler::nerrs = 0;
    if (trace() >= 2)
      std::printf("Exiting input_handler_open() stream %d devread %d ... OK\n", stream, gsphere::devread.load(std::memory_order_acquire));
    return 0;
  }
  if (r == 1) return 1;
  std::printf("Exiting intape_open() stream %d ...error\n", stream);
  return r;
}

PLUGIN_EXPORT int input_handler_setpos(int stream, int block) { return tapehandler::setpos(stream, block); }

PLUGIN_EXPORT int input_handler_read(int stream, void* buffer, int* data_offset) {
  *data_offset = 0;
  if (ti[0].tape_open == 0) return 0;
  if (trace() >= 4) std::printf("Entering input_handler_read() stream %d state %d\n", stream, input_run_state);
  const int mode = gsphere::devread.load(std::memory_order_acquire);
  char* b = static_cast<char*>(buffer);
  switch (mode) {
    case gsphere::kReadRaw:
    case gsphere::kReadPrescanSwap:
    case gsphere::kReadPrescan: return read_whole(stream, b, mode);
    default: return read_normal(stream, b, data_offset);
  }
}

PLUGIN_EXPORT int input_handler_close(int stream, int mode) { return tapehandler::close_entry(stream, mode); }

PLUGIN_EXPORT int input_handler_flush(int stream, int mode) {
  tapehandler::flush(stream, mode);
  return 0;
}

PLUGIN_EXPORT int input_handler_command(int, char*) { return 1; }

PLUGIN_EXPORT int get_free_buffer(void) { return 0; }
