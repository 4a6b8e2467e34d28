// The run file's byte layout, field by field in big-endian order.
#include "runfile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "byteorder.h"
#include "trusted_files.h"

namespace zqrun {

namespace {

using plosk::load_be16;
using plosk::load_be32;
using plosk::store_be16;
using plosk::store_be32;

// Offsets of the header fields in the file.
constexpr size_t kAutogainRequested = offsetof(headerrec1, autogain_requested);
constexpr size_t kInitAutogain = offsetof(headerrec1, init_autogain_flag);
// The second header starts where the first ends; offsetof counts from the start of headerrec2, so
// each offset below adds this base to become a file offset.
constexpr size_t kHeader2 = sizeof(headerrec1);
constexpr size_t kNfiles = kHeader2 + offsetof(headerrec2, nfiles);
constexpr size_t kNthfile = kHeader2 + offsetof(headerrec2, nthfile);
constexpr size_t kAssignedFlag = kHeader2 + offsetof(headerrec2, assigned_flag);
constexpr size_t kUnused = kHeader2 + offsetof(headerrec2, unused);
static_assert(kHeader2 + sizeof(headerrec2) == kHeaderSize, "the records follow the two headers");

// Expands to two arguments, offset and size, so that a field's place and its length in a call
// cannot come from different fields.
#define FIELD(name) offsetof(datarec, name), sizeof(datarec{}.name)

// The view points into the record's bytes and copies nothing: it ends at the first zero byte or at
// the field's size, and it must not be used once the buffer is unmapped or freed.
std::string_view name_at(const uint8_t* p, size_t offset, size_t size) {
  const char* s = reinterpret_cast<const char*>(p + offset);
  return std::string_view(s, strnlen(s, size));
}

// A name keeps its zero byte, except a file name, which may fill its field.
bool set_name_at(uint8_t* p, size_t offset, size_t size, std::string_view v, bool may_fill = false) {
  // Refused before anything is written, so a name that is too long leaves the old one whole. A
  // field of N bytes takes N-1 bytes of name, or N with may_fill.
  if (v.size() > size || (v.size() == size && !may_fill)) return false;
  // Clearing the whole field first keeps the tail of a longer old name out of the file and
  // supplies the terminating zero.
  std::memset(p + offset, 0, size);
  std::memcpy(p + offset, v.data(), v.size());
  return true;
}

// Header and record numbers are signed: the bytes FF FF FF FF read as -1, which is how a negative
// count reaches check_header.
int32_t be32(const uint8_t* p, size_t offset) { return static_cast<int32_t>(load_be32(p + offset)); }
void put_be32(uint8_t* p, size_t offset, int32_t v) { store_be32(p + offset, static_cast<uint32_t>(v)); }

}  // namespace

// ---- RecordRef ----------------------------------------------------------------------

std::string_view RecordRef::vol_name() const { return name_at(p_, FIELD(vol_name)); }
std::string_view RecordRef::file_name() const { return name_at(p_, FIELD(file_name)); }
std::string_view RecordRef::actual_file_name() const { return name_at(p_, FIELD(actual_file_name)); }
std::string_view RecordRef::last_file_name() const { return name_at(p_, FIELD(last_file_name)); }
bool RecordRef::set_vol_name(std::string_view v) { return set_name_at(p_, FIELD(vol_name), v); }
bool RecordRef::set_file_name(std::string_view v) { return set_name_at(p_, FIELD(file_name), v, true); }
bool RecordRef::set_actual_file_name(std::string_view v) { return set_name_at(p_, FIELD(actual_file_name), v); }
bool RecordRef::set_last_file_name(std::string_view v) { return set_name_at(p_, FIELD(last_file_name), v); }

int32_t RecordRef::start_block() const { return be32(p_, offsetof(datarec, start_block)); }
int32_t RecordRef::end_block() const { return be32(p_, offsetof(datarec, end_block)); }
int32_t RecordRef::current_block() const { return be32(p_, offsetof(datarec, current_block)); }
// The cast to signed char makes the byte FF read as -1 on every platform, whether plain char is
// signed there or not.
int RecordRef::assigned() const { return static_cast<signed char>(p_[offsetof(datarec, assigned)]); }
int RecordRef::current() const { return static_cast<signed char>(p_[offsetof(datarec, current)]); }
int16_t RecordRef::filename_pointer() const {
  return static_cast<int16_t>(load_be16(p_ + offsetof(datarec, filename_pointer)));
}
void RecordRef::set_start_block(int32_t v) { put_be32(p_, offsetof(datarec, start_block), v); }
void RecordRef::set_end_block(int32_t v) { put_be32(p_, offsetof(datarec, end_block), v); }
void RecordRef::set_current_block(int32_t v) { put_be32(p_, offsetof(datarec, current_block), v); }
// Only the low eight bits are stored: 200 is written as C8 and read back by assigned() as -56.
void RecordRef::set_assigned(int v) { p_[offsetof(datarec, assigned)] = static_cast<uint8_t>(v); }
void RecordRef::set_current(int v) { p_[offsetof(datarec, current)] = static_cast<uint8_t>(v); }
void RecordRef::set_filename_pointer(int16_t v) {
  store_be16(p_ + offsetof(datarec, filename_pointer), static_cast<uint16_t>(v));
}

// Builds a copy in host byte order that no longer depends on the mapping. It starts zeroed and is
// filled field by field, because the integers need converting and the struct cannot be copied as
// one block.
datarec RecordRef::get() const {
  datarec r{};
  // Names are bytes in either order: copied whole, terminated or not.
  std::memcpy(r.vol_name, p_ + offsetof(datarec, vol_name), sizeof r.vol_name);
  std::memcpy(r.file_name, p_ + offsetof(datarec, file_name), sizeof r.file_name);
  std::memcpy(r.actual_file_name, p_ + offsetof(datarec, actual_file_name), sizeof r.actual_file_name);
  std::memcpy(r.last_file_name, p_ + offsetof(datarec, last_file_name), sizeof r.last_file_name);
  std::memcpy(r.reserved, p_ + offsetof(datarec, reserved), sizeof r.reserved);
  r.writer_uid = 0;  // never what a file says
  r.start_block = start_block();
  r.end_block = end_block();
  r.current_block = current_block();
  r.assigned = static_cast<signed char>(assigned());
  r.current = static_cast<char>(current());
  r.filename_pointer = filename_pointer();
  return r;
}

void RecordRef::put(const datarec& r) {
  std::memcpy(p_ + offsetof(datarec, vol_name), r.vol_name, sizeof r.vol_name);
  std::memcpy(p_ + offsetof(datarec, file_name), r.file_name, sizeof r.file_name);
  std::memcpy(p_ + offsetof(datarec, actual_file_name), r.actual_file_name, sizeof r.actual_file_name);
  std::memcpy(p_ + offsetof(datarec, last_file_name), r.last_file_name, sizeof r.last_file_name);
  std::memcpy(p_ + offsetof(datarec, reserved), r.reserved, sizeof r.reserved);
  std::memset(p_ + offsetof(datarec, writer_uid), 0, sizeof r.writer_uid);  // stays on this host
  set_start_block(r.start_block);
  set_end_block(r.end_block);
  set_current_block(r.current_block);
  set_assigned(r.assigned);
  set_current(r.current);
  set_filename_pointer(r.filename_pointer);
}

void RecordRef::clear() { std::memset(p_, 0, kRecordSize); }

// ---- RunFileView ---------------------------------------------------------------------

headerrec1 RunFileView::gain_flags() const { return {be32(p_, kAutogainRequested), be32(p_, kInitAutogain)}; }

void RunFileView::set_gain_flags(const headerrec1& h) {
  put_be32(p_, kAutogainRequested, h.autogain_requested);
  put_be32(p_, kInitAutogain, h.init_autogain_flag);
}

// The values are matched to the members by position, so this list must follow the order in which
// headerrec2 declares them.
headerrec2 RunFileView::header() const {
  return {be32(p_, kNfiles), be32(p_, kNthfile), be32(p_, kAssignedFlag), be32(p_, kUnused)};
}

void RunFileView::set_header(const headerrec2& h) {
  put_be32(p_, kNfiles, h.nfiles);
  put_be32(p_, kNthfile, h.nthfile);
  put_be32(p_, kAssignedFlag, h.assigned_flag);
  put_be32(p_, kUnused, h.unused);
}

int32_t RunFileView::nfiles() const { return be32(p_, kNfiles); }
int32_t RunFileView::nthfile() const { return be32(p_, kNthfile); }
void RunFileView::set_nfiles(int32_t n) { put_be32(p_, kNfiles, n); }
void RunFileView::set_nthfile(int32_t n) { put_be32(p_, kNthfile, n); }
void RunFileView::set_assigned_flag(int32_t v) { put_be32(p_, kAssignedFlag, v); }

// Counts the whole records that fit behind the header, not those in use, which nfiles() gives; a
// partial record at the end is left out. The size test comes first because the unsigned
// subtraction would wrap to a huge number for a buffer shorter than the header.
int RunFileView::capacity() const {
  if (size_ < kHeaderSize) return 0;
  const size_t n = (size_ - kHeaderSize) / kRecordSize;
  // Record numbers are int, so a larger count is capped instead of being cut to a wrong or
  // negative value.
  return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

// ---- checks, whole files ------------------------------------------------------------------

std::string check_header(const uint8_t* header, uint64_t file_size) {
  char text[256];
  // Must precede everything else: the subtraction below relies on it, and a caller with a short
  // file passes a header buffer that was not filled from a full header.
  if (file_size < kHeaderSize) {
    std::snprintf(text, sizeof text, "file of %llu bytes is shorter than the %zu-byte run-file header",
                  static_cast<unsigned long long>(file_size), kHeaderSize);
    return text;
  }
  const int32_t n = be32(header, kNfiles);
  const uint64_t records = (file_size - kHeaderSize) / kRecordSize;
  // An empty string means the header is acceptable. A file may hold more records than the header
  // counts; only a count beyond the file's end, or a negative one, is refused.
  if (n >= 0 && static_cast<uint64_t>(n) <= records) return "";
  int len = n < 0 ? std::snprintf(text, sizeof text, "header gives a negative record count (%d)", n)
                  : std::snprintf(text, sizeof text, "header gives %d records (%llu bytes), the file holds %llu bytes",
                                  n, static_cast<unsigned long long>(file_size_for(static_cast<uint64_t>(n))),
                                  static_cast<unsigned long long>(file_size));
  // Looks for a file written in the other byte order. A count of 3 stored as 03 00 00 00 reads
  // here as 50331648; swapped it gives 3 again, and if 3 records fit the file, the message says
  // so.
  const int32_t swapped = static_cast<int32_t>(plosk::bswap32(static_cast<uint32_t>(n)));
  // snprintf returns the length it wanted to write, so len is checked against the buffer before
  // text + len is used as the place to append.
  if (swapped >= 0 && static_cast<uint64_t>(swapped) <= records && len > 0 && static_cast<size_t>(len) < sizeof text)
    std::snprintf(text + len, sizeof text - static_cast<size_t>(len),
                  "; read in the other byte order it gives %d: the file is not big-endian", swapped);
  return text;
}

std::string check_runfile(std::span<const uint8_t> bytes) {
  uint8_t header[kHeaderSize] = {};
  // Copies at most what is there into a zeroed header, so that input shorter than the header can
  // be handed to check_header without reading past its end.
  if (!bytes.empty()) std::memcpy(header, bytes.data(), std::min(bytes.size(), kHeaderSize));
  return check_header(header, bytes.size());
}

std::vector<uint8_t> encode_runfile(const headerrec1& flags, std::span<const datarec> records) {
  // The buffer is sized for exactly these records and zeroed, so bytes that no setter writes have
  // a fixed value in the file.
  std::vector<uint8_t> out(file_size_for(records.size()), 0);
  RunFileView v(out.data(), out.size());
  v.set_gain_flags(flags);
  v.set_header({static_cast<int32_t>(records.size()), 0, 0, 0});
  // Record numbers start at 1, so records[0] is stored as record 1.
  for (size_t i = 0; i < records.size(); ++i) v.record(static_cast<int>(i) + 1).put(records[i]);
  return out;
}

// Each output pointer may be null. The check comes before any of them is filled, so on false
// flags, header and records are unchanged and only error is set; on true error is left as it was.
bool decode_runfile(std::span<const uint8_t> bytes, headerrec1* flags, headerrec2* header,
                    std::vector<datarec>* records, std::string* error) {
  std::string why = check_runfile(bytes);
  if (!why.empty()) {
    if (error != nullptr) *error = why;
    return false;
  }
  // The view only reads here.
  RunFileView v(const_cast<uint8_t*>(bytes.data()), bytes.size());
  if (flags != nullptr) *flags = v.gain_flags();
  if (header != nullptr) *header = v.header();
  if (records != nullptr) {
    records->clear();
    // check_runfile has shown that nfiles records lie within the bytes, which is what bounds this
    // loop; whatever follows the last counted record is ignored.
    for (int n = 1; n <= v.nfiles(); ++n) records->push_back(v.record(n).get());
  }
  return true;
}

bool write_runfile(const std::string& path, std::span<const uint8_t> bytes, std::string* error) {
  // Builds its text from errno, so each path that cleans up first must put errno back before
  // calling it.
  auto fail = [&](const char* step) {
    if (error != nullptr) *error = std::string(step) + ": " + std::strerror(errno);
    return false;
  };
  // Put in place whole through the shared replacement: never through a
  // link, never over another user's file.
  plosk::files::Replacement file;
  std::string why;
  if (!file.open(path, 0644, why)) return fail("creating a new run file");
  size_t done = 0;
  // write may take only part of the data, so the loop goes on from done until all of it is out; an
  // interrupted call is simply repeated.
  while (done < bytes.size()) {
    ssize_t n = ::write(file.fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno; EIO gives the message a reason and the loop an end.
      if (n == 0) errno = EIO;
      const int err = errno;
      file.discard();
      errno = err;
      return fail("writing the run file");
    }
    done += static_cast<size_t>(n);
  }
  // The mode given at creation can be narrowed by the umask, fchmod is not. It comes before
  // commit, so the file has its final rights when it appears under its name.
  if (fchmod(file.fd(), 0644) != 0) {
    const int err = errno;
    file.discard();
    errno = err;
    return fail("writing the run file");
  }
  if (!file.commit(why)) return fail("renaming the run file into place");
  return true;
}

// ---- MappedRunFile -------------------------------------------------------------------------

MappedRunFile::~MappedRunFile() { close(); }

// Closes any file held before, so the object can be reused, but a failed open does not bring the
// earlier file back. The header is checked before mapping, and map_ and size_ are set only on
// success. OpenFailed and MapFailed leave errno for the caller; Invalid means the content was
// refused, with the reason in error.
MappedRunFile::Status MappedRunFile::open(const std::string& path, std::string* error) {
  close();
  auto system_error = [&](Status s) {
    // errno is saved first because strerror and close may change it, and the caller is to see the
    // value of the call that failed.
    const int err = errno;
    if (error != nullptr) *error = std::strerror(err);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    errno = err;
    return s;
  };
  fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd_ < 0) return system_error(Status::OpenFailed);
  struct stat st{};
  if (fstat(fd_, &st) != 0) return system_error(Status::OpenFailed);
  std::string why;
  if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else {
    uint8_t header[kHeaderSize] = {};
    // A file too short for a header is not read at all; the zeroed header goes on to check_header,
    // which refuses it by its size.
    ssize_t got = st.st_size >= static_cast<off_t>(kHeaderSize) ? pread(fd_, header, kHeaderSize, 0) : 0;
    if (got < 0) return system_error(Status::OpenFailed);
    why = check_header(header, static_cast<uint64_t>(st.st_size));
  }
  if (!why.empty()) {
    if (error != nullptr) *error = why;
    ::close(fd_);
    fd_ = -1;
    return Status::Invalid;
  }
  // The header check has ruled out a length of zero, which mmap would refuse. MAP_SHARED makes
  // writes through the view go to the file itself and be seen by other processes that map it.
  void* m = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (m == MAP_FAILED) return system_error(Status::MapFailed);
  map_ = static_cast<uint8_t*>(m);
  size_ = static_cast<size_t>(st.st_size);
  return Status::Ok;
}

// Makes room for n records and never shrinks: with a capacity of 10, reserve(5) changes nothing.
// The header's record count is not touched, so the caller sets it. Growing replaces the mapping,
// so views, record references and names taken earlier must be fetched again.
bool MappedRunFile::reserve(int n, std::string* error) {
  if (!is_open()) {
    if (error != nullptr) *error = "no run file is open";
    return false;
  }
  if (n <= view().capacity()) return true;
  const size_t want = file_size_for(static_cast<uint64_t>(n));
  // The file grows before it is mapped, because touching a mapped page wholly past the end of the
  // file raises SIGBUS. The added bytes read as zero. If this call fails, the old mapping stays in
  // use.
  if (ftruncate(fd_, static_cast<off_t>(want)) != 0) {
    if (error != nullptr) *error = std::strerror(errno);
    return false;
  }
  // The new mapping is made while the old one still exists, and map_ changes only once it has
  // succeeded.
  void* m = mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (m == MAP_FAILED) {
    if (error != nullptr) *error = std::strerror(errno);
    // A failure here closes the run file, unlike a failed ftruncate. The error text is taken
    // beforehand, since close() makes system calls that may change errno. The file keeps its new
    // length.
    close();
    return false;
  }
  munmap(map_, size_);
  map_ = static_cast<uint8_t*>(m);
  size_ = want;
  return true;
}

// Can be called again or with nothing open, as open() and the destructor do. A failed munmap is
// reported with -1, yet the members are still reset and the descriptor closed, so the object ends
// up closed either way.
int MappedRunFile::close(std::string* error) {
  int ret = 0;
  if (map_ != nullptr && munmap(map_, size_) != 0) {
    ret = -1;
    if (error != nullptr) *error = std::strerror(errno);
  }
  map_ = nullptr;
  size_ = 0;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  return ret;
}

}  // namespace zqrun
