// The dts tape library (labelled build): streams, mount, label, open, read,
// write, close, skip, rewind, dismount, and the ANSI header routines.
#include "dts.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/mtio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ansi_labels.h"
#include "filematch.h"
#include "tape_wait.h"
#include "dts_common.h"
#include "tapedev.h"

namespace {

// Reads and writes labelled tapes, with one stream_info per stream for device, buffer and file
// state. A written file is a header group, a tape mark, data blocks, a mark, a trailer group and a
// mark; the tape's position between calls is part of the state. Calls go dtsmount, dtsopen,
// dtsread or dtswrite, dtsclose and at last dtsdismount, while dtslabel opens and closes the
// device itself. Labels and blocked data pass through the same buffer, and bufpos tells whether it
// still holds records. At the mark after the data dtsread returns 0.
constexpr int kBufferSize = 65536;

// What is known of the open file, taken from its labels when reading and set by open_for_writing
// when writing. blen is the block length and rlen the largest record, both in bytes; `blocks`
// counts from the open and ends up in the EOF1 label.
struct file_data {
  char filename[81];  // 17 characters of HDR1, 63 of HDR4
  char volume[7];
  int blen;
  int rlen;
  int blocks;
  char format;  // 'F' or 'D'
  bool blocking;
  // The file has HDR3 and HDR4, so its trailer is taken to hold four labels rather than two.
  bool hdr34;
};

struct device_info {
  int fd;  // 0: none
  bool vol_mounted;
  // Set by dtsmount: the tape stands behind the volume label, and the first open for writing must
  // look for the end of the data.
  bool just_mounted;
  bool file_open;
  file_data fdata;
};

struct stream_info {
  char buffer[kBufferSize];
  int bufpos;  // 0: no block buffered
  char reclen_text[8];
  int verbose;
  int wildcard;
  dts_bailout_routine bailout;
  ansi_vol1 vol1;
  ansi_hdr1 hdr1;
  ansi_hdr2 hdr2;
  ansi_hdr4 hdr4;
  device_info dev;
  bool at_data_end;  // the last read met the tape mark after the data
  bool after_volume_label;  // the file being written begins right after VOL1
};

// Static storage starts zeroed, which means no device, no volume, no file and an empty buffer;
// bailout is null until dtsopen or the setter fills it.
stream_info si[DTS_STREAMS];
// One result for all streams: the next dtsgetfilename call overwrites it.
char filename_result[32];

bool valid_stream(int stream) { return stream >= 1 && stream <= DTS_STREAMS; }

using dtscommon::dummy_bailout_routine;
using dtscommon::is_wildcard;
using dtscommon::toupperstring;
using dtscommon::verbose_line;
using dtscommon::verbose_perror;

// Blank-filled copy of `text` into a field of `width` characters.
void put_field(char* field, size_t width, const char* text) {
  std::memset(field, ' ', width);
  const size_t n = std::min(std::strlen(text), width);
  std::memcpy(field, text, n);
}

void put_number(char* field, size_t width, long value) {
  char digits[32];
  // Zero-filled on the left: 512 in a field of 5 becomes "00512". The field gets no terminating
  // null.
  std::snprintf(digits, sizeof digits, "%0*ld", static_cast<int>(width), value);
  std::memcpy(field, digits, width);  // a longer number keeps its first digits
}

bool label_is(const char* block, const char* kind) { return strncasecmp(block, kind, 4) == 0; }

// A field of decimal digits; -1 when it holds anything else.
long field_number(const char* field, size_t width) {
  long v = 0;
  for (size_t i = 0; i < width; ++i) {
    // Blanks and signs count as failure too: "00512" gives 512 but "  512" gives -1.
    if (!std::isdigit(static_cast<unsigned char>(field[i]))) return -1;
    v = v * 10 + (field[i] - '0');
  }
  return v;
}

// ---- device ------------------------------------------------------------------

int tape_op(stream_info& s, short op, int count) { return dtscommon::tape_op(s.dev.fd, op, count); }

bool tape_online(stream_info& s) {
  if (tape_op(s, MTNOP, 1) != 0) return false;
  mtget g{};
  if (tapedev::ioctl(s.dev.fd, MTIOCGET, &g) != 0) return false;
  return GMT_ONLINE(g.mt_gstat) != 0;
}

// The device file of a drive name (the no-rewind device).
void device_file(const char* device, char* path, size_t size) { dtscommon::device_file(device, path, size); }

int open_tape_device(stream_info& s, const char* device, int mode) {
  // A stream that holds a device keeps it and reports success; `device` and `mode` then have no
  // effect.
  if (s.dev.fd != 0) {
    std::printf("dts: Stream already open\n");
    return 0;
  }
  char path[160];
  device_file(device, path, sizeof path);
  std::printf("open_tape_device: %s ...\n", path);
  std::fflush(stdout);
  const int fd = tapedev::open(path, mode == DTS_WRITE_MODE ? O_RDWR : O_RDONLY);
  if (fd < 0) return -1;
  s.dev.fd = fd;
  return 0;
}

void close_tape_device(stream_info& s) {
  if (s.dev.fd != 0) tapedev::close(s.dev.fd);
  s.dev.fd = 0;
}

void fix2gblimit(stream_info& s) { dtscommon::fix2gblimit(s.dev.fd); }

// One block into `buffer`: its length, 0 at a tape mark, -1 on failure.
int read_block(stream_info& s, void* buffer, size_t size) { return dtscommon::read_block(s.dev.fd, buffer, size); }

int write_block(stream_info& s, const void* data, size_t size) {
  return dtscommon::write_block(s.dev.fd, data, size);
}

// ---- labels --------------------------------------------------------------------

// The VOL1 label of a volume; the owner is the real user's login name.
void make_vol1(ansi_vol1& v, const char* volume) {
  std::memset(&v, ' ', sizeof v);
  std::memcpy(v.header, "VOL1", 4);
  char name[7] = {};
  std::memcpy(name, volume, std::min<size_t>(std::strlen(volume), 6));
  toupperstring(name);
  put_field(v.label, sizeof v.label, name);
  char owner[15] = {};
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_name != nullptr) {
    std::strncpy(owner, pw->pw_name, 14);
  }
  toupperstring(owner);
  put_field(v.owner, sizeof v.owner, owner);
  v.ansi_level[0] = '3';
}

// HDR1/HDR2 (or EOF1/EOF2 with the block count) of the open file.
void make_headers(stream_info& s, bool trailer) {
  file_data& f = s.dev.fdata;
  ansi_hdr1& h1 = s.hdr1;
  ansi_hdr2& h2 = s.hdr2;
  std::memset(&h1, ' ', sizeof h1);
  std::memset(&h2, ' ', sizeof h2);
  std::memcpy(h1.header, trailer ? "EOF1" : "HDR1", 4);
  put_field(h1.name, sizeof h1.name, f.filename);
  put_field(h1.fileset, sizeof h1.fileset, f.volume);
  std::memcpy(h1.volume_num, "0001", 4);
  std::memcpy(h1.file_num, "0001", 4);
  std::memcpy(h1.gen, "0001", 4);
  std::memcpy(h1.genver, "00", 2);
  const time_t now = std::time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char created[32];
  // A blank, two digits of the year and three of the day, counted from 1: day 36 of a year ending
  // in 24 gives " 24036". The remainders keep it at six characters.
  std::snprintf(created, sizeof created, " %02d%03d", (local.tm_year % 100 + 100) % 100, (local.tm_yday + 1) % 1000);
  std::memcpy(h1.created, created, 6);
  std::memcpy(h1.expires, " 00000", 6);
  // The count is known only after the data, so the header carries 0 and the trailer the real
  // number.
  put_number(h1.blockcount, sizeof h1.blockcount, trailer ? f.blocks : 0);
  std::memcpy(h1.tapesys, "DUVORAZA-VOV ", 13);
  std::memcpy(h2.header, trailer ? "EOF2" : "HDR2", 4);
  h2.recfmt[0] = f.format;
  put_number(h2.blocklen, sizeof h2.blocklen, f.blen);
  put_number(h2.reclen, sizeof h2.reclen, f.rlen);
  h2.blocked_records[0] = f.format == 'D' ? 'B' : ' ';
  std::memcpy(h2.block_offset, "00", 2);
}

int write_ansi_headers(stream_info& s, bool trailer) {
  make_headers(s, trailer);
  // The chain stops at the first failure, so the mark follows only two whole labels. That mark
  // parts the headers from the data, or ends the file after its trailer.
  if (write_block(s, &s.hdr1, sizeof s.hdr1) != ANSI_LABEL_SIZE ||
      write_block(s, &s.hdr2, sizeof s.hdr2) != ANSI_LABEL_SIZE || tape_op(s, MTWEOF, 1) != 0) {
    verbose_perror(s, "write_ansi_headers");
    return -50;
  }
  return 0;
}

// One header group: 0, -11 (end of the volume) or -12 (not a header group).
int read_ansi_headers(stream_info& s, bool pass_one_mark) {
  char* block = s.buffer;
  file_data& f = s.dev.fdata;
  for (;;) {
    int n = read_block(s, block, kBufferSize);
    // After a rewind one mark may stand between VOL1 and the first HDR1. A second mark, or one met
    // without this permission, is the end of the volume.
    if (n == 0 && pass_one_mark) {
      pass_one_mark = false;
      n = read_block(s, block, kBufferSize);
    }
    if (n <= 0) return -11;  // a tape mark, or blank tape, where a header should begin
    if (n != ANSI_LABEL_SIZE || !label_is(block, "HDR1")) return -12;
    std::memcpy(&s.hdr1, block, sizeof s.hdr1);
    // Clearing first keeps the name terminated: HDR1 fills the first 17 bytes and HDR4 may add 63,
    // leaving the last of the 81 null.
    std::memset(f.filename, 0, sizeof f.filename);
    std::memcpy(f.filename, s.hdr1.name, sizeof s.hdr1.name);
    f.hdr34 = false;
    n = read_block(s, block, kBufferSize);
    std::printf("HDR2 %d\n", n);
    if (n == 0) continue;  // HDR1 alone
    if (n != ANSI_LABEL_SIZE || !label_is(block, "HDR2")) return -12;
    std::memcpy(&s.hdr2, block, sizeof s.hdr2);
    const char fmt = static_cast<char>(std::toupper(static_cast<unsigned char>(s.hdr2.recfmt[0])));
    if (fmt != 'F' && fmt != 'D') return -12;
    const long blen = field_number(s.hdr2.blocklen, sizeof s.hdr2.blocklen);
    const long rlen = field_number(s.hdr2.reclen, sizeof s.hdr2.reclen);
    const bool blocked = fmt == 'D' || s.hdr2.blocked_records[0] == 'B';
    // Lengths that the buffers cannot hold, or that leave no record in a
    // block, make the group unusable.
    if (blen < 1 || blen > kBufferSize || rlen < 1 || rlen > kBufferSize) return -12;
    // dtsskip divides blen by rlen and must find at least one record in a block.
    if (blocked && rlen > blen) return -12;
    if (!blocked && fmt == 'D' && rlen + 4 > kBufferSize) return -12;
    f.format = fmt;
    f.blocking = blocked;
    f.blen = static_cast<int>(blen);
    f.rlen = static_cast<int>(rlen);
    n = read_block(s, block, kBufferSize);
    // A third label is taken as HDR3 and its content is not kept; a fourth must then follow with
    // the rest of the name.
    if (n == ANSI_LABEL_SIZE) {
      n = read_block(s, block, kBufferSize);  // HDR4
      if (n != ANSI_LABEL_SIZE) return -12;
      std::memcpy(&s.hdr4, block, sizeof s.hdr4);
      std::memcpy(f.filename + 17, s.hdr4.name2, sizeof s.hdr4.name2);
      f.hdr34 = true;
      n = read_block(s, block, kBufferSize);
    }
    // The group must end in a tape mark, which leaves the tape at the first data block.
    if (n != 0) return -12;
    if (s.verbose != 0) {
      const char* blank = std::strchr(f.filename, ' ');
      const int len = blank != nullptr ? static_cast<int>(blank - f.filename) : static_cast<int>(std::strlen(f.filename));
      std::fprintf(stderr, "file %.*s\n", len, f.filename);
      std::fprintf(stderr, "block length %i, maximum record length %i\n", f.blen, f.rlen);
    }
    return 0;
  }
}

// Reads the trailer group (2 or 4 labels and the tape mark after them),
// stopping early at a tape mark.
void read_trailer(stream_info& s) {
  const int labels = s.dev.fdata.hdr34 ? 4 : 2;
  // The loop runs one read more than there are labels, to take the mark as well: three reads for
  // EOF1, EOF2 and the mark.
  for (int i = 0; i <= labels; ++i) {
    if (read_block(s, s.buffer, kBufferSize) <= 0) return;
  }
}

// The VOL1 (or HDR1) search at the start of a tape: 1 VOL1 found, 2 HDR1
// found (in the buffer, the tape after it), 0 neither, -1 nothing readable.
int find_volume_label(stream_info& s, int first_length) {
  int n = first_length;
  for (int tries = 0;; ++tries) {
    if (n == ANSI_LABEL_SIZE && label_is(s.buffer, "VOL1")) return 1;
    if (n == ANSI_LABEL_SIZE && label_is(s.buffer, "HDR1")) return 2;
    // Gives up after the first block and eight more. A tape mark (0) does not stop the search, a
    // failed read does.
    if (tries == 8) return 0;
    n = read_block(s, s.buffer, kBufferSize);
    if (n < 0) return 0;
  }
}

void trimmed_name(const char* name, char* out, size_t size) {
  size_t n = 0;
  while (name[n] != '\0' && name[n] != ' ' && n + 1 < size) {
    out[n] = name[n];
    ++n;
  }
  out[n] = '\0';
}

int open_for_reading(stream_info& s, int stream, const char* name, int* blocklen, int* reclen, int rewind,
                     datarec* record) {
  file_data& f = s.dev.fdata;
  // Without `rewind` the search starts where the tape stands, which must be in front of a header
  // group.
  if (rewind != 0) {
    verbose_line(s, "rewinding...\n");
    if (tape_op(s, MTREW, 1) != 0) return -50;
    const int n = read_block(s, s.buffer, kBufferSize);
    const int found = n > 0 ? find_volume_label(s, n) : 0;
    if (found == 0) return -50;
    if (found == 1) {
      std::memcpy(&s.vol1, s.buffer, sizeof s.vol1);
    } else {
      std::memcpy(&s.hdr1, s.buffer, sizeof s.hdr1);
      std::memcpy(f.volume, s.hdr1.fileset, 6);
      f.volume[6] = '\0';
      // The search consumed HDR1; one block back lets read_ansi_headers read it again.
      if (tape_op(s, MTBSR, 1) != 0) return -50;
    }
  }
  bool pass_mark = rewind != 0;
  for (;;) {
    const int h = read_ansi_headers(s, pass_mark);
    pass_mark = false;
    if (h != 0) {
      verbose_line(s, "dtsopen: error reading file headers\n");
      return h;
    }
    char tapename[81];
    trimmed_name(f.filename, tapename, sizeof tapename);
    int wanted;
    if (s.wildcard != 0) {
      wanted = record != nullptr ? is_fileok(name, tapename, record) : patternMatch(name, tapename);
      // The match routines may also answer below 0, which ends the search with the tape back at
      // its start.
      if (wanted < 0) {
        tape_op(s, MTREW, 1);
        return -11;
      }
    } else {
      // Compares only as many characters as `name` has, ignoring case: "run1" also takes "RUN12",
      // and an empty name takes the first file.
      wanted = strncasecmp(f.filename, name, std::strlen(name)) == 0 ? 1 : 0;
    }
    if (wanted != 0) break;
    // Asked once for each file passed over, so that the caller can stop a long search.
    if (s.bailout() != 0) return -14;
    verbose_line(s, "dtsopen: wrong file, skipping...\n");
    std::printf("Tape open, stream %d: wrong file <%s>, skipping...\n", stream, tapename);
    std::fflush(stdout);
    // Three steps lead from the data to the next header group: over the mark after the data, one
    // read that must find a trailer label, and over the mark after the trailer.
    if (tape_op(s, MTFSF, 1) != 0) return -50;
    if (read_block(s, s.buffer, kBufferSize) <= 0) return -14;
    if (tape_op(s, MTFSF, 1) != 0) return -50;
  }
  if (s.verbose != 0 || s.wildcard != 0) {
    std::printf("dtsopen: file opened %s\n", f.filename);
    std::fflush(stdout);
  }
  if (s.wildcard != 0 && record != nullptr) {
    char tapename[sizeof record->last_file_name];
    trimmed_name(f.filename, tapename, sizeof tapename);
    std::memcpy(record->last_file_name, tapename, sizeof tapename);
  }
  s.dev.file_open = true;
  f.blocks = 0;
  *blocklen = f.blen;
  *reclen = f.rlen;
  s.bufpos = 0;
  s.at_data_end = false;
  return 0;
}

// Stands after the last file of the volume (first open after a mount).
int find_end_of_data(stream_info& s) {
  int n = read_block(s, s.buffer, kBufferSize);
  // Remembered for dtsclose, which must restore two marks instead of one if this file gets no
  // data.
  s.after_volume_label = n <= 0;
  if (n == 0) return tape_op(s, MTBSF, 1) == 0 ? 0 : -50;  // an empty volume
  if (n < 0) return 0;                                       // nothing recorded after the label
  if (n != ANSI_LABEL_SIZE) return -50;
  for (;;) {
    // Each file has three marks, after headers, data and trailer, so three marks on lies the next
    // HDR1 or the mark that ends the volume.
    if (tape_op(s, MTFSF, 3) != 0) {
      verbose_perror(s, "dtsopen");
      return -12;
    }
    n = read_block(s, s.buffer, kBufferSize);
    if (n == 0) return tape_op(s, MTBSF, 1) == 0 ? 0 : -50;
    if (n < 0) return 0;
    if (n != ANSI_LABEL_SIZE) return -50;
  }
}

int open_for_writing(stream_info& s, const char* name, int* blocklen, int* reclen) {
  file_data& f = s.dev.fdata;
  // 0 asks for the defaults, which go back to the caller: blocks of 65536 bytes, and records as
  // long as a block.
  if (*blocklen == 0) *blocklen = kBufferSize;
  if (*reclen == 0) *reclen = *blocklen;
  if (*reclen > *blocklen || *reclen < 1) {
    verbose_line(s, "dtsopen: invalid record size %i", *reclen);
    return -16;
  }
  if (*blocklen < 1024 || *blocklen > kBufferSize) {
    verbose_line(s, "dtsopen: invalid block size %i", *blocklen);
    return -17;
  }
  f.blen = *blocklen;
  f.rlen = *reclen;
  // A 'D' record carries its length + 4 in four digits, so records whose
  // length + 4 has five digits are written as 'F'.
  if (f.rlen >= f.blen - 3 || f.rlen + 4 > 9999) {
    f.format = 'F';
    std::memset(s.buffer + f.rlen, '^', static_cast<size_t>(kBufferSize - f.rlen));
    f.blocking = false;
  } else {
    f.format = 'D';
    f.blocking = true;
  }
  f.hdr34 = false;
  s.after_volume_label = false;
  if (s.dev.just_mounted) {
    const int r = find_end_of_data(s);
    if (r != 0) return r;
    // Later files follow the one just closed, so the search is needed only once for each mount.
    s.dev.just_mounted = false;
  }
  std::memset(f.filename, 0, sizeof f.filename);
  std::strncpy(f.filename, name, 17);
  toupperstring(f.filename);
  verbose_line(s, "dtsopen: writing headers\n");
  if (write_ansi_headers(s, false) != 0) return -50;
  s.dev.file_open = true;
  f.blocks = 0;
  s.bufpos = 0;
  return 0;
}

// Writes one data block of the file: 1, 0 when the device took nothing,
// -31 when the write failed.
int write_data_block(stream_info& s, const void* data) {
  file_data& f = s.dev.fdata;
  // The length is the full blen whatever the data, since dtsread throws away buffered blocks of
  // another size.
  const int n = write_block(s, data, static_cast<size_t>(f.blen));
  if (n < 0) {
    verbose_perror(s, "dtswrite");
    return -31;
  }
  if (n == 0) return 0;
  ++f.blocks;
  fix2gblimit(s);
  return 1;
}

// Writes the buffered 'D' block, its tail filled with '^'.
int flush_d_block(stream_info& s) {
  file_data& f = s.dev.fdata;
  // The reader takes "^^^^" where a length should stand as the end of the block.
  std::memset(s.buffer + s.bufpos, '^', static_cast<size_t>(f.blen - s.bufpos));
  const int r = write_data_block(s, s.buffer);
  if (r == 1) s.bufpos = 0;
  return r;
}

}  // namespace

extern "C" {

int dtsmount(int stream, const char* volume, const char* device, int mode) {
  if (!valid_stream(stream)) {
    std::printf("dtsinit: Invalid stream number %d\n", stream);
    return -81;
  }
  stream_info& s = si[stream - 1];
  if (volume == nullptr) volume = "";
  if (std::strlen(volume) > 6) {
    verbose_line(s, "dtsmount: vol name too long %s\n", volume);
    return -6;
  }
  if (mode != DTS_READ_MODE && mode != DTS_WRITE_MODE) return -1;
  if (open_tape_device(s, device, mode) != 0) {
    verbose_line(s, "error during open\n");
    return -2;
  }
  if (!tape_online(s)) {
    tape_op(s, MTREW, 1);
    close_tape_device(s);
    // Set after the close, which may change errno, so that the caller's message tells of an I/O
    // error.
    errno = EIO;
    return -2;
  }
  char path[160];
  device_file(device, path, sizeof path);
  if (tape_op(s, MTREW, 1) != 0) {
    close_tape_device(s);
    return -50;
  }
  std::printf("dtsmount: rewound tape device %s \n", path);
  // Length 0 lets each block have its own size, which short labels beside larger data blocks need.
  // A failure is reported but does not stop the mount.
  if (tape_op(s, MTSETBLK, 0) != 0) std::perror("dtsmount: set variable block length");
  usleep(1000000 / static_cast<useconds_t>(tapewait::divisor()));
  std::printf("dtsmount: Set variable block length for %s\n", path);
  std::fflush(stdout);
  const int n = read_block(s, s.buffer, kBufferSize);
  if (n <= 0) {
    std::printf("dtsmount: %s Invalid header record length %d/%d\n", path, n, ANSI_LABEL_SIZE);
    verbose_line(s, "dtsmount: %s Uninitialised tape\n", path);
    close_tape_device(s);
    return -7;
  }
  if (n != ANSI_LABEL_SIZE) {
    std::printf("dtsmount: %s Invalid header record length %d/%d\n", path, n, ANSI_LABEL_SIZE);
    verbose_line(s, "dtsmount: %s vol1 header has wrong length\n", path);
    close_tape_device(s);
    return -5;
  }
  const int found = find_volume_label(s, n);
  char label[7] = {};
  if (found == 1) {
    std::memcpy(&s.vol1, s.buffer, sizeof s.vol1);
    std::memcpy(label, s.vol1.label, 6);
  } else if (found == 2) {
    std::memcpy(&s.hdr1, s.buffer, sizeof s.hdr1);
    std::memcpy(label, s.hdr1.fileset, 6);
  } else {
    verbose_line(s, "dtsmount: %s first block not vol1 header\n", path);
    close_tape_device(s);
    return -5;
  }
  char wanted[7];
  // Blank-filled to six like the label, so "AB" matches "AB    " but not "ABC". An empty name
  // matches only a blank label.
  std::snprintf(wanted, sizeof wanted, "%-6s", volume);
  if (strncasecmp(wanted, label, 6) != 0) {
    close_tape_device(s);
    std::printf("dtsmount: %s wrong volume <%6s> (%6s)\n", path, label, wanted);
    std::fflush(stdout);
    return -4;
  }
  s.dev.vol_mounted = true;
  s.dev.just_mounted = true;
  s.dev.file_open = false;
  std::memcpy(s.dev.fdata.volume, label, 7);
  verbose_line(s, "volume %s mounted on %s\n", s.dev.fdata.volume, path);
  return 0;
}

int dtslabel(int stream, const char* volume, const char* device) {
  if (!valid_stream(stream)) {
    std::printf("dtsinit: Invalid stream number %d\n", stream);
    return -81;
  }
  stream_info& s = si[stream - 1];
  if (volume == nullptr || *volume == '\0') volume = "DATA  ";
  if (std::strlen(volume) > 6) return -25;
  make_vol1(s.vol1, volume);
  if (open_tape_device(s, device, DTS_WRITE_MODE) != 0) {
    verbose_perror(s, "dtslabel");
    return -27;
  }
  int r = 0;
  // VOL1 and two marks make an empty volume, the form that find_end_of_data recognises.
  if (tape_op(s, MTREW, 1) != 0 || write_block(s, &s.vol1, sizeof s.vol1) != ANSI_LABEL_SIZE ||
      tape_op(s, MTWEOF, 2) != 0 || tape_op(s, MTREW, 1) != 0) {
    verbose_perror(s, "dtslabel");
    r = -50;
  }
  close_tape_device(s);
  s.dev.file_open = false;
  s.dev.vol_mounted = false;
  if (r == 0) verbose_line(s, "volume %.6s initialised\n", s.vol1.label);
  return r;
}

int dtsopen(int stream, const char* name, int mode, int* blocklen, int* reclen, int rewind, datarec* record) {
  if (!valid_stream(stream)) return -81;
  stream_info& s = si[stream - 1];
  // The routine is called without a null test when files are skipped.
  if (s.bailout == nullptr) s.bailout = dummy_bailout_routine;
  if (name == nullptr) name = "";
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
  verbose_line(s, "dtsopen: unknown mode\n");
  return -15;
}

// Gives one record and its length. `buffer` must hold rlen bytes, the record length that dtsopen
// returned. Blocked files are served from the stream's buffer, and the tape moves only when bufpos
// is 0.
int dtsread(int stream, void* buffer) {
  if (!valid_stream(stream)) return -81;
  stream_info& s = si[stream - 1];
  file_data& f = s.dev.fdata;
  if (!s.dev.file_open) return -42;
  if (f.blocking) {
    for (;;) {
      if (s.bufpos == 0) {
        int n;
        for (;;) {
          n = read_block(s, s.buffer, kBufferSize);
          if (n == 0) {
            // The tape now stands behind the mark; dtsrewind needs to know this to go back one
            // mark further.
            s.at_data_end = true;
            return 0;
          }
          if (n < 0) {
            if (s.verbose != 0) std::perror("Dtsread");
            return -41;
          }
          fix2gblimit(s);
          ++f.blocks;
          // The offsets below are checked against blen, so a shorter block would leave old bytes
          // of the buffer in reach.
          if (n == f.blen) break;
          std::printf("datatape: wrong block size %i, discarding\n", n);
        }
      }
      if (f.format == 'F') {
        std::memcpy(buffer, s.buffer + s.bufpos, static_cast<size_t>(f.rlen));
        s.bufpos += f.rlen;
        // With blen 1024 and rlen 400, records lie at 0 and 400; the 224 bytes left hold none, so
        // the next call reads a new block.
        if (f.blen - s.bufpos < f.rlen) s.bufpos = 0;
        return f.rlen;
      }
      // 'D': four digits (the record's length + 4), then the record.
      if (std::memcmp(s.buffer + s.bufpos, "^^^^", 4) == 0) {
        s.bufpos = 0;  // an empty block: the next one
        continue;
      }
      std::memcpy(s.reclen_text, s.buffer + s.bufpos, 4);
      s.reclen_text[4] = '\0';
      const long len = field_number(s.reclen_text, 4);
      // A record of 100 bytes is stored as "0104" and the 100 bytes. A text that is not a number
      // gives -1 and fails here too, as does a length reaching past the block; the rest of the
      // block is then dropped.
      if (len < 4 || len > f.rlen + 4 || s.bufpos + len > f.blen) {
        s.bufpos = 0;
        return -40;
      }
      std::memcpy(buffer, s.buffer + s.bufpos + 4, static_cast<size_t>(len - 4));
      s.bufpos += static_cast<int>(len);
      if (f.blen - s.bufpos < 4 || std::memcmp(s.buffer + s.bufpos, "^^^^", 4) == 0) s.bufpos = 0;
      return static_cast<int>(len - 4);
    }
  }
  if (f.format == 'F') {
    // One block is one record, read straight into the caller's memory; a shorter block is passed
    // on with its own length.
    const int n = read_block(s, buffer, static_cast<size_t>(f.rlen));
    if (n < 0) {
      std::perror("Dtsread");
      return -40;
    }
    if (n == 0) {
      s.at_data_end = true;
      return 0;
    }
    ++f.blocks;
    fix2gblimit(s);
    return n;
  }
  for (;;) {
    const int n = read_block(s, s.buffer, static_cast<size_t>(f.rlen + 4));
    if (n == 0) {
      s.at_data_end = true;
      return 0;
    }
    if (n < 0) {
      if (s.verbose != 0) std::perror("Dtsread");
      return -41;
    }
    ++f.blocks;
    fix2gblimit(s);
    if (n == f.rlen + 4) break;
    std::printf("datatape - wrong block size %i, discarding\n", n);
  }
  std::memcpy(s.reclen_text, s.buffer, 4);
  s.reclen_text[4] = '\0';
  const long len = field_number(s.reclen_text, 4) - 4;
  if (len < 0 || len > f.rlen) return -40;
  std::memcpy(buffer, s.buffer + 4, static_cast<size_t>(len));
  return static_cast<int>(len);
}

int dtswrite(int stream, const void* data, int length) {
  if (!valid_stream(stream)) return -81;
  stream_info& s = si[stream - 1];
  file_data& f = s.dev.fdata;
  if (!s.dev.file_open) return -32;
  if (f.format == 'D') {
    if (length < 1 || length > f.rlen) return -30;
    // Records are not split over blocks. With blen 1024 and 950 bytes buffered, a record of 100
    // needs 104, so the block goes out first and the record starts the next.
    if (s.bufpos + length + 4 > f.blen) {
      const int r = flush_d_block(s);
      // The record has not been taken when the flush fails, so the caller may offer it again.
      if (r <= 0) return r;
    }
    char digits[16];
    std::snprintf(digits, sizeof digits, "%4.4i", length + 4);
    std::memcpy(s.buffer + s.bufpos, digits, 4);
    std::memcpy(s.buffer + s.bufpos + 4, data, static_cast<size_t>(length));
    s.bufpos += length + 4;
    // Only buffered so far: a tape error for this record shows in a later dtswrite or in dtsclose.
    return length;
  }
  if (length < 1 || length > f.blen) return -30;
  const void* block = data;
  if (length < f.blen) {
    // A short record goes out in a whole block, its tail cleared.
    std::memcpy(s.buffer, data, static_cast<size_t>(length));
    std::memset(s.buffer + length, 0, static_cast<size_t>(f.blen - length));
    block = s.buffer;
  }
  const int r = write_data_block(s, block);
  // An 'F' write reports the block length, also for a shorter record: 100 bytes with blen 1024
  // return 1024.
  return r == 1 ? f.blen : r;
}

int dtsclose(int stream, int mode, int rewind) {
  if (!valid_stream(stream)) return -81;
  stream_info& s = si[stream - 1];
  file_data& f = s.dev.fdata;
  verbose_line(s, "dtsclose: entered with %d %d %d debug %d \n", stream, mode, rewind, s.verbose);
  if (mode == DTS_READ_MODE) {
    if (!s.dev.file_open) {
      verbose_line(s, "dtsclose: no file open for reading\n");
      return -20;
    }
    s.dev.file_open = false;
    s.bufpos = 0;
    int r = 0;
    // One read tells where the tape stands: 0 is the mark after the data, and a block of label
    // size is taken as the first trailer label.
    const int n = read_block(s, s.buffer, kBufferSize);
    if (n == 0 || n == ANSI_LABEL_SIZE) {
      // At the end of the data (or in the trailer already): the rest of
      // the trailer and its tape mark.
      const int labels = f.hdr34 ? 4 : 2;
      for (int i = n == ANSI_LABEL_SIZE ? 1 : 0; i <= labels; ++i) {
        if (read_block(s, s.buffer, kBufferSize) <= 0) break;
      }
    } else if (rewind == 0) {
      verbose_line(s, "dtsclose: skipping to EOF\n");
      if (tape_op(s, MTFSF, 1) != 0) {
        r = -50;
      } else {
        read_trailer(s);
      }
    }
    if (rewind != 0) {
      if (tape_op(s, MTREW, 1) != 0) return -50;
      // Passes the volume label, so the tape stands where dtsmount leaves it.
      read_block(s, s.buffer, kBufferSize);
    }
    return r;
  }
  if (mode == DTS_WRITE_MODE) {
    if (!s.dev.file_open) {
      verbose_line(s, "dtsclose: no file open for writing\n");
      return -20;
    }
    s.dev.file_open = false;
    // The flush must come before the test of `blocks`: a file shorter than one block has all its
    // records still in the buffer.
    if (f.format == 'D' && s.bufpos > 0) {
      if (flush_d_block(s) <= 0) return -50;
    }
    if (f.blocks == 0) {
      // No data: the headers are taken back.  The tape then ends with the
      // double mark again (after the previous trailer, or the two marks of
      // an empty volume), and stands after the first of the two marks, as
      // after the close of a file with data.
      verbose_line(s, "dtsclose: Zero length file ...\n");
      // Back over the header's mark, then over HDR2 and HDR1, where the new marks overwrite the
      // headers.
      if (tape_op(s, MTBSF, 1) != 0 || tape_op(s, MTBSR, 2) != 0 ||
          tape_op(s, MTWEOF, s.after_volume_label ? 2 : 1) != 0 || tape_op(s, MTBSF, 1) != 0) {
        verbose_perror(s, "dtsclose");
        verbose_line(s, "dtsclose: Skipped back and may have hit BOT\n");
        return -50;
      }
      verbose_line(s, "dtsclose: Skipped back and removed current file\n");
      return 0;
    }
    // Ends the data; the trailer's own mark follows in write_ansi_headers, and dtsdismount can add
    // the second mark that closes the volume.
    if (tape_op(s, MTWEOF, 1) != 0) return -50;
    verbose_line(s, "dtsclose: writing trailing blocks\n");
    return write_ansi_headers(s, true) != 0 ? -50 : 0;
  }
  verbose_line(s, "dtsclose: unknown mode %i\n", mode);
  return -22;
}

int dtsskip(int stream, int records) {
  if (!valid_stream(stream)) return -81;
  stream_info& s = si[stream - 1];
  file_data& f = s.dev.fdata;
  if (records < 0) return -70;
  if (records == 0) return 0;
  if (!s.dev.file_open) return -71;
  // 'D' records differ in length, so a record count does not give a block count.
  if (f.format != 'F') return -72;
  // With blen 8192 and rlen 1024 a block has 8 records: 20 records skip 2 blocks and the other 4
  // stay unskipped. The result is in blocks, not records.
  const int blocks = f.blocking ? records / (f.blen / f.rlen) : records;
  if (blocks == 0) return 0;
  if (tape_op(s, MTFSR, blocks) != 0) {
    verbose_perror(s, "dtsskip");
    return -73;
  }
  f.blocks += blocks;
  return blocks;
}

int dtsrewind(int stream, int device) {
  if (!valid_stream(stream)) return -81;
  stream_info& s = si[stream - 1];
  if (device != 0) return -60;
  if (!s.dev.file_open) return -61;
  // Back over the mark before the data (and over the one after it when
  // the data has been read to its end), then forward over it.
  if (tape_op(s, MTBSF, s.at_data_end ? 2 : 1) != 0 || tape_op(s, MTFSF, 1) != 0) {
    verbose_perror(s, "dtsrewind");
    return -62;
  }
  s.dev.fdata.blocks = 0;
  s.bufpos = 0;
  s.at_data_end = false;
  return 0;
}

// For a written file dtsclose must come before this, since buffered records and the trailer are
// written only there. The result is 0 for a valid stream, with or without an open device.
int dtsdismount(int stream, int mark, int unload) {
  if (!valid_stream(stream)) return -81;
  stream_info& s = si[stream - 1];
  verbose_line(s, "dismounting tape\n");
  if (s.dev.fd != 0) {
    // After a closed file this is the second mark in a row, which ends the volume.
    if (mark != 0) tape_op(s, MTWEOF, 1);
    tape_op(s, unload != 0 ? MTOFFL : MTREW, 1);
  }
  close_tape_device(s);
  s.dev.vol_mounted = false;
  s.dev.file_open = false;
  verbose_line(s, "tape dismounted\n");
  return 0;
}

int dtsperror(int code) { return dtscommon::print_error(code, "ansi", false); }

char* dtsgetfilename(int stream) {
  filename_result[0] = '\0';
  if (!valid_stream(stream)) return filename_result;
  const char* name = si[stream - 1].dev.fdata.filename;
  size_t n = std::strcspn(name, " ,");
  // With neither blank nor comma in the name, only the 17 characters of HDR1 are given.
  if (name[n] == '\0' && n > 17) n = 17;
  if (n > sizeof filename_result - 1) n = sizeof filename_result - 1;
  std::memcpy(filename_result, name, n);
  filename_result[n] = '\0';
  return filename_result;
}

int dtsverbose(int stream, int level) {
  if (!valid_stream(stream)) return -81;
  si[stream - 1].verbose = level;
  return 0;
}

int dtsversion(void) { return DTS_VERSION; }

int dts_set_bailout_status_routine(int stream, dts_bailout_routine routine) {
  if (!valid_stream(stream)) return -81;
  // Null brings the default back, so the stored pointer is never null after this call.
  si[stream - 1].bailout = routine != nullptr ? routine : dummy_bailout_routine;
  return 0;
}

}  // extern "C"
