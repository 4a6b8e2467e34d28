// Fuzz entry point of the tape image reader: the input is an image file.
// The parser and the simulated drive must agree on the entries up to the
// first damaged one, every read must stay inside its buffer (one that ends
// at a guard page), and spacing over any of it must end.
#include <fcntl.h>
#include <sys/mtio.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "tapedev.h"
#include "tapesim.h"

namespace {

plosk::fuzz::GuardedBuffer guard;
constexpr size_t kBuffer = 65536;
unsigned char* const buffer = guard.get(kBuffer);

int op(int fd, short code, int count) {
  mtop m{};
  m.mt_op = code;
  m.mt_count = count;
  return tapedev::ioctl(fd, MTIOCTOP, &m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string folder = plosk::fuzz::scratch_dir();
  setenv("PLOSK_TAPESIM", folder.c_str(), 1);
  const tapesim::Parsed parsed = tapesim::parse(data, size);
  FILE* f = std::fopen((folder + "/nst0.tape").c_str(), "wb");
  if (f == nullptr) abort();
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);
  std::remove((folder + "/nst0.journal").c_str());
  const int fd = tapedev::open("/dev/nst0", O_RDONLY);
  if (fd < 0) abort();
  op(fd, MTREW, 1);
  size_t entries = 0;
  for (;; ++entries) {
    const ssize_t n = tapedev::read(fd, buffer, kBuffer);
    if (n < 0 && errno != ENOMEM) break;
    if (entries >= parsed.items.size()) abort();  // the drive read more than the parser found
    const tapesim::Item& item = parsed.items[entries];
    if (n == 0 && !item.mark) abort();
    if (n > 0 && (item.mark || static_cast<size_t>(n) != item.data.size())) abort();
  }
  if (entries != parsed.items.size()) abort();
  // Spacing both ways over the whole tape ends, wherever it stops.
  op(fd, MTREW, 1);
  op(fd, MTFSF, 1000);
  op(fd, MTBSR, 1000);
  op(fd, MTBSF, 1000);
  op(fd, MTFSR, 1000);
  tapedev::close(fd);
  return 0;
}
