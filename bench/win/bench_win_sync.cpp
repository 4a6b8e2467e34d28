// Round trips between two processes: one raises, the other waits and
// answers, as a front-end and execwatch (events) or Lumenctl and the laser
// driver (semaphores) do.  Printed as round trips per second and as a
// ratio to a ping-pong over two pipes in the same run.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "win.h"

namespace {

namespace win = plosk::win;
using Clock = std::chrono::steady_clock;

// Runs `partner` in a child and `self` here, `n` round trips; rate per
// second.
double time_pair(int n, const std::function<void(int)>& partner, const std::function<void(int)>& self) {
  pid_t pid = fork();
  if (pid == 0) {
    partner(n);
    _exit(0);
  }
  auto t = Clock::now();
  self(n);
  double s = std::chrono::duration<double>(Clock::now() - t).count();
  waitpid(pid, nullptr, 0);
  return n / s;
}

double pipes(int n) {
  int ab[2], ba[2];
  if (pipe(ab) != 0 || pipe(ba) != 0) std::exit(1);
  char c = 0;
  double r = time_pair(
      n,
      [&](int k) {
        for (int i = 0; i < k; ++i)
          if (read(ab[0], &c, 1) != 1 || write(ba[1], &c, 1) != 1) _exit(1);
      },
      [&](int k) {
        for (int i = 0; i < k; ++i)
          if (write(ab[1], &c, 1) != 1 || read(ba[0], &c, 1) != 1) std::exit(1);
      });
  for (int fd : {ab[0], ab[1], ba[0], ba[1]}) close(fd);
  return r;
}

// The waiter waits on `fan` objects with the one raised last in the list,
// as execwatch waits on its three events.
double events(int n, int fan) {
  win::HANDLE ping[3], pong = win::CreateEvent(false, false, "bench_pong");
  for (int i = 0; i < 3; ++i) ping[i] = win::CreateEvent(false, false, ("bench_ping" + std::to_string(i)).c_str());
  double r = time_pair(
      n,
      [&](int k) {
        for (int i = 0; i < k; ++i) {
          if (win::WaitForMultipleObjects(fan, ping, false, win::INFINITE) != win::WAIT_OBJECT_0 + fan - 1) _exit(1);
          win::SetEvent(pong);
        }
      },
      [&](int k) {
        for (int i = 0; i < k; ++i) {
          win::SetEvent(ping[fan - 1]);
          if (win::WaitForSingleObject(pong, win::INFINITE) != win::WAIT_OBJECT_0) std::exit(1);
        }
      });
  for (auto h : ping) win::CloseHandle(h);
  win::CloseHandle(pong);
  return r;
}

double semaphores(int n) {
  win::HANDLE cmnd = win::CreateSemaphore(0, 1, "/bench_cmnd"), done = win::CreateSemaphore(0, 1, "/bench_done");
  double r = time_pair(
      n,
      [&](int k) {
        for (int i = 0; i < k; ++i) {
          win::WaitForSingleObject(cmnd, win::INFINITE);
          win::ReleaseSemaphore(done, 1, nullptr);
        }
      },
      [&](int k) {
        for (int i = 0; i < k; ++i) {
          win::ReleaseSemaphore(cmnd, 1, nullptr);
          win::WaitForSingleObject(done, win::INFINITE);
        }
      });
  win::CloseHandle(cmnd);
  win::CloseHandle(done);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 50000;
  const double base = pipes(n);
  std::printf("round trips between two processes (%d each)\n", n);
  std::printf("  pipes (baseline)             %10.0f /s  1.00\n", base);
  auto line = [&](const char* what, double rate) { std::printf("  %-28s %10.0f /s  %.2f\n", what, rate, rate / base); };
  line("events, one object", events(n, 1));
  line("events, third of three", events(n, 3));
  line("semaphores", semaphores(n));
  return 0;
}
