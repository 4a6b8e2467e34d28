// The Gammasphere disc input handler: Gammasphere disc files (optionally a
// tape header and a file header record at the start, then event data
// records of event_block_length bytes) read through the host's disc reader,
// so plain, gzip and bzip2 files alike.  Each event data record is put into
// this machine's word order (Gammasphere records are big-endian) and its
// event data handed to the translator.
//
// Bytes read beyond the record wanted (a header record met inside the file,
// a block length shorter than the first read) are kept and read again, so
// that passing over a header record works on compressed files too.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "byteorder.h"
#include "gsphere_shared.h"
#include "handler_common.h"
#include "sort_input_plugin.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using gsphere::trace;

constexpr int kFirstRead = 204;  // a tape header, a file header and the type word behind them
constexpr int kMaxBlock = 32768;

int event_block_length = gsphere::kEventRecordBytes;
char messagebuf[128];
bool file_open = false;
bool read_since_open = false;

// Bytes read from the file and given back, read again first.
char pending[2 * SORT_INPUT_BLOCK_BYTES];
int pending_len = 0;

// Up to n bytes (fewer only at the end of the file); -1 on a read error.
int read_bytes(char* to, int n) {
  read_since_open = true;
  int got = 0;
  if (pending_len > 0) {
    got = pending_len < n ? pending_len : n;
    std::memcpy(to, pending, static_cast<size_t>(got));
    std::memmove(pending, pending + got, static_cast<size_t>(pending_len - got));
    pending_len -= got;
  }
  const int r = got < n ? handler_common::disc_read_exact(discfd, to + got, n - got) : 0;
  if (r < 0) {
    if (trace() >= 1) std::printf("Input discfileread: ret %d errno %d\n", r, errno);
    return -1;
  }
  return got + r;
}

// Gives bytes back, to be read before anything not yet read.
void unread(const char* from, int n) {
  if (n <= 0) return;
  std::memmove(pending + n, pending, static_cast<size_t>(pending_len));
  std::memcpy(pending, from, static_cast<size_t>(n));
  pending_len += n;
}

void say(const char* format, int a, int b = 0) {
  std::snprintf(messagebuf, sizeof messagebuf, format, a, b);
  sort_message(messagebuf, 0);
}

void dump_record(const char* at) { handler_common::print_words(at, 256); }

int read_record(int stream, char* buffer, int* data_offset) {
  for (;;) {
    int got = read_bytes(buffer, kFirstRead);
    if (got < 0) return -1;
    if (got < gsphere::kEventRecordHeaderBytes) return 0;  // the end of the file (or a fragment of a record)
    // Header records at the start of the bytes read.
    // A header's length must leave the type word behind it inside the
    // bytes read.
    int skipped = 0;
    bool bad = false;
    if (plosk::load_be16(buffer) == gsphere::kTapeHeaderType) {
      skipped = static_cast<int16_t>(plosk::load_be16(buffer + 2));
      bad = skipped < 4 || skipped + 4 > got;
    }
    if (!bad && plosk::load_be16(buffer + skipped) == gsphere::kFileHeaderType) {
      const int more = static_cast<int16_t>(plosk::load_be16(buffer + skipped + 2));
      skipped += more;
      bad = more < 4 || skipped + 2 > got;
    }
    if (bad) {
      say("***error: bad header format: stream %d block %d\n", stream, input_blocks_read);
      return -1;
    }
    char* const rec = buffer + skipped;
    gsphere::instart = reinterpret_cast<const gsphere::event_data_record*>(rec);
    const int want = event_block_length + skipped;
    if (want > got) {
      const int r = read_bytes(buffer + got, want - got);
      if (r < 0) return -1;
      if (r == 0) return 0;
      got += r;
    } else if (want < got) {
      unread(buffer + want, got - want);
      got = want;
    }
    const int available = got - skipped;  // bytes of the record read
    const int type = static_cast<int16_t>(plosk::load_be16(rec));
    if (type > gsphere::kEventDataType) {
      if (trace() >= 2) std::printf("Gammasphere disc read record type %d\n", type);
      continue;
    }
    if (type < gsphere::kTapeHeaderType) {
      if (trace() >= 2) std::printf("Gammasphere disc read record type %d\n", type);
      return 0;
    }
    if (type != gsphere::kEventDataType) {
      // A header record further on: reading goes on right behind it.
      std::printf("Gammasphere disc read record type %d\n", type);
      const int reclen = static_cast<int16_t>(plosk::load_be16(rec + 2));
      if (reclen < 4 || reclen > available) {
        errno = EINVAL;
        std::perror("Gsphere file seek set");
        return 0;
      }
      unread(rec + reclen, available - reclen);
      continue;
    }
    if (available < gsphere::kEventRecordHeaderBytes) return 0;
    gsphere::be_words_to_host(rec, available);
    gsphere::event_data_record h;
    std::memcpy(&h, rec, sizeof h);
    if (h.datawords <= 0) continue;  // a record without event data
    const int offset = skipped + gsphere::kEventRecordHeaderBytes;
    int length = 2 * h.datawords;
    if (length > got - offset) length = got - offset;  // a record cut short by the end of the file
    gsphere::carry_modeflags(buffer, h.modeflags);
    if (trace() >= 4) std::printf("modeflags=@%x\n", static_cast<unsigned>(static_cast<uint16_t>(h.modeflags)));
    *data_offset = offset;
    if (trace() >= 4) std::printf("Exiting Gammasphere dev_read() stream %d buffer %p ret %d\n", stream, static_cast<void*>(buffer), length);
    if (trace() >= 5 && available >= 256) dump_record(rec);
    return length;
  }
}

void close_file() {
  handler_common::disc_close(&file_open);
  pending_len = 0;
}

}  // namespace

PLUGIN_EXPORT int input_handler_init(void) {
  return handler_common::disc_init_entry(&file_open, "Gammasphere");
}

PLUGIN_EXPORT int input_handler_open(int stream) {
  pending_len = 0;
  read_since_open = false;
  return handler_common::disc_open(stream, 2, &file_open);
}

// Positions at byte (block - 1) x event_block_length by reading up to it,
// which every kind of file allows; the host positions right after an open.
PLUGIN_EXPORT int input_handler_setpos(int stream, int block) {
  (void)stream;
  if (!file_open || read_since_open) return -1;
  long long left = static_cast<long long>(block > 1 ? block - 1 : 0) * event_block_length;
  static char scratch[65536];
  while (left > 0) {
    const int n = read_bytes(scratch, left < static_cast<long long>(sizeof scratch) ? static_cast<int>(left) : static_cast<int>(sizeof scratch));
    if (n < 0) return -1;
    if (n == 0) break;  // beyond the end: the next read ends the file
    left -= n;
  }
  return 0;
}

PLUGIN_EXPORT int input_handler_read(int stream, void* buffer, int* data_offset) {
  if (trace() >= 4) std::printf("Entering input_handler_read() stream %d \n", stream);
  *data_offset = 0;
  if (!file_open) return 0;
  const int r = read_record(stream, static_cast<char*>(buffer), data_offset);
  if (r > 0 && trace() >= 4) std::printf("InputHandlerRead: stream %d buffer %p ret %d\n", stream, buffer, r);
  return r;
}

PLUGIN_EXPORT int input_handler_close(int stream, int mode) {
  (void)mode;
  close_file();
  say("Gammasphere stream %d: Closed\n", stream);
  return 0;
}

PLUGIN_EXPORT int input_handler_flush(int stream, int mode) {
  (void)stream;
  (void)mode;
  close_file();
  return 0;
}

PLUGIN_EXPORT int input_handler_command(int command, char* text) {
  if (command == 1) handler_common::block_length_command(text, &event_block_length, kMaxBlock);
  return 1;
}
