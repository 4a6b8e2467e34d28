// Output blocks per second handed from the event side of the sort to
// ZQsortOutput and through its write loop into the null output plug-in, as
// a ratio to the bare hand-over in the same run: two threads of one process
// passing four buffers through System V semaphores with the same waits (a
// quick try, then a blocking wait): the floor of the protocol, with no
// plug-in call, no ring bookkeeping and no second process.
//
// It starts ZQsortSchedule with the real handler processes on a fixed port,
// so run it in private namespaces:
//   tests/support/isolate --keep build -- build/bin/bench_zqoutput [blocks]   (default 20000)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "soapH.h"
#include "testsupport.h"
#include "zqcommon.h"
#include "zqsort.nsmap"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPort = 15313;
constexpr int kBlockData = 32768 - 24;

std::string command(const char* text) {
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(kPort) + "/";
  struct soap soap;
  soap_init(&soap);
  char* ret = nullptr;
  std::string reply;
  std::string line = text;
  if (soap_call_ns__zqsortcommand(&soap, endpoint.c_str(), nullptr, line.data(), &ret) == SOAP_OK && ret != nullptr)
    reply = ret;
  soap_end(&soap);
  soap_done(&soap);
  return reply;
}

// The event side of output stream 1: its four buffers in the free ring.
void init_rings() {
  for (int j = 0; j < 4; ++j)
    sort_cntl->output_buffer_free[0][j] = static_cast<sort_addr>(reinterpret_cast<uintptr_t>(output_buffer_address[j]));
  sort_cntl->output_buffer_free_start[0] = 0;
  sort_cntl->output_buffer_free_end[0] = 4;
  sort_cntl->output_buffer_ready_start[0] = sort_cntl->output_buffer_ready_end[0] = 0;
  sema_setval(sort_cntl->zqsort_iosemkey, BUFSEM_OUTPUT_FREE1, 4);
  sema_setval(sort_cntl->zqsort_iosemkey, BUFSEM_OUTPUT_FILLED1, 0);
}

// Hands `n` blocks to the output process as put_block does; seconds taken
// until it has written the last.
double through_output(long n) {
  const int key = sort_cntl->zqsort_iosemkey;
  const int64_t before = sort_cntl->output[0].blocks_processed;
  auto t0 = Clock::now();
  for (long i = 0; i < n; ++i) {
    sema_wait(key, BUFSEM_OUTPUT_FREE1);
    int32_t& start = sort_cntl->output_buffer_free_start[0];
    const sort_addr b = sort_cntl->output_buffer_free[0][start];
    __atomic_store_n(&start, (start + 1) % 5, __ATOMIC_RELEASE);
    int32_t& end = sort_cntl->output_buffer_ready_end[0];
    sort_cntl->output_buffer_ready[0][end] = b;
    sort_cntl->output_data_length[0][end] = kBlockData;
    __atomic_store_n(&end, (end + 1) % 5, __ATOMIC_RELEASE);
    sema_post(key, BUFSEM_OUTPUT_FILLED1);
  }
  while (__atomic_load_n(&sort_cntl->output[0].blocks_processed, __ATOMIC_ACQUIRE) - before < n)
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The same four buffers passed between two threads through a set of two
// semaphores (free, filled); seconds for `n` blocks.
double bare_handover(long n) {
  const int key = 0x7a51c0de;
  sema_init(key, 2);
  sema_setval(key, 0, 4);
  std::thread consumer([&] {
    for (long i = 0; i < n; ++i) {
      if (sema_trywait(key, 1, 1) != 0)
        while (sema_timedwait(key, 1, 10) != 0) {
        }
      sema_post(key, 0);
    }
  });
  auto t0 = Clock::now();
  for (long i = 0; i < n; ++i) {
    sema_wait(key, 0);
    sema_post(key, 1);
  }
  consumer.join();
  double t = std::chrono::duration<double>(Clock::now() - t0).count();
  sema_delete(key);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const long blocks = argc > 1 ? std::atol(argv[1]) : 20000;
  char dir[] = "/tmp/zqoutbenchXXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string bin = plosk::test::bin_path("");
  const std::string program = plosk::test::bin_path("ZQsortSchedule");
  std::string port = std::to_string(kPort);
  char* args[] = {const_cast<char*>(program.c_str()), const_cast<char*>("-d"), dir, const_cast<char*>("-p"),
                  port.data(), nullptr};
  // The real handler processes, found beside the scheduler.
  std::string path = "PATH=" + bin + ":" + (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
  std::string divisor = "ZQSORT_WAIT_DIVISOR=10";
  char* env[] = {path.data(), divisor.data(), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  pid_t sched = 0;
  if (posix_spawn(&sched, program.c_str(), &quiet, nullptr, args, env) != 0) {
    std::perror(program.c_str());
    return 1;
  }
  bool ready = false;
  for (int i = 0; i < 500 && !ready; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (command("s state").empty()) continue;
    command((std::string("s dir ") + dir).c_str());
    command("s ready");
    ready = command("o null") == "OK Stopped";
  }
  key_template = kPort;
  if (!ready || connect_control_table() != 0) {
    std::fprintf(stderr, "bench_zqoutput: the sort did not start\n");
    kill(sched, SIGKILL);
    return 1;
  }
  init_rings();
  const std::string load = "o load 1 " + plosk::test::lib_path("ZQsortOutputNull");
  datarec& r = sort_cntl->output[0].data_record;
  std::snprintf(r.vol_name, sizeof r.vol_name, "NULL");
  std::snprintf(r.file_name, sizeof r.file_name, "NULL");
  r.start_block = 1;
  r.end_block = 0x7ffffff0;
  if (command(load.c_str()) != "OK" || command("o go") != "OK") {
    std::fprintf(stderr, "bench_zqoutput: the null plug-in did not load\n");
    kill(sched, SIGKILL);
    return 1;
  }
  // Each measured three times in turn, the better of each kept.
  double host = 1e9, bare = 1e9;
  for (int round = 0; round < 3; ++round) {
    bare = std::min(bare, bare_handover(blocks));
    host = std::min(host, through_output(blocks));
  }
  std::printf("output blocks of 32 KiB through ZQsortOutput into the null plug-in: %.2f of a bare two-thread "
              "semaphore hand-over (%ld blocks)\n",
              bare / host, blocks);
  disconnect_control_table();
  command("s exit");
  int status = 0;
  waitpid(sched, &status, 0);
  return 0;
}
