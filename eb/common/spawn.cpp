// Programs started in the background with an argument vector, never
// through a shell.
#include <signal.h>
#include <spawn.h>

#include <initializer_list>

#include "process.h"

// Starts a program through posix_spawn with the caller's environment and an empty signal mask. The
// caller gets the pid, or 0 with the error number in *error when that is given.
extern char** environ;

namespace eb {

pid_t spawn_program(const char* program, char* const argv[], bool search, posix_spawn_file_actions_t* actions,
                    int* error) {
  posix_spawn_file_actions_t own;
  if (actions == nullptr) {
    posix_spawn_file_actions_init(&own);
    actions = &own;
  }
  // Appended after the caller's actions, which may still need higher descriptors as sources for 0
  // to 2; from 3 up nothing stays open in the program.
  posix_spawn_file_actions_addclosefrom_np(actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGSEGV, SIGBUS, SIGPIPE}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = search ? posix_spawnp(&pid, program, actions, &attr, argv, environ)
                  : posix_spawn(&pid, program, actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (actions == &own) posix_spawn_file_actions_destroy(&own);
  if (rc != 0) {
    if (error != nullptr) *error = rc;
    return 0;
  }
  return pid;
}

}  // namespace eb
