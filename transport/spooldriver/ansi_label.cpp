/*
 * Builds 80-byte tape labels and reads names, kinds and sequence numbers back out of them. A
 * builder starts from a blank record, lays fixed text over it and then writes fields at columns
 * taken from the structs in ansi_labels.h; the readers use the same column constants, so both
 * sides follow one layout. Labels carry no terminating NUL, and unused columns stay blank. The
 * builders share file_count, so a file's HDR1 has to be built before its EOF1, and its EOF1 before
 * the next HDR1.
 */
#include "ansi_label.h"

#include <cstring>
#include <ctime>

#include "ansi_labels.h"
#include "taskfw.h"

namespace plosk::spool {

namespace fw = plosk::taskfw;

namespace {

// Column `c` (from 1) of a label.
constexpr int at(int c) { return c - 1; }

// The fields the builders fill, by their first column and width, from the
// one definition of the label layouts.
#define PLOSK_FIELD(type, member) \
  static_cast<int>(offsetof(type, member)) + 1, static_cast<int>(sizeof(type{}.member))
// Each array holds the first column and the width: label at offset 4 of ansi_vol1, 6 bytes wide,
// gives {5, 6}.
constexpr int kVolumeId[] = {PLOSK_FIELD(ansi_vol1, label)};
constexpr int kFileId[] = {PLOSK_FIELD(ansi_hdr1, name)};
constexpr int kFileSetId[] = {PLOSK_FIELD(ansi_hdr1, fileset)};
constexpr int kSequence[] = {PLOSK_FIELD(ansi_hdr1, file_num)};
constexpr int kCreated[] = {PLOSK_FIELD(ansi_hdr1, created)};
constexpr int kExpires[] = {PLOSK_FIELD(ansi_hdr1, expires)};
constexpr int kBlockCount[] = {PLOSK_FIELD(ansi_hdr1, blockcount)};
constexpr int kRecordFormat[] = {PLOSK_FIELD(ansi_hdr2, recfmt)};
constexpr int kBlockLength[] = {PLOSK_FIELD(ansi_hdr2, blocklen)};
constexpr int kRecordLength[] = {PLOSK_FIELD(ansi_hdr2, reclen)};
constexpr int kBufferOffset[] = {PLOSK_FIELD(ansi_hdr2, block_offset)};
#undef PLOSK_FIELD
// A change to the label structs that moves one of these fields stops the build here instead of
// silently shifting columns on tape.
static_assert(kVolumeId[0] == 5 && kVolumeId[1] == 6);
static_assert(kFileId[0] == 5 && kFileId[1] == 17 && kFileSetId[0] == 22 && kFileSetId[1] == 6);
static_assert(kSequence[0] == 32 && kSequence[1] == 4 && kCreated[0] == 42 && kExpires[0] == 48);
static_assert(kBlockCount[0] == 55 && kBlockCount[1] == 6);
static_assert(kRecordFormat[0] == 5 && kBlockLength[0] == 6 && kRecordLength[0] == 11 && kBufferOffset[0] == 51);

// A blank label with `text` from column 1 and the fixed columns of its
// template.
char* from_template(const char* head) {
  char* l = new char[kLabelSize];
  std::memset(l, ' ', kLabelSize);
  std::memcpy(l, head, std::strlen(head));
  return l;
}

// Text longer than the field is cut and shorter text leaves the template's blanks; a null text
// leaves the whole field blank. No NUL is written.
void put_text(char* label, int column, int width, const char* text) {
  for (int i = 0; text && i < width && text[i]; ++i) label[at(column) + i] = text[i];
}

// Writes `value` from the right into `width` columns, leading zeros; a
// number wider than the field keeps its low digits.
void put_number(char* label, int column, int width, long long value) {
  // Negative values are written as 0. In a width of 4, 12 becomes 0012 and 123456 becomes 3456.
  unsigned long long v = value < 0 ? 0ull : static_cast<unsigned long long>(value);
  for (int i = width - 1; i >= 0; --i) {
    label[at(column) + i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// HDR1 and EOF1 share their layout.
char* file_header(const char* head, const char* file_name, const char* volume, int sequence, long long blocks) {
  char* l = from_template(head);
  // Fills columns 28 to 41, including the sequence field at 32 to 35, so it must come before the
  // put_number call that sets the real sequence.
  std::memcpy(l + at(28), "00010000000100", 14);
  std::memcpy(l + at(43), "00000", 5);
  std::memcpy(l + at(49), "00000", 5);
  put_text(l, kFileId[0], kFileId[1], file_name);
  put_text(l, kFileSetId[0], kFileSetId[1], volume);
  put_number(l, kSequence[0], kSequence[1], sequence);
  // Creation and expiration date: a blank and the local date as %y%j.
  tzset();
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char date[8];
  // Two year digits and three day-of-year digits: 5 February 2024 gives 24036. The NUL strftime
  // adds fits in date but is not copied to the label.
  std::strftime(date, sizeof date, "%y%j", &local);
  l[at(kCreated[0])] = ' ';
  std::memcpy(l + at(kCreated[0]) + 1, date, 5);
  l[at(kExpires[0])] = ' ';
  std::memcpy(l + at(kExpires[0]) + 1, date, 5);
  put_number(l, kBlockCount[0], kBlockCount[1], blocks);
  return l;
}

char* file_trailer(const char* head, char record_format, int block_length, int record_length) {
  char* l = from_template(head);
  std::memcpy(l + at(kBufferOffset[0]), "00", 2);
  // Column 5 already holds the last letter of head (F or D); the caller's format replaces it.
  l[at(kRecordFormat[0])] = record_format;
  put_number(l, kBlockLength[0], kBlockLength[1], block_length);
  put_number(l, kRecordLength[0], kRecordLength[1], record_length);
  return l;
}

// Copies a field up to its first blank (or NUL) or `width` characters.
void take_name(char* out, const char* field, int width) {
  // out needs width + 1 bytes, because a field filled to its full width still gets a NUL after it.
  int n = 0;
  while (n < width && field[n] != ' ' && field[n] != '\0') {
    out[n] = field[n];
    ++n;
  }
  out[n] = '\0';
}

}  // namespace

char* ansi_label::al_VOL1(const char* volume) {
  fw::trace("Entering ansi_label:: al_VOL1");
  char* l = from_template("VOL1");
  // al_is_VOL1 requires this character as well as the VOL1 prefix.
  l[at(80)] = '3';
  put_text(l, kVolumeId[0], kVolumeId[1], volume);
  fw::trace("Exiting ansi_label:: al_VOL1");
  return l;
}

char* ansi_label::al_HDR1(const char* file_name, const char* volume) {
  fw::trace("Entering ansi_label:: al_HDR1");
  // The block count is 0 here because the data follows the header; EOF1 carries the real count.
  char* l = file_header("HDR1", file_name, volume, file_count, 0);
  ++file_count;
  fw::trace("Exiting ansi_label:: al_HDR1");
  return l;
}

char* ansi_label::al_HDR2(char record_format, int block_length, int record_length) {
  fw::trace("Entering ansi_label:: al_HDR2");
  char* l = file_trailer("HDR2F", record_format, block_length, record_length);
  fw::trace("Exiting ansi_label:: al_HDR2");
  return l;
}

char* ansi_label::al_EOF1(const char* file_name, const char* volume, int block_count) {
  fw::trace("Entering ansi_label:: al_EOF1");
  // After al_set_file_count(1), HDR1 writes 0001 and leaves file_count at 2, so this gives 0001
  // again.
  char* l = file_header("EOF1", file_name, volume, file_count - 1, block_count);
  fw::trace("Exiting ansi_label:: al_EOF1");
  return l;
}

char* ansi_label::al_EOF2(char record_format, int block_length, int record_length) {
  fw::trace("Entering ansi_label:: al_EOF2");
  char* l = file_trailer("EOF2D", record_format, block_length, record_length);
  fw::trace("Exiting ansi_label:: al_EOF2");
  return l;
}

bool ansi_label::al_is_VOL1(const char* block, char* name) {
  fw::trace("Entering ansi_label:: al_is_VOL1");
  // Column 80 is read only once the prefix matches, so a block starting with VOL1 must be at least
  // 80 bytes long.
  bool vol1 = std::memcmp(block, "VOL1", 4) == 0 && block[at(80)] == '3';
  if (vol1)
    take_name(name, block + at(kVolumeId[0]), kVolumeId[1]);
  else
    std::strcpy(name, "noansi");
  fw::trace("Exiting ansi_label:: al_is_VOL1");
  return vol1;
}

int ansi_label::al_what_is(const char* block) {
  // The index found is the return value, so this order must match label_kind.
  static const char* const kinds[] = {"VOL1", "HDR1", "HDR2", "EOF1", "EOF2"};
  for (int k = 0; k < 5; ++k)
    if (std::memcmp(block, kinds[k], 4) == 0) return k;
  return kOtherBlock;
}

char* ansi_label::al_fname(const char* block, char** out) {
  fw::trace("Entering ansi_label:: al_fname");
  // 17 characters of file identifier plus the NUL. The result and *out are the same buffer, to be
  // freed once; out may be null.
  char* name = new char[18];
  take_name(name, block + at(kFileId[0]), kFileId[1]);
  if (out) *out = name;
  fw::trace("Exiting ansi_label:: al_fname");
  return name;
}

// The label kind is not checked, so callers should establish it first. Blanks count as non-digits
// and give -1, while 0012 gives 12.
int al_sequence_number(const char* block) {
  int n = 0;
  for (int c = kSequence[0]; c < kSequence[0] + kSequence[1]; ++c) {
    char d = block[at(c)];
    if (d < '0' || d > '9') return -1;
    n = n * 10 + (d - '0');
  }
  return n;
}

}  // namespace plosk::spool
