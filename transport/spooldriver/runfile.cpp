#include "runfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fdio.h"
#include "trusted_files.h"

namespace plosk::spool {

namespace {

void put32le(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

RunFile::~RunFile() {
  if (is_open()) close();
}

bool RunFile::open(const char* path, int flags, bool gzip, const char* gzmode) {
  if (is_open()) close();
  // A file written is created through the safe creation: never through a
  // link, never into another user's file.
  std::string why;
  const bool creating = (flags & O_CREAT) != 0;  // O_NOFOLLOW either way
  int fd = creating ? plosk::files::create_file(path, flags, 0666, why) : ::open(path, flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return false;
  }
  fd_ = fd;
  path_ = path;
  gz_mode_ = gzip;
  mode_ = gzmode ? gzmode : "";
  writing_ = (flags & O_ACCMODE) != O_RDONLY;
  good_ = (flags & O_APPEND) ? st.st_size : 0;
  if (gzip && !start_member()) {
    int e = errno ? errno : ENOMEM;
    ::close(fd_);
    fd_ = -1;
    errno = e;
    return false;
  }
  return true;
}

bool RunFile::start_member() {
  gzfd_ = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (gzfd_ < 0) return false;
  gz_ = gzdopen(gzfd_, mode_.c_str());
  if (!gz_) {
    ::close(gzfd_);
    gzfd_ = -1;
    return false;
  }
  crc_ = crc32(0L, Z_NULL, 0);
  isize_ = 0;
  member_has_data_ = false;
  return true;
}

void RunFile::drop_member() {
  // Whatever zlib still holds goes nowhere: its descriptor is turned into
  // /dev/null before the stream is freed.
  if (!gz_) return;
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    dup2(null_fd, gzfd_);
    ::close(null_fd);
  }
  gzclose(gz_);
  gz_ = nullptr;
  gzfd_ = -1;
}

bool RunFile::write(const void* data, int length) {
  if (!is_open()) {
    errno = EBADF;
    return false;
  }
  if (length <= 0) {
    errno = EINVAL;
    return false;
  }
  return gz_mode_ ? write_gzip(data, length) : write_plain(data, length);
}

bool RunFile::write_plain(const void* data, int length) {
  if (blockfile::write_full(fd_, data, static_cast<size_t>(length))) {
    good_ += length;
    return true;
  }
  int e = errno;
  end_at_good();
  errno = e;
  return false;
}

bool RunFile::write_gzip(const void* data, int length) {
  if (!gz_) {
    // After a failed block: the member on the file must be ended before a
    // new one may follow it.
    if (member_has_data_ && !end_at_good()) return false;
    if (!start_member()) return false;
  }
  errno = 0;
  bool ok = gzwrite(gz_, data, static_cast<unsigned>(length)) == length && gzflush(gz_, Z_SYNC_FLUSH) == Z_OK;
  off_t end = ok ? lseek(fd_, 0, SEEK_CUR) : -1;
  if (ok && end >= 0) {
    good_ = end;
    crc_ = crc32(crc_, static_cast<const Bytef*>(data), static_cast<uInt>(length));
    isize_ += static_cast<uint32_t>(length);
    member_has_data_ = true;
    return true;
  }
  int e = errno ? errno : EIO;
  drop_member();
  end_at_good();
  errno = e;
  return false;
}

bool RunFile::end_at_good() {
  bool ok = ftruncate(fd_, good_) == 0 && lseek(fd_, good_, SEEK_SET) == good_;
  if (!ok || !gz_mode_ || !writing_) return ok;
  unsigned char end[20];
  size_t n = 0;
  if (!member_has_data_ && good_ > 0) return true;  // the member goes, the file ends before it
  if (!member_has_data_) {
    // Nothing at all yet: a whole empty member, so the file is still gzip.
    static const unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
    std::memcpy(end, header, sizeof header);
    n = sizeof header;
  }
  end[n++] = 0x03;  // a final, empty block of fixed codes
  end[n++] = 0x00;
  put32le(end + n, crc_);
  put32le(end + n + 4, isize_);
  n += 8;
  if (!blockfile::write_full(fd_, end, n)) {
    int e = errno;
    if (ftruncate(fd_, good_) == 0) lseek(fd_, good_, SEEK_SET);
    errno = e;
    return false;
  }
  good_ += static_cast<off_t>(n);
  member_has_data_ = false;
  return true;
}

int RunFile::read(void* buffer, int length) {
  if (!is_open() || length < 0) {
    errno = EBADF;
    return -1;
  }
  if (gz_mode_) {
    if (!gz_) return 0;
    return gzread(gz_, buffer, static_cast<unsigned>(length));
  }
  return static_cast<int>(blockfile::read_full(fd_, buffer, static_cast<size_t>(length)));
}

bool RunFile::close() {
  if (!is_open()) return true;
  bool clean = true;
  int e = 0;
  if (gz_) {
    errno = 0;
    int r = gzclose(gz_);
    gz_ = nullptr;
    gzfd_ = -1;
    if (r != Z_OK && writing_) {
      e = errno ? errno : EIO;
      clean = end_at_good();
    } else {
      member_has_data_ = false;
    }
  } else if (gz_mode_ && writing_ && member_has_data_) {
    // A member left without its end by a failed block.
    clean = end_at_good();
    if (!clean) e = errno;
  }
  if (::close(fd_) != 0 && clean) {
    e = errno;
    clean = false;
  }
  fd_ = -1;
  if (!clean) errno = e;
  return clean;
}

}  // namespace plosk::spool
