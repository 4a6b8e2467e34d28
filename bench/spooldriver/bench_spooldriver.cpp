// Write throughput of spooldriver's file device, through the whole request
// path (the master fills the block under the data lock and signals, the
// driver writes it and hands the lock back), beside a plain write loop of
// the same blocks into the same directory in the same run, and the gzip
// run files beside a gzwrite loop at the same level.  The blocks are
// block-file blocks of generated VKN data.  It makes the task segment
// "/SHM_<key>", so run it in private namespaces.  A "dlt" drive on the
// simulated tape drive is measured beside a loop writing the same blocks
// straight to a simulated drive (the simulator's own pace).  The file
// device's figures are medians of five rounds taking turns with the write
// loop, as run and with the benchmark and its driver on one CPU; the
// others are the best of three:
//
//   tests/support/isolate --keep build -- build/bin/bench_spooldriver [blocks] [directory]
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "benchfigures.h"
#include "fdio.h"
#include "spoolmaster.h"
#include "tapedev.h"
#include "tapesim.h"

namespace {

namespace ts = plosk::tapeseg;
namespace fs = std::filesystem;
using Blocks = std::vector<std::vector<unsigned char>>;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Best of three runs, in MB/s; `each` runs once, cleans up after itself and
// gives the seconds its measured part took.
double best_rate(double bytes, const std::function<double()>& each) {
  double best = 1e30;
  for (int i = 0; i < 3; ++i) best = std::min(best, each());
  return bytes / best / 1e6;
}

// From the open to the close of the file.
double plain_loop(const std::string& path, const Blocks& blocks) {
  auto t0 = Clock::now();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  for (auto& b : blocks)
    if (!blockfile::write_full(fd, b.data(), b.size())) std::abort();
  close(fd);
  return since(t0);
}

double gzip_loop(const std::string& path, const Blocks& blocks) {
  auto t0 = Clock::now();
  gzFile g = gzopen(path.c_str(), "wb6");
  for (auto& b : blocks)
    if (gzwrite(g, b.data(), static_cast<unsigned>(b.size())) != static_cast<int>(b.size())) std::abort();
  gzclose(g);
  return since(t0);
}

// Blocks written to a blank simulated tape in `folder` (PLOSK_TAPESIM).
double tape_loop(const std::string& folder, const Blocks& blocks) {
  tapesim::write_image(tapesim::image_path(folder, "nst0"), {});
  auto t0 = Clock::now();
  int fd = tapedev::open("/dev/nst0", O_RDWR);
  if (fd < 0) std::abort();
  for (auto& b : blocks)
    if (tapedev::write(fd, b.data(), b.size()) != static_cast<ssize_t>(b.size())) std::abort();
  tapedev::close(fd);
  return since(t0);
}

// From the open request to the answer of the close request.  `tape_folder`
// not empty: a "dlt" drive on a blank simulated tape there, labelled first.
double device_run(const std::string& base, bool gzip, const Blocks& blocks, const std::string& log,
                  const std::string& tape_folder = "") {
  spoolmaster::SegmentOptions so;
  so.options = gzip ? ts::kOptionGzip : 0;
  so.reporting = 0;  // no report lines in the measurement
  so.logging = 0;
  if (tape_folder.empty()) {
    so.devices.push_back({"disc0", "file", base});
  } else {
    tapesim::write_image(tapesim::image_path(tape_folder, "nst0"), {});
    so.devices.push_back({"/dev/nst0", "dlt", ""});
  }
  spoolmaster::Segment seg(so);
  spoolmaster::StartOptions st;
  st.log = log;  // a file of its own (the driver's log is made afresh)
  unlink(log.c_str());
  spoolmaster::Driver d(seg, 0, st);
  if (!d.wait_ready()) std::abort();
  auto ok = [](const spoolmaster::Result& r, int state) {
    if (!r.done || r.state != state) {
      std::fprintf(stderr, "request failed: state %d info %s\n", r.state, r.info.c_str());
      std::exit(1);
    }
  };
  ok(d.request(ts::kAllocateDrive), 1);
  if (!tape_folder.empty()) {
    d.set_volume("BENCH");
    d.set_open(0, 2);
    ok(d.request(ts::kInitialiseVolume), 1);
  }
  d.set_volume("BENCH");
  ok(d.request(ts::kMountVolume), 3);
  d.set_file("run");
  d.set_open(2, 2, static_cast<int>(blocks[0].size()), static_cast<int>(blocks[0].size()));
  auto t0 = Clock::now();
  ok(d.request(ts::kOpenFile), 5);
  for (auto& b : blocks) ok(d.write(b), 5);
  ok(d.request(ts::kCloseFile), 3);
  double s = since(t0);
  d.stop(SIGTERM);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  std::string dir = argc > 2 ? argv[2] : fs::temp_directory_path().string();
  std::string work = dir + "/bench_spooldriver." + std::to_string(getpid());
  fs::create_directories(work);
  std::printf("spooldriver file device, %d blocks per case, in %s\n", n, dir.c_str());
  for (int size : {16384, 65536}) {
    Blocks blocks = spoolmaster::run_blocks(n, size);
    double bytes = double(n) * size;
    auto fresh = [&] {
      fs::remove_all(work);
      fs::create_directories(work);
    };
    // The write loop and the file device in five alternating rounds, as run
    // and with the benchmark and its driver on one CPU (the driver started
    // by the pinned benchmark runs where it does): the medians.
    const plosk::test::BothWays file_rows = plosk::test::both_ways(5, {}, [&] {
      fresh();
      const double l = plain_loop(work + "/loop", blocks);
      fresh();
      const double d = device_run(work + "/base", false, blocks, work + "/driver.log");
      return plosk::test::Figures{bytes / l / 1e6, bytes / d / 1e6, l / d};
    });
    const double loop = file_rows.as_run[0], dev = file_rows.as_run[1];
    double gzloop = best_rate(bytes, [&] {
      fresh();
      return gzip_loop(work + "/loop.gz", blocks);
    });
    double gzdev = best_rate(bytes, [&] {
      fresh();
      return device_run(work + "/base", true, blocks, work + "/driver.log");
    });
    std::printf("%5d-byte blocks:\n", size);
    std::printf("  plain  write loop   %8.1f MB/s  1.00 (%.1f MB/s on one CPU)\n", loop, file_rows.pinned[0]);
    std::printf("         file device  %8.1f MB/s  %4.2f of the write loop (medians of 5; on one CPU %.1f MB/s, %4.2f)\n",
                dev, file_rows.as_run[2], file_rows.pinned[1], file_rows.pinned[2]);
    std::printf("  gzip   gzwrite loop %8.1f MB/s  1.00 (%4.2f of the write loop)\n", gzloop, gzloop / loop);
    std::printf("         file device  %8.1f MB/s  %4.2f of the gzwrite loop\n", gzdev, gzdev / gzloop);
    setenv("PLOSK_TAPESIM", work.c_str(), 1);
    double tloop = best_rate(bytes, [&] { return tape_loop(work, blocks); });
    double tdev = best_rate(bytes, [&] { return device_run("", false, blocks, work + "/driver.log", work); });
    unsetenv("PLOSK_TAPESIM");
    std::printf("  tape   simulated-drive loop %8.1f MB/s  1.00 (%4.2f of the write loop)\n", tloop, tloop / loop);
    std::printf("         dlt drive            %8.1f MB/s  %4.2f of the simulated-drive loop\n", tdev, tdev / tloop);
  }
  fs::remove_all(work);
}
