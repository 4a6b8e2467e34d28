// Fuzz entry points of the Gammasphere plug-ins, on a host of their own
// whose input blocks and event buffers each end right before an
// inaccessible page, so that a read past a block's data or a write at or
// past a buffer's end faults.
//
// Translator targets (the plug-in's translator entries, GSPHERE_FORM): the input's first
// byte chooses the event buffer's size (bits 0-1) and the records' mode
// flags (bits 2-5); the rest is cut into blocks, each a 16-bit count of
// words (little-endian) and then those words.  Every buffer returned must
// read back as a well-formed Tarquen buffer.
//
// Disc target (GSPHERE_FUZZ_DISC): the input is a Gammasphere disc file
// (an odd size sets a block length of 300 bytes, else 1024 bytes); every record the disc handler delivers must lie inside the host buffer,
// and is translated by gsphere-format-fera.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "fuzz_support.h"
#include "gsphere_shared.h"
#include "gsphere_translator.h"
#include "sort_input_plugin.h"
#include "translator_runs.h"

namespace {

plosk::fuzz::GuardedBuffer out_buffer, in_buffer;
std::deque<std::vector<uint8_t>> blocks;
sort_cntl_struct cntl;
const uint8_t* file_data = nullptr;
size_t file_size = 0, file_at = 0;

}  // namespace

extern "C" {
int input_get_next_block(int) {
  inbuf = inptr = inend = nullptr;
  if (blocks.empty()) return 0;
  const std::vector<uint8_t> b = std::move(blocks.front());
  blocks.pop_front();
  const size_t n = b.size() & ~size_t{1};
  unsigned char* at = in_buffer.get(n == 0 ? 2 : n);
  if (n != 0) std::memcpy(at, b.data(), n);
  inbuf = inptr = reinterpret_cast<short*>(at);
  inend = reinterpret_cast<short*>(at + n);
  return static_cast<int>(n == 0 ? 2 : n);
}
intptr_t discfileopen(int) {
  file_at = 0;
  return 3;
}
int discfileread(intptr_t, void* buffer, int length) {
  const size_t n = std::min(file_size - file_at, static_cast<size_t>(length));
  std::memcpy(buffer, file_data + file_at, n);
  file_at += n;
  return static_cast<int>(n);
}
void discfileclose(intptr_t) {}
}  // extern "C"

namespace {

void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  sort_cntl = &cntl;
  if (std::freopen("/dev/null", "w", stdout) == nullptr) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setup();
  gsphere::forget_blocks();
  inbuf = inptr = inend = nullptr;
  blocks.clear();
#ifdef GSPHERE_FUZZ_DISC
  file_data = data;
  file_size = size;
  tarquen_translator_init();
  if (input_handler_init() != 1 || input_handler_open(1) != 0) abort();
  char length[8];
  std::snprintf(length, sizeof length, "%d", size % 2 == 1 ? 300 : 1024);
  input_handler_command(1, length);
  unsigned char* buffer = in_buffer.get(SORT_INPUT_BLOCK_BYTES);
  for (int k = 0; k < 200; ++k) {
    int offset = -1;
    const int n = input_handler_read(1, buffer, &offset);
    if (n <= 0) break;
    if (offset < 0 || offset > SORT_INPUT_BLOCK_BYTES - n) abort();
    blocks.emplace_back(buffer + offset, buffer + offset + n);
  }
  input_handler_close(1, 0);
  translator_runs::fuzz_buffers(out_buffer, 8192);
#else
  if (size < 1) return 0;
  static const int sizes[] = {64, 1000, 8192, 32768};
  static const int flags[] = {0, 0x10, 0x30, 0x70, 0x40, 0x80, 0x100, 0x1F0, 0x200, 0x270, 0x300, 0x3F0, 0x60, 0x180, 0x50, 0x20};
  const int bytes = sizes[data[0] & 3];
  gsphere::modeflags.store(flags[(data[0] >> 2) & 15]);
  size_t at = 1;
  while (at + 2 <= size) {
    size_t n = 2 * (static_cast<size_t>(data[at]) | (static_cast<size_t>(data[at + 1]) << 8));
    at += 2;
    n = n < size - at ? n : size - at;
    blocks.emplace_back(data + at, data + at + n);
    at += n;
  }
  tarquen_translator_init();
  translator_runs::fuzz_buffers(out_buffer, bytes);
#endif
  return 0;
}
