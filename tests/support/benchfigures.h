// What the benchmarks share for their figures: the median of repeated
// rounds, and request/reply rounds run both as the system schedules them and
// with the benchmark and its server on one CPU.  On a machine whose wake-up
// latency swings, the figure with both on one CPU measures the CPU cost of
// a request and stays steady; the figure as run shows the latency a client
// meets.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace plosk::test {

// The median of the values (0 when there are none).
double median(std::vector<double> values);

// Calls per second of `a` and of `b`, timed in alternating batches of
// `batch` calls each until each made `n` (after a warm-up of n / 10 each),
// so that both meet the same load of the machine.
struct Rates {
  double a = 0;
  double b = 0;
};
Rates alternating_rates(int n, int batch, const std::function<void()>& a, const std::function<void()>& b);

// While it lives, every thread of this process and of the processes named
// runs on one CPU (the one the calling thread is on); afterwards each thread
// gets back the CPUs it had.  Threads and children started meanwhile by a
// pinned thread inherit its CPU.
class OneCpu {
 public:
  explicit OneCpu(const std::vector<pid_t>& others = {});
  ~OneCpu();
  OneCpu(const OneCpu&) = delete;
  OneCpu& operator=(const OneCpu&) = delete;
  int cpu() const { return cpu_; }

 private:
  struct Saved;
  int cpu_ = -1;
  std::vector<Saved>* saved_;
};

// The figures of one round of a benchmark, and their medians over rounds.
using Figures = std::vector<double>;
struct BothWays {
  Figures as_run;  // medians as the system schedules the processes
  Figures pinned;  // medians with this process and `others` on one CPU
};

// Runs `round` `rounds` times as scheduled and `rounds` times pinned (the
// two alternate, so that both meet the same load of the machine); the
// medians of each figure.
BothWays both_ways(int rounds, const std::vector<pid_t>& others, const std::function<Figures()>& round);

// A bare exchange of datagrams over loopback with a child process that
// answers each request with as many bytes as the request asks for: the
// floor of a request/reply server's ratios (what the system itself costs
// for a larger reply against a smaller one).  The child ends with the
// object.
class UdpEcho {
 public:
  UdpEcho();
  ~UdpEcho();
  UdpEcho(const UdpEcho&) = delete;
  UdpEcho& operator=(const UdpEcho&) = delete;
  bool ok() const { return fd_ >= 0 && child_ > 0; }
  pid_t pid() const { return child_; }
  // One request of `request` bytes answered with `reply` bytes.
  bool call(size_t request, size_t reply);

 private:
  int fd_ = -1;
  pid_t child_ = -1;
};

// The floor of a spectrum server's read/null ratio, measured like it: bare
// exchanges with a UdpEcho of a read's sizes (a 200-byte request, an
// 8232-byte reply: 8192 bytes of counts) against a null call's (40 and 24
// bytes), `n` of each in alternating batches per round, as run and pinned.
BothWays read_reply_floor(int rounds, int n, int batch);

// A server's command line, behind the words of PLOSK_BENCH_WRAP when it is
// set (say "valgrind --tool=callgrind", for the instruction counts of a
// server's requests).
std::vector<std::string> server_command(std::vector<std::string> argv);
// How long to wait for such a server to end (a wrapped one writes its
// figures out first).
std::chrono::milliseconds server_stop_wait();

// "0.812 as run, 0.903 on one CPU" (with the format of one figure).
std::string both_text(double as_run, double pinned, const char* format = "%.3f");

}  // namespace plosk::test
