// One run file of the file device, plain or gzip-compressed, written block
// by block so that the file always holds exactly the blocks that were
// counted as written.
//
// A block is written whole or not at all: a plain block goes to the file in
// one write call; a gzip block is compressed and flushed to a byte boundary
// (a sync flush) at once.  A write that fails part-way (disc full, file size
// limit) cuts the file back to the end of the last good block; a gzip file
// is then ended there as a complete gzip member (final block, CRC and
// length), and a later block starts a new member, so that gzip readers
// find every counted block and nothing else.  The same ending is written
// when the close itself fails.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include <zlib.h>

namespace plosk::spool {

class RunFile {
 public:
  RunFile() = default;
  ~RunFile();
  RunFile(const RunFile&) = delete;
  RunFile& operator=(const RunFile&) = delete;

  // Opens `path` with the open(2) flags (O_NOFOLLOW and O_CLOEXEC are
  // added; with O_CREAT through the safe creation, so an existing file must
  // be a regular file of this user); with `gzip` through zlib with `gzmode`
  // ("wb6", "ab6", "rb").
  // False with errno set.
  bool open(const char* path, int flags, bool gzip, const char* gzmode);
  bool is_open() const { return fd_ >= 0; }
  bool gzip() const { return gz_mode_; }
  const std::string& path() const { return path_; }

  // Writes one block; false (errno set) when it could not be written whole,
  // the file then ends with the block before.
  bool write(const void* data, int length);
  // Reads up to `length` bytes; the count, 0 at the end, -1 on an error.
  int read(void* buffer, int length);
  // Closes the file; false (errno set) when it does not end cleanly.
  bool close();

 private:
  bool write_plain(const void* data, int length);
  bool write_gzip(const void* data, int length);
  bool start_member();
  void drop_member();
  // Cuts the file back to good_ and, for gzip, ends the member there.
  bool end_at_good();

  int fd_ = -1;
  int gzfd_ = -1;             // the descriptor zlib writes through (a dup of fd_)
  gzFile gz_ = nullptr;
  bool gz_mode_ = false;
  bool writing_ = false;
  std::string path_;
  std::string mode_;
  off_t good_ = 0;            // end of the last block written whole
  uint32_t crc_ = 0;          // of the current member's data
  uint32_t isize_ = 0;        // its length modulo 2^32
  bool member_has_data_ = false;
};

}  // namespace plosk::spool
