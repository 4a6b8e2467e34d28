// Throughput of the sort's data-link listener (glintRead) against a plain
// socket receive loop that takes the same bytes (and sends the same 32-byte
// acks), both fed over loopback by the transfer library in another thread.
// Prints MB/s of block data for each and the listener's ratio to the plain
// loop, for 16, 32 and 64 KiB blocks, with and without acknowledgement.
//
//   bench_listener [MiB per case]
//
// The listener binds a fixed port (20305): run it isolated,
//   tests/support/isolate --keep $PWD -- build/bin/bench_listener
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "glint_transport.h"
#include "link_socket.h"
#include "transfer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPort = 20305;

void send_blocks(int block, long blocks, bool acked) {
  transferMode(acked ? 1 : 3);
  transferBlockSize(block);
  transferPort(kPort);
  int r = -1;
  for (int k = 0; k < 500 && r != 0; ++k) {
    r = transferInit("127.0.0.1");
    if (r != 0) usleep(10000);
  }
  if (r != 0) {
    std::fprintf(stderr, "bench_listener: no connection\n");
    std::exit(1);
  }
  std::vector<unsigned char> buf(32 + static_cast<size_t>(block), 0x5a);
  for (long k = 0; k < blocks; ++k) {
    if (transferTxData(buf.data() + 32, 1, block - 32) < 0) std::exit(1);
  }
  transferClose();
}

// The listener: MB/s of data received.
double through_listener(int block, long blocks, bool acked) {
  Tcp_Port = kPort;
  if (glintOpen(1) != 0) std::exit(1);
  std::vector<unsigned char> buf(65536);
  std::thread sender(send_blocks, block, blocks, acked);
  long got = 0;
  double bytes = 0;
  Clock::time_point t0{};
  while (got < blocks) {
    const int r = glintRead(1, buf.data(), 65536);
    if (r <= 0) continue;
    if (got == 0) t0 = Clock::now();
    bytes += r - 32;
    ++got;
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  sender.join();
  glintClose(1);
  return bytes / s / 1e6;
}

// A plain receive loop of the same transfers.
double through_plain(int block, long blocks, bool acked) {
  const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 5) != 0) std::exit(1);
  std::thread sender(send_blocks, block, blocks, acked);
  const int fd = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  std::vector<unsigned char> buf(static_cast<size_t>(block));
  unsigned char ack[32] = {0, 1};
  if (plosk::datalink::recv_exact(fd, buf.data(), 1024, false) != 1024) std::exit(1);
  if (acked) send(fd, ack, sizeof ack, MSG_NOSIGNAL);
  double bytes = 0;
  const auto t0 = Clock::now();
  for (long k = 0; k < blocks; ++k) {
    if (plosk::datalink::recv_exact(fd, buf.data(), block, false) != block) std::exit(1);
    if (acked) send(fd, ack, sizeof ack, MSG_NOSIGNAL);
    bytes += block - 36;  // the data a listener hands on
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  sender.join();
  close(fd);
  close(l);
  return bytes / s / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const double mib = argc > 1 ? std::atof(argv[1]) : 256;
  std::printf("%-8s %-5s %14s %14s %8s\n", "block", "acks", "listener MB/s", "plain MB/s", "ratio");
  for (bool acked : {false, true}) {
    for (int block : {16384, 32768, 65536}) {
      const long blocks = static_cast<long>(mib * 1048576 / block);
      const double plain = through_plain(block, blocks, acked);
      const double listener = through_listener(block, blocks, acked);
      std::printf("%-8d %-5s %14.0f %14.0f %8.2f\n", block, acked ? "yes" : "no", listener, plain, listener / plain);
      std::fflush(stdout);
    }
  }
  return 0;
}
