// The scheduler's command language in the test process: a control segment
// and semaphore sets made as ZQsortSchedule makes them, with no threads, no
// service and no handler processes.  Commands run through run_command as a
// SOAP request or a queue message would.
#pragma once

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

#include <string>

#include "runfiles.h"
#include "scheduler.h"
#include "testsupport.h"

namespace zqtest {

class InProcessScheduler {
 public:
  explicit InProcessScheduler(int key = 15011) {
    using namespace zqsched;
    // Handler start-up polls and the like, shortened (read once per process).
    setenv("ZQSORT_WAIT_DIVISOR", "1000", 0);
    std::snprintf(homedir, sizeof homedir, "%s", dir_.path().c_str());
    std::snprintf(basedir, sizeof basedir, "%s", dir_.path().c_str());
    std::snprintf(libpath, sizeof libpath, "/plugins");
    soap_port = key;
    sort_key = key;
    key_template = key;
    trace = 0;
    log_level = 0;
    run_state = input_state = event_state = output_state = 0;
    input_runfile[0] = '\0';
    current_output_stream = 1;
    set_basedir_paths();
    ok_ = create_control_table() == 0 && sema_init(SORT_SYSTEM_SEM_KEY(key), SORT_SYSTEM_SEMS) == 0 &&
          sema_init(SORT_BUFFER_SEM_KEY(key), SORT_BUFFER_SEMS) == 0;
    if (ok_) init_control_table();
  }
  ~InProcessScheduler() {
    using namespace zqsched;
    // The run-file database is process state: the next test starts empty.
    if (sort_cntl != nullptr) unload_input_runfiles(1);
    clear_output_lists();
    disconnect_localdata_segment();
    remove_localdata_segment(sort_key);
    if (sort_cntl != nullptr) delete_control_table();
    sema_delete(SORT_SYSTEM_SEM_KEY(sort_key));
    sema_delete(SORT_BUFFER_SEM_KEY(sort_key));
  }
  InProcessScheduler(const InProcessScheduler&) = delete;
  InProcessScheduler& operator=(const InProcessScheduler&) = delete;

  bool ok() const { return ok_; }
  const plosk::test::TempDir& dir() const { return dir_; }
  std::string operator()(const std::string& line) { return zqsched::run_command(line.data(), line.size()); }

 private:
  plosk::test::TempDir dir_;
  bool ok_ = false;
};

}  // namespace zqtest
