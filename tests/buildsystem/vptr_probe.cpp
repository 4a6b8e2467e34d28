// Two threads that share nothing but a relaxed store of the worker's thread
// id, which orders nothing for ThreadSanitizer.  The worker makes virtual
// calls (and its end runs a virtual destructor); the main thread, once the
// worker has ended (seen by the kernel, not through TSan), opens a pipe and
// closes it.
//
// Built with UBSan's dynamic-type check (vptr), those calls make UBSan look
// at each object's vtable: it probes the memory by writing it into a pipe of
// its own, opened through the C library (which TSan sees) and closed by a
// raw system call (which it does not).  The main thread's pipe then
// takes the same descriptor numbers, and TSan reports a race between the two
// opens although the program shares no data.  Built without the check (the
// sanitize build's flags), the same program gives no report.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>

namespace {

struct Shape {
  virtual ~Shape() = default;
  virtual int corners() const { return 0; }
};

struct Square : Shape {
  int corners() const override { return 4; }
};

std::atomic<pid_t> worker_tid{0};

__attribute__((noinline)) Shape* make() { return new Square; }

}  // namespace

int main() {
  Shape* shape = make();
  int corners = 0;
  std::thread worker([&] {
    worker_tid.store(static_cast<pid_t>(syscall(SYS_gettid)), std::memory_order_relaxed);
    corners = shape->corners();
  });
  // Until the worker's thread is gone (a signal 0 to it fails with ESRCH).
  pid_t tid;
  while ((tid = worker_tid.load(std::memory_order_relaxed)) == 0) std::this_thread::yield();
  while (syscall(SYS_tgkill, getpid(), tid, 0) == 0 || errno != ESRCH) std::this_thread::yield();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return 2;
  close(fds[0]);
  close(fds[1]);
  worker.join();
  delete shape;
  std::printf("corners %d\n", corners);
  return 0;
}
