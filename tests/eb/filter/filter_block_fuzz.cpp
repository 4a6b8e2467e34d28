// Fuzz entry point of VKNFilter's outside input: the block-file reader over
// a file of the input's bytes, and the data link's Restart and block
// decoding over the same bytes.  Whatever they hold, a delivered length
// stays inside the block that was read.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "filter.h"
#include "fuzz_support.h"

namespace {

using namespace vknfilter;

constexpr int kSize = 65536;
Serverdata block{};
std::vector<unsigned char> buffer(kSize);

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "filter_block_fuzz: %s\n", what);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sd = &block;
  sd->inputbuffersize = sd->outputbuffersize = kSize;
  sd->NInRunInfoRecords = 1;
  sd->InRunInfo[0] = RunInfo{};
  sd->InRunInfo[0].end_block = 2147483647;
  input_record_index = 0;
  input_wildcard_index = 0;
  std::string path = plosk::fuzz::scratch_dir() + "/blockXXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0) fail("mkstemp");
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) fail("write");
  ::close(fd);
  std::FILE* quiet = std::freopen("/dev/null", "w", stdout);
  (void)quiet;
  if (disc_input_handler_open(path.data()) == 0) {
    for (int n = 0; n < 64; ++n) {
      const int len = disc_input_handler_read(buffer.data(), kSize);
      if (len < 0) break;
      if (len > kSize - 24) fail("block length beyond the buffer");
      ++sd->InRunInfo[0].start_block;
    }
    disc_input_handler_close();
  }
  ::unlink(path.c_str());
  if (size >= 32) {
    std::vector<unsigned char> b(data, data + size);
    bool swap = false;
    const int length = link_restart_length(b.data(), kSize, &swap);
    if (length > kSize || (length >= 0 && length < 32)) fail("restart length out of range");
    const int block_length = static_cast<int>(size);
    const int datalen = link_block_data(b.data(), block_length, swap);
    if (datalen < 0 || datalen > block_length - 32) fail("link data length beyond the block");
  }
  return 0;
}
