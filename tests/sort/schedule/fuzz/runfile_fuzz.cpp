// Fuzz entry point of the run file: the bytes as "rundata", loaded by the
// scheduler and worked through the operations a sort applies to it
// (queries, changes and records added by command, records handed out,
// progress written back, a restart, the unload).
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_scheduler.h"
#include "runfiles.h"

namespace {

void command(const char* text) { zqsched::run_command(text, std::strlen(text)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zqfuzz::setup_once();
  using namespace zqsched;
  int fd = open("/base/rundata", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  close(fd);
  std::snprintf(input_runfile, sizeof input_runfile, "/base/rundata");
  if (load_input_runfiles() == 0) {
    command("i runinfo 1 ?");
    command("i runinfo 2 ?");
    allocate_input_runfiles();
    sort_cntl->input[0].data_record.start_block += 3;
    put_input_runfile(1);
    allocate_input_runfile(1);
    command("i runinfo 3 A again 0 0");
    command("i runinfo 7 eof");
    restart_input_runfiles();
    allocate_input_runfiles();
    command("i runinfo 2 eof");
    allocate_input_runfile(1);
    unload_input_runfiles(1);
  }
  zqfuzz::check();
  if (input_runfile_loaded()) std::abort();
  return 0;
}
