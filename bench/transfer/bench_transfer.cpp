// Throughput of the transfer library over loopback against a plain socket
// loop that sends the same bytes (and reads the same 32-byte acks), both to
// the same in-process receiver.  Prints blocks per second, GB/s and the
// library's ratio to the plain loop for 16, 32 and 64 KiB blocks, with and
// without acknowledgement.  Each case runs in five rounds that alternate
// which of the two goes first; the medians are shown.
//
//   bench_transfer [MiB per case without ack] [MiB per case with ack]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "benchfigures.h"
#include "data_link.h"
#include "transfer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 5;

bool read_all(int fd, unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool send_all(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Accepts one connection, reads the Restart and `blocks` blocks, acking
// each transfer when asked.
void receive(int listener, size_t block, long blocks, bool acked) {
  int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  std::vector<unsigned char> buf(block > 1024 ? block : 1024);
  unsigned char ackbuf[32] = {};
  plosk::datalink::encode(plosk::datalink::ack{1, 0, 0, 0, 0, 0, 0, {}, {}}, ackbuf);
  bool ok = read_all(fd, buf.data(), 1024) && (!acked || send_all(fd, ackbuf, 32));
  for (long k = 0; ok && k < blocks; ++k)
    ok = read_all(fd, buf.data(), block) && (!acked || send_all(fd, ackbuf, 32));
  while (recv(fd, buf.data(), buf.size(), 0) > 0) {
  }
  close(fd);
}

int listen_any(int* port) {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 4) != 0) {
    std::perror("bench_transfer: listen");
    std::exit(1);
  }
  socklen_t len = sizeof a;
  getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return ls;
}

double g_connect_us = 0;  // connect and Restart of the last library run

double run_library(size_t block, long blocks, bool acked) {
  int port;
  int ls = listen_any(&port);
  std::thread rx(receive, ls, block, blocks, acked);
  transferMode(acked ? 1 : 3);
  transferBlockSize(static_cast<int>(block));
  transferPort(port);
  std::vector<unsigned char> buf(block + 32, 0x55);
  auto t0 = Clock::now();
  if (transferInit("127.0.0.1") != 0) std::exit(1);
  g_connect_us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  for (long k = 0; k < blocks; ++k)
    if (transferTxData(buf.data() + 32, 1, static_cast<int>(block - 32)) != 0) std::exit(1);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  transferClose();
  rx.join();
  close(ls);
  return s;
}

double run_plain(size_t block, long blocks, bool acked) {
  int port;
  int ls = listen_any(&port);
  std::thread rx(receive, ls, block, blocks, acked);
  std::vector<unsigned char> buf(block, 0x55), restart(1024, 0);
  unsigned char ackbuf[32];
  auto t0 = Clock::now();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int size = 4096 * 1024;  // the library's default buffers
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::exit(1);
  bool ok = send_all(fd, restart.data(), 1024) && (!acked || read_all(fd, ackbuf, 32));
  for (long k = 0; ok && k < blocks; ++k)
    ok = send_all(fd, buf.data(), block) && (!acked || read_all(fd, ackbuf, 32));
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  close(fd);
  rx.join();
  close(ls);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  long mib_plain = argc > 1 ? std::atol(argv[1]) : 2048;
  long mib_acked = argc > 2 ? std::atol(argv[2]) : 256;
  // The library's progress lines go to standard output; keep the table apart.
  FILE* table = fdopen(dup(1), "w");
  if (!freopen("/dev/null", "w", stdout)) return 1;
  // ratio: library throughput / plain loop throughput; connect_us: the
  // library's connect (buffer enlargement included) and Restart.
  std::fprintf(table, "%9s %4s %12s %8s %12s %8s %8s %8s %10s\n", "block_KiB", "ack", "lib_blk/s", "lib_GB/s",
               "plain_blk/s", "plain_GB/s", "ratio", "blocks", "connect_us");
  for (size_t kib : {16, 32, 64}) {
    for (bool acked : {false, true}) {
      size_t block = kib * 1024;
      long blocks = (acked ? mib_acked : mib_plain) * 1024 / static_cast<long>(kib);
      // The volume of a case is split over the rounds.
      blocks = std::max(1L, blocks / kRounds);
      std::vector<double> libs, plains, ratios;
      for (int r = 0; r < kRounds; ++r) {
        double lib = 0, plain = 0;
        if (r % 2 == 0) {
          lib = run_library(block, blocks, acked);
          plain = run_plain(block, blocks, acked);
        } else {
          plain = run_plain(block, blocks, acked);
          lib = run_library(block, blocks, acked);
        }
        libs.push_back(lib);
        plains.push_back(plain);
        ratios.push_back(plain / lib);
      }
      const double lib = plosk::test::median(libs), plain = plosk::test::median(plains);
      double gb = static_cast<double>(block) * static_cast<double>(blocks) / 1e9;
      std::fprintf(table, "%9zu %4s %12.0f %8.3f %12.0f %8.3f %8.3f %8ld %10.0f\n", kib, acked ? "yes" : "no",
                   static_cast<double>(blocks) / lib, gb / lib, static_cast<double>(blocks) / plain, gb / plain,
                   plosk::test::median(ratios), blocks * kRounds, g_connect_us);
      std::fflush(table);
    }
  }
  return 0;
}
