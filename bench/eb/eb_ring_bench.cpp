// Hand-over rate of the raw-data rings between a producer and a consumer
// process, as a ratio to a bare process-shared semaphore ping-pong between
// two processes measured in the same rounds.  Both count hand-offs from one
// process to the other: a ping-pong round trip is two, and so is a buffer's
// way through the ready ring and back through the free ring.  Medians of
// five rounds, as run and with both processes on one CPU.
//
//   eb_ring_bench [buffers per figure and round]      (default 100000)
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "benchfigures.h"
#include "ebcommon.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Hand-offs per second of one semaphore post taken by the other process.
double pingpong(long n) {
  auto* s = static_cast<sem_t*>(
      mmap(nullptr, 2 * sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  sem_init(&s[0], 1, 0);
  sem_init(&s[1], 1, 0);
  pid_t child = fork();
  if (child == 0) {
    for (long i = 0; i < n; ++i) {
      sem_wait(&s[0]);
      sem_post(&s[1]);
    }
    _exit(0);
  }
  auto t0 = Clock::now();
  for (long i = 0; i < n; ++i) {
    sem_post(&s[0]);
    sem_wait(&s[1]);
  }
  double t = seconds_since(t0);
  waitpid(child, nullptr, 0);
  munmap(s, 2 * sizeof(sem_t));
  return 2.0 * static_cast<double>(n) / t;
}

// Buffers per second handed from producer to consumer through the ready
// ring and back through the free ring, with `inflight` buffers in the pool.
double rings(long n, int inflight) {
  EBshared* b = eb::ebsh;
  b->maxrawdatabuffers = inflight;
  b->maxrawdatabuffersize = 1024;
  // Every pool needs a size; the others stay small.
  b->maxprefilterbuffers = b->maxclusterbuffers = b->maxoutputbuffers = 1;
  b->maxprefilterbuffersize = b->maxclusterbuffersize = b->maxoutputbuffersize = 1024;
  b->maxclusters = 1;
  b->systemState = GOING;
  b->inputState = GOING;
  if (eb::buffer_space_init() != 0) std::exit(1);
  eb::buffers_init();
  pid_t child = fork();
  if (child == 0) {
    int len = 0;
    while (void* buf = eb::rawdata_ready_buffer_get(&len)) eb::rawdata_free_buffer_put(buf);
    _exit(0);
  }
  auto t0 = Clock::now();
  for (long i = 0; i < n; ++i) {
    void* buf = eb::rawdata_free_buffer_get();
    eb::rawdata_ready_buffer_put(buf, 1024);
  }
  // The last buffers are back once the free ring holds them all again.
  for (int k = 0; k < inflight; ++k) eb::rawdata_free_buffer_get();
  double t = seconds_since(t0);
  b->systemState = STOPPED;
  b->inputState = FLUSHED;
  waitpid(child, nullptr, 0);
  return static_cast<double>(n) / t;
}

}  // namespace

int main(int argc, char** argv) {
  long n = argc > 1 ? std::atol(argv[1]) : 100000;
  if (!eb::control_space_init()) return 1;
  eb::ebsh->trace = 0;
  eb::ebsh->debug = 0;
  // One round: ping-pong hand-offs/s, then the rings' per hand-off against it.
  const plosk::test::BothWays m = plosk::test::both_ways(5, {}, [n] {
    const double ping = pingpong(n);
    const double lockstep = 2 * rings(n, 1);
    const double pipelined = 2 * rings(n, 64);
    return plosk::test::Figures{ping, lockstep / ping, pipelined / ping};
  });
  std::printf("semaphore ping-pong: %.0f hand-offs/s as run, %.0f on one CPU (medians of 5 rounds)\n", m.as_run[0],
              m.pinned[0]);
  std::printf("raw-data rings, 1 buffer:   per hand-off / ping-pong %s\n",
              plosk::test::both_text(m.as_run[1], m.pinned[1]).c_str());
  std::printf("raw-data rings, 64 buffers: per hand-off / ping-pong %s\n",
              plosk::test::both_text(m.as_run[2], m.pinned[2]).c_str());
  return 0;
}
