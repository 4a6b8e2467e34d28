// The dts tape library on a simulated drive: 64 KiB blocks written to a
// labelled tape file and read back, in blocks per second, as a ratio to
// the same blocks written and read with plain write/read calls on a file
// of the same folder (the simulator's own cost is included: it stands for
// the drive, whose rates cannot be measured here).
//   bench_dts [blocks] [folder]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dts.h"
#include "tapesim.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int blocks = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::string folder = argc > 2 ? argv[2] : "";
  if (folder.empty()) {
    char tmpl[] = "/tmp/bench_dts.XXXXXX";
    folder = mkdtemp(tmpl);
  }
  setenv("PLOSK_TAPESIM", folder.c_str(), 1);
  setenv("ZQSORT_WAIT_DIVISOR", "1000", 1);
  tapesim::write_image(tapesim::image_path(folder, "nst0"), {});
  std::vector<char> block(65536, 'b');

  // Baseline: the same blocks through a plain file.
  const std::string plain = folder + "/plain";
  auto t = std::chrono::steady_clock::now();
  int fd = open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  for (int i = 0; i < blocks; ++i)
    if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) return 1;
  close(fd);
  const double plain_write = seconds_since(t);
  t = std::chrono::steady_clock::now();
  fd = open(plain.c_str(), O_RDONLY);
  while (read(fd, block.data(), block.size()) > 0) {
  }
  close(fd);
  const double plain_read = seconds_since(t);

  if (dtslabel(1, "BENCH", "st0") != 0 || dtsmount(1, "BENCH", "st0", DTS_WRITE_MODE) != 0) return 1;
  int blen = 65536, rlen = 0;
  t = std::chrono::steady_clock::now();
  if (dtsopen(1, "RUN1", DTS_WRITE_MODE, &blen, &rlen, 0, nullptr) != 0) return 1;
  for (int i = 0; i < blocks; ++i)
    if (dtswrite(1, block.data(), 65536) != 65536) return 1;
  dtsclose(1, DTS_WRITE_MODE, 0);
  const double tape_write = seconds_since(t);
  dtsdismount(1, 1, 0);
  if (dtsmount(1, "BENCH", "st0", DTS_READ_MODE) != 0) return 1;
  t = std::chrono::steady_clock::now();
  if (dtsopen(1, "RUN1", DTS_READ_MODE, &blen, &rlen, 1, nullptr) != 0) return 1;
  int n = 0;
  while (dtsread(1, block.data()) > 0) ++n;
  dtsclose(1, DTS_READ_MODE, 1);
  const double tape_read = seconds_since(t);
  dtsdismount(1, 0, 0);
  if (n != blocks) return 1;

  std::printf("dts on the simulated drive, %d blocks of 64 KiB\n", blocks);
  std::printf("  write: %.0f blocks/s, %.2f of plain file writes\n", blocks / tape_write, plain_write / tape_write);
  std::printf("  read:  %.0f blocks/s, %.2f of plain file reads\n", blocks / tape_read, plain_read / tape_read);
  if (argc <= 2) std::filesystem::remove_all(folder);
  return 0;
}
