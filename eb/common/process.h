// Process helpers of the runtime library that other subsystems share: the
// check that a pid names a program, and the start of a program in the
// background with the signal state of a fresh process.  This header
// declares no record of the event builder, so any program may include it.
#pragma once

#include <spawn.h>
#include <sys/types.h>

namespace eb {

// True when the running process `pid` is the program `name` (its command
// name or the last part of its first argument).
bool process_is(int pid, const char* name);

// Starts `program` with the argument vector and the environment, an empty
// signal mask and the default action for the signals servers catch or
// ignore (SIGCHLD, SIGTERM, SIGINT, SIGSEGV, SIGBUS, SIGPIPE); `program` is
// looked up on PATH when `search` is set; `actions` may be null.  The child
// gets the standard streams (as `actions` leaves them) and no other
// descriptor of the caller: a server's listening socket, or anything a
// library opened without close-on-exec, must not outlive the server in its
// children.  `actions`, when given, has that closing added to it.  The
// child's pid, or 0 with the error number in `*error`.
pid_t spawn_program(const char* program, char* const argv[], bool search, posix_spawn_file_actions_t* actions,
                    int* error);

}  // namespace eb
