// Fuzz entry point of the EXOGAM translator and disc handler.  The input's
// first byte chooses the event buffer size and the path: bit 2 clear, the
// rest is cut into blocks of 16-bit words for the translator (a 16-bit
// count of 8-byte units before each); set, the rest is a disc file the
// handler reads in blocks of 512 bytes and hands to the translator.  Each
// event buffer ends right before an inaccessible page; every buffer
// returned must read back as a well-formed Tarquen buffer.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "exogam_translator.h"
#include "fuzz_support.h"
#include "input_host.h"
#include "sort_input_plugin.h"
#include "translator_runs.h"

namespace {

plosk::fuzz::GuardedBuffer out_buffer;
sort_cntl_struct cntl;
std::string config, file;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (sort_cntl == nullptr) {
    sort_cntl = &cntl;
    config = plosk::fuzz::scratch_dir() + "/.zqsort.cf";
    file = plosk::fuzz::scratch_dir() + "/run";
    FILE* f = std::fopen(config.c_str(), "w");
    if (f == nullptr) abort();
    // Items 16 and above count but are never stored; group 9 has 63 items.
    std::fputs("group 1 1 2 3 0x4\ngroup 2 16 17\n 18\ngroup 3", f);
    for (int a = 100; a < 120; ++a) std::fprintf(f, " %d", a);
    std::fputs("\ngroup 9", f);
    for (int a = 200; a < 263; ++a) std::fprintf(f, "%s%d", a % 16 == 0 ? "\n" : " ", a);
    std::fputs("\n", f);
    std::fclose(f);
  }
  plosk::fuzz::QuietStdout quiet;
  exogam_translator::reset();
  std::snprintf(exogam_translator::cf_file, sizeof exogam_translator::cf_file, "%s", config.c_str());
  if (tarquen_translator_init() != 0) abort();
  inbuf = inptr = inend = nullptr;
  if ((data[0] & 4) == 0) {
    input_host::queue_blocks(data + 1, size - 1);
  } else {
    // The disc handler's blocks, as the host would queue them.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, data + 1, size - 1) != static_cast<ssize_t>(size - 1)) abort();
    ::close(fd);
    input_host::disc_path = file;
    input_handler_init();
    char len[] = "512";
    input_handler_command(1, len);
    if (input_handler_open(1) != 0) abort();
    input_host::queued.clear();
    std::vector<uint64_t> block(SORT_INPUT_BLOCK_BYTES / 8);
    for (int k = 0; k < 1000; ++k) {
      int offset = 0;
      const int r = input_handler_read(1, block.data(), &offset);
      if (r <= 0) break;
      if (offset < 0 || offset + r > 512) {
        std::fprintf(stderr, "block data %d at %d beyond the 512 bytes read\n", r, offset);
        abort();
      }
      std::vector<uint64_t> b((static_cast<size_t>(r) + 7) / 8, 0);
      std::memcpy(b.data(), reinterpret_cast<char*>(block.data()) + offset, static_cast<size_t>(r));
      input_host::queued.push_back(b);
    }
    input_handler_close(1, 0);
  }
  static const int sizes[] = {64, 1000, 8192, 65536};
  const int bytes = sizes[data[0] & 3];
  translator_runs::fuzz_buffers(out_buffer, bytes);
  return 0;
}
