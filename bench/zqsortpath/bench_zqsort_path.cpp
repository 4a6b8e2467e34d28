// A whole sort of a generated run of VKN block files into 1-D and 2-D
// spectra, end to end: ZQsortSchedule with its three handler processes, the
// test disc plug-in (disc reader, VKN to Tarquen translator) and the
// counting user sort, which fills NSPEC 1-D spectra of 4096 channels and one
// 256 x 256 spectrum from every item.  Printed as items per second and as
// ratios, in the same run, to
//   - a plain C++ loop that reads the same files block by block and
//     increments the same arrays (the machine's limit for this work), and
//   - numpy's bincount over the same items (the items decoded beforehand;
//     only the index arithmetic and the counting are timed),
// for 1, 4, 16 and 256 spectra.  The per-stage split is the CPU time of each
// stage's thread during the sort: the input thread (reading), the
// translator thread, the user code (the event process) and the output
// process.
//
//   bench_zqsort_path [megabytes [files [counts]]]
// (default 256 MB in 4 files; counts: the spectrum counts to run, "1,4,16,256")
//
// It starts ZQsortSchedule on a fixed port, so run it in private namespaces:
//   tests/support/isolate --keep build -- build/bin/bench_zqsort_path
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport.h"
#include "zqcommon.h"
#include "zqsort_items.h"

namespace {

using Clock = std::chrono::steady_clock;
using plosk::test::bin_path;
using plosk::test::lib_path;

constexpr int kPort = 15411;
constexpr int kBlock = 65536;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string zq(const std::string& command) {
  const std::string xml =
      "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:ns=\"urn:zqsort\"><SOAP-ENV:Body><ns:zqsortcommand><command>" +
      command + "</command></ns:zqsortcommand></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  return plosk::test::text_between(plosk::test::post_xml(xml, kPort), "<ret>", "</ret>");
}

// The plain loop: every file read block by block (as the plug-in reads
// it), every item walked and counted into the same arrays as the user
// sort.  Returns seconds; *items gets the number of items.
double plain_loop(const std::vector<std::string>& files, int nspec, uint64_t* items) {
  std::vector<uint32_t> spec1d(static_cast<size_t>(nspec) * 4096);
  std::vector<uint32_t> spec2d(256 * 256);
  std::vector<unsigned char> block(kBlock);
  uint64_t n = 0;
  auto t0 = Clock::now();
  for (const std::string& f : files) {
    const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    while (::read(fd, block.data(), kBlock) == kBlock) {
      ts_block_header h;
      std::memcpy(&h, block.data(), sizeof h);
      if (std::memcmp(h.name, TS_BLOCK_DATA_NAME, 8) != 0) continue;
      const int nbytes = std::min(h.nbytes, kBlock - 24);
      zqtest::for_each_item(block.data() + 24, static_cast<size_t>(nbytes & ~7), [&](unsigned label, unsigned value) {
        ++n;
        ++spec1d[(label % static_cast<unsigned>(nspec)) * 4096 + (value >> 4)];
        ++spec2d[(label & 255) * 256 + (value >> 8)];
      });
    }
    ::close(fd);
  }
  const double t = seconds_since(t0);
  // Keep the arrays alive past the loop.
  volatile uint32_t keep = spec1d[1] + spec2d[1];
  (void)keep;
  *items = n;
  return t;
}

// numpy bincount over the items of the files: items per second for each
// of the spectrum counts, or empty when python3 or numpy is missing.
std::vector<double> numpy_rates(const std::vector<std::string>& files, const std::vector<int>& counts) {
  std::string script =
      "import sys, time\n"
      "import numpy as np\n"
      "files = sys.argv[2:]\n"
      "counts = [int(c) for c in sys.argv[1].split(',')]\n"
      "labels = []; values = []\n"
      "for f in files:\n"
      "    w = np.fromfile(f, dtype='<u8')\n"
      "    w = w[: (len(w) // 8192) * 8192].reshape(-1, 8192)\n"
      "    hdr = w[:, 0]\n"
      "    data = w[hdr == int.from_bytes(b'WUXADATA', 'little')][:, 3:].ravel()\n"
      "    adc = data[(data >> np.uint64(62)) == 3]\n"
      "    labels.append(((adc >> np.uint64(48)) & np.uint64(0xFFF)).astype(np.int64))\n"
      "    values.append(((adc >> np.uint64(32)) & np.uint64(0xFFFF)).astype(np.int64))\n"
      "label = np.concatenate(labels); value = np.concatenate(values)\n"
      "for n in counts:\n"
      "    t0 = time.perf_counter()\n"
      "    a = np.bincount((label % n) * 4096 + (value >> 4), minlength=n * 4096)\n"
      "    b = np.bincount((label & 255) * 256 + (value >> 8), minlength=65536)\n"
      "    t = time.perf_counter() - t0\n"
      "    print(len(label) / t)\n";
  const std::string path = "/tmp/bench_zqsort_numpy.py";
  plosk::test::write_file(path, script);
  std::string list;
  for (int c : counts) list += (list.empty() ? "" : ",") + std::to_string(c);
  std::vector<std::string> argv = {"/usr/bin/python3", path, list};
  argv.insert(argv.end(), files.begin(), files.end());
  const plosk::test::RunResult r = plosk::test::run(argv, "", std::chrono::minutes(10));
  std::vector<double> rates;
  if (r.status != 0) return rates;
  std::istringstream in(r.out);
  for (double v; in >> v;) rates.push_back(v);
  return rates;
}

// CPU seconds of one thread (/proc/PID/task/TID/stat) or of a whole
// process (TID 0).
double cpu_seconds(int pid, int tid) {
  const std::string path = tid == 0 ? "/proc/" + std::to_string(pid) + "/stat"
                                    : "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat";
  std::ifstream f(path);
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int read_pid(const std::string& file) {
  std::ifstream f(file);
  int pid = 0;
  f >> pid;
  return pid;
}

struct SortRun {
  double seconds = 0;
  double steady = 0;  // seconds per block between 10% and 90% of the blocks
  uint64_t items = 0;
  double read = 0, translate = 0, user = 0, output = 0;  // CPU seconds
  bool ok = false;
};

SortRun sort_files(const std::string& dir, const std::vector<std::string>& files, int nspec, long total_blocks) {
  SortRun result;
  std::filesystem::remove(dir + "/countsort.out");
  std::filesystem::remove(dir + "/sortlog");
  plosk::test::write_file(dir + "/countsort.nspec", std::to_string(nspec) + "\n");
  std::string records;
  for (const std::string& f : files) records += "DISC " + f + " 0 0\n";
  if (plosk::test::run({bin_path("zqrundata"), "make", dir + "/rundata"}, records).status != 0) return result;
  const std::string path = "PATH=" + bin_path("") + ":" + bin_path("zqspeccopy.d") + ":" +
                           (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
  // The experiment the event process connects at each load: no spectrum
  // server claimed (the user code counts into arrays of its own).
  std::filesystem::create_directories(dir + "/experiment");
  plosk::test::write_file(dir + "/experiment/capabilities", "qx-capabilities 1\n");
  plosk::test::Background sched({bin_path("ZQsortSchedule"), "-d", dir, "-p", std::to_string(kPort)}, "",
                                {path, "ZQSORT_WAIT_DIVISOR=10", "EXPERIMENTDIR=" + dir + "/experiment"});
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    up = zq("s state").rfind("OK", 0) == 0;
  }
  zq("s specdir sp");
  zq("s dir " + dir);
  for (int i = 0; i < 300; ++i) {
    zq("s ready");
    if (zq("e null") == "OK Stopped" && zq("i null") == "OK Stopped") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const bool ready = zq("s libpath " + lib_path("zqtest")) == "OK" && zq("i handler testdisc") == "OK" &&
                     zq("o handler 1 " + lib_path("ZQsortOutputNull")) == "OK" && zq("s run") == "OK";
  key_template = kPort;
  if (!ready || connect_control_table() != 0) {
    std::fprintf(stderr, "bench_zqsort_path: the sort did not start\n");
    return result;
  }
  const int input = read_pid(dir + "/.pid_ZQsortInput");
  const int event = read_pid(dir + "/.pid_ZQsortEvent");
  const int output = read_pid(dir + "/.pid_ZQsortOutput");
  const int in_tid = sort_cntl->input[0].in_tid, tr_tid = sort_cntl->input[0].tr_tid;
  const double c0[4] = {cpu_seconds(input, in_tid), cpu_seconds(input, tr_tid), cpu_seconds(event, 0),
                        cpu_seconds(output, 0)};
  auto t0 = Clock::now();
  if (zq("s go") != "OK") return result;
  double t10 = 0, t90 = 0;
  const long b10 = total_blocks / 10, b90 = total_blocks * 9 / 10;
  while (!std::filesystem::exists(dir + "/countsort.out") && seconds_since(t0) < 3600) {
    const long seen = static_cast<long>(__atomic_load_n(&sort_cntl->event_statistics.blocks_read1, __ATOMIC_ACQUIRE));
    if (t10 == 0 && seen >= b10) t10 = seconds_since(t0);
    if (t90 == 0 && seen >= b90) t90 = seconds_since(t0);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  if (t90 > t10 && b90 > b10) result.steady = (t90 - t10) / static_cast<double>(b90 - b10);
  // The flush that wrote the counts comes a scheduler pause after the last
  // block; the time of the data is taken from the last block seen.
  result.seconds = seconds_since(t0);
  result.read = cpu_seconds(input, in_tid) - c0[0];
  result.translate = cpu_seconds(input, tr_tid) - c0[1];
  result.user = cpu_seconds(event, 0) - c0[2];
  result.output = cpu_seconds(output, 0) - c0[3];
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  result.items = zqtest::counts_of_sort(dir + "/countsort.out").items;
  disconnect_control_table();
  zq("s exit");
  for (int i = 0; i < 500 && sched.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  result.ok = result.items > 0;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const long megabytes = argc > 1 ? std::atol(argv[1]) : 256;
  const int nfiles = argc > 2 ? std::atoi(argv[2]) : 4;
  plosk::test::TempDir dir;
  std::vector<std::string> files;
  const long blocks = megabytes * 1024 * 1024 / kBlock / nfiles;
  for (int i = 0; i < nfiles; ++i) {
    files.push_back(dir.file("run" + std::to_string(i + 1)));
    if (plosk::test::run({bin_path("vknblk"), "gen", "-o", files.back(), "-s", "64", "-n", std::to_string(blocks),
                          "--seed", std::to_string(100 + i)},
                         "", std::chrono::minutes(10))
            .status != 0) {
      std::fprintf(stderr, "bench_zqsort_path: cannot make the run\n");
      return 1;
    }
  }
  std::filesystem::copy_file(lib_path("zqcount") + "/ZQsortEvent.so", dir.file("ZQsortEvent.so"));
  std::vector<int> counts;
  {
    std::istringstream in(argc > 3 ? argv[3] : "1,4,16,256");
    for (std::string c; std::getline(in, c, ',');) counts.push_back(std::atoi(c.c_str()));
  }
  const std::vector<double> numpy = numpy_rates(files, counts);
  std::printf("sort of a generated run of %ld MB (%d files of %ld blocks of 64 KiB) into N 1-D spectra of 4096 "
              "channels and one 256 x 256 spectrum, end to end\n",
              megabytes, nfiles, blocks);
  for (size_t k = 0; k < counts.size(); ++k) {
    uint64_t items = 0;
    double loop = 1e9;
    for (int round = 0; round < 2; ++round) loop = std::min(loop, plain_loop(files, counts[k], &items));
    const SortRun s = sort_files(dir.path(), files, counts[k], blocks * nfiles);
    if (!s.ok) {
      std::fprintf(stderr, "bench_zqsort_path: the sort of %d spectra did not finish\n", counts[k]);
      return 1;
    }
    const double rate = static_cast<double>(s.items) / s.seconds;
    const double loop_rate = static_cast<double>(items) / loop;
    // Between 10% and 90% of the blocks, without the start and the waits at
    // the ends of files and of the sort.
    const double steady =
        s.steady > 0 ? static_cast<double>(s.items) / static_cast<double>(blocks * nfiles) / s.steady : 0;
    std::printf("N=%3d: %.3g items/s end to end, %.3g items/s while the data flow; %.3f and %.3f of the plain loop "
                "(%.3g items/s)",
                counts[k], rate, steady, rate / loop_rate, steady / loop_rate, loop_rate);
    if (k < numpy.size())
      std::printf(", %.3f and %.3f of numpy bincount (%.3g items/s)", rate / numpy[k], steady / numpy[k], numpy[k]);
    const double cpu = s.read + s.translate + s.user + s.output;
    std::printf("\n       CPU per stage: read %.0f%%, translate %.0f%%, user code %.0f%%, output %.0f%% (%.2f of the "
                "sort's wall time in all)%s\n",
                100 * s.read / cpu, 100 * s.translate / cpu, 100 * s.user / cpu, 100 * s.output / cpu, cpu / s.seconds,
                s.items == items ? "" : "  ITEM COUNT DIFFERS");
  }
  return 0;
}
