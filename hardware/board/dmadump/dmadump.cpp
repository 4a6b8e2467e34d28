// dmadump: prints the board's DMA buffer (the device "/dev/quilmem0", up to
// 8192 32-bit words from its start) as hexadecimal words.
//
//   dmadump          (no arguments)
//
// Exit status 0, or 255 when the device cannot be opened.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "plosk_cli.h"
#include "devsim.h"

namespace {

constexpr off_t DMABufferOffset = 0;
uint32_t DMABuffer[8192];

}  // namespace

int main(int argc, char** argv) {
  plosk::cli::usage(argc, argv,
                    "usage: dmadump   (no arguments)\n"
                    "Prints the DMA buffer of the board (device /dev/quilmem0).\n");
  if (argc > 1) plosk::cli::refuse(255, "takes no arguments: %s", argv[1]);
  const int fd = ::open(devsim::device_path("/dev/quilmem0").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::printf("Quilmem open returned 0x%x\n", static_cast<unsigned>(fd));
    return 255;
  }
  ssize_t n = -1;
  if (::lseek(fd, DMABufferOffset, SEEK_SET) == DMABufferOffset) n = ::read(fd, DMABuffer, sizeof DMABuffer);
  std::printf("DMA Buffer read returned %d\n", static_cast<int>(n));
  ::close(fd);
  std::printf("data =\n");
  const ssize_t words = n > 0 ? n / 4 : 0;
  for (ssize_t i = 0; i < words; ++i) std::printf(" 0x%08x", DMABuffer[i]);
  std::printf("\n");
  return 0;
}
