// Spectrum files on this host: made, read, written, listed and removed by the
// library itself (the disc files of the shared-memory server's spectra, and
// spectra named by plain paths).
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "korbast.h"
#include "qx_internal.h"
#include "sas_match.h"
#include "shm_client.h"
#include "window.h"
#include "trusted_files.h"

using plosk::spectrum::kBlockSize;
using plosk::spectrum::kHeaderSize;
using plosk::spectrum::kSpectrumMagic;
using plosk::spectrum::kSpectrumMagicSwapped;
using plosk::spectrum::kUnset;

namespace {

// The window engine reports into the library's status word and text.
void window_fail(int32_t code, const char* text, int, const char*, const char*) { sasSetError(code, text); }
// Static storage, because its address is handed to the window engine. Only the failure callback is
// filled in.
const sasWindowReporter kReporter = {window_fail, nullptr, nullptr};
// The constructor of the one global object registers the reporter during static initialization, so
// no call here has to set it up first.
struct InstallReporter {
  InstallReporter() { sasSetWindowReporter(&kReporter); }
} install_reporter;

// Fails with the library's status and text.
int from_library(const std::string& path) {
  // SASerrno and errmsg must already describe this failure, since both the text and the status
  // word are taken from them.
  qx::state().local_error = path + ": " + errmsg;
  // Only the low 16 bits count: 0x30004 gives 4, which fail_sas turns back into 0x30004. A zero
  // code is replaced so that a failure can't end up as a bare facility word.
  const int code = SASerrno & 0xFFFF;
  return qx::fail_sas(code ? code : SAS_DATA_ACCESS_ERROR);
}

// Must directly follow the failing call, before anything else can change errno.
int from_errno(const std::string& path) {
  sasSetErrno(path.c_str(), "");
  return from_library(path);
}

// For failures found by the checks here, where errno says nothing useful.
int refuse(const std::string& path, int code, const char* text) {
  sasSetError(code, text);
  return from_library(path);
}

// An open spectrum file and its mapping.
class Mapped {
 public:
  // Cleans up after a partly finished open as well: each member keeps its "nothing held" value
  // until its step succeeds, so the early returns in open need no cleanup.
  ~Mapped() {
    if (base_ != MAP_FAILED) munmap(base_, size_);
    if (fd_ >= 0) close(fd_);
  }
  // 0, or -1 with the status set.
  int open(const std::string& path, bool write) {
    path_ = path;
    fd_ = ::open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd_ < 0) return from_errno(path);
    struct stat st;
    if (fstat(fd_, &st) != 0) return from_errno(path);
    // The size is tested before mapping because the header is read straight from the mapping, and
    // touching pages beyond the end of a file raises SIGBUS.
    if (!S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(kHeaderSize))
      return refuse(path, SAS_NOT_A_SPECTRUM, "File is not a spectrum");
    size_ = static_cast<size_t>(st.st_size);
    // MAP_SHARED makes stores through the mapping reach the file; local_write has no other write
    // step.
    base_ = mmap(nullptr, size_, write ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd_, 0);
    if (base_ == MAP_FAILED) return refuse(path, SAS_DATA_ACCESS_ERROR, "Cannot mmap file");
    std::string why;
    // The magic is tested first, then the header's fit against the real file size. Files of
    // swapped byte order are refused here, although kind_of lists them as spectra.
    if (header()->magic != kSpectrumMagic || !korbast::header_fits(header(), size_, &why))
      return refuse(path, SAS_NOT_A_SPECTRUM, "File exists but is not a spectrum");
    return 0;
  }
  // Valid only after open has returned 0, and only while this object lives.
  HEADER* header() const { return static_cast<HEADER*>(base_); }
  // Array 1's counts and their byte length; -1 when it has none.
  int counts(uint8_t** where, size_t* bytes) {
    const HEADER* h = header();
    if (h->count.base == kUnset || h->array[0].pointer == kUnset || h->array[0].type > TYPE_32_BIT_FLOAT)
      return refuse(path_, SAS_DATA_ACCESS_ERROR, "Array is empty");
    // The library numbers arrays from 1, so array 1 here is h->array[0].
    const int len = sasGetCountLength(header(), 1);
    // count.base is the file offset of the count space and the array's pointer is relative to it.
    // The sum is made in 64 bits because two 32-bit fields could wrap.
    const uint64_t start = static_cast<uint64_t>(h->count.base) + h->array[0].pointer;
    if (len <= 0 || start + static_cast<uint64_t>(len) > size_)
      return refuse(path_, SAS_NOT_A_SPECTRUM, "File exists but is not a spectrum");
    *where = static_cast<uint8_t*>(base_) + start;
    *bytes = static_cast<size_t>(len);
    return 0;
  }

 private:
  std::string path_;
  int fd_ = -1;
  void* base_ = MAP_FAILED;
  size_t size_ = 0;
};

// Copies the header out, so the caller can use it after the mapping is gone.
int read_header(const std::string& path, HEADER* out) {
  Mapped m;
  if (m.open(path, false) != 0) return -1;
  memcpy(out, m.header(), sizeof *out);
  return 0;
}

// The image of a new spectrum file: the header and a zeroed count space for
// array 1.
int make_image(const std::string& path, int dimension, const uint32_t base[8], const uint32_t range[8], int layout,
               int type, std::vector<uint8_t>* image) {
  HEADER h;
  // Fields not assigned below keep all bits set. With dimension 0 that includes count.base and
  // array[0].pointer, so such a file has a header and no counts.
  memset(&h, 0xFF, sizeof h);
  memset(h.unused, 0, sizeof h.unused);
  h.magic = kSpectrumMagic;
  h.version = 1;
  memset(h.name, 0, sizeof h.name);
  const char* last = plosk::shm::last_component(path.c_str());
  // A longer name is cut to the field; one that fills it has no terminator.
  memcpy(h.name, last, std::min(strlen(last), sizeof h.name));
  h.dimension = static_cast<uint32_t>(dimension);
  const char* date = sasDateString();
  memcpy(h.creation, date, 20);
  memcpy(h.modification, date, 20);
  // dimension must not exceed 8, the length of base and range.
  for (int i = 0; i < dimension; ++i) {
    h.base[i] = base[i];
    h.range[i] = range[i];
  }
  for (DAD& d : h.array) d.reserved[0] = d.reserved[1] = 0;
  h.array[0].layout = static_cast<uint32_t>(layout);
  h.array[0].type = static_cast<uint32_t>(type);
  image->assign(kHeaderSize, 0);
  if (dimension > 0) {
    uint64_t len = static_cast<uint64_t>(plosk::spectrum::element_size(static_cast<uint32_t>(type)));
    for (int i = 0; i < dimension; ++i) len *= range[i];
    // A half matrix takes half the full product: 100 by 100 channels of 2 bytes are 20000 bytes,
    // stored in 10000.
    if (layout == AT_HALF_MATRIX) len /= 2;
    // Rounds up to whole blocks: one byte more than a block takes two blocks, while an exact
    // multiple stays as it is.
    const uint64_t space = (len + kBlockSize - 1) / kBlockSize * kBlockSize;
    // A zero range makes len 0 and is refused. The upper limit keeps offsets in files made here
    // within the int that local_address returns.
    if (len == 0 || kHeaderSize + space > INT32_MAX)
      return refuse(path, SAS_PARAMETER_INVALID, "Spectrum too large for a spectrum file");
    h.array[0].pointer = 0;
    h.count.base = kHeaderSize;
    // free is the exact array length, and top the last byte of the rounded space; both are
    // relative to count.base.
    h.count.free = static_cast<uint32_t>(len);
    h.count.top = static_cast<uint32_t>(space - 1);
    image->resize(kHeaderSize + space, 0);
  }
  // Copied last, once the fields are final and resize can no longer move the buffer.
  memcpy(image->data(), &h, sizeof h);
  return 0;
}

// Writes the image beside the file, then links it in place (no replacing)
// or renames it over the old file (the shared replacement: never through a
// link, never over another user's file).
int install(const std::string& path, const std::vector<uint8_t>& image, bool replace) {
  plosk::files::Replacement file;
  std::string why;
  if (!file.open(path, 0666, why)) return from_errno(path);
  size_t done = 0;
  // write may take only part of the data, so the loop goes on from the bytes already done.
  while (done < image.size()) {
    const ssize_t n = write(file.fd(), image.data() + done, image.size() - done);
    if (n <= 0) {
      // A result of 0 sets no errno, so ENOSPC stands in. The value is saved first because discard
      // may change errno.
      const int e = n < 0 ? errno : ENOSPC;
      file.discard();
      errno = e;
      return from_errno(path);
    }
    done += static_cast<size_t>(n);
  }
  if (!file.commit(why, replace)) return from_errno(path);
  return 0;
}

// Drops the library's mapping of a file used for its texts.
void release_descriptor() {
  if (SAS_DESC* d = sasGetDesc()) sasUnmapFile(d);
}

bool has_wildcard(const char* s) { return strpbrk(s, "*?[") != nullptr; }

int kind_of(const std::string& file) {
  struct stat st;
  // stat follows links: a link to a directory is listed as a directory, a dangling one as
  // QX_OTHER.
  if (stat(file.c_str(), &st) != 0) return QX_OTHER;
  if (S_ISDIR(st.st_mode)) return QX_DIRECTORY;
  if (!S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(kHeaderSize)) return QX_OTHER;
  // O_NONBLOCK keeps a listing from hanging if the name has become a FIFO since the stat.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return QX_OTHER;
  uint32_t magic = 0;
  // Only the magic is read, in either byte order, so an entry listed as QX_SPECTRUM can still be
  // refused by Mapped::open.
  const bool got = read(fd, &magic, sizeof magic) == sizeof magic;
  close(fd);
  return got && (magic == kSpectrumMagic || magic == kSpectrumMagicSwapped) ? QX_SPECTRUM : QX_OTHER;
}

}  // namespace

namespace qx {

int local_create(const std::string& path, int dimension, const uint32_t base[8], const uint32_t range[8], int layout,
                 int type) {
  std::vector<uint8_t> image;
  if (make_image(path, dimension, base, range, layout, type, &image) != 0) return -1;
  // Without replacing, an existing file stays as it is and the call fails.
  return install(path, image, false);
}

int local_replace(const std::string& path, int dimension, const uint32_t base[8], const uint32_t range[8],
                  int layout, int type) {
  std::vector<uint8_t> image;
  if (make_image(path, dimension, base, range, layout, type, &image) != 0) return -1;
  return install(path, image, true);
}

int local_same(const std::string& path, int dimension, const uint32_t base[8], const uint32_t range[8], int layout,
               int type) {
  HEADER h;
  if (read_header(path, &h) != 0) return -1;
  if (static_cast<int>(h.dimension) != dimension || h.array[0].layout != static_cast<uint32_t>(layout) ||
      h.array[0].type != static_cast<uint32_t>(type) || h.array[0].pointer == kUnset)
    return 0;
  // The dimensions are known to be equal here; entries beyond them are not compared.
  for (int i = 0; i < dimension; ++i)
    if (h.base[i] != base[i] || h.range[i] != range[i]) return 0;
  return 1;
}

int local_delete(const std::string& path) {
  HEADER h;
  // Reading the header first means that a file which is no valid spectrum is refused and not
  // removed.
  if (read_header(path, &h) != 0) return -1;
  if (unlink(path.c_str()) != 0) return from_errno(path);
  return 0;
}

int local_inquire(const std::string& path, int* dimension, uint32_t base[8], uint32_t range[8], int* layout,
                  int* type) {
  HEADER h;
  if (read_header(path, &h) != 0) return -1;
  *dimension = static_cast<int>(h.dimension);
  // All 8 entries are copied, also those beyond the dimension, which hold no meaningful range.
  memcpy(base, h.base, sizeof h.base);
  memcpy(range, h.range, sizeof h.range);
  *layout = static_cast<int>(h.array[0].layout);
  *type = static_cast<int>(h.array[0].type);
  return 0;
}

int local_address(const std::string& path, int* offset) {
  Mapped m;
  if (m.open(path, false) != 0) return -1;
  uint8_t* where = nullptr;
  size_t bytes = 0;
  if (m.counts(&where, &bytes) != 0) return -1;
  *offset = static_cast<int>(where - reinterpret_cast<uint8_t*>(m.header()));
  return 0;
}

}  // namespace qx

namespace {

// Opens a spectrum file for a window of `count` elements: its array-1
// counts, and the count lowered to the window; 0 or -1.
int open_window(Mapped& m, const std::string& path, bool write, const uint32_t base[8], const uint32_t range[8],
                uint32_t* count, uint8_t** counts, size_t* bytes) {
  // The caller owns m because the counts pointer leads into its mapping and dies with it.
  if (m.open(path, write) != 0 || m.counts(counts, bytes) != 0) return -1;
  const HEADER* h = m.header();
  // Clears any earlier status, so that from_library reports this check's failure.
  sasClearStatus();
  if (sasCheckRange(h->magic, path.c_str(), base, range, h->base, h->range, static_cast<int32_t>(h->dimension),
                    count) != 0)
    return from_library(path);
  return 0;
}

}  // namespace

namespace qx {

int local_read(const std::string& path, const uint32_t base[8], const uint32_t range[8], void* buffer,
               uint32_t count, int type) {
  Mapped m;
  uint8_t* counts = nullptr;
  size_t bytes = 0;
  uint32_t n = count;
  if (open_window(m, path, false, base, range, &n, &counts, &bytes) != 0) return -1;
  int32_t size[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  uint32_t flag = FLAG_OK;
  // The buffer's capacity follows the caller's count, not n, which open_window may have lowered.
  // type indexes the size table and must be a valid type code.
  const size_t out_bytes = static_cast<size_t>(count) * plosk::spectrum::kTypeSize[type];
  uint8_t* got = sasGetWindow2(counts, bytes, static_cast<uint8_t*>(buffer), out_bytes, m.header(),
                               m.header()->array[0].type, static_cast<uint32_t>(type), base, range, size, 0, &n, &flag,
                               1);
  if (!got) return from_library(path);
  const size_t delivered = static_cast<size_t>(n) * plosk::spectrum::kTypeSize[type];
  // The result may lie outside the caller's buffer; memmove also allows for overlap.
  if (got != buffer) memmove(buffer, got, std::min(delivered, out_bytes));
  // Zeroes the rest of the buffer: with count 100, n 80 and 4-byte values, 320 bytes are delivered
  // and the last 80 cleared.
  if (delivered < out_bytes) memset(static_cast<uint8_t*>(buffer) + delivered, 0, out_bytes - delivered);
  return 0;
}

int local_write(const std::string& path, const uint32_t base[8], const uint32_t range[8], const void* buffer,
                uint32_t count, int type) {
  Mapped m;
  uint8_t* counts = nullptr;
  size_t bytes = 0;
  uint32_t n = count;
  if (open_window(m, path, true, base, range, &n, &counts, &bytes) != 0) return -1;
  uint32_t flag = FLAG_OK;
  const size_t in_bytes = static_cast<size_t>(count) * plosk::spectrum::kTypeSize[type];
  // The counts lie in the shared mapping, so storing the window there changes the file itself.
  if (sasPutWindow(counts, bytes, static_cast<uint8_t*>(const_cast<void*>(buffer)), in_bytes, m.header(),
                   m.header()->array[0].type, static_cast<uint32_t>(type), base, range, 0, &n, &flag) != 0)
    return from_library(path);
  return 0;
}

int local_write_information(const std::string& path, int number, const char* text) {
  sasClearStatus();
  const int rc = sasWriteString(path.c_str(), TYPE_INFORMATION, number, static_cast<int>(strlen(text)), text);
  release_descriptor();
  return rc == 0 ? 0 : from_library(path);
}

int local_read_information(const std::string& path, int number, std::string* text) {
  sasClearStatus();
  int length = 0;
  char* where = nullptr;
  const int rc = sasReadString(path.c_str(), TYPE_INFORMATION, number, &length, &where);
  // Copied before release_descriptor, as the text may lie in the mapping that it drops. An empty
  // text leaves the caller's string unchanged.
  if (rc == 0 && where && length > 0) text->assign(where, static_cast<size_t>(length));
  release_descriptor();
  return rc == 0 ? 0 : from_library(path);
}

int local_list(const std::string& path, std::vector<Entry>* entries) {
  std::string dir = path, pattern;
  struct stat st;
  // An existing directory is listed whole, even when its name contains wildcard characters.
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    const size_t slash = path.rfind('/');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!has_wildcard(last.c_str())) {
      // The repeated stat tells a missing path, reported through errno, from one that exists but
      // is no directory.
      if (stat(path.c_str(), &st) != 0) return from_errno(path);
      return refuse(path, SAS_NOT_A_DIRECTORY, "Not a directory");
    }
    // "run*" searches ".", "/run*" searches "/", and "/data/run*" searches "/data". Only the last
    // component can be a pattern.
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    pattern = last;
  }
  DIR* d = opendir(dir.c_str());
  if (!d) return from_errno(dir);
  // Cleared only once the directory is open, so a failure leaves the caller's list alone.
  entries->clear();
  while (const struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // A result of 0 means a match; an empty pattern lets every name through.
    if (!pattern.empty() && sasPatternMatch(pattern.c_str(), name.c_str()) != 0) continue;
    entries->push_back({name, kind_of(dir + "/" + name)});
  }
  closedir(d);
  // readdir gives no fixed order, so sorting by bytes makes listings repeatable.
  std::sort(entries->begin(), entries->end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return 0;
}

}  // namespace qx
