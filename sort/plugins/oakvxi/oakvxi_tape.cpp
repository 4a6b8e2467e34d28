// The tape plug-ins of the Oak Ridge family over the tape input handler:
//   ZQsortInputOakRidgeTape    Oak Ridge translator, dts-oakridge tapes
//   ZQsortInputStonybrookTape  Stony Brook FERA translator, dts-oakridge tapes
//                              (OAKVXI_TAPE_STONYBROOK)
//   ZQsortInputRawVXITape      raw VXI translator, dts-garel tapes
//                              (OAKVXI_TAPE_GAREL)
// Tape blocks carry no header: the whole block is data, 16-bit words
// stored least significant byte first on Oak Ridge tapes and most
// significant byte first on GAREL tapes; either is put into this machine's
// order once, here.  A tape mark followed by a full-size block is a mark
// inside the file and is passed over; followed by anything else it ends
// the file (the tape is left in front of the next file's header).
#include <cstdio>
#include <cstring>

#include "../common/handler_common.h"
#include "dts.h"
#include "dts_variant.h"
#include "sort_input_plugin.h"
#include "tape_handler.h"
#if defined(OAKVXI_TAPE_GAREL)
#include "rawvxi_translator.h"
#elif defined(OAKVXI_TAPE_STONYBROOK)
#include "stonybrook_translator.h"
#else
#include "oakridge_translator.h"
#endif

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using tapehandler::message;
using tapehandler::ti;
using tapehandler::trace;

#if defined(OAKVXI_TAPE_GAREL)
constexpr const char* kVariant = "Garel";
constexpr int kBlock = 16384;       // data records; a longer block is cut
constexpr int kMinimum = 0;         // no short records passed over
constexpr bool kBigEndian = true;
constexpr int kDump = 16384;
#else
constexpr const char* kVariant = "Oakridge";
constexpr int kBlock = 32768;
constexpr int kMinimum = 1024;      // shorter records are passed over
constexpr bool kBigEndian = false;
constexpr int kDump = 1024;
#endif

#if defined(OAKVXI_TAPE_STONYBROOK)
char cf_file[256];  // built as the Oak Ridge plug-in builds it; not read
#endif

// The block's 16-bit words in this machine's order.
void words_to_host(void* buffer, int bytes) {
  const bool host_big = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
  if (kBigEndian != host_big) byteswap(buffer, bytes / 2, 2);
}

}  // namespace

PLUGIN_EXPORT int input_handler_init(void) {
  if (trace() >= 2) std::printf("Entering input_handler_init()...");
#if !defined(OAKVXI_TAPE_GAREL)
#if defined(OAKVXI_TAPE_STONYBROOK)
  char* cf = cf_file;
  constexpr std::size_t kSize = sizeof cf_file;
#else
  char* cf = oakridge_translator::cf_file;
  constexpr std::size_t kSize = sizeof oakridge_translator::cf_file;
  oakridge_translator::disc_variant = false;
#endif
  // A name that does not fit is left empty, so that no other file is read.
  handler_common::config_file(cf, kSize);
#endif
  tapehandler::variant = kVariant;
  tapehandler::options.mount_verbosity = 0;
  tapehandler::options.later_wait = 60;
  tapehandler::options.open_block_offset = 1;
  tapehandler::init(1);
  message(0, "Input: Starting %s Tape handler ...\n", kVariant);
  return 1;
}

PLUGIN_EXPORT int input_handler_open(int stream) { return tapehandler::open(stream); }

PLUGIN_EXPORT int input_handler_setpos(int stream, int block) { return tapehandler::setpos(stream, block); }

PLUGIN_EXPORT int input_handler_read(int stream, void* buffer, int* data_offset) {
  *data_offset = 0;
  if (ti[0].tape_open == 0) return 0;
  if (trace() >= 4) std::printf("Entering input_handler_read() stream %d state %d\n", stream, input_run_state);
  int n;
  for (;;) {
    n = dtsread(stream, buffer);
    if (n < 0) {
      dtsperror(n);
#if defined(OAKVXI_TAPE_GAREL)
      message(0, "***error: bad block read: stream %d block %d\n", stream, ti[0].block_offset);
#else
      message(0, "*** Tape read error: bad block: stream %d block %d\n", stream, ti[0].block_offset);
#endif
      return -1;
    }
    if (n > kBlock) n = kBlock;
    if (n > 0 && n < kMinimum) {
      if (trace() > 0) std::printf("dev_read: Sub-minimum length read %d\n", n);
      continue;
    }
    if (n == 0) {
      if (trace() > 0) std::printf("dev_read: ret=%d\n", n);
      n = dtsread(stream, buffer);
      if (n >= kBlock) {  // a tape mark inside the file
        n = kBlock;
        break;
      }
      // The end of the file: back in front of the mark and over it again,
      // so that the tape stands at the next file's header.
      dtsbsf(stream);
      dtsread(stream, buffer);
#if !defined(OAKVXI_TAPE_GAREL)
      std::printf("OakRidge tape_read: Skipped over filemark at block %d \n", ti[0].block_offset);
#endif
      return 0;
    }
    break;
  }
  words_to_host(buffer, n);
  ++ti[0].block_offset;
  if (trace() > 4) print_lines(buffer, kDump);
  if (trace() >= 4) std::printf("InputHandlerRead: stream %d buffer %p ret %d\n", stream, buffer, n);
#if defined(OAKVXI_TAPE_GAREL)
  if (trace() > 3) std::printf("Exiting Garel dev_read() stream %d buffer %p len %d \n", stream, buffer, n);
#else
  if (trace() > 3) std::printf("Exiting Oakridge dev_read() stream %d buffer %p len %d\n", stream, buffer, n);
#endif
  return n;
}

PLUGIN_EXPORT int input_handler_close(int stream, int mode) { return tapehandler::close_entry(stream, mode); }

PLUGIN_EXPORT int input_handler_flush(int stream, int mode) {
  tapehandler::flush(stream, mode);
  return 0;
}

PLUGIN_EXPORT int input_handler_command(int, char*) { return 1; }

PLUGIN_EXPORT int get_free_buffer(void) { return 0; }
