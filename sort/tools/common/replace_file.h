// An output file that appears whole or not at all: it is written under a
// fresh name beside its final name (created exclusively, so no link is ever
// followed) and renamed over the final name when it is complete.  A file
// that is never committed is removed again, leaving what was there before.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace sorttools {

class ReplaceFile {
 public:
  ReplaceFile() = default;
  ~ReplaceFile() { discard(); }
  ReplaceFile(const ReplaceFile&) = delete;
  ReplaceFile& operator=(const ReplaceFile&) = delete;

  // Creates the temporary file for `path` with `mode` (less the umask).
  // false with errno set.
  bool open(const std::string& path, mode_t mode = 0666);
  bool is_open() const { return stream_ != nullptr; }
  FILE* stream() const { return stream_; }
  const std::string& path() const { return path_; }

  // Flushes and closes the file and renames it over the final name.  With
  // `only_own_file` an existing final name that is not a regular file of
  // this user (a link, say, planted in a shared directory) is refused with
  // EEXIST and left alone.  false with errno set; the temporary file is gone
  // either way.
  bool commit(bool only_own_file = false);
  // Removes the temporary file; the final name is not touched.
  void discard();

 private:
  std::string path_, temp_;
  FILE* stream_ = nullptr;
};

}  // namespace sorttools
