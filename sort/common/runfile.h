// Reader and writer of the sort's run file "rundata": its two headers and
// its 456-byte records, stored big-endian.  Every access converts one field
// at a time between the file's bytes and native values (offsets from the one
// definition in sort_runfile.h); no native structure is ever laid over the
// bytes.  Used by the scheduler, which maps the file and updates it in place,
// and by the tools that write run files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sort_runfile.h"

namespace zqrun {

inline constexpr size_t kHeaderSize = RUNFILE_HEADER_SIZE;
inline constexpr size_t kRecordSize = RUNFILE_RECORD_SIZE;
inline constexpr int32_t kEndAll = RUNFILE_END_BLOCK_ALL;

// Bytes of a run file of `n` records.
constexpr uint64_t file_size_for(uint64_t n) { return kHeaderSize + n * kRecordSize; }

// One record in the file's bytes.  Names are read up to their first zero
// byte (at most the field's size); a name is stored only when it fits with
// its terminating zero (a file name may fill its field), and the rest of
// the field is zeroed.
class RecordRef {
 public:
  explicit RecordRef(uint8_t* bytes) : p_(bytes) {}
  uint8_t* bytes() const { return p_; }

  std::string_view vol_name() const;
  std::string_view file_name() const;
  std::string_view actual_file_name() const;
  std::string_view last_file_name() const;
  bool set_vol_name(std::string_view v);
  bool set_file_name(std::string_view v);
  bool set_actual_file_name(std::string_view v);
  bool set_last_file_name(std::string_view v);

  int32_t start_block() const;
  int32_t end_block() const;
  int32_t current_block() const;
  int assigned() const;  // signed byte
  int current() const;
  int16_t filename_pointer() const;
  void set_start_block(int32_t v);
  void set_end_block(int32_t v);
  void set_current_block(int32_t v);
  void set_assigned(int v);
  void set_current(int v);
  void set_filename_pointer(int16_t v);

  // The whole record in native order, and back.
  datarec get() const;
  void put(const datarec& r);
  void clear();

 private:
  uint8_t* p_;
};

// The headers and records of a run file's bytes (a mapping or a buffer) that
// check_runfile accepted.
class RunFileView {
 public:
  RunFileView() = default;
  RunFileView(uint8_t* bytes, size_t size) : p_(bytes), size_(size) {}

  headerrec1 gain_flags() const;
  void set_gain_flags(const headerrec1& h);
  headerrec2 header() const;
  void set_header(const headerrec2& h);
  int32_t nfiles() const;
  int32_t nthfile() const;
  void set_nfiles(int32_t n);
  void set_nthfile(int32_t n);
  void set_assigned_flag(int32_t v);

  // Records the bytes hold room for (at least nfiles).
  int capacity() const;
  // Record n, 1-based; 1 <= n <= capacity().
  RecordRef record(int n) const { return RecordRef(p_ + kHeaderSize + static_cast<size_t>(n - 1) * kRecordSize); }

  uint8_t* data() const { return p_; }
  size_t size() const { return size_; }

 private:
  uint8_t* p_ = nullptr;
  size_t size_ = 0;
};

// Why a file of `file_size` bytes whose first 24 bytes are `header` is not a
// run file, or "" when it is one: the header must be complete and its record
// count must be 0 or more and fit the file.  A count that fits only when read
// in the other byte order says so.
std::string check_header(const uint8_t* header, uint64_t file_size);
// The same for bytes in memory.
std::string check_runfile(std::span<const uint8_t> bytes);

// A whole run file: the gain flags, a record count equal to the records
// given, zero current-file number and assignment flag.
std::vector<uint8_t> encode_runfile(const headerrec1& flags, std::span<const datarec> records);
// Every header and record of checked bytes; false with the reason.
bool decode_runfile(std::span<const uint8_t> bytes, headerrec1* flags, headerrec2* header,
                    std::vector<datarec>* records, std::string* error);

// Writes `bytes` as the file `path` through a new file in the same directory
// renamed over it, so that a reader never sees half a file and a process
// that has the old file mapped keeps its copy.  False with the reason.
bool write_runfile(const std::string& path, std::span<const uint8_t> bytes, std::string* error);

// A run file opened read-write and mapped shared: what is changed through
// the view is in the file.
class MappedRunFile {
 public:
  enum class Status { Ok, OpenFailed, Invalid, MapFailed };

  MappedRunFile() = default;
  ~MappedRunFile();
  MappedRunFile(const MappedRunFile&) = delete;
  MappedRunFile& operator=(const MappedRunFile&) = delete;

  // Opens, checks and maps the file; on failure nothing stays open and
  // `error` holds the system error (OpenFailed, MapFailed, with errno set)
  // or the reason the contents are refused (Invalid).
  Status open(const std::string& path, std::string* error);
  bool is_open() const { return map_ != nullptr; }
  RunFileView view() const { return RunFileView(map_, size_); }
  void* address() const { return map_; }

  // Makes the file hold room for at least `n` records (new bytes are zero)
  // and maps it again: views taken before are no longer valid.  False with
  // the reason; the file then stays mapped as it was, unless the new mapping
  // failed, when nothing stays open.
  bool reserve(int n, std::string* error);
  // Unmaps and closes; 0, or -1 with the reason when the unmapping failed.
  int close(std::string* error = nullptr);

 private:
  int fd_ = -1;
  uint8_t* map_ = nullptr;
  size_t size_ = 0;
};

}  // namespace zqrun
