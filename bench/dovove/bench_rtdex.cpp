// RTDEx block cycles through the board access layer and the simulated
// crate, as an acquisition loop runs them (ready bit through the FPGA
// register pair, a 4 KiB read, the release), on one board and on four
// boards read by four threads; beside a memcpy of the same blocks, the
// bound of any readout, and the crate's event generator alone.
//
//   bench_rtdex [blocks]      (default 20000 per board)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "dovove.h"
#include "vhsadac_sim.h"

namespace {

using Clock = std::chrono::steady_clock;
using dovove::HANDLE;
// Times four cases over the same number of blocks per board: a memcpy, one board, four boards and
// the event generator alone. For the board cases crate_seconds resets the simulator, opens the
// boards and gives each one a thread running read_board, which polls, reads and releases through
// the FPGA register helpers. The main program keeps the shortest of three rounds per case and
// checks the byte totals before it prints. A block is counted in 16-bit words, hence the factor 2.
constexpr unsigned kBlockBytes = vhsadac_sim::kBlockWords * 2;

// The register number goes in the upper half of the word, so 0x32 is written as 0x00320000, and
// the value comes back in the lower half. Selecting and reading are separate calls, so one board
// must not be shared between threads here.
uint16_t fpga_read(HANDLE h, uint16_t r) {
  dovove::Vhsadac16_WriteFpgaReg(h, 0x74, static_cast<uint32_t>(r) << 16);
  dovove::Vhsadac16_WriteFpgaReg(h, 0x74, static_cast<uint32_t>(r) << 16);
  return static_cast<uint16_t>(dovove::Vhsadac16_ReadFpgaReg(h, 0x74));
}

// Number and value share one word: register 0x39 with value 5 is written as 0x00390005.
void fpga_write(HANDLE h, uint16_t r, uint16_t v) {
  dovove::Vhsadac16_WriteFpgaReg(h, 0x70, static_cast<uint32_t>(r) << 16 | v);
}

// Reads `blocks` blocks of one board; the bytes read.
size_t read_board(HANDLE h, size_t blocks) {
  fpga_write(h, 0x39, 4);
  dovove::Vhsadac16_WriteFpgaReg(h, 0x1C, 9);
  std::vector<uint8_t> buffer(kBlockBytes);
  size_t bytes = 0;
  for (size_t n = 0; n < blocks;) {
    // A poll that finds the block not ready leaves n alone, so only blocks actually read are
    // counted.
    if (!(fpga_read(h, 0x32) & 1)) continue;
    bytes += dovove::RTDExReadBuffer(h, buffer.data(), kBlockBytes);
    // Going from 4 to 5 and back raises and lowers bit 0. This comes after the read because it
    // gives the block up, and it leaves the register as it was before the loop.
    fpga_write(h, 0x39, 5);
    fpga_write(h, 0x39, 4);
    ++n;
  }
  return bytes;
}

// Resetting, opening and building the scenario happen before the clock starts; starting and
// joining the threads is inside the time.
double crate_seconds(int boards, size_t blocks, size_t* bytes) {
  std::string scenario = "quiet\n";
  for (int b = 0; b < boards; ++b) scenario += "board " + std::to_string(b) + " 130\n";
  vhsadac_sim::reset(scenario, false);
  dovove::resetBoardList();
  dovove::Vhsadac16_Open();
  std::vector<size_t> got(static_cast<size_t>(boards), 0);
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  // Each thread writes only its own element of got, which is sized beforehand, so no lock is
  // needed. b is captured by value because the loop goes on changing it.
  for (int b = 0; b < boards; ++b)
    threads.emplace_back([b, blocks, &got] { got[static_cast<size_t>(b)] = read_board(dovove::getBoardHandle(0, b), blocks); });
  for (std::thread& t : threads) t.join();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  *bytes = 0;
  for (size_t g : got) *bytes += g;
  return s;
}

// The source cycles through 64 blocks, so n = 65 copies from the second one again.
double memcpy_seconds(size_t blocks) {
  std::vector<uint8_t> from(64 * kBlockBytes, 0x5A), to(kBlockBytes);
  const auto t0 = Clock::now();
  for (size_t n = 0; n < blocks; ++n) {
    std::memcpy(to.data(), from.data() + (n % 64) * kBlockBytes, kBlockBytes);
    // This empty statement makes the compiler assume the copy is read, so it cannot drop the
    // memcpy.
    asm volatile("" : : "r"(to.data()) : "memory");
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double generator_seconds(size_t blocks, size_t* events) {
  vhsadac_sim::EventSource source({}, 0);
  std::vector<uint16_t> block(vhsadac_sim::kBlockWords);
  *events = 0;
  const auto t0 = Clock::now();
  for (size_t n = 0; n < blocks; ++n) *events += source.fill(block.data(), 16, false, 16).size();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t blocks = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 20000;
  std::printf("RTDEx block cycles on the simulated crate, %zu blocks of %u bytes per board, best of 3\n", blocks,
              kBlockBytes);
  // The huge starting values make the first round replace them.
  double copy = 1e30, one = 1e30, four = 1e30, gen = 1e30;
  size_t bytes1 = 0, bytes4 = 0, events = 0;
  for (int rep = 0; rep < 3; ++rep) {
    copy = std::min(copy, memcpy_seconds(blocks));
    one = std::min(one, crate_seconds(1, blocks, &bytes1));
    four = std::min(four, crate_seconds(4, blocks, &bytes4));
    gen = std::min(gen, generator_seconds(blocks, &events));
  }
  // The totals are those of the last round, since each call overwrites them. With 4096-byte
  // blocks, 20000 per board must give 81920000 bytes for one board and four times that for four.
  if (bytes1 != blocks * kBlockBytes || bytes4 != 4 * blocks * kBlockBytes) {
    std::fprintf(stderr, "bench_rtdex: short reads (%zu, %zu bytes)\n", bytes1, bytes4);
    return 1;
  }
  const double copy_rate = double(blocks) / copy;
  std::printf("%-36s %14s %10s %14s\n", "case", "blocks/s", "MB/s", "time/memcpy");
  std::printf("%-36s %14.3g %10.1f %13.1fx\n", "memcpy of the blocks", copy_rate, copy_rate * kBlockBytes / 1e6, 1.0);
  std::printf("%-36s %14.3g %10.1f %13.1fx\n", "one board", double(blocks) / one,
              double(blocks) / one * kBlockBytes / 1e6, one / copy);
  // Four boards move four times the blocks, so the baseline is 4 * copy: 0.08 s against a copy
  // time of 0.01 s prints 2.0x.
  std::printf("%-36s %14.3g %10.1f %13.1fx\n", "four boards, four threads", 4.0 * double(blocks) / four,
              4.0 * double(blocks) / four * kBlockBytes / 1e6, four / (4 * copy));
  std::printf("%-36s %14.3g %10.1f %13.1fx   (%.3g events/s)\n", "generator alone (full events)", double(blocks) / gen,
              double(blocks) / gen * kBlockBytes / 1e6, gen / copy, double(events) / gen);
  return 0;
}
