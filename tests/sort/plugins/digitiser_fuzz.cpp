// Fuzz entry point of the digitiser translators (CAEN with
// DIGITISER_FUZZ_CAEN, xsys with DIGITISER_FUZZ_XSYS, AFRODITE otherwise).
// The input's first byte chooses the buffer size (and for xsys module or
// group mode), the rest is cut into blocks of 16-bit words (a 16-bit
// count of 8-byte units before each).  With DIGITISER_FUZZ_XSYS_CONFIG
// too, the input is xsys's configuration ".zqsort.cf" up to its first NUL
// byte, and what follows (the first byte, then blocks) is translated with
// it when the configuration is taken.  Each event buffer ends right before
// an inaccessible page, so a write at or past its end faults; every buffer
// returned must read back as a well-formed Tarquen buffer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "input_host.h"
#include "translator_runs.h"
#if defined(DIGITISER_FUZZ_CAEN)
#include "caen_translator.h"
#elif defined(DIGITISER_FUZZ_XSYS)
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "xsys_translator.h"
#else
#include "afrodite_translator.h"
#endif

namespace {

plosk::fuzz::GuardedBuffer out_buffer;
sort_cntl_struct cntl;

#if defined(DIGITISER_FUZZ_XSYS) && !defined(DIGITISER_FUZZ_XSYS_CONFIG)
// Module mode and group mode, each with modules of every hit-pattern form.
std::string configs[2];
void write_configs() {
  const std::string modules = "module a 1 0 16 12 10\nmodule b 2 1 16 8 40\nmodule c 3 2 16 12 80\nmodule d 4 3 14 12 120\n"
                              "module e 5 0 16 0 200\n";
  const std::string groups = "group 7 1:0 1:1 1:2 id=4 1:3 1:4 2:0 2:1\ngroup 8 3:0 3:1 3:2 4:0 4:5 4:13 id=8 5:0 5:1\n";
  for (int m = 0; m < 2; ++m) {
    std::string path = plosk::fuzz::scratch_dir() + "/configXXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) abort();
    const std::string text = m == 0 ? modules : modules + groups;
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) abort();
    close(fd);
    configs[m] = path;
  }
  std::atexit([] {
    for (const std::string& c : configs) std::remove(c.c_str());
  });
}
#endif

#ifdef DIGITISER_FUZZ_CAEN
// Event lengths count 16-bit words here: made bytes for the reader.
void caen_lengths_in_bytes(std::vector<uint16_t>& w) {
  for (size_t i = 0; i + 1 < w.size() && w[i] == 0xFFFF && w[i + 1] != 0;) {
    const size_t words = w[i + 1];
    w[i + 1] = static_cast<uint16_t>(2 * words);
    i += words;
  }
}
#endif

}  // namespace

#ifdef DIGITISER_FUZZ_XSYS_CONFIG
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (sort_cntl == nullptr) {
    sort_cntl = &cntl;
    if (std::freopen("/dev/null", "w", stdout) == nullptr) abort();
  }
  const uint8_t* end = data + size;
  const uint8_t* nul = size > 0 ? static_cast<const uint8_t*>(std::memchr(data, 0, size)) : nullptr;
  static const std::string path = plosk::fuzz::scratch_dir() + "/.zqsort.cf";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) abort();
  const size_t text = static_cast<size_t>((nul != nullptr ? nul : end) - data);
  if (text > 0 && write(fd, data, text) != static_cast<ssize_t>(text)) abort();
  close(fd);
  xsys_translator::reset();
  std::snprintf(xsys_translator::cf_file, sizeof xsys_translator::cf_file, "%s", path.c_str());
  const int r = tarquen_translator_init();
  if (r != 0 && r != -1) abort();
  if (r != 0 || nul == nullptr || end - nul < 2) return 0;
  inbuf = inptr = inend = nullptr;
  input_host::queue_blocks(nul + 2, static_cast<size_t>(end - nul - 2));
  static const int sizes[] = {64, 1000, 8192, 65536};
  translator_runs::fuzz_buffers(out_buffer, sizes[nul[1] & 3]);
  return 0;
}
#else
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (sort_cntl == nullptr) {
    sort_cntl = &cntl;
    if (std::freopen("/dev/null", "w", stdout) == nullptr) abort();
  }
#if defined(DIGITISER_FUZZ_CAEN)
  caen_translator::reset();
#elif defined(DIGITISER_FUZZ_XSYS)
  if (configs[0].empty()) write_configs();
  xsys_translator::reset();
  std::snprintf(xsys_translator::cf_file, sizeof xsys_translator::cf_file, "%s", configs[(data[0] >> 2) & 1].c_str());
#else
  afrodite_translator::reset();
#endif
  if (tarquen_translator_init() != 0) abort();
  inbuf = inptr = inend = nullptr;
  input_host::queue_blocks(data + 1, size - 1);
  static const int sizes[] = {64, 1000, 8192, 65536};
  const int bytes = sizes[data[0] & 3];
#ifdef DIGITISER_FUZZ_CAEN
  translator_runs::fuzz_buffers(out_buffer, bytes, caen_lengths_in_bytes);
#else
  translator_runs::fuzz_buffers(out_buffer, bytes);
#endif
  return 0;
}
#endif
