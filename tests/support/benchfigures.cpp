/*
 * Turns timed calls into benchmark figures. A round times two calls in alternating batches;
 * both_ways repeats it free and pinned to one CPU and reduces each figure to its median.
 * read_reply_floor feeds that path from a child process that answers datagrams, and hands on the
 * child's pid so that it is pinned too. The functions for a server's command line and stop time
 * each read PLOSK_BENCH_WRAP when called, so the variable must stay the same between them.
 */
#include "benchfigures.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

namespace plosk::test {

// Sorts its own copy, so the caller's order is kept. An even count averages the middle two: {4, 1,
// 3, 2} gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

Rates alternating_rates(int n, int batch, const std::function<void()>& a, const std::function<void()>& b) {
  using Clock = std::chrono::steady_clock;
  for (int i = 0; i < n / 10; ++i) a();
  for (int i = 0; i < n / 10; ++i) b();
  // A batch of 0 or less would never advance done, and the loop below would not end.
  if (batch < 1) batch = 1;
  double ta = 0, tb = 0;
  int done = 0;
  while (done < n) {
    // The last batch is cut so that both calls reach exactly n: 1000 in batches of 300 runs as
    // 300, 300, 300 and 100.
    const int k = std::min(batch, n - done);
    auto t0 = Clock::now();
    for (int i = 0; i < k; ++i) a();
    auto t1 = Clock::now();
    for (int i = 0; i < k; ++i) b();
    auto t2 = Clock::now();
    ta += std::chrono::duration<double>(t1 - t0).count();
    tb += std::chrono::duration<double>(t2 - t1).count();
    done += k;
  }
  return Rates{n / ta, n / tb};
}

struct OneCpu::Saved {
  pid_t tid;
  cpu_set_t mask;
};

namespace {

std::vector<pid_t> threads_of(pid_t pid) {
  std::vector<pid_t> tids;
  const std::string dir = "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/task";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') tids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    closedir(d);
  }
  return tids;
}

}  // namespace

OneCpu::OneCpu(const std::vector<pid_t>& others) : saved_(new std::vector<Saved>) {
  cpu_ = sched_getcpu();
  if (cpu_ < 0) cpu_ = 0;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu_, &one);
  // Pid 0 stands for this process, which threads_of looks up as /proc/self.
  std::vector<pid_t> pids{0};
  pids.insert(pids.end(), others.begin(), others.end());
  for (pid_t pid : pids) {
    for (pid_t tid : threads_of(pid)) {
      Saved s{tid, {}};
      if (sched_getaffinity(tid, sizeof s.mask, &s.mask) != 0) continue;
      // Only threads whose mask was both read and changed are saved for the destructor. One that
      // ended since the listing fails here and is skipped.
      if (sched_setaffinity(tid, sizeof one, &one) == 0) saved_->push_back(s);
    }
  }
}

OneCpu::~OneCpu() {
  for (const Saved& s : *saved_) sched_setaffinity(s.tid, sizeof s.mask, &s.mask);
  delete saved_;
}

BothWays both_ways(int rounds, const std::vector<pid_t>& others, const std::function<Figures()>& round) {
  std::vector<Figures> free_runs, pinned_runs;
  for (int r = 0; r < rounds; ++r) {
    free_runs.push_back(round());
    // The pin ends with the loop body, so the old masks are back before the next free run.
    OneCpu pin(others);
    pinned_runs.push_back(round());
  }
  auto medians = [](const std::vector<Figures>& runs) {
    Figures m;
    for (size_t i = 0; !runs.empty() && i < runs[0].size(); ++i) {
      std::vector<double> v;
      // The first run sets how many figures there are; a run with fewer counts as 0 in the missing
      // places.
      for (const Figures& f : runs) v.push_back(i < f.size() ? f[i] : 0);
      m.push_back(median(v));
    }
    return m;
  };
  return BothWays{medians(free_runs), medians(pinned_runs)};
}

UdpEcho::UdpEcho() {
  int pair[2] = {-1, -1};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port stays 0, so bind picks a free one for each socket, and getsockname must fetch it
  // before the two can be connected to each other.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int& s : pair) {
    s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
  }
  sockaddr_in names[2];
  for (int i = 0; i < 2; ++i) {
    socklen_t len = sizeof names[i];
    getsockname(pair[i], reinterpret_cast<sockaddr*>(&names[i]), &len);
  }
  if (connect(pair[0], reinterpret_cast<sockaddr*>(&names[1]), sizeof names[1]) != 0 ||
      connect(pair[1], reinterpret_cast<sockaddr*>(&names[0]), sizeof names[0]) != 0)
    return;
  child_ = fork();
  if (child_ == 0) {
    close(pair[0]);
    static unsigned char buf[65536];
    for (;;) {
      const ssize_t n = recv(pair[1], buf, sizeof buf, 0);
      // This also catches a failed recv, which returns -1.
      if (n < 4) _exit(0);  // an empty datagram ends the child
      uint32_t want = 0;
      std::memcpy(&want, buf, 4);
      if (send(pair[1], buf, std::min<size_t>(want, sizeof buf), 0) < 0) _exit(1);
    }
  }
  // The parent also gets here when fork failed: fd_ is then set but child_ is -1, so ok() is false
  // and the destructor only closes the socket.
  close(pair[1]);
  fd_ = pair[0];
}

UdpEcho::~UdpEcho() {
  // The empty datagram must go before waitpid, which would otherwise wait on a child still blocked
  // in recv.
  if (fd_ >= 0 && child_ > 0) send(fd_, "", 0, 0);
  if (child_ > 0) waitpid(child_, nullptr, 0);
  if (fd_ >= 0) close(fd_);
}

bool UdpEcho::call(size_t request, size_t reply) {
  static unsigned char buf[65536];
  const uint32_t want = static_cast<uint32_t>(reply);
  std::memcpy(buf, &want, 4);
  // At least 4 bytes go out, because the child takes the reply size from them and ends on anything
  // shorter.
  if (send(fd_, buf, std::max<size_t>(request, 4), 0) < 0) return false;
  return recv(fd_, buf, sizeof buf, 0) == static_cast<ssize_t>(reply);
}

BothWays read_reply_floor(int rounds, int n, int batch) {
  UdpEcho echo;
  if (!echo.ok()) return {};
  return both_ways(rounds, {echo.pid()}, [&] {
    const Rates r = alternating_rates(
        n, batch, [&] { echo.call(200, 8232); }, [&] { echo.call(40, 24); });
    // Read rate over null rate: 50000 against 100000 calls per second gives 0.5.
    return Figures{r.a / r.b};
  });
}

std::vector<std::string> server_command(std::vector<std::string> argv) {
  const char* wrap = std::getenv("PLOSK_BENCH_WRAP");
  if (!wrap || !*wrap) return argv;
  std::vector<std::string> words;
  std::istringstream in(wrap);
  // Words split at white space only; quotes have no special meaning.
  for (std::string w; in >> w;) words.push_back(w);
  // The programs are started by path: the first word is looked up in PATH.
  if (!words.empty() && words[0].find('/') == std::string::npos) {
    std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    for (std::string dir; std::getline(path, dir, ':');)
      if (!dir.empty() && access((dir + "/" + words[0]).c_str(), X_OK) == 0) {
        words[0] = dir + "/" + words[0];
        break;
      }
  }
  // With "valgrind --tool=callgrind" found in /usr/bin, the command {"srv", "-v"} becomes
  // /usr/bin/valgrind --tool=callgrind srv -v. A first word not found in PATH stays as it was.
  words.insert(words.end(), argv.begin(), argv.end());
  return words;
}

std::chrono::milliseconds server_stop_wait() {
  const char* wrap = std::getenv("PLOSK_BENCH_WRAP");
  return wrap && *wrap ? std::chrono::seconds(120) : std::chrono::seconds(5);
}

std::string both_text(double as_run, double pinned, const char* format) {
  // The format must take exactly one double; text beyond 31 characters is cut.
  char a[32], p[32];
  std::snprintf(a, sizeof a, format, as_run);
  std::snprintf(p, sizeof p, format, pinned);
  return std::string(a) + " as run, " + p + " on one CPU";
}

}  // namespace plosk::test
