// Blocks per second from the simulated crate through vhsdaq to a data-link
// receiver, beside dlprobe sending the same number of blocks of the same
// size to the same receiver in the same run: one board, then four boards
// on four threads and four connections.  The rate is taken at the
// receiver over the full blocks (first to last arrival), so that start-up
// and the flush at the stop do not count.  Uses network variables and
// named events: run it isolated,
//   tests/support/isolate --keep build -- build/bin/bench_vhsdaq [RTDEx blocks per board]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harlix.h"
#include "testsupport.h"
#include "trelm_store.h"
#include "win.h"

namespace {

using Clock = std::chrono::steady_clock;
using plosk::test::bin_path;

constexpr int kBlock = 65536;
constexpr int kPort = 12500;

// One connection's blocks and their arrival times.
struct Received {
  std::vector<Clock::time_point> at;
};

bool read_all(int fd, unsigned char* p, size_t n) {
  while (n > 0) {
    const ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Listens on `port`, takes one connection, its Restart and every block.
class Receiver {
 public:
  explicit Receiver(int port) {
    ls_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(ls_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(ls_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls_, 4) != 0) {
      std::perror("bench_vhsdaq: listen");
      std::exit(1);
    }
    thread_ = std::thread([this] {
      const int fd = accept4(ls_, nullptr, nullptr, SOCK_CLOEXEC);
      std::vector<unsigned char> buf(kBlock);
      if (fd >= 0 && read_all(fd, buf.data(), 1024))
        while (read_all(fd, buf.data(), kBlock)) got_.at.push_back(Clock::now());
      if (fd >= 0) close(fd);
    });
  }
  Received join() {
    thread_.join();
    close(ls_);
    return got_;
  }

 private:
  int ls_ = -1;
  std::thread thread_;
  Received got_;
};

// Full blocks per second over all connections: the last block of each
// connection is the flush at the stop and is left out.
double rate(const std::vector<Received>& all, long* blocks) {
  Clock::time_point first = Clock::time_point::max(), last = Clock::time_point::min();
  *blocks = 0;
  for (const Received& r : all) {
    if (r.at.size() < 3) continue;
    first = std::min(first, r.at.front());
    last = std::max(last, r.at[r.at.size() - 2]);
    *blocks += static_cast<long>(r.at.size()) - 1;
  }
  if (*blocks == 0) return 0;  // too short a run: no connection gave two full blocks
  const double s = std::chrono::duration<double>(last - first).count();
  return s > 0 ? (*blocks - 1) / s : 0;
}

void set_int(const char* name, int v) { assignNetInt(name, 0, 1, v); }
int get_int(const char* name, int index = 0) {
  int v = 0;
  readNetInt(name, index, 1, &v);
  return v;
}

void act(pid_t pid, int action) {
  set_int("EXEC_Action", action);
  set_int("EXEC_Signal", 1);
  const std::string name = "Sig" + std::to_string(pid) + "_USR1";
  plosk::win::HANDLE e = plosk::win::OpenEvent(name.c_str());
  if (!e || !plosk::win::SetEvent(e)) {
    std::fprintf(stderr, "bench_vhsdaq: cannot raise %s\n", name.c_str());
    std::exit(1);
  }
  plosk::win::CloseHandle(e);
  if (!plosk::test::eventually([] { return get_int("EXEC_Action") == 0; }, std::chrono::seconds(120))) std::exit(1);
}

// vhsdaq with `boards` boards of `rtdex` blocks each; its full blocks per
// second and the events it shipped per second.
double run_vhsdaq(int boards, int rtdex, long* blocks, double* events_per_s) {
  for (const auto& v : plosk::trelm::list_variables()) freeNetVar(v.name.c_str());
  plosk::test::TempDir sim;
  std::string scenario = "quiet\n";
  for (int d = 0; d < boards; ++d)
    scenario += "board " + std::to_string(d) + " 130\nevents " + std::to_string(d) + " seed " + std::to_string(d + 7) +
                " blocks " + std::to_string(rtdex) + "\n";
  plosk::test::write_file(sim.file("vhsadac.scenario"), scenario);
  assignNetString("TS_Server", 0, 1, "127.0.0.1");
  set_int("TS_Port", kPort);
  set_int("DACQ_TxEnable", 1);
  set_int("DACQ_UseReadOutThreads", 1);
  set_int("Format_Option", 4);
  std::vector<std::unique_ptr<Receiver>> rx;
  for (int b = 0; b < boards; ++b) rx.push_back(std::make_unique<Receiver>(kPort + b));
  plosk::test::Background daq({bin_path("vhsdaq")}, sim.path(), {"PLOSK_DEVSIM=" + sim.path()});
  if (!plosk::test::eventually([&] { return daq.out().find("all ready to start") != std::string::npos; })) std::exit(1);
  act(daq.pid(), 1);
  const auto t0 = Clock::now();
  act(daq.pid(), 2);
  const long events = static_cast<long>(boards) * rtdex * 128;
  // Done when every event went through (counter 13 of the totals).
  plosk::test::eventually(
      [&] {
        set_int("EXEC_Signal", 1);
        const std::string name = "Sig" + std::to_string(daq.pid()) + "_INT";
        if (plosk::win::HANDLE e = plosk::win::OpenEvent(name.c_str())) {
          plosk::win::SetEvent(e);
          plosk::win::CloseHandle(e);
        }
        return get_int("DACQ_Stats", 13) >= events;
      },
      std::chrono::seconds(300));
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  act(daq.pid(), 1);
  std::vector<Received> got;
  for (auto& r : rx) got.push_back(r->join());
  daq.stop();
  *events_per_s = events / s;
  return rate(got, blocks);
}

// dlprobe sending `blocks` full blocks.
double run_dlprobe(long blocks) {
  Receiver rx(kPort);
  const auto r = plosk::test::run({bin_path("dlprobe"), "--host", "127.0.0.1", "--port", std::to_string(kPort), "--mode",
                                   "3", "--block-size", std::to_string(kBlock), "--count", std::to_string(blocks + 1)},
                                  "", std::chrono::seconds(300));
  if (r.status != 0) {
    std::fprintf(stderr, "bench_vhsdaq: dlprobe failed: %s\n", r.err.c_str());
    std::exit(1);
  }
  long got = 0;
  return rate({rx.join()}, &got);
}

}  // namespace

int main(int argc, char** argv) {
  const int rtdex = argc > 1 ? std::atoi(argv[1]) : 8000;
  std::printf("vhsdaq: %d RTDEx blocks (128 events each) a board, %d-byte output blocks, transfer mode 3\n", rtdex,
              kBlock);
  for (int boards : {1, 4}) {
    long blocks = 0;
    double events_per_s = 0;
    const double daq = run_vhsdaq(boards, rtdex, &blocks, &events_per_s);
    const double probe = run_dlprobe(blocks);
    std::printf(
        "%d board%s: vhsdaq %.0f blocks/s (%.1f MB/s, %.2f M events/s), dlprobe %.0f blocks/s, ratio %.2f\n",
        boards, boards > 1 ? "s" : " ", daq, daq * kBlock / 1e6, events_per_s / 1e6, probe, probe > 0 ? daq / probe : 0);
  }
  return 0;
}
