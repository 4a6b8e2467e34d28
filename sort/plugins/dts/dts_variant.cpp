// The dts tape library for tapes without ANSI labels: one source, built once
// per tape kind.  The build is chosen by the include folder that holds its
// datatape.h (variants/dts-<kind>/): tapes whose files begin with another
// laboratory's header records (GASP, Gammasphere, IN2P3, Oak Ridge, GAREL),
// tapes whose runs are found by position (VENLA) and tapes with no headers
// at all (raw, raw16, unlabelled).  The interface is that of dts.h; only
// the behaviour behind it differs.
#include "datatape.h"
#include "dts.h"
#include "dts_variant.h"

#include <fcntl.h>
#include <sys/mtio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filematch.h"
#include "dts_common.h"
#include "tapedev.h"

#if defined(DTS_BUILD_GASP)
// DTS_HEADER_BUILD marks the kinds whose files begin with header records: they find a file through
// read_headers and fill names with zeros. DTS_PLAIN_BUILD marks the kinds with one file per tape,
// which use the listed flag. VENLA defines neither and has branches of its own.
#define DTS_HEADER_BUILD 1
#define DTS_KIND "gsphere"
#define DTS_TAPE_TITLE "Gasp Tape"
constexpr int kBufferSize = 32768;
[[maybe_unused]] constexpr int kRecordLength = 32768;
#elif defined(DTS_BUILD_GSPHERE)
#define DTS_HEADER_BUILD 1
#define DTS_KIND "gsphere"
#define DTS_TAPE_TITLE "GS Tape"
// dtsmount asks for up to 17408 bytes in this buffer when it reads the volume header, so it must
// not become smaller than that.
constexpr int kBufferSize = 17408;
[[maybe_unused]] constexpr int kRecordLength = 16384;
#elif defined(DTS_BUILD_IN2P3)
#define DTS_HEADER_BUILD 1
#define DTS_KIND "in2p3"
#define DTS_TAPE_TITLE "In2p3 Tape"
constexpr int kBufferSize = 17408;
[[maybe_unused]] constexpr int kRecordLength = 16384;
#elif defined(DTS_BUILD_OAKRIDGE)
#define DTS_HEADER_BUILD 1
#define DTS_KIND "oakridge"
#define DTS_TAPE_TITLE "OakRidge Tape"
constexpr int kBufferSize = 32768;
[[maybe_unused]] constexpr int kRecordLength = 32768;
#elif defined(DTS_BUILD_GAREL)
#define DTS_HEADER_BUILD 1
#define DTS_KIND "garel"
#define DTS_TAPE_TITLE "Garel Tape"
constexpr int kBufferSize = 17408;
[[maybe_unused]] constexpr int kRecordLength = 16384;
#elif defined(DTS_BUILD_VENLA)
#define DTS_KIND "gsphere"
constexpr int kBufferSize = 32768;
[[maybe_unused]] constexpr int kRecordLength = 32768;
#elif defined(DTS_BUILD_RAW)
#define DTS_PLAIN_BUILD 1
#define DTS_KIND "gsphere"
constexpr int kBufferSize = 32768;
[[maybe_unused]] constexpr int kRecordLength = 32768;
#elif defined(DTS_BUILD_RAW16)
#define DTS_PLAIN_BUILD 1
#define DTS_KIND "gsphere"
constexpr int kBufferSize = 17408;
[[maybe_unused]] constexpr int kRecordLength = 16384;
#elif defined(DTS_BUILD_UNLABELLED)
#define DTS_PLAIN_BUILD 1
#define DTS_KIND "gsphere"
// open_for_writing takes kBufferSize as its upper limit, so this kind accepts blocks of up to
// 34000 bytes, above its default of 32768.
constexpr int kBufferSize = 34000;
[[maybe_unused]] constexpr int kRecordLength = 32768;
#else
#error "no dts build selected: put one variants/dts-<kind> folder on the include path"
#endif

namespace {

// The answer of dtsversion in these builds; it is separate from DTS_VERSION in dts.h.
constexpr int kVariantVersion = 1;
// Records this short, met among data, are header or trailer records.
[[maybe_unused]] constexpr int kHeaderRecordMax = 256;

// The file last named on a stream. The filename holds 80 characters and the volume 6, each with a
// terminator. blen and rlen are in bytes, and blocks counts the records passed since the open or
// the last dtsrewind.
struct file_data {
  char filename[81];
  char volume[7];
  int blen;
  int rlen;
  int blocks;
  char format;
  bool blocking;
  bool hdr34;  // unused here
};

// The state that the calls test before they touch the tape: dtsopen wants vol_mounted set and
// file_open clear, while reading, skipping and rewinding want file_open set. just_mounted lets the
// first Gammasphere write open look for the end of the data.
struct device_info {
  int fd;  // 0: none
  bool vol_mounted;
  bool just_mounted;
  bool file_open;
  file_data fdata;
};

// GASP file header (the first 32 bytes of the file's first record).
struct gasp_file_hdr {
  int16_t rec_klen;
  uint16_t rec_num;
  uint16_t run_num;
  char recid[2];
  int16_t header_len;
  int16_t tape_num;
  int16_t tape_part;
  int16_t data_source;
  uint32_t byte_order;
  char gasp_string[6];
  int16_t padding1, padding2, padding3;
};
// The header is filled by memcpy from the tape block, so the compiler must add no padding. Eight
// 2-byte fields put byte_order at offset 16, and 4 + 6 + 6 more bytes make 32.
static_assert(sizeof(gasp_file_hdr) == 32);

// Everything one stream owns. buffer is scratch space shared by header reads, the probe at close
// and padded writes, so its content does not survive the next such call.
struct stream_info {
  char buffer[kBufferSize];
  int bufpos;
  char reclen_text[8];
  int verbose;
  int wildcard;
#if defined(DTS_PLAIN_BUILD)
  // A wildcard open gave the tape's one file since the tape was last at its
  // start by request (mount, or an open that rewinds).
  bool listed;
#endif
#if !defined(DTS_EARLIER_BUILD)
  dts_bailout_routine bailout;
#endif
#if defined(DTS_BUILD_GASP)
  gasp_file_hdr file_hdr;
  unsigned char tape_hdr[112];  // never filled
#elif defined(DTS_BUILD_GSPHERE)
  unsigned char tape_hdr[112];
  unsigned char file_hdr[90];
#elif defined(DTS_BUILD_IN2P3)
  char fileh[256];
  char eventh[256];
#elif defined(DTS_BUILD_OAKRIDGE)
  unsigned char file_hdr[256];
#elif defined(DTS_BUILD_GAREL)
  char volume_hdr[80];
  char file_hdr[80];
#elif defined(DTS_BUILD_VENLA)
  uint16_t run_counter;  // runs before the tape position
#endif
  device_info dev;
};

// Static storage starts at zero, so before its first mount a stream has no descriptor, no volume
// and no open file. Stream n lives in si[n - 1].
stream_info si[DTS_STREAMS];
char filename_result[32];

// Must be tested before si is indexed: streams count from 1, and stream 0 would reach in front of
// the array.
bool valid_stream(int stream) { return stream >= 1 && stream <= DTS_STREAMS; }

#if !defined(DTS_EARLIER_BUILD)
using dtscommon::dummy_bailout_routine;
#endif
using dtscommon::is_wildcard;
using dtscommon::toupperstring;
using dtscommon::verbose_line;
using dtscommon::verbose_perror;

// Big- and little-endian fields of the header records, whatever the host.
[[maybe_unused]] int16_t be16(const unsigned char* p) { return static_cast<int16_t>((p[0] << 8) | p[1]); }
// Each byte is widened to unsigned before the shift, since a top byte of 0x80 or more shifted by
// 24 would overflow an int. The bytes 2A 01 00 00 give 0x12A, which is 298.
[[maybe_unused]] int32_t le32(const unsigned char* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

// The file name as the open gives it: zero-filled in the header builds,
// blank-filled in the others.
void set_filename(file_data& f, const char* name) {
#if defined(DTS_HEADER_BUILD)
  std::memset(f.filename, 0, sizeof f.filename);
#else
  std::memset(f.filename, ' ', sizeof f.filename - 1);
  f.filename[sizeof f.filename - 1] = '\0';
#endif
  // At most 80 bytes are copied, without the name's terminator; the zero in the last byte, set
  // above, ends the string in both kinds of filling.
  std::memcpy(f.filename, name, std::min(std::strlen(name), sizeof f.filename - 1));
}

// Cuts at the first blank, which makes blank-filled and zero-filled names compare alike: "run3"
// followed by 77 blanks gives "run3". size must be at least 1, because the terminator is written
// in any case.
void trimmed_name(const char* name, char* out, size_t size) {
  size_t n = 0;
  while (name[n] != '\0' && name[n] != ' ' && n + 1 < size) {
    out[n] = name[n];
    ++n;
  }
  out[n] = '\0';
}

// ---- device ------------------------------------------------------------------

int tape_op(stream_info& s, short op, int count) { return dtscommon::tape_op(s.dev.fd, op, count); }

void device_file(const char* device, char* path, size_t size) { dtscommon::device_file(device, path, size); }

// A stream that already has a descriptor keeps it, and the device name and mode given now are not
// looked at. To change the drive or the mode, dismount first.
int open_tape_device(stream_info& s, const char* device, int mode) {
  if (s.dev.fd != 0) {
    verbose_line(s, "dts: Stream already open\n");
    return 0;
  }
  char path[160];
  device_file(device, path, sizeof path);
  // Writing opens the drive for reading too, because the Gammasphere and GAREL mounts read the
  // volume header and the Gammasphere write open reads its way to the end of the data.
  const int fd = tapedev::open(path, mode == DTS_WRITE_MODE ? O_RDWR : O_RDONLY);
  if (fd < 0) return -1;
  s.dev.fd = fd;
  return 0;
}

// Setting fd back to 0 marks the stream as having no device, so a second call does nothing and the
// next mount opens the drive anew.
void close_tape_device(stream_info& s) {
  if (s.dev.fd != 0) tapedev::close(s.dev.fd);
  s.dev.fd = 0;
}

void fix2gblimit(stream_info& s) { dtscommon::fix2gblimit(s.dev.fd); }

int read_block(stream_info& s, void* buffer, size_t size) { return dtscommon::read_block(s.dev.fd, buffer, size); }

[[maybe_unused]] int write_block(stream_info& s, const void* data, size_t size) {
  return dtscommon::write_block(s.dev.fd, data, size);
}

// Describes a file in which one block is one record. dtsread takes its request size from these
// lengths, so they also set how large the caller's buffer must be.
[[maybe_unused]] void set_fixed(file_data& f, int length) {
  f.format = 'F';
  f.blocking = false;
  f.blen = length;
  f.rlen = length;
}

// The hex dump of header records: one line per started group of 32 bytes.
[[maybe_unused]] void print_lines(const void* address, int bytes) {
  const unsigned char* p = static_cast<const unsigned char*>(address);
  for (int at = 0; at < bytes; at += 32) {
    std::printf("EB translate %p:", static_cast<const void*>(p + at));
    for (int g = 0; g < 8; ++g) {
      // Starts at zero so that bytes past the end print as 00. For 90 bytes the third line begins
      // at 64 and shows 26 real bytes, then six zeros.
      unsigned char b[4] = {};
      for (int k = 0; k < 4; ++k) {
        if (at + g * 4 + k < bytes) b[k] = p[at + g * 4 + k];
      }
      std::printf(" %02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
    }
    std::printf("\n");
  }
  std::fflush(stdout);
}

// ---- header readers -----------------------------------------------------------

#if defined(DTS_BUILD_GASP)
int gasp_endian(stream_info& s) {
  const gasp_file_hdr& h = s.file_hdr;
  std::printf("Gasp-Euroball Header: recnum %d runnum %d tapenum %d byte_order %x ...\n", h.rec_num, h.run_num,
              h.tape_num, h.byte_order);
  std::fflush(stdout);
  // An answer of 1 means the 16-bit words must be swapped. On a little-endian host the bytes FF 00
  // F0 0F under HG read as 0x0FF000FF, which gives 1. After the swap the same header reads GH with
  // 0xF00FFF00, which gives 0.
  if (std::memcmp(h.recid, "HG", 2) == 0) return h.byte_order == 0xFF00F00Fu ? 0 : 1;
  if (std::memcmp(h.recid, "GH", 2) == 0) return h.byte_order == 0xF00FFF00u ? 0 : 1;
  return 0;
}

// The header readers share one set of answers, on which open_for_reading acts: 0 for a header
// taken over, -50 for a failed read, -11 for a tape mark where a header was due, and -12 for a
// record that is no header of this kind. The file name and lengths are set after the checks, so a
// failure leaves the earlier ones standing.
int read_gasp_headers(stream_info& s) {
  file_data& f = s.dev.fdata;
  verbose_line(s, "read_gasp_headers: 1\n");
  const int n = read_block(s, s.buffer, kBufferSize);
  if (s.verbose != 0) {
    if (n < 0) std::perror("read_gasp_headers");
    std::fprintf(stderr, "read_gasp_headers: read returned %x \n", static_cast<unsigned>(n));
  }
  if (n < 0) return -50;
  if (n == 0) return -11;
  if (n != 32768) return -12;
  verbose_line(s, "read_gasp_headers: 2\n");
  std::memcpy(&s.file_hdr, s.buffer, sizeof s.file_hdr);
  if (std::memcmp(s.file_hdr.recid, "HG", 2) != 0 && std::memcmp(s.file_hdr.recid, "GH", 2) != 0) {
    verbose_line(s, "read_gasp_headers: Wrong header record %.2s\n", s.file_hdr.recid);
    return -12;
  }
  verbose_line(s, "read_gasp_headers: 3\n");
  if (gasp_endian(s) == 1) {
    // The 16 16-bit words of the header, each swapped.
    unsigned char* p = reinterpret_cast<unsigned char*>(&s.file_hdr);
    // Swapping pairs is right for the 16-bit fields such as run_num, which is used below. It also
    // turns the two letters of recid round, so either order must be accepted wherever recid is
    // tested.
    for (size_t i = 0; i + 1 < sizeof s.file_hdr; i += 2) std::swap(p[i], p[i + 1]);
  }
  char name[32];
  // Uses run_num after the swap, so run 7 is named run7 whichever byte order the tape has.
  std::snprintf(name, sizeof name, "run%d", s.file_hdr.run_num);
  set_filename(f, name);
  set_fixed(f, 32768);
  verbose_line(s, "read_gasp_headers: 4\n");
  verbose_line(s, "read_gasp_headers: %.2s run%d\n", s.file_hdr.recid, s.file_hdr.run_num);
  verbose_line(s, "file %.*s\n", static_cast<int>(std::strlen(f.filename)), f.filename);
  verbose_line(s, "block length %i, maximum record length %i\n", f.blen, f.rlen);
  return 0;
}
#endif

#if defined(DTS_BUILD_GSPHERE)
// Gammasphere header fields are big-endian on tape.
int read_gsphere_headers(stream_info& s) {
  // A file header is told from other records by its length of exactly 90 bytes and by the value 2
  // in its first field; the volume header checked in dtsmount carries 1 there.
  file_data& f = s.dev.fdata;
  const int n = read_block(s, s.buffer, kBufferSize);
  if (n < 0) return -50;
  if (n == 0) return -11;
  if (n != 90) return -12;
  if (s.verbose != 0) print_lines(s.buffer, 90);
  std::memcpy(s.file_hdr, s.buffer, 90);
  if (be16(s.file_hdr) != 2) return -12;
  char name[32];
  // Bytes 6 and 7 hold the run number, high byte first: 00 2A gives run42.
  std::snprintf(name, sizeof name, "run%d", be16(s.file_hdr + 6));
  set_filename(f, name);
  set_fixed(f, 16384);
  verbose_line(s, "file %s\n", f.filename);
  verbose_line(s, "block length %i, maximum record length %i\n", f.blen, f.rlen);
  return 0;
}

// Puts one tape mark on the tape. dtsclose calls this after writing a mark of its own, so a
// written file ends with two marks.
int write_gsphere_headers(stream_info& s) {
  if (tape_op(s, MTWEOF, 1) != 0) {
    verbose_perror(s, "write_gsphere_headers");
    return -50;
  }
  return 0;
}
#endif

#if defined(DTS_BUILD_IN2P3)
// An IN2P3 file begins with two records of 16384 bytes, FILEH and then EVENTH, and the run number
// is in the second. On success the tape stands after both, which is why dtsclose has to step back
// two records.
int read_in2p3_headers(stream_info& s) {
  file_data& f = s.dev.fdata;
  int n = read_block(s, s.buffer, kBufferSize);
  if (s.verbose != 0) {
    if (n < 0) std::perror("read_in2p3_headers");
    std::fprintf(stderr, "read_in2p3_headers: read returned %x \n", static_cast<unsigned>(n));
  }
  if (n < 0) return -50;
  if (n == 0) return -11;
  if (n != 16384) return -12;
  std::memcpy(s.fileh, s.buffer, sizeof s.fileh);
  if (std::memcmp(s.fileh, " FILEH  ", 8) != 0) {
    verbose_line(s, "read_in2p3_headers: Wrong header record %.8s\n", s.fileh);
    return -12;
  }
  n = read_block(s, s.buffer, kBufferSize);
  if (n < 0) return -50;
  // The tape ended after the first header record. This is answered as the end of the volume, as it
  // is for a mark in front of the first record.
  if (n == 0) {
    verbose_line(s, "read_in2p3_headers: Wrong read length %d\n", n);
    return -11;
  }
  if (n != 16384) {
    verbose_line(s, "read_in2p3_headers: Wrong read length %d\n", n);
    return -12;
  }
  std::memcpy(s.eventh, s.buffer, sizeof s.eventh);
  if (std::memcmp(s.eventh, " EVENTH ", 8) != 0) {
    verbose_line(s, "read_in2p3_headers: Wrong header record %.8s\n", s.eventh);
    return -12;
  }
  // The run number as decimal text in bytes 73..80.
  char text[9];
  std::memcpy(text, s.eventh + 73, 8);
  text[8] = '\0';
  // atoi skips leading blanks and stops at the first character that is no digit, so "      42"
  // gives run42 and a field without digits gives run0.
  const int run = std::atoi(text);
  verbose_line(s, "read_in2p3_headers: %.8s run %s = %d\n", s.eventh, text, run);
  char name[32];
  std::snprintf(name, sizeof name, "run%d", run);
  set_filename(f, name);
  set_fixed(f, 16384);
  return 0;
}

[[maybe_unused]] int write_in2p3_headers(stream_info&) { return 0; }
#endif

#if defined(DTS_BUILD_OAKRIDGE)
// The header is one record of exactly 256 bytes, so a data block of another length is answered
// with -12. The number at bytes 128 to 131 becomes the name, run298 for 2A 01 00 00.
int read_oakridge_headers(stream_info& s) {
  file_data& f = s.dev.fdata;
  const int n = read_block(s, s.buffer, kBufferSize);
  if (n < 0) return -50;
  if (n == 0) return -11;
  if (n != 256) return -12;
  if (s.verbose != 0) print_lines(s.buffer, 256);
  std::memcpy(s.file_hdr, s.buffer, 256);
  // headernumber is stored least-significant byte first.
  char name[32];
  std::snprintf(name, sizeof name, "run%d", le32(s.file_hdr + 128));
  set_filename(f, name);
  set_fixed(f, 32768);
  return 0;
}

[[maybe_unused]] int write_oakridge_headers(stream_info&) { return -50; }
#endif

#if defined(DTS_BUILD_GAREL)
// GAREL files carry a label text instead of a run number. A record of another length than 80 bytes
// gives -12 before the label is looked at.
int read_garel_headers(stream_info& s) {
  file_data& f = s.dev.fdata;
  const int n = read_block(s, s.buffer, kBufferSize);
  verbose_line(s, "read_garel_headers: read returned %x \n", static_cast<unsigned>(n));
  if (n < 0) return -50;
  if (n == 0) return -11;
  std::memcpy(s.file_hdr, s.buffer, 80);
  if (n != 80) return -12;
  // The label text from byte 4 up to its first zero byte (at most 40).
  char label[41];
  std::memcpy(label, s.file_hdr + 4, 40);
  label[40] = '\0';
  verbose_line(s, "read_garel_headers: %s \n", label);
  // The label itself becomes the file name. wanted_file compares it up to its first blank, so a
  // selection must be written for that first word.
  set_filename(f, label);
  set_fixed(f, 16384);
  return 0;
}

[[maybe_unused]] int write_garel_headers(stream_info&) { return 0; }
#endif

#if defined(DTS_HEADER_BUILD)
// Gives the build's reader a common name, so that open_for_reading and dtsclose need not know
// which kind of header they meet.
int read_headers(stream_info& s) {
#if defined(DTS_BUILD_GASP)
  return read_gasp_headers(s);
#elif defined(DTS_BUILD_GSPHERE)
  return read_gsphere_headers(s);
#elif defined(DTS_BUILD_IN2P3)
  return read_in2p3_headers(s);
#elif defined(DTS_BUILD_OAKRIDGE)
  return read_oakridge_headers(s);
#else
  return read_garel_headers(s);
#endif
}
#endif

// ---- open ------------------------------------------------------------------------

// Is the file named by the stream the one asked for?  1 yes, 0 no, -1 the
// selection list is used up.
[[maybe_unused]] int wanted_file(stream_info& s, const char* name, datarec* record) {
  // Comparing the trimmed copy keeps the blank filling of the VENLA names out of the match.
  char tapename[81];
  trimmed_name(s.dev.fdata.filename, tapename, sizeof tapename);
  if (s.wildcard != 0) {
    // With a run record the selection list decides, and it may answer -1; without one the name is
    // treated as a plain pattern.
    return record != nullptr ? is_fileok(name, tapename, record) : patternMatch(name, tapename);
  }
  // Only the length of the requested name is compared, case ignored, so run1 also accepts run12,
  // and an empty name accepts the first file met.
  return strncasecmp(tapename, name, std::strlen(name)) == 0 ? 1 : 0;
}

// The common end of the successful read opens. set_filename and set_fixed must have run before it,
// because the lengths handed to the caller come from f. Both length pointers are written without a
// test and must not be null.
int file_opened(stream_info& s, int* blocklen, int* reclen, datarec* record) {
  file_data& f = s.dev.fdata;
  if (s.verbose != 0 || s.wildcard != 0) {
    std::printf("dtsopen: file opened %s\n", f.filename);
    std::fflush(stdout);
  }
  // The name found is handed back only for a wildcard open with a run record, where the caller
  // cannot know beforehand which file the list will give.
  if (s.wildcard != 0 && record != nullptr) {
#if defined(DTS_EARLIER_BUILD)
    // The older run record takes the name in actual_file_name.
    char tapename[sizeof record->actual_file_name];
    trimmed_name(f.filename, tapename, sizeof tapename);
    std::memcpy(record->actual_file_name, tapename, sizeof tapename);
#else
    char tapename[sizeof record->last_file_name];
    trimmed_name(f.filename, tapename, sizeof tapename);
    std::memcpy(record->last_file_name, tapename, sizeof tapename);
#endif
  }
  s.dev.file_open = true;
  f.blocks = 0;
  *blocklen = f.blen;
  *reclen = f.rlen;
  s.bufpos = 0;
  return 0;
}

// Searches forward from the present tape position, so files already passed are found again only
// after a rewind. On success the tape stands behind the headers, if the kind has any, at the place
// where dtsread goes on.
int open_for_reading(stream_info& s, int stream, const char* name, int* blocklen, int* reclen, int rewind,
                     datarec* record) {
  if (rewind != 0) {
    verbose_line(s, "rewinding...\n");
    if (tape_op(s, MTREW, 1) != 0) {
      verbose_perror(s, "dtsopen");
      return -50;
    }
#if defined(DTS_BUILD_GSPHERE)
    // After a rewind the volume header comes first again. It is read past here, because
    // read_headers would reject its 112 bytes and then skip to the next tape mark.
    read_block(s, s.buffer, 112);
#elif defined(DTS_BUILD_GAREL)
    read_block(s, s.buffer, 80);
    read_block(s, s.buffer, 80);
#elif defined(DTS_BUILD_VENLA)
    // The counter must follow the tape: at its start no run has been passed, so the next candidate
    // is run1.
    s.run_counter = 0;
#endif
  }
#if defined(DTS_HEADER_BUILD)
  [[maybe_unused]] const bool rewind_on_end =
#if defined(DTS_BUILD_GSPHERE) || defined(DTS_BUILD_OAKRIDGE) || defined(DTS_BUILD_GAREL)
      true;
#else
      false;
#endif
  // The search ends at a match, at the end of the volume or of the list, at a failed tape
  // operation, or when the bail-out routine answers nonzero. That routine is asked before each
  // skip, since spacing over a long file can take a while.
  for (;;) {
    const int h = read_headers(s);
#if defined(DTS_BUILD_GASP)
    verbose_line(s, "read_gasp_headers(..) returned %d\n", h);
#elif defined(DTS_BUILD_IN2P3)
    verbose_line(s, "read_in2p3_headers(..) returned %d\n", h);
#elif defined(DTS_BUILD_GAREL)
    verbose_line(s, "read_garel_headers(..) returned %d\n", h);
#endif
    if (h == -11 || h == -50) {
      // After this rewind a later open without the rewind flag starts from the beginning of the
      // tape. The GASP and IN2P3 builds leave the tape where it stopped.
      if (rewind_on_end) tape_op(s, MTREW, 1);
      verbose_line(s, h == -11 ? "dtsopen: at EOM\n" : "dtsopen: error reading file headers\n");
      return h;
    }
    if (h == -12) {
      // Not a file's header: the file is passed over, never matched by the
      // name of a file read earlier.
      if (s.bailout() != 0) return -14;
      // Moves behind the next tape mark, where the next header may stand. Without it the loop
      // would test the following data records one by one.
      if (tape_op(s, MTFSF, 1) != 0) {
        verbose_perror(s, "dtsopen");
        return -50;
      }
      continue;
    }
    const int wanted = wanted_file(s, name, record);
    if (wanted < 0) {
      // A used-up selection list is reported like the end of the volume, so a caller that loops
      // over files needs one test for both.
      tape_op(s, MTREW, 1);
      return -11;
    }
    if (wanted != 0) break;
    if (s.bailout() != 0) return -14;
    verbose_line(s, "dtsopen: wrong file, skipping...\n");
    std::printf(DTS_TAPE_TITLE " open stream %d: wrong file <%s> skipping...\n", stream, s.dev.fdata.filename);
    std::fflush(stdout);
    if (tape_op(s, MTFSF, 1) != 0) {
      verbose_perror(s, "dtsopen");
      return -50;
    }
  }
  return file_opened(s, blocklen, reclen, record);
#elif defined(DTS_BUILD_VENLA)
  for (;;) {
    // VENLA runs have no names on tape, so the position is the name: the counter is raised first,
    // and the first run after a mount or rewind becomes run1.
    ++s.run_counter;
    char run[32];
    std::snprintf(run, sizeof run, "run%d", s.run_counter);
    set_filename(s.dev.fdata, run);
    const int wanted = wanted_file(s, name, record);
    if (wanted < 0) {
      tape_op(s, MTREW, 1);
      s.run_counter = 0;
      return -11;
    }
    if (wanted != 0) break;
    if (s.bailout() != 0) return -14;
    verbose_line(s, "dtsopen: wrong file, skipping...\n");
    std::printf("Tape open, stream %d: wrong file <%s>, skipping...\n", stream, run);
    std::fflush(stdout);
    // A VENLA run spans two tape marks, just as dtsread passes the first mark and ends at the
    // second. One spacing would stop inside the run and put run_counter out of step with the tape.
    for (int k = 0; k < 2; ++k) {
      if (tape_op(s, MTFSF, 1) != 0) {
        verbose_perror(s, "dtsopen");
        return -50;
      }
    }
  }
  set_fixed(s.dev.fdata, 32768);
  return file_opened(s, blocklen, reclen, record);
#else
  (void)stream, (void)name;
  // The tape holds one file, so a wildcard list over it names that file
  // once: its next open is the end of the volume.  (Every read close
  // rewinds, and the list would give the same data again without end.)
  if (rewind != 0) s.listed = false;
  if (s.wildcard != 0 && s.listed) {
    verbose_line(s, "dtsopen: at EOM\n");
    return -11;
  }
  // An open by an exact name clears the flag. So run* succeeds once and then gives -11, until an
  // open with rewind, an exact name or a new mount comes between.
  s.listed = s.wildcard != 0;
#if defined(DTS_BUILD_UNLABELLED)
  set_filename(s.dev.fdata, "runx");
#else
  set_filename(s.dev.fdata, "run1");
#endif
  set_fixed(s.dev.fdata, kRecordLength);
  return file_opened(s, blocklen, reclen, record);
#endif
}

int open_for_writing(stream_info& s, const char* name, int* blocklen, int* reclen) {
  (void)name;
  file_data& f = s.dev.fdata;
#if defined(DTS_BUILD_GASP) || defined(DTS_BUILD_IN2P3) || defined(DTS_BUILD_GAREL)
  (void)f, (void)blocklen, (void)reclen;
  return 0;
#elif defined(DTS_BUILD_OAKRIDGE)
  (void)f, (void)blocklen, (void)reclen;
  return -10;
#elif defined(DTS_BUILD_GSPHERE)
  // Zero lengths ask for the defaults and are filled in for the caller: 0 and 0 become 16384 and
  // 16384, while a block of 8192 with record 0 gives records of 8192. The checks follow, so they
  // see the filled values.
  if (*blocklen == 0) *blocklen = 16384;
  if (*reclen == 0) *reclen = *blocklen;
  if (*reclen > *blocklen || *reclen < 1) {
    verbose_line(s, "dtsopen: invalid record size %i", *reclen);
    return -16;
  }
  if (*blocklen < 1024 || *blocklen > 16384) {
    verbose_line(s, "dtsopen: invalid block size %i", *blocklen);
    return -17;
  }
  f.format = 'F';
  f.blocking = false;
  f.blen = *blocklen;
  f.rlen = *reclen;
  // The search is made once per mount; later write opens go on from where the last close left the
  // tape.
  if (s.dev.just_mounted) {
    s.dev.just_mounted = false;
    // The end of the data: past every file (header, data, two marks).
    int n = read_block(s, s.buffer, 90);
    while (n == 90) {
      if (tape_op(s, MTFSF, 3) != 0) {
        std::perror("dtsopen");
        return -12;
      }
      n = read_block(s, s.buffer, 90);
    }
    if (n == 0) {
      // The read that answered 0 has already passed the tape mark, so the tape is moved back in
      // front of it.
      if (tape_op(s, MTBSF, 1) != 0) return -50;
    } else if (n > 0) {
      return -50;
    }
  }
  std::memcpy(s.file_hdr, s.buffer, 90);
  char run[32];
  std::snprintf(run, sizeof run, "run%d", be16(s.file_hdr + 6));
  set_filename(f, run);
  toupperstring(f.filename);
  verbose_line(s, "dtsopen: writing headers\n");
  if (write_gsphere_headers(s) != 0) return -50;
  s.dev.file_open = true;
  f.blocks = 0;
  s.bufpos = 0;
  return 0;
#else
#if defined(DTS_BUILD_VENLA) || defined(DTS_BUILD_UNLABELLED)
  // The default depends on the kind: 32768 for VENLA and unlabelled tapes, 16384 for the two raw
  // kinds. A record length of 0 then takes the block length.
  if (*blocklen == 0) *blocklen = 32768;
#else
  if (*blocklen == 0) *blocklen = 16384;
#endif
  if (*reclen == 0) *reclen = *blocklen;
  // The block is written from the stream's buffer when the caller's record
  // is short, so it must fit there.
  if (*blocklen < 1 || *blocklen > kBufferSize) {
    verbose_line(s, "dtsopen: invalid block size %i", *blocklen);
    return -17;
  }
  f.format = 'F';
  f.blocking = false;
  f.blen = *blocklen;
  f.rlen = *reclen;
  s.dev.just_mounted = false;
#if defined(DTS_BUILD_VENLA)
  // The new run is numbered by its position, as in reading: after two runs have been counted, this
  // one becomes run3, and RUN3 once it is in capitals.
  ++s.run_counter;
  char run[32];
  std::snprintf(run, sizeof run, "run%d", s.run_counter);
  set_filename(f, run);
#else
  set_filename(f, "run1");
#endif
  toupperstring(f.filename);
  s.dev.file_open = true;
  f.blocks = 0;
  s.bufpos = 0;
  return 0;
#endif
}

}  // namespace

extern "C" {

// Opens the drive, rewinds it and, for Gammasphere and GAREL tapes, proves the first record to be
// a volume header before the stream counts as mounted. The name and mode are checked before the
// device is touched, so a bad argument moves no tape.
int dtsmount(int stream, const char* volume, const char* device, int mode) {
  if (!valid_stream(stream)) {
    std::printf("dtsinit: Invalid stream number %d\n", stream);
    return -81;
  }
  stream_info& s = si[stream - 1];
  if (volume == nullptr) volume = "";
#if defined(DTS_BUILD_GSPHERE)
  constexpr size_t kNameMax = 8;
#elif defined(DTS_BUILD_GAREL)
  constexpr size_t kNameMax = 12;
#else
  constexpr size_t kNameMax = 6;
#endif
  if (std::strlen(volume) > kNameMax) {
    verbose_line(s, "dtsmount: vol name too long %s\n", volume);
    return -6;
  }
#if defined(DTS_BUILD_OAKRIDGE)
  {
    // The digits begin at the fifth character: ABCD12 passes with 12, while ABCD and ABCDX1 are
    // refused with -6. With the limit of 6 characters, one or two digits are possible.
    const char* digits = std::strlen(volume) > 4 ? volume + 4 : "";
    bool ok = *digits != '\0';
    for (const char* p = digits; *p != '\0'; ++p) ok = ok && std::isdigit(static_cast<unsigned char>(*p));
    if (!ok) {
      verbose_line(s, "dtsmount: vol name invalid %s\n", volume);
      return -6;
    }
  }
#endif
  if (mode != DTS_READ_MODE && mode != DTS_WRITE_MODE) return -1;
  if (open_tape_device(s, device, mode) != 0) {
    verbose_line(s, "error during open\n");
    return -2;
  }
  // The header checks below read the first record, so the tape must stand at its start whatever
  // was done on the drive before.
  if (tape_op(s, MTREW, 1) != 0) {
    verbose_perror(s, "dtsmount");
    return -50;
  }
  file_data& f = s.dev.fdata;
  // Clearing all seven bytes matters because the copies that follow write at most 6 characters and
  // may leave out the terminator. A Gammasphere name may have 8 characters, of which 6 are kept.
  std::memset(f.volume, 0, sizeof f.volume);
#if defined(DTS_BUILD_GSPHERE)
  std::memset(s.buffer, ' ', 112);
  // Asks for far more than 112 bytes, so that a longer first record shows by its length instead of
  // passing for a volume header.
  const int n = read_block(s, s.buffer, mode == DTS_READ_MODE ? 17408 : 16384);
  if (s.verbose != 0) print_lines(s.buffer, 112);
  if (n <= 0 || n != 112) {
    close_tape_device(s);
    std::printf("dtsmount: Invalid header record length %d/%d\n", n, 112);
    std::fflush(stdout);
    verbose_line(s, n <= 0 ? "dtsmount: Uninitialised tape\n" : "dtsmount: volhdr header has wrong length\n");
    // No data at all counts as an uninitialised tape (-7), a record of another length as a foreign
    // format (-5). The device is closed in both cases, so the next mount opens it again.
    return n <= 0 ? -7 : -5;
  }
  const int type = be16(reinterpret_cast<const unsigned char*>(s.buffer));
  if (type != 1) {
    close_tape_device(s);
    std::printf("dtsmount: first block not volhdr header, type %d\n", type);
    std::fflush(stdout);
    verbose_line(s, "dtsmount: first block not volhdr header\n");
    return -5;
  }
  std::memcpy(s.tape_hdr, s.buffer, 112);
  std::strncpy(f.volume, volume, 6);
#elif defined(DTS_BUILD_GAREL)
  std::memset(s.buffer, ' ', 80);
  const int n = read_block(s, s.buffer, mode == DTS_READ_MODE ? 17408 : 16384);
  std::memcpy(s.volume_hdr, s.buffer, 80);
  if (n <= 0 || n != 80) {
    close_tape_device(s);
    std::printf("dtsmount: Invalid header record length %d/%d\n", n, 80);
    std::fflush(stdout);
    verbose_line(s, n <= 0 ? "dtsmount: Uninitialised tape\n" : "dtsmount: vol1 header has wrong length\n");
    return n <= 0 ? -7 : -5;
  }
  char wanted[7], label[7];
  // Pads the name to the six columns of the label and cuts a longer one: AB1 is compared as "AB1"
  // and three blanks, with bytes 4 to 9 of the header, case ignored.
  std::snprintf(wanted, sizeof wanted, "%-6s", volume);
  std::memcpy(label, s.volume_hdr + 4, 6);
  label[6] = '\0';
  if (strncasecmp(wanted, label, 6) != 0) {
    close_tape_device(s);
    std::printf("dtsmount: wrong volume <%6s> (%6s)\n", label, wanted);
    std::fflush(stdout);
    return -4;
  }
  std::memcpy(f.volume, label, 7);
#elif defined(DTS_BUILD_IN2P3) || defined(DTS_BUILD_OAKRIDGE)
  std::strncpy(f.volume, volume, 6);
#else
  std::memcpy(f.volume, "TAPE", 4);
#endif
#if defined(DTS_BUILD_VENLA)
  s.run_counter = 0;
#endif
#if defined(DTS_PLAIN_BUILD)
  s.listed = false;
#endif
  // Set last, after the checks have passed. Clearing file_open means a mount also ends any file
  // that was still open on the stream.
  s.dev.vol_mounted = true;
  s.dev.just_mounted = true;
  s.dev.file_open = false;
  verbose_line(s, "volume %s mounted\n", f.volume);
  return 0;
}

int dtslabel(int, const char*, const char*) { return 0; }

// Tests the stream number, the mount and the open file in that order before any tape movement,
// then hands over to the routine for the mode.
int dtsopen(int stream, const char* name, int mode, int* blocklen, int* reclen, int rewind, datarec* record) {
  if (!valid_stream(stream)) return -81;
  stream_info& s = si[stream - 1];
#if !defined(DTS_EARLIER_BUILD)
  // The search loops call the routine without testing it, so a stream that never named one gets
  // the dummy here.
  if (s.bailout == nullptr) s.bailout = dummy_bailout_routine;
#endif
  if (name == nullptr) name = "";
  // Kept in the stream because wanted_file and file_opened need it later. A range such as 12-15
  // counts as a wildcard through its hyphen, and so does any single name that contains one.
  s.wildcard = is_wildcard(name) ? 1 : 0;
  if (!s.dev.vol_mounted) {
    verbose_line(s, "dtsopen: volume not mounted\n");
    return -10;
  }
  if (s.dev.file_open) {
    verbose_line(s, "dtsopen: file already open\n");
    return -13;
  }
  if (mode == DTS_READ_MODE) return open_for_reading(s, stream, name, blocklen, reclen, rewind, record);
  if (mode == DTS_WRITE_MODE) return open_for_writing(s, name, blocklen, reclen);
#if defined(DTS_HEADER_BUILD)
  verbose_line(s, "dtsopen: unknown mode\n");
  return -15;
#else
  // In the builds without file headers a mode other than 0 or 1 is also taken as writing.
  return open_for_writing(s, name, blocklen, reclen);
#endif
}

// Returns the length of one block, or 0 at the end of the file. The buffer must hold the file's
// full block length, since that much is requested whatever the caller expects.
int dtsread(int stream, void* buffer) {
  if (!valid_stream(stream)) return -81;
  stream_info& s = si[stream - 1];
  file_data& f = s.dev.fdata;
  if (!s.dev.file_open) return -42;
#if defined(DTS_BUILD_GSPHERE) || defined(DTS_BUILD_IN2P3) || defined(DTS_BUILD_GAREL) || \
    defined(DTS_BUILD_OAKRIDGE)
#if defined(DTS_BUILD_OAKRIDGE)
  verbose_line(s, "dtsread: oakridge tape  record reading ...\n");
#endif
  // In these kinds the first tape mark ends the file, and the 0 goes straight to the caller. The
  // tape then stands behind the mark, where dtsclose looks for the next header.
  const int n = read_block(s, buffer, static_cast<size_t>(f.rlen));
#if defined(DTS_BUILD_OAKRIDGE)
  verbose_line(s, "dtsread: oakridge tape  record read %d ...\n", n);
#endif
  fix2gblimit(s);
  if (n < 0) {
    std::perror("dtsread");
    return -40;
  }
  if (n > 0) ++f.blocks;
  return n;
#elif defined(DTS_BUILD_UNLABELLED)
  // Counts the marks met within this one call. A mark, an 80-byte trailer and another mark give 0,
  // the end of the file; a mark, an 80-byte header and a data block give the data block.
  int marks = 0;
  int n;
  for (;;) {
    n = read_block(s, buffer, static_cast<size_t>(f.blen));
    if (n == 0) {
      std::fprintf(stderr, "EOF read\n");
      if (++marks == 2) break;
      continue;
    }
    if (n < 0) {
      // errno is saved before anything else is called, because the printing and the skip may
      // change it.
      const int error = errno;
      std::fprintf(stderr, "Read error %d\n", error);
      if (error == EIO) {
        std::fprintf(stderr, "...skipping\n");
        // Tries to get past the damaged block. The skipped record is added to the block count by
        // dtsskip, and reading then goes on with the next block.
        if (dtsskip(stream, 1) < 0) {
          // Nothing more can be passed over: the damage ends the file.
          errno = error;
          break;
        }
        continue;
      }
      break;
    }
    // Short records among the data are passed over and not given to the caller, so a genuine data
    // block of 256 bytes or less would be lost too.
    if (n <= kHeaderRecordMax) {
      std::fprintf(stderr, "Header/trailer record read (len %d)\n", n);
      continue;
    }
    break;
  }
  fix2gblimit(s);
  if (n >= 0) {
    if (n > 0) ++f.blocks;
    return n;
  }
  std::perror("dtsread");
  return n;
#else
  // The first mark in a call is passed over and the second ends the file. So data behind a single
  // mark still belongs to the file, and records of up to 256 bytes are dropped on the way.
  int marks = 0;
  int n;
  for (;;) {
    n = read_block(s, buffer, static_cast<size_t>(f.rlen));
    if (n == 0) {
      ++marks;
#if defined(DTS_BUILD_VENLA)
      std::fprintf(stderr, "dtsread: ibytes=0, ntries=%d\n", marks);
#else
      std::fprintf(stderr, "ibytes=0, ntries=%d\n", marks);
#endif
      if (marks == 1) continue;
      break;
    }
    if (n > 0 && n <= kHeaderRecordMax) continue;
    break;
  }
  fix2gblimit(s);
  if (n < 0) {
    std::perror("dtsread");
    return -40;
  }
  if (n == 0) {
    std::fprintf(stderr, "dtsread returning 0\n");
    return 0;
  }
  ++f.blocks;
  return n;
#endif
}

// A record is always one block of blen bytes.  A caller that says its
// record is shorter gets the rest of the block cleared, so nothing past its
// data is read.
int dtswrite(int stream, const void* data, int length) {
  if (!valid_stream(stream)) return -81;
  stream_info& s = si[stream - 1];
  file_data& f = s.dev.fdata;
#if defined(DTS_BUILD_IN2P3) || defined(DTS_BUILD_GAREL) || defined(DTS_BUILD_UNLABELLED)
  (void)data, (void)length;
  return f.blen;
#elif defined(DTS_BUILD_OAKRIDGE)
  (void)s, (void)f, (void)data, (void)length;
  return -31;
#else
  if (!s.dev.file_open) return -32;
  const void* block = data;
  // A length of 100 with blocks of 16384 copies 100 bytes and clears 16284. With a length of 0 or
  // less, or of blen or more, the block is taken straight from data, which must then hold blen
  // bytes. The stream's buffer is large enough because open_for_writing limits the block length.
  if (length > 0 && length < f.blen) {
    std::memcpy(s.buffer, data, static_cast<size_t>(length));
    std::memset(s.buffer + length, 0, static_cast<size_t>(f.blen - length));
    block = s.buffer;
  }
  const int n = write_block(s, block, static_cast<size_t>(f.blen));
  if (n < 0) {
    verbose_perror(s, "dtswrite");
    return -31;
  }
  if (n == 0) return 0;
  ++f.blocks;
  fix2gblimit(s);
  return f.blen;
#endif
}

// For reading, the close also places the tape for the next open: it looks at what follows and
// steps back, moves on or rewinds. For writing, it ends the file with tape marks.
int dtsclose(int stream, int mode, int rewind) {
  if (!valid_stream(stream)) return -81;
  stream_info& s = si[stream - 1];
  [[maybe_unused]] file_data& f = s.dev.fdata;
  verbose_line(s, "dtsclose: stream=%d, flag=%d, mode=%d,... sd=%p\n", stream, mode, rewind,
               static_cast<void*>(&s));
  if (mode == DTS_READ_MODE) {
    if (!s.dev.file_open) {
      verbose_line(s, "dtsclose: no file open for reading\n");
      return -20;
    }
    s.dev.file_open = false;
    s.bufpos = 0;
#if defined(DTS_BUILD_VENLA)
    // A trial read tells whether another run follows. If it does, one step back restores the
    // position; with nothing there, or with rewind asked for, the tape and run_counter go back to
    // the start together.
    const int n = read_block(s, s.buffer, static_cast<size_t>(f.rlen));
    if (n >= 1 && rewind == 0) {
      tape_op(s, MTBSR, 1);
    } else {
      tape_op(s, MTREW, 1);
      s.run_counter = 0;
    }
    return 0;
#elif defined(DTS_HEADER_BUILD) && !defined(DTS_BUILD_GASP)
    // A trial read of the next file's headers. When it succeeds it also replaces the stored file
    // name, so dtsgetfilename after this close gives the next file's name.
    const int h = read_headers(s);
#if defined(DTS_BUILD_GSPHERE)
    verbose_line(s, "read_gsphere_headers(..) returned %d\n", h);
    constexpr int kHeaderRecords = 1;
#elif defined(DTS_BUILD_OAKRIDGE)
    verbose_line(s, "read_oakridge_headers(..) returned %d\n", h);
    constexpr int kHeaderRecords = 1;
#elif defined(DTS_BUILD_IN2P3)
    verbose_line(s, "read_in2p3_headers(..) returned %d\n", h);
    constexpr int kHeaderRecords = 2;
#else
    verbose_line(s, "read_garel_headers(..) returned %d\n", h);
    // A GAREL file begins with one 80-byte header record: back over it only
    // (two would cross the tape mark before it, and the next open would
    // meet that mark as the end of the volume).
    constexpr int kHeaderRecords = 1;
#endif
    if (h == 0) {
      // Steps back over exactly the records that the trial read took, so the next open meets the
      // same header again.
      tape_op(s, MTBSR, kHeaderRecords);
      return 0;
    }
    // Another record than a header follows, as when a file is closed in the middle of its data.
    // The tape moves on behind the next mark, or to its start if rewind is set.
    if (h == -12) {
      if (rewind == 0) {
        tape_op(s, MTFSF, 1);
      } else {
        tape_op(s, MTREW, 1);
      }
      return 0;
    }
    // Reached at the end of the volume or after a failed read; the rewind flag makes no difference
    // here.
    tape_op(s, MTREW, 1);
#if defined(DTS_BUILD_IN2P3)
    return -11;
#else
    return 0;
#endif
#else
    (void)rewind;
    // These kinds go back to the start of the tape at each read close, whatever the rewind
    // argument says.
    tape_op(s, MTREW, 1);
    return 0;
#endif
  }
  if (mode == DTS_WRITE_MODE) {
#if defined(DTS_BUILD_IN2P3) || defined(DTS_BUILD_GAREL)
    return -20;
#elif defined(DTS_BUILD_OAKRIDGE)
    return -50;
#else
    if (!s.dev.file_open) {
      verbose_line(s, "dtsclose: no file open for writing\n");
      return -20;
    }
    s.dev.file_open = false;
    if (s.bufpos != 0) {
      std::memset(s.buffer + s.bufpos, '^', static_cast<size_t>(f.blen - s.bufpos));
      if (write_block(s, s.buffer, static_cast<size_t>(f.blen)) > 0) ++f.blocks;
      s.bufpos = 0;
    }
    if (tape_op(s, MTWEOF, 1) != 0) {
      verbose_perror(s, "dtsclose");
      return -50;
    }
#if defined(DTS_BUILD_GSPHERE)
    verbose_line(s, "dtsclose: writing trailing blocks\n");
    if (write_gsphere_headers(s) != 0) return -50;
#endif
    return 0;
#endif
  }
  verbose_line(s, "dtsclose: unknown mode %i\n", mode);
  return -22;
}

// Returns the number of records passed. Zero records succeed even without an open file, because
// that test comes later.
int dtsskip(int stream, int records) {
  if (!valid_stream(stream)) return -81;
  stream_info& s = si[stream - 1];
  file_data& f = s.dev.fdata;
  if (records < 0) return -70;
  if (records == 0) return 0;
  if (!s.dev.file_open) return -71;
#if defined(DTS_HEADER_BUILD) && !defined(DTS_BUILD_GASP)
  // Here the request must be met in full: if the drive stops early, for example at a tape mark,
  // the answer is -73 and the block count stays as it was.
  if (tape_op(s, MTFSR, records) != 0) {
    verbose_perror(s, "dtsskip");
    return -73;
  }
  f.blocks += records;
  return records;
#else
  // Across tape marks: what a mark stops is taken up after it.
  int total = 0;
  // The position before the spacing is kept to find out later whether the tape moved at all.
  mtget before{};
  if (tapedev::ioctl(s.dev.fd, MTIOCGET, &before) != 0) {
    verbose_perror(s, "dtsskip");
    return -73;
  }
  while (total < records) {
    const int want = records - total;
    if (tape_op(s, MTFSR, want) == 0) {
      total += want;
      break;
    }
    mtget g{};
    if (tapedev::ioctl(s.dev.fd, MTIOCGET, &g) != 0) {
      verbose_perror(s, "dtsskip");
      return -73;
    }
    // mt_resid is the part of the request not done. If 10 were wanted and 6 are left, 4 were
    // passed, and the loop goes on with 6 after the mark.
    const int passed = want - static_cast<int>(g.mt_resid);
    // A spacing that left the tape where it was (the end of the data) ends
    // the skip, as one that cannot be accounted for does.
    const bool moved = g.mt_fileno != before.mt_fileno || g.mt_blkno != before.mt_blkno;
    before = g;
    // A count outside 0 to want - 1 cannot belong to a spacing that stopped early. Without the
    // test for movement, a tape standing at the end of its data could keep the loop running
    // without end.
    if (passed < 0 || passed >= want || !moved) {
      verbose_perror(s, "dtsskip");
      return -73;
    }
    total += passed;
    // Stopped by a tape mark: over it, unless the drive (as Linux st
    // drives do) already stands after it.
    if (GMT_EOF(g.mt_gstat) == 0 && tape_op(s, MTFSF, 1) != 0) {
      verbose_perror(s, "dtsskip");
      return -73;
    }
  }
  f.blocks += total;
  return total;
#endif
}

int dtsrewind(int stream, int device) {
  if (!valid_stream(stream)) return -81;
  stream_info& s = si[stream - 1];
  if (device != 0) return -60;
  if (!s.dev.file_open) return -61;
  // Back over the mark in front of the present position, then forward over it again, which leaves
  // the tape at the first record behind that mark. The file stays open, and its block count starts
  // again at 0.
  if (tape_op(s, MTBSF, 1) != 0 || tape_op(s, MTFSF, 1) != 0) {
    verbose_perror(s, "dtsrewind");
#if defined(DTS_BUILD_VENLA)
    s.run_counter = 0;
#endif
    return -62;
  }
  s.dev.fdata.blocks = 0;
  s.bufpos = 0;
  return 0;
}

// The order matters: the closing mark must be written before the tape is rewound or unloaded, and
// the descriptor is needed for both. Their results are not reported; the stream ends up dismounted
// and the answer is 0, also when nothing was mounted.
int dtsdismount(int stream, int mark, int unload) {
  if (!valid_stream(stream)) return -81;
  stream_info& s = si[stream - 1];
  verbose_line(s, "dismounting tape\n");
  if (s.dev.fd != 0) {
    if (mark != 0) tape_op(s, MTWEOF, 1);
    tape_op(s, unload != 0 ? MTOFFL : MTREW, 1);
  }
  close_tape_device(s);
#if defined(DTS_BUILD_VENLA)
  s.run_counter = 0;
#endif
  s.dev.vol_mounted = false;
  s.dev.file_open = false;
  verbose_line(s, "tape dismounted\n");
  return 0;
}

int dtsperror(int code) { return dtscommon::print_error(code, DTS_KIND, true); }

// The result lies in one buffer shared by all streams, so copy it before the next call. The name
// is cut at its first blank or comma and at 31 characters; an invalid stream gives an empty
// string, not a null pointer.
char* dtsgetfilename(int stream) {
  filename_result[0] = '\0';
  if (!valid_stream(stream)) return filename_result;
  const char* name = si[stream - 1].dev.fdata.filename;
  size_t n = std::strcspn(name, " ,");
  if (n > sizeof filename_result - 1) n = sizeof filename_result - 1;
  std::memcpy(filename_result, name, n);
  filename_result[n] = '\0';
  return filename_result;
}

// Works before a mount as well, and the level stays in force across mounts and dismounts, since
// neither changes it.
int dtsverbose(int stream, int level) {
  if (!valid_stream(stream)) return -81;
  si[stream - 1].verbose = level;
  return 0;
}

int dtsversion(void) { return kVariantVersion; }

#if !defined(DTS_EARLIER_BUILD)
// Passing null restores the dummy that never bails out. The routine is asked between files while
// an open searches, not during reads or writes, and a nonzero answer ends the search with -14.
int dts_set_bailout_status_routine(int stream, dts_bailout_routine routine) {
  if (!valid_stream(stream)) return -81;
  si[stream - 1].bailout = routine != nullptr ? routine : dummy_bailout_routine;
  return 0;
}
#endif

#if defined(DTS_BUILD_GASP)
// Judges the header kept in the stream and does not touch the tape. It also prints the header
// line, as gasp_endian does at each open. An invalid stream gives 0, not a negative code.
int dtsgetendian(int stream) {
  if (!valid_stream(stream)) return 0;
  return gasp_endian(si[stream - 1]);
}
#endif

#if defined(DTS_BUILD_OAKRIDGE) || defined(DTS_BUILD_GAREL)
// Moves back over one tape mark and leaves the tape in front of it, on the side of the earlier
// records. The block count is not changed.
int dtsbsf(int stream) {
  if (!valid_stream(stream)) return -81;
  stream_info& s = si[stream - 1];
  if (!s.dev.file_open) return -71;
  if (tape_op(s, MTBSF, 1) != 0) {
    verbose_perror(s, "dtsbsf");
    return -73;
  }
  return 0;
}
#endif

#if defined(DTS_BUILD_IN2P3) || defined(DTS_BUILD_GAREL)
// count is the number of elements, not bytes. The bytes 01 02 03 04 become 02 01 04 03 as two
// elements of size 2, and 04 03 02 01 as one of size 4; other sizes leave the data as it is.
void byte_swap(void* data, int count, int size) {
  unsigned char* p = static_cast<unsigned char*>(data);
  if (size == 2) {
    for (int i = 0; i < count; ++i) std::swap(p[2 * i], p[2 * i + 1]);
  } else if (size == 4) {
    for (int i = 0; i < count; ++i) std::reverse(p + 4 * i, p + 4 * i + 4);
  }
}
#endif

}  // extern "C"
