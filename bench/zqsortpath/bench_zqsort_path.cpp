// A whole sort of a generated run of VKN block files into 1-D and 2-D
// spectra: ZQsortSchedule with its three handler processes, the test disc
// plug-in (disc reader, VKN to Tarquen translator) and the counting user
// sort, which fills N 1-D spectra of 4096 channels, one 256 x 256 spectrum,
// a count per label and a checksum from every item.  Each figure is a ratio
// to a plain C++ loop, timed in the same round, that reads the same files
// block by block (as the plug-in reads them), decodes the same items and
// does the same counting into arrays of its own: the machine's limit for
// this work (end to end, the making and zeroing of its arrays counts in its
// time, as the user code's own set-up counts in the sort's).  Figures are medians of 5 rounds.
//
//   - while the data flow: the sort's items per second between 10% and 90%
//     of the blocks (goal >= 0.8 of the loop);
//   - end to end: from "s ready" (the handler processes started) through
//     loading, go, the end of the files and the flush of every process with
//     the spectrum save (goal >= 0.7);
//   - a small run (9 MB by default) end to end, where the fixed cost of a
//     sort weighs most (goal >= 0.5), with the share of its wall time the
//     data were flowing and where the rest went.
//
// With PLOSK_BENCH_WRAP set ("valgrind --tool=callgrind", say) the three
// handler processes are started behind its words.
//
// numpy's bincount over the same items (decoded beforehand; only the index
// arithmetic and the counting timed) is printed beside the big run, and so
// is the CPU time of each stage's thread: the input thread (reading), the
// translator thread, the user code (the event process) and the output
// process; and, per block, how often the input thread, the translator and
// the user code's thread slept and were preempted, with the time they
// waited, runnable, for a CPU (the machine's other load).  Commands go to the scheduler over its message queue.
//
//   bench_zqsort_path [megabytes [files [counts [small megabytes]]]]
// (default 90 MB in 1 file; counts: the spectrum counts to run,
// "10,1000,10000"; a small run of 9 MB)
//
// It starts ZQsortSchedule on a fixed port, so run it in private namespaces:
//   tests/support/isolate --keep $PWD -- build/bin/bench_zqsort_path
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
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

#include "sort_msgcomms.h"
#include "testsupport.h"
#include "zqcommon.h"
#include "zqsort_items.h"

namespace {

using Clock = std::chrono::steady_clock;
using plosk::test::bin_path;
using plosk::test::lib_path;

constexpr int kPort = 15411;
constexpr int kBlock = 65536;
constexpr int kRounds = 5;
constexpr int kChannels = 4096;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One command over the scheduler's message queue: its answer, or "" when
// none comes within 30 s.
std::string zq(const std::string& command) {
  static int queue = -1;
  if (queue < 0) queue = msgget(MSGCOMMS_KEY(kPort), 0);
  if (queue < 0) return "";
  msgcomms m{};
  m.mtype = MSGCOMMS_COMMAND;
  const size_t n = std::min(command.size(), static_cast<size_t>(MSGCOMMS_TEXT));
  std::memcpy(m.mtext, command.data(), n);
  if (msgsnd(queue, &m, n, 0) != 0) {
    queue = -1;
    return "";
  }
  const auto t0 = Clock::now();
  for (;;) {
    const ssize_t got = msgrcv(queue, &m, MSGCOMMS_TEXT, MSGCOMMS_REPLY, MSG_NOERROR | IPC_NOWAIT);
    if (got >= 0) return std::string(m.mtext, static_cast<size_t>(got));
    if (errno != ENOMSG && errno != EINTR) {
      queue = -1;
      return "";
    }
    if (seconds_since(t0) > 30) return "";
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

// The plain loop: every file read block by block, every item decoded and
// counted as the counting user sort counts it.  Returns the seconds of the
// reading and counting; *whole gets them with the making and zeroing of the
// arrays (as the user code makes its own), *counts what it counted.
double plain_loop(const std::vector<std::string>& files, int nspec, zqtest::SortCounts* counts, double* whole) {
  const auto made = Clock::now();
  std::vector<uint32_t> spec1d(static_cast<size_t>(nspec) * kChannels);
  std::vector<uint32_t> spec2d(256 * 256);
  std::vector<uint64_t> per_label(4096);
  std::vector<unsigned char> block(kBlock);
  uint64_t items = 0, sum = 0, squares = 0;
  auto t0 = Clock::now();
  for (const std::string& f : files) {
    const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    while (::read(fd, block.data(), kBlock) == kBlock) {
      ts_block_header h;
      std::memcpy(&h, block.data(), sizeof h);
      if (std::memcmp(h.name, TS_BLOCK_DATA_NAME, 8) != 0) continue;
      const int nbytes = std::min(h.nbytes, kBlock - 24);
      zqtest::for_each_item(block.data() + 24, static_cast<size_t>(nbytes & ~7), [&](unsigned label, unsigned value) {
        const uint64_t key = (uint64_t{label} << 16) | value;
        ++items;
        sum += key;
        squares += key * key;
        ++per_label[label & 4095];
        ++spec1d[(label % static_cast<unsigned>(nspec)) * kChannels + (value >> 4)];
        ++spec2d[(label & 255) * 256 + (value >> 8)];
      });
    }
    ::close(fd);
  }
  const double t = seconds_since(t0);
  *whole = seconds_since(made);
  counts->items = items;
  counts->sum = sum;
  counts->squares = squares;
  counts->per_label.clear();
  for (int l = 0; l < 4096; ++l)
    if (per_label[static_cast<size_t>(l)] != 0) counts->per_label[l] = per_label[static_cast<size_t>(l)];
  // Keep the arrays alive past the loop.
  volatile uint32_t keep = spec1d[1] + spec2d[1];
  (void)keep;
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

// Seconds one thread has run on a CPU and has waited, runnable, for one
// (/proc/PID/task/TID/schedstat, in nanoseconds); with TID 0 the sums over
// the process's threads.
struct CpuTimes {
  double ran = 0, waited = 0;
};
CpuTimes cpu_times(int pid, int tid) {
  CpuTimes t;
  std::vector<std::string> tasks;
  const std::string base = "/proc/" + std::to_string(pid) + "/task/";
  if (tid != 0) {
    tasks.push_back(base + std::to_string(tid));
  } else {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(base, ec)) tasks.push_back(e.path().string());
  }
  for (const std::string& task : tasks) {
    std::ifstream f(task + "/schedstat");
    long long ran = 0, waited = 0;
    if (f >> ran >> waited) {
      t.ran += static_cast<double>(ran) / 1e9;
      t.waited += static_cast<double>(waited) / 1e9;
    }
  }
  return t;
}
double cpu_seconds(int pid, int tid) { return cpu_times(pid, tid).ran; }

// Sleeps (voluntary context switches) and preemptions (involuntary ones)
// of one thread so far.
struct Switches {
  long long sleeps = 0, preempted = 0;
};
Switches switches(int pid, int tid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
  Switches s;
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) s.sleeps = std::atoll(line.c_str() + 24);
    if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) s.preempted = std::atoll(line.c_str() + 27);
  }
  return s;
}

int read_pid(const std::string& file) {
  std::ifstream f(file);
  int pid = 0;
  f >> pid;
  return pid;
}

struct SortRun {
  // Seconds from "s ready" to: the handlers up, the sort going (loaded,
  // "s go" answered), the first and the last block in the user code, the
  // sort flushed (every process flushed, the spectra saved).
  double up = 0, going = 0, first = 0, last = 0, flushed = 0;
  double steady = 0;  // seconds per block between 10% and 90% of the blocks
  double read = 0, translate = 0, user = 0, output = 0;  // CPU seconds
  // Seconds the input thread, the translator and the user code's thread
  // were runnable but waited for a CPU (the machine's other load).
  double cpu_waits[3] = {};
  // Sleeps and preemptions per block of the input thread, the translator
  // thread and the user code's thread.
  double sleeps[3] = {}, preempted[3] = {};
  long blocks = 0;
  zqtest::SortCounts counts;
  bool ok = false;
};

// With PLOSK_BENCH_WRAP set (say "valgrind --tool=callgrind"), the
// directory of scripts that start the three handler processes behind its
// words, put first on the scheduler's PATH: "" without it.  It lies in the
// build tree, as the scheduler starts only programs of directories that no
// other user can write.
std::string wrap_directory() {
  const char* wrap = std::getenv("PLOSK_BENCH_WRAP");
  if (wrap == nullptr || *wrap == '\0') return "";
  const std::string dir = bin_path("") + "/../bench-wrap";
  std::filesystem::create_directories(dir);
  for (const char* program : {"ZQsortInput", "ZQsortEvent", "ZQsortOutput"}) {
    const std::string script = dir + "/" + program;
    plosk::test::write_file(script, "#!/bin/sh\nexec " + std::string(wrap) + " " + bin_path(program) + " \"$@\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                             std::filesystem::perms::group_exec |
                                             std::filesystem::perms::others_read |
                                             std::filesystem::perms::others_exec);
  }
  return dir + ":";
}

SortRun sort_files(const std::string& dir, const std::vector<std::string>& files, int nspec, long total_blocks) {
  SortRun result;
  std::filesystem::remove(dir + "/countsort.out");
  std::filesystem::remove(dir + "/sortlog");
  plosk::test::write_file(dir + "/countsort.nspec", std::to_string(nspec) + "\n");
  std::string records;
  for (const std::string& f : files) records += "DISC " + f + " 0 0\n";
  if (plosk::test::run({bin_path("zqrundata"), "make", dir + "/rundata"}, records).status != 0) return result;
  const std::string path = "PATH=" + wrap_directory() + bin_path("") + ":" + bin_path("zqspeccopy.d") + ":" +
                           (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
  // The experiment the event process connects at each load: no spectrum
  // server claimed (the user code counts into arrays of its own).
  std::filesystem::create_directories(dir + "/experiment");
  plosk::test::write_file(dir + "/experiment/capabilities", "qx-capabilities 1\n");
  plosk::test::Background sched({bin_path("ZQsortSchedule"), "-d", dir, "-p", std::to_string(kPort)}, "",
                                {path, "EXPERIMENTDIR=" + dir + "/experiment"});
  bool up = false;
  for (int i = 0; i < 5000 && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    up = zq("s state").rfind("OK", 0) == 0;
  }
  if (!up || zq("s specdir sp") != "OK" || zq("s dir " + dir) != "OK") {
    std::fprintf(stderr, "bench_zqsort_path: the scheduler did not answer\n");
    return result;
  }
  const auto t0 = Clock::now();
  bool ready = false;
  for (int i = 0; i < 3000 && !ready; ++i) {
    zq("s ready");
    ready = zq("e null") == "OK Stopped" && zq("i null") == "OK Stopped";
  }
  result.up = seconds_since(t0);
  ready = ready && zq("s libpath " + lib_path("zqtest")) == "OK" && zq("i handler testdisc") == "OK" &&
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
  const Switches w0[3] = {switches(input, in_tid), switches(input, tr_tid), switches(event, event)};
  const double q0[3] = {cpu_times(input, in_tid).waited, cpu_times(input, tr_tid).waited,
                        cpu_times(event, event).waited};
  if (zq("s go") != "OK") return result;
  result.going = seconds_since(t0);
  double t10 = 0, t90 = 0;
  const long b10 = total_blocks / 10, b90 = total_blocks * 9 / 10;
  // The scheduler serves a command only between handler messages, and the
  // end of the input is one message whose handling flushes every process
  // and saves the spectra: the first state it answers as Flushing comes
  // once that is done.
  double asked = 0;
  while (seconds_since(t0) < 3600) {
    const long seen = static_cast<long>(__atomic_load_n(&sort_cntl->event_statistics.blocks_read1, __ATOMIC_ACQUIRE));
    const double now = seconds_since(t0);
    if (result.first == 0 && seen >= 1) result.first = now;
    if (t10 == 0 && seen >= b10) t10 = now;
    if (t90 == 0 && seen >= b90) t90 = now;
    if (result.last == 0 && seen >= total_blocks) result.last = now;
    if (result.last != 0 && now - asked > 0.002) {
      asked = now;
      if (zq("s state") == "OK Flushing") break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  result.flushed = seconds_since(t0);
  if (result.last == 0) result.last = result.flushed;
  if (t90 > t10 && b90 > b10) result.steady = (t90 - t10) / static_cast<double>(b90 - b10);
  result.read = cpu_seconds(input, in_tid) - c0[0];
  result.translate = cpu_seconds(input, tr_tid) - c0[1];
  result.user = cpu_seconds(event, 0) - c0[2];
  result.output = cpu_seconds(output, 0) - c0[3];
  const Switches w1[3] = {switches(input, in_tid), switches(input, tr_tid), switches(event, event)};
  const double q1[3] = {cpu_times(input, in_tid).waited, cpu_times(input, tr_tid).waited,
                        cpu_times(event, event).waited};
  for (int i = 0; i < 3; ++i) result.cpu_waits[i] = q1[i] - q0[i];
  result.blocks = total_blocks;
  for (int i = 0; i < 3; ++i) {
    result.sleeps[i] = static_cast<double>(w1[i].sleeps - w0[i].sleeps) / static_cast<double>(total_blocks);
    result.preempted[i] = static_cast<double>(w1[i].preempted - w0[i].preempted) / static_cast<double>(total_blocks);
  }
  // The file is complete once the user code's hook has closed it: the
  // sort log says "Sort finished" after that.
  for (int i = 0; i < 10000; ++i) {
    std::ifstream log(dir + "/sortlog");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    if (text.find("Sort finished") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  result.counts = zqtest::counts_of_sort(dir + "/countsort.out");
  disconnect_control_table();
  zq("s exit");
  for (int i = 0; i < 2500 * (wrap_directory().empty() ? 1 : 24) && sched.running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  result.ok = result.counts.items > 0;
  return result;
}

bool make_run(const std::vector<std::string>& files, long blocks, int seed) {
  for (size_t i = 0; i < files.size(); ++i)
    if (plosk::test::run({bin_path("vknblk"), "gen", "-o", files[i], "-s", "64", "-n", std::to_string(blocks),
                          "--seed", std::to_string(seed + static_cast<int>(i))},
                         "", std::chrono::minutes(10))
            .status != 0)
      return false;
  return true;
}

// Rounds of the plain loop and the sort over `files` into `nspec` spectra.
struct Rounds {
  std::vector<double> flowing, end_to_end, loop_rate, steady_rate;
  std::vector<SortRun> runs;
  uint64_t items = 0;
  bool ok = true;
};

Rounds rounds(const std::string& dir, const std::vector<std::string>& files, int nspec, long blocks) {
  Rounds r;
  for (int round = 0; round < kRounds && r.ok; ++round) {
    zqtest::SortCounts loop_counts;
    double whole = 0;
    const double loop = plain_loop(files, nspec, &loop_counts, &whole);
    const SortRun s = sort_files(dir, files, nspec, blocks);
    if (!s.ok) {
      std::fprintf(stderr, "bench_zqsort_path: the sort of %d spectra did not finish\n", nspec);
      r.ok = false;
      break;
    }
    if (!(s.counts == loop_counts)) {
      std::fprintf(stderr, "bench_zqsort_path: the sort of %d spectra counted %llu items, the loop %llu (or the sums "
                           "differ)\n",
                   nspec, static_cast<unsigned long long>(s.counts.items),
                   static_cast<unsigned long long>(loop_counts.items));
      r.ok = false;
      break;
    }
    r.items = loop_counts.items;
    const double items = static_cast<double>(loop_counts.items);
    const double loop_rate = items / loop;
    const double steady = s.steady > 0 ? items / static_cast<double>(blocks) / s.steady : 0;
    r.loop_rate.push_back(loop_rate);
    r.steady_rate.push_back(steady);
    r.flowing.push_back(steady / loop_rate);
    r.end_to_end.push_back(whole / s.flushed);
    r.runs.push_back(s);
  }
  return r;
}

// The round whose end-to-end ratio is the median.
const SortRun& median_run(const Rounds& r) {
  const double m = median(r.end_to_end);
  for (size_t i = 0; i < r.runs.size(); ++i)
    if (r.end_to_end[i] == m) return r.runs[i];
  return r.runs.front();
}

void print_split(const SortRun& s) {
  const double cpu = s.read + s.translate + s.user + s.output;
  std::printf("       CPU per stage: read %.0f%%, translate %.0f%%, user code %.0f%%, output %.0f%% (%.2f of the "
              "sort's wall time in all)\n",
              100 * s.read / cpu, 100 * s.translate / cpu, 100 * s.user / cpu, 100 * s.output / cpu,
              cpu / s.flushed);
  std::printf("       wall time: start %.3f s, load and go %.3f s, to the first block %.3f s, data %.3f s (%.0f%%), "
              "last block to flushed %.3f s\n",
              s.up, s.going - s.up, s.first - s.going, s.last - s.first, 100 * (s.last - s.first) / s.flushed,
              s.flushed - s.last);
  const double per = 1e6 / static_cast<double>(s.blocks > 0 ? s.blocks : 1);
  std::printf("       a block: CPU read %.0f us, translate %.0f us, user code %.0f us; sleeps read %.2f, translate %.2f, user code %.2f; preempted %.2f, %.2f, %.2f; waits for a "
              "CPU %.3f s, %.3f s, %.3f s in all\n",
              s.read * per, s.translate * per, s.user * per, s.sleeps[0], s.sleeps[1], s.sleeps[2], s.preempted[0], s.preempted[1], s.preempted[2], s.cpu_waits[0],
              s.cpu_waits[1], s.cpu_waits[2]);
}

}  // namespace

int main(int argc, char** argv) {
  const long megabytes = argc > 1 ? std::atol(argv[1]) : 90;
  const int nfiles = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  std::vector<int> counts;
  {
    std::istringstream in(argc > 3 ? argv[3] : "10,1000,10000");
    for (std::string c; std::getline(in, c, ',');) counts.push_back(std::atoi(c.c_str()));
  }
  const long small_megabytes = argc > 4 ? std::atol(argv[4]) : 9;
  plosk::test::TempDir dir;
  std::vector<std::string> files, small = {dir.file("small1")};
  const long blocks = megabytes * 1024 * 1024 / kBlock / nfiles;
  const long small_blocks = small_megabytes * 1024 * 1024 / kBlock;
  for (int i = 0; i < nfiles; ++i) files.push_back(dir.file("run" + std::to_string(i + 1)));
  if (!make_run(files, blocks, 100) || (small_blocks > 0 && !make_run(small, small_blocks, 200))) {
    std::fprintf(stderr, "bench_zqsort_path: cannot make the run\n");
    return 1;
  }
  std::filesystem::copy_file(lib_path("zqcount") + "/ZQsortEvent.so", dir.file("ZQsortEvent.so"));
  const std::vector<double> numpy = numpy_rates(files, counts);
  std::printf("sort of a generated run of %ld MB (%d file%s of %ld blocks of 64 KiB) into N 1-D spectra of 4096 "
              "channels and one 256 x 256 spectrum; ratios to a plain loop over the same files doing the same "
              "counting, medians of %d rounds\n",
              megabytes, nfiles, nfiles == 1 ? "" : "s", blocks, kRounds);
  for (size_t k = 0; k < counts.size(); ++k) {
    const Rounds r = rounds(dir.path(), files, counts[k], blocks * nfiles);
    if (!r.ok) return 1;
    const double loop_rate = median(r.loop_rate);
    std::printf("N=%5d: while the data flow %.2f of the plain loop (goal >= 0.8), end to end %.2f (goal >= 0.7); "
                "%.3g items/s flowing, the loop %.3g items/s",
                counts[k], median(r.flowing), median(r.end_to_end), median(r.steady_rate), loop_rate);
    if (k < numpy.size()) std::printf(", numpy bincount %.3g items/s", numpy[k]);
    std::printf("\n");
    print_split(median_run(r));
  }
  if (small_blocks > 0) {
    const Rounds r = rounds(dir.path(), small, counts.front(), small_blocks);
    if (!r.ok) return 1;
    std::printf("a run of %ld MB into N=%d: end to end %.2f of the plain loop (goal >= 0.5)\n", small_megabytes,
                counts.front(), median(r.end_to_end));
    print_split(median_run(r));
  }
  return 0;
}
