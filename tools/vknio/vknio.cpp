/*
 * Joins a worker process to the shared control block and buffer pools, then lets it read its state
 * word and overwrite the request there with its answer.
 */
#include "vknio.h"

#include <cstdio>
#include <cstring>

#include "ebversion.h"

namespace vknio {

std::string program_name(const char* argv0) {
  const char* s = std::strrchr(argv0, '/');
  return s != nullptr ? s + 1 : argv0;
}

bool attach(const char* task, const char* pidname) {
  if (!eb::control_space_init()) {
    std::printf("%s: Error creating/connecting shm control segment\n", task);
    return false;
  }
  eb::version_guard(task);
  if (eb::buffer_space_init() != 0) {
    std::printf("VKN process buffer space allocation failure\n");
    return false;
  }
  // Failing to record the pid is only reported; the attach still succeeds.
  if (eb::setup_pid(pidname) != 0) std::printf("%s: pid file not recorded\n", task);
  return true;
}

int state(volatile int& word) { return eb::state_read(word); }

void answer(volatile int& word, int value, const char* program) {
  // Read first, because the write below replaces the request that the message prints.
  const int request = eb::state_read(word);
  eb::state_write(word, value);
  std::printf("%s: %s -> %s\n", program, eb::state_name(request), eb::state_name(value));
}

}  // namespace vknio
