// The start-up of the run-control thread: the configuration file, the
// pools and rings, the spectrum table, the workers and the wait until all
// of them have attached; then the thread carries out commands.
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "ebversion.h"
#include "master.h"
#include "settings.h"
#include "vorsk.h"

namespace ebmaster {

namespace {

// The checks that every worker has attached (its word 0), with a sleep
// after each that fails: about 55 s before the master gives up.
constexpr int kReadinessChecks = 11;
constexpr int kReadinessSleepMs = 5000;

bool all_attached() {
  for (int w = 0; w < N_WORKERS; ++w)
    if (get_state(worker_state(static_cast<Worker>(w))) != UNINITIALISED) return false;
  return true;
}

void print_worker_states() {
  std::printf("%d %d %d %d %d ...\n", get_state(worker_state(INPUT_WORKER)), get_state(worker_state(PREFILTER_WORKER)),
              get_state(worker_state(CLUSTER_WORKER)), get_state(worker_state(EVENT_WORKER)),
              get_state(worker_state(OUTPUT_WORKER)));
}

}  // namespace

void* vknmain(void*) {
  master.control_tid.store(static_cast<int>(syscall(SYS_gettid)));
  ebsh->version = static_cast<int>(static_cast<uint32_t>(versiondate));
  std::printf("Configdir set to %s\n", ebsh->configdir);
  char configfile[512];
  std::snprintf(configfile, sizeof configfile, "%.*s/Linux64_eb.cf",
                static_cast<int>(strnlen(ebsh->configdir, sizeof ebsh->configdir)), ebsh->configdir);
  set_trace(1, __atomic_load_n(&ebsh->debug, __ATOMIC_RELAXED) & EB_DEBUG_TRACE);
  init_config_variables();
  if (read_configfile(configfile, eb_settings(), trace_on(0)) != 0)
    startup_failure("VKN process configfile read failure");
  set_trace(0, 0);
  errno = 0;
  if (getpwuid(geteuid()) == nullptr) {
    std::perror("User name error");
    startup_failure(nullptr);
  }
  std::time_t stamp = versiondate;
  std::snprintf(master.message, sizeof master.message, Master::libversion, "Linux64", std::ctime(&stamp));
  std::printf("%s", master.message);
  master.message[strcspn(master.message, "\n")] = '\0';  // the logger takes one line
  logMessage(MSG_S_INFORMATION, "", master.message, "");

  set_config_variables(master.base_directory);
  ebsh->transmit_state_event = 1;
  ebsh->transmit_state_output = 1;
  ebsh->transmit_state_cluster = 1;
  __atomic_store_n(&ebsh->new_state, NOACTION, __ATOMIC_RELEASE);
  ebsh->stop_on_flag = 0;
  std::memset(&ebsh->stats, 0, sizeof ebsh->stats);

  if (!apply_pool_settings() || buffer_space_init() != 0)
    startup_failure("VKN process buffer space allocation failure");
  buffers_init();

  shmhist_reset_spectable();
  if (shmhist_initialise() != 0) startup_failure("VKN process shmhist_initialise failure");

  // Every worker word, the event search's too: a word left at 0 by an
  // earlier run must not count as an attached worker.
  set_state(ebsh->systemState, EXITING);
  for (Worker w : {OUTPUT_WORKER, INPUT_WORKER, PREFILTER_WORKER, CLUSTER_WORKER, EVENT_WORKER})
    set_state(worker_state(w), EXITING);
  while (!master.service_bound.load(std::memory_order_acquire)) {
    if (master.service_failed.load(std::memory_order_acquire)) startup_failure(nullptr);
    wait_msecs(10);
  }
  start_workers();
  master.setup_done.store(true, std::memory_order_release);

  bool ready = false;
  for (int check = 0; check < kReadinessChecks && !ready; ++check) {
    if (trace_on(0)) print_worker_states();
    ready = all_attached();
    if (ready) break;
    long_wait_msecs(kReadinessSleepMs);
    if (__atomic_load_n(&ebsh->new_state, __ATOMIC_ACQUIRE) == EXIT) break;
  }
  if (!ready) {
    __atomic_store_n(&ebsh->new_state, NOACTION, __ATOMIC_RELEASE);
    exit_master();
  }
  set_state(ebsh->systemState, INITIALISEREADY);
  std::printf("VKN processes ready for Use\n");
  command_loop();
}

}  // namespace ebmaster
