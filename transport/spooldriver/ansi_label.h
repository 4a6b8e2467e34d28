// ANSI standard tape labels (80-byte ASCII records): VOL1 at the start of
// a volume, HDR1 and HDR2 before each file, EOF1 and EOF2 after it.  The
// builders fill fixed templates; the readers take back the volume name, the
// file name and the kind of a label.  Columns below are numbered from 1.
#pragma once

#include <cstddef>

namespace plosk::spool {

constexpr int kLabelSize = 80;  // ANSI_LABEL_SIZE

class ansi_label {
 public:
  virtual ~ansi_label() = default;

  // Each builder returns a new 80-byte label that the caller frees
  // (delete[]).
  virtual char* al_VOL1(const char* volume);
  // The file sequence number is file_count, which then advances by 1.
  virtual char* al_HDR1(const char* file_name, const char* volume);
  virtual char* al_HDR2(char record_format, int block_length, int record_length);
  // The file sequence number is file_count - 1 (the file whose HDR1 was
  // written last); the block count is the file's data blocks.
  virtual char* al_EOF1(const char* file_name, const char* volume, int block_count);
  virtual char* al_EOF2(char record_format, int block_length, int record_length);

  // True for a VOL1 label (columns 1-4 "VOL1" and column 80 "3"); `name`
  // (at least 7 bytes) gets the volume identifier, or "noansi".
  virtual bool al_is_VOL1(const char* block, char* name);
  // 0 VOL1, 1 HDR1, 2 HDR2, 3 EOF1, 4 EOF2, 5 anything else (columns 1-4).
  virtual int al_what_is(const char* block);
  // A new 18-byte buffer (the caller frees it) with the file identifier of
  // an HDR1 or EOF1 label, up to its first blank; also returned.
  virtual char* al_fname(const char* block, char** out);
  void al_set_file_count(int n) { file_count = n; }
  int al_file_count() const { return file_count; }

 protected:
  int file_count = 0;  // sequence number of the next HDR1; 0: not yet known
};

// Label kinds of al_what_is.
enum label_kind { kVOL1 = 0, kHDR1 = 1, kHDR2 = 2, kEOF1 = 3, kEOF2 = 4, kOtherBlock = 5 };

// The file sequence number of an HDR1 or EOF1 label (columns 32-35), or
// -1 when those columns are not four digits.
int al_sequence_number(const char* block);

}  // namespace plosk::spool
