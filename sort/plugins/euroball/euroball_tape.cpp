// The Euroball tape plug-ins: the tape handler over one build of the dts
// library, joined with the Euroball translator.
//
//   ZQsortInputEuroballTape       labelled tapes; blocks with an
//                                 eb_block_header ("EBEVENTD"), others passed
//   ZQsortInputEuroballTapeMixed  the same blocks on tapes without labels
//                                 (EUROBALL_TAPE_UNLABELLED)
//   ZQsortInputGaspTapeEuroball   GASP-style records on GASP tapes
//                                 (EUROBALL_TAPE_GASP): data records give
//                                 their data, header, trailer and other
//                                 records are passed over
//
// A failed read is tried again a bounded number of times, then reported.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../common/handler_common.h"
#include "dts.h"
#include "euroball_translator.h"
#include "gasp_euroball_record.h"
#include "sort_input_plugin.h"
#include "tape_handler.h"
#ifdef EUROBALL_TAPE_GASP
#include "dts_variant.h"
#endif

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using tapehandler::message;
using tapehandler::ti;
using tapehandler::trace;

#ifdef EUROBALL_TAPE_GASP
constexpr bool kGasp = true;
constexpr const char* variant = "Gasp-Euroball";
#else
constexpr bool kGasp = false;
constexpr const char* variant = "Euroball";
#endif

constexpr int kEbHeader = 32;
constexpr int kGaspRecord = 32768;
constexpr int kReadTries = 10;

int event_block_length = 32768;
gasp_record::State gasp;

int read_euroball(int stream, unsigned char* buffer, int* data_offset) {
  int failures = 0;
  for (;;) {
    const int n = dtsread(stream, buffer);
    if (n < 0) {
      dtsperror(n);
      if (++failures < kReadTries) continue;
      message(0, "***error: bad block read: stream %d block %d\n", stream, ti[0].block_offset);
      return -1;
    }
    failures = 0;
    if (n == 0) {
      if (trace() >= 1) std::printf("dev_read: ret=%d\n", n);
      return 0;
    }
    ++ti[0].block_offset;
    if (n < kEbHeader || std::memcmp(buffer, "EBEVENTD", 8) != 0) continue;
    uint32_t nbytes;
    std::memcpy(&nbytes, buffer + 28, 4);
    const uint32_t room = static_cast<uint32_t>(n - kEbHeader);
    if (nbytes > room) {
      if (trace() >= 1)
        std::printf("%s stream %d: block %d nbytes %u beyond the %u bytes read\n", variant, stream, ti[0].block_offset,
                    nbytes, room);
      nbytes = room;
    }
    if (nbytes == 0) continue;
    *data_offset = kEbHeader;
    if (trace() >= 4)
      std::printf("Exiting Euroball dev_read() stream %d buffer %p len %u offset %d\n", stream,
                  static_cast<void*>(buffer), nbytes, *data_offset);
    if (trace() >= 5) print_lines(buffer, 1024);
    return static_cast<int>(nbytes);
  }
}

int read_gasp(int stream, unsigned char* buffer, int* data_offset) {
  for (;;) {
    int n = dtsread(stream, buffer);
    if (n < 0) {
      dtsperror(n);
      message(0, "***error: bad block read: stream %d block %d\n", stream, ti[0].block_offset);
      return -1;
    }
    if (n == 0) {
      if (trace() >= 1) std::printf("dev_read: ret=%d\n", n);
      return 0;
    }
    ++ti[0].block_offset;
    if (n > kGaspRecord) n = kGaspRecord;
    const int r = gasp_record::handle(buffer, n, gasp, true);
    if (trace() >= 4)
      std::printf("Exiting Gasp-Euroball dev_read() stream %d buffer %p ptr %p len %d ret %d\n", stream,
                  static_cast<void*>(buffer), static_cast<void*>(buffer + gasp_record::kHeader), n, r);
    if (trace() >= 5) print_lines(buffer, 256);
    if (r <= 0) continue;
    *data_offset = gasp_record::kHeader;
    return r;
  }
}

}  // namespace

PLUGIN_EXPORT int input_handler_init(void) {
  tapehandler::variant = variant;
  char* cf = euroball_translator::cf_file;
  handler_common::config_file(cf, sizeof euroball_translator::cf_file);
  tapehandler::options.stream_in_trace = true;  // "Input stream N: new vol_name=..."
  tapehandler::init(1);
  message(0, "Input: Starting %s Tape handler ...\n", variant);
  return 1;
}

PLUGIN_EXPORT int input_handler_open(int stream) {
  const int r = tapehandler::open(stream);
#ifdef EUROBALL_TAPE_GASP
  // The library has read the file's GASP header: its byte order holds for
  // the records that follow, until a header record says otherwise.
  gasp.swap = r == 0 && dtsgetendian(stream) == 1;
#endif
  return r;
}

// Positions the open file: block 1 or less rewinds it (the tape handler's
// reopen), a later block is reached by skipping blocks; a skip that fails
// is -1, since the next read would not give the block asked for.
PLUGIN_EXPORT int input_handler_setpos(int stream, int block) {
  if (ti[0].tape_open == 0) return 0;
  char name[32];
  std::snprintf(name, sizeof name, "%s", dtsgetfilename(stream));
  const char* volume = ti[0].current_vol_name;
  if (block < 2) {
    const int r = tapehandler::setpos(stream, block);
    if (r != 0) message(1, "Input stream %d: error, unable to rewind tape\n", stream);
    return r;
  }
  if (trace() >= 1) std::printf("Input stream %d: skip_to_block %d ...\n", stream, block);
  const int r = dtsskip(stream, block - 1);
  ti[0].block_offset = block;
  if (r > 0) {
    if (trace() >= 1)
      std::printf("[Input stream %d: file %s positioned at block %d on tape %s]\n", stream, name, block, volume);
    return 0;
  }
  if (r < 0) {
    dtsperror(r);
    message(1, "Input stream %d: error skipping to block %d for file %s on tape %s\n", stream, block, name, volume);
    return -1;
  }
  // Nothing to skip: the file ends before that block, and so will the read.
  message(1, "Input stream %d: error skipping to block %d for file %s on tape %s: at block\n", stream, block, name,
          volume);
  return 0;
}

PLUGIN_EXPORT int input_handler_read(int stream, void* buffer, int* data_offset) {
  *data_offset = 0;
  if (ti[0].tape_open == 0) return 0;
  if (trace() >= 4) std::printf("Entering input_handler_read() stream %d state %d\n", stream, input_run_state);
  auto* b = static_cast<unsigned char*>(buffer);
  return kGasp ? read_gasp(stream, b, data_offset) : read_euroball(stream, b, data_offset);
}

PLUGIN_EXPORT int input_handler_close(int stream, int mode) {
  if (ti[0].tape_open == 0) return 0;
  tapehandler::close_file(stream, mode);
  message(0, "%s stream %d: Closed\n", variant, stream);
  return 0;
}

PLUGIN_EXPORT int input_handler_flush(int stream, int mode) {
  tapehandler::flush(stream, mode);
  return 0;
}

PLUGIN_EXPORT int input_handler_command(int command, char* text) {
  if (command == 1 && !kGasp) handler_common::block_length_command(text, &event_block_length);
  return 1;
}
