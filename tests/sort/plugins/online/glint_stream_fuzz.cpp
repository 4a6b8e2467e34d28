// Fuzz entry point of the stream-file reader: the input is a stream file's
// header and slot bytes (its size changed by the first byte), read with the
// caller sizes of the second; every copy lands in a buffer that ends right
// before an inaccessible page.  The reader must refuse or skip what lies
// and never read or write outside the file or the buffer.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "glint_stream.h"
#include "glint_transport.h"

namespace {
plosk::fuzz::GuardedBuffer out_buffer;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static plosk::fuzz::QuietStdout quiet;
  const std::string path = std::string(GLINT_FUZZ_PREFIX) + "1";
  size_t bytes = GLINT_FILE_BYTES(GLINT_SLOT_BYTES);
  if (data[0] & 0x80) bytes -= data[0] & 0x7F;  // a file that is too short
  else if (data[0] & 0x40) bytes += data[0] & 0x3F;
  const int maxsize = (data[1] & 0x80) ? GLINT_SLOT_BYTES + 64 : static_cast<int>(data[1]) * 131;
  unlink(path.c_str());
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return 0;
  if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) abort();
  const size_t n = size - 2 < bytes ? size - 2 : bytes;
  if (n > 0 && pwrite(fd, data + 2, n, 0) != static_cast<ssize_t>(n)) abort();
  close(fd);
  if (glintOpen(1) == 0) {
    unsigned char* out = out_buffer.get(maxsize > 0 ? static_cast<size_t>(maxsize) : 1);
    for (int k = 0; k < 70; ++k) {
      const int r = glintRead(1, out, maxsize);
      if (r > maxsize) abort();
      if (r <= 0 && r != 0) break;
    }
    glintClose(1);
  }
  unlink(path.c_str());
  return 0;
}
