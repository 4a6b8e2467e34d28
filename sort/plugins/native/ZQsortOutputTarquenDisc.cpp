// ZQsortOutputTarquenDisc (and, built with TARQUEN_GZIP,
// ZQsortOutputTarquenDiscgzCompressed): the sort's output blocks written
// whole to disc files, plain or gzip-compressed.  A file that reaches the
// sort's file size limit is reported full (EFBIG) before a block would go
// past it, so that the host writes that block to the next file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "output_common.h"
#include "ts_block_header.h"
#include "trusted_files.h"
#ifdef TARQUEN_GZIP
#include <zlib.h>
#endif

namespace {

using nativeout::message;
using nativeout::trace;

int output_blocks_read[4];
int output_length = 32768;
int max_blocks = 0;
bool open_file[4];

#ifdef TARQUEN_GZIP
constexpr const char* kName = "GZ Disc";
gzFile handle(int stream) { return reinterpret_cast<gzFile>(discfd[stream - 1]); }
#else
constexpr const char* kName = "Disc";
int handle(int stream) { return static_cast<int>(discfd[stream - 1]); }
#endif

bool write_all(int stream, const char* data, int length) {
#ifdef TARQUEN_GZIP
  return gzwrite(handle(stream), data, static_cast<unsigned>(length)) == length;
#else
  while (length > 0) {
    const ssize_t n = ::write(handle(stream), data, static_cast<size_t>(length));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<int>(n);
  }
  return true;
#endif
}

void close_stream(int stream) {
  if (!open_file[stream - 1]) return;
#ifdef TARQUEN_GZIP
  gzclose(handle(stream));
#else
  ::close(handle(stream));
#endif
  open_file[stream - 1] = false;
  discfd[stream - 1] = -1;
}

}  // namespace

PLUGIN_EXPORT int output_handler_init(int stream) {
  if (!nativeout::valid_stream(stream)) return 0;
  discfd[stream - 1] = -1;
  open_file[stream - 1] = false;
  output_handler_type = DISC_HANDLER;
  message(0, "Output Stream %d: Starting Tarquen %s handler ...\n", stream, kName);
  return 1;
}

PLUGIN_EXPORT int output_handler_open(int stream) {
  if (!nativeout::valid_stream(stream)) return -1;
  close_stream(stream);
  const datarec& rec = sort_cntl->output[stream - 1].data_record;
  char name[sizeof rec.file_name + 1] = {};
  std::memcpy(name, rec.file_name, sizeof rec.file_name);
  if (trace() >= 1) std::printf("Output stream %d: Opening file %s\n", stream, name);
  struct stat st {};
  if (::stat(name, &st) == 0) message(0, "Output Warning! About to overwrite file %s ...\n", name);
  // A file written from its first block is made anew, so that no tail of
  // an earlier, longer file stays behind it.
  const bool from_start = rec.start_block <= 1;
  // Never through a link, never into another user's file: the name comes
  // from a command.
#ifdef TARQUEN_GZIP
  (void)from_start;
  const int flags = O_WRONLY | O_TRUNC;
#else
  const int flags = O_WRONLY | (from_start ? O_TRUNC : 0);
#endif
  std::string why;
  const int fd = plosk::files::create_file(name, flags, 0644, why);
#ifdef TARQUEN_GZIP
  gzFile f = fd >= 0 ? gzdopen(fd, "wb") : nullptr;
  if (fd >= 0 && f == nullptr) ::close(fd);
  if (f == nullptr) {
#else
  if (fd < 0) {
#endif
    if (trace() >= 1) {
      std::printf("OutputHandler Open: %s\n", why.empty() ? std::strerror(errno) : why.c_str());
      std::printf("Output: Opening file %s\n", name);
    }
    return -1;
  }
#ifdef TARQUEN_GZIP
  discfd[stream - 1] = reinterpret_cast<intptr_t>(f);
#else
  discfd[stream - 1] = fd;
#endif
  open_file[stream - 1] = true;
  if (trace() >= 1) std::printf("Output stream %d: Opened file %s\n", stream, name);
  output_blocks_read[stream - 1] = 0;
  return 0;
}

PLUGIN_EXPORT int output_handler_write(int stream, void* block, int length) {
  if (!nativeout::valid_stream(stream) || !open_file[stream - 1]) {
    errno = EBADF;
    return -1;
  }
  if (trace() >= 1)
    std::printf("Output stream %d: Writing buffer %p maxlength %d, received %d\n", stream, block, 65536, length);
  if (length < TS_BLOCK_HEADER_SIZE || length > 65536 + TS_BLOCK_HEADER_SIZE) {
    errno = EINVAL;
    return -1;
  }
  const int blocklen = length <= 16384 ? 16384 : length <= 32768 ? 32768 : 65536;
  output_length = blocklen;
  max_blocks = static_cast<int>(sort_cntl->output_maxfileoffset / blocklen);
  // A negative size (maxfile 0: 0 GiB less 64 KiB) is no limit: the count
  // of blocks never reaches it.
  if (sort_cntl->output_maxfileoffset >= 0 && output_blocks_read[stream - 1] >= max_blocks) {
    errno = EFBIG;  // the file is full: this block goes to the next one
    return -1;
  }
  ts_block_header h;
  std::memcpy(&h, block, sizeof h);
  h.TSEndian = 1;
  h.DataEndian = 1;
  std::memcpy(block, &h, sizeof h);
  if (!write_all(stream, static_cast<const char*>(block), blocklen)) return -1;
  ++output_blocks_read[stream - 1];
  return blocklen;
}

PLUGIN_EXPORT int output_handler_setpos(int stream, int block) {
  if (!nativeout::valid_stream(stream) || !open_file[stream - 1]) return -1;
  const off_t at = static_cast<off_t>(block > 1 ? block - 1 : 0) * output_length;
#ifdef TARQUEN_GZIP
  // A compressed file is written from its start only.
  (void)at;
  return -1;
#else
  if (::lseek(handle(stream), at, SEEK_SET) < 0) return -1;
  output_blocks_read[stream - 1] = block;
  return 0;
#endif
}

PLUGIN_EXPORT int output_handler_close(int stream) {
  if (nativeout::valid_stream(stream)) close_stream(stream);
  return 0;
}

PLUGIN_EXPORT int output_handler_flush(int stream) { return output_handler_close(stream); }

PLUGIN_EXPORT int output_handler_command(int, char*) { return 1; }
