/*
 * Builds a file under a temporary name and moves it to its final name by rename. After open the
 * caller writes to stream() and then calls commit, or discard to give up. A non-empty temp_ means
 * that a temporary file still has to be removed, and each way out of commit after the stream is
 * closed clears it.
 */
#include "replace_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace sorttools {

bool ReplaceFile::open(const std::string& path, mode_t mode) {
  discard();
  for (int attempt = 0; attempt < 64; ++attempt) {
    unsigned int r = 0;
    if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
      r = static_cast<unsigned>(getpid()) * 2654435761u + static_cast<unsigned>(attempt);
    char suffix[32];
    snprintf(suffix, sizeof suffix, ".new%08x", r);
    const std::string temp = path + suffix;
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      // Only a name already taken is worth another random suffix; other errors would come back.
      if (errno == EEXIST) continue;
      return false;
    }
    stream_ = fdopen(fd, "w");
    if (!stream_) {
      // close and unlink may change errno, so the cause is kept for the caller.
      const int e = errno;
      close(fd);
      unlink(temp.c_str());
      errno = e;
      return false;
    }
    path_ = path;
    temp_ = temp;
    return true;
  }
  errno = EEXIST;
  return false;
}

bool ReplaceFile::commit(bool only_own_file) {
  if (!stream_) {
    errno = EBADF;
    return false;
  }
  const bool written = !ferror(stream_);
  int e = errno;
  // Buffered data may reach the disk only here, so a full disk can first show as a failed fclose.
  const bool closed = fclose(stream_) == 0;
  if (written && !closed) e = errno;
  stream_ = nullptr;
  if (!written || !closed) {
    unlink(temp_.c_str());
    temp_.clear();
    errno = written ? e : EIO;
    return false;
  }
  if (only_own_file) {
    struct stat st;
    if (lstat(path_.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_uid != geteuid())) {
      unlink(temp_.c_str());
      temp_.clear();
      errno = EEXIST;
      return false;
    }
  }
  if (rename(temp_.c_str(), path_.c_str()) != 0) {
    e = errno;
    unlink(temp_.c_str());
    temp_.clear();
    errno = e;
    return false;
  }
  temp_.clear();
  return true;
}

void ReplaceFile::discard() {
  if (stream_) {
    fclose(stream_);
    stream_ = nullptr;
  }
  if (!temp_.empty()) {
    unlink(temp_.c_str());
    temp_.clear();
  }
}

}  // namespace sorttools
