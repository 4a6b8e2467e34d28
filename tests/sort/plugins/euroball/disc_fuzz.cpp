// Fuzz entry point of the Euroball disc handlers (built once with the
// Euroball block handler, once with the GASP-style record handler): the
// input is a disc file, read block by block into a buffer that ends right
// before an inaccessible page.  Every read must report data that lie inside
// the buffer; the file's end must come.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "input_host.h"
#include "sort_input_plugin.h"

namespace {

plosk::fuzz::GuardedBuffer block;
sort_cntl_struct cntl;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  plosk::fuzz::QuietStdout quiet;
  if (!ready) {
    sort_cntl = &cntl;
    input_host::disc_path = plosk::fuzz::scratch_dir() + "/disc";
    if (input_handler_init() != 1) abort();
    ready = true;
  }
  std::FILE* f = std::fopen(input_host::disc_path.c_str(), "wb");
  if (f == nullptr) abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  // The first byte, when there is one, sets the block length.
  if (size > 0) {
    char text[SORT_PLUGIN_TEXT];
    std::snprintf(text, sizeof text, "%d", 32 + 1024 * (data[0] & 31));
    input_handler_command(1, text);
  }
  if (input_handler_open(1) != 0) abort();
  std::size_t reads = 0;
  for (;;) {
    auto* b = block.get(SORT_INPUT_BLOCK_BYTES);
    int offset = -1;
    const int r = input_handler_read(1, b, &offset);
    if (r <= 0) break;
    if (offset < 0 || static_cast<long>(offset) + r > SORT_INPUT_BLOCK_BYTES) abort();
    if (++reads > size + 1) abort();  // every read takes bytes of the file
  }
  input_handler_close(1, 0);
  return 0;
}
