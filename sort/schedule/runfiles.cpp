// The run-file database as this build has it: no run file is read and no
// output list is kept, so every operation that would hand out, change or
// write back a run record refuses with one clear text.  The scheduler and the
// command language already call these operations where the database acts;
// the database itself replaces this file.
#include <cstdio>
#include <cstring>

#include "runfiles.h"
#include "scheduler.h"

namespace zqsched {

namespace {

const char kNotAvailable[] = "Run-file database not available";

int refuse() {
  set_reply("%s", kNotAvailable);
  return -1;
}

}  // namespace

bool input_runfile_loaded() { return false; }

int load_input_runfiles() {
  std::printf("%s: %s not loaded\n", kNotAvailable, input_runfile);
  return -1;
}

int unload_input_runfiles(int) { return 0; }
void restart_input_runfiles() {}

int input_runrec_get(int, datarec*) {
  set_reply("Runfile not connected");
  return -1;
}

int input_runrec_set(int, int, const char*, const char*, int, int) {
  set_reply("Runfile not connected");
  return -1;
}

int put_input_runfile(int) { return -1; }

int allocate_input_runfile(int) {
  std::printf("No more input data files to process\n");
  return -1;
}

int allocate_input_runfiles() {
  set_reply("Input stream %d: No more runfiles to process!", 1);
  return -1;
}

int output_list_files(int) { return 0; }
void output_list_default(int) {}
int load_output_runfiles(int) { return -1; }
int unload_output_runfiles(int stream) { return stream; }

int output_runrec_get(int, int, datarec*) { return refuse(); }
int output_runrec_set(int, int, const char*, const char*, int, int) { return refuse(); }
void put_output_runfile(int) {}
int output_runrec_removetape(int, int) { return 0; }

int allocate_output_runfile(int stream) {
  std::printf("Output stream %d: No more runfiles to allocate!\n", stream);
  return -1;
}

int allocate_output_runfiles() {
  for (int s = 1; s <= SORT_OUTPUT_STREAMS; ++s) {
    if (sort_cntl->output[s - 1].enabled == 0) continue;
    if (allocate_output_runfile(s) < 0) {
      set_reply("Output stream %d: No more runfiles to allocate!", s);
      return -1;
    }
  }
  return 0;
}

}  // namespace zqsched
