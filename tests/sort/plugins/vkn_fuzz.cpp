// Fuzz entry points of the VKN translator.  The input's first byte chooses
// the event mode and the buffer size, the rest is cut into blocks of VKN
// words (a 16-bit length before each).  Built with VKN_FUZZ_MAP the input
// is a channel map ".zqsort.cf" instead, up to its first NUL byte; what
// follows it (a first byte for the buffer size, then blocks) is translated
// with that map when the map is taken.  Each event buffer ends right before
// an inaccessible page, so a write at or past its end faults; every buffer
// returned must read back as a well-formed Tarquen buffer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "input_host.h"
#include "tarquen/tarquen_events.h"
#include "translator_digest.h"
#include "vkn_translator.h"

namespace {

plosk::fuzz::GuardedBuffer out_buffer;
sort_cntl_struct cntl;

// The stand-in host's control table; the translator's lines go nowhere.
void host_once() {
  if (sort_cntl != nullptr) return;
  sort_cntl = &cntl;
  if (std::freopen("/dev/null", "w", stdout) == nullptr) abort();
}

#ifndef VKN_FUZZ_MAP
// One map file for each event mode, written once.
std::string maps[4];

void setup(unsigned mode) {
  host_once();
  if (maps[0].empty()) {
    std::string records;
    for (int k = 0; k < 200; ++k)
      records += "c " + std::to_string(k) + " 0 " + std::to_string(k < 100 ? k % 7 : 300 + k % 3) + " " +
                 std::to_string(k % 60) + "\n";
    records += "s 5 1 400 0\ns 6 1 9 1\n";
    static const char* const heads[4] = {"", "#by_timestamp 40\n", "# labels 2 0\n", "# both 3 40\n"};
    for (int m = 0; m < 4; ++m) {
      std::string path = plosk::fuzz::scratch_dir() + "/mapXXXXXX";
      const int fd = mkstemp(path.data());
      if (fd < 0) abort();
      FILE* f = fdopen(fd, "w");
      std::fputs(heads[m], f);
      std::fputs(records.c_str(), f);
      std::fclose(f);
      maps[m] = path;
    }
    std::atexit([] {
      for (const std::string& m : maps) std::remove(m.c_str());
    });
  }
  std::snprintf(vkn_translator::map_file, sizeof vkn_translator::map_file, "%s", maps[mode].c_str());
  vkn_translator::reset();
  if (tarquen_translator_init() != 0) abort();
}
#endif

// Translates the queued blocks into buffers of `bytes`.
void translate(int bytes) {
  translator_digest::set_trace();
  for (int calls = 0; calls < 10000; ++calls) {
    short* out = reinterpret_cast<short*>(out_buffer.get(static_cast<size_t>(bytes)));
    const int r = tarquen_translator(1, out, out + bytes / 2);
    translator_digest::fold(out, r);
    if (r <= 0) break;
    if (r > bytes) abort();
    const auto b = tarquen_test::read_buffer(reinterpret_cast<const uint16_t*>(out), static_cast<size_t>(r));
    if (!b.error.empty() || b.bytes != static_cast<size_t>(r)) abort();
  }
}

const int sizes[] = {64, 1000, 8192, 65536};

}  // namespace

#ifndef VKN_FUZZ_MAP
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  setup(data[0] & 3);
  input_host::queue_blocks(data + 1, size - 1);
  translate(sizes[(data[0] >> 2) & 3]);
  return 0;
}
#else
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  host_once();
  const uint8_t* end = data + size;
  const uint8_t* nul = size > 0 ? static_cast<const uint8_t*>(std::memchr(data, 0, size)) : nullptr;
  const uint8_t* map_end = nul != nullptr ? nul : end;
  static const std::string path = plosk::fuzz::scratch_dir() + "/.zqsort.cf";
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) abort();
  std::fwrite(data, 1, static_cast<size_t>(map_end - data), f);
  std::fclose(f);
  std::snprintf(vkn_translator::map_file, sizeof vkn_translator::map_file, "%s", path.c_str());
  vkn_translator::reset();
  const int r = tarquen_translator_init();
  if (r != 0 && r != -1) abort();
  // A taken map places every label within a group's 64 items.
  for (int index = 0; index < 8193; ++index) {
    const int g = vkn_translator::group_of(index), i = vkn_translator::item_of(index);
    if ((g < 0) != (i < 0) || i >= 64) abort();
  }
  if (r != 0 || nul == nullptr || end - nul < 2) return 0;
  input_host::queue_blocks(nul + 2, static_cast<size_t>(end - nul - 2));
  translate(sizes[nul[1] & 3]);
  return 0;
}
#endif
