// Code that a program loads or runs from a path it was given (a setting, a
// set-up file, a command, a SOAP request): the one way the tree does it.
// Programs of this system run as root, and the paths come from peers and
// files that other users may steer, so what a path names is checked before
// anything of it runs:
//
//   open_trusted   opens the file once, following no symbolic link on the
//                  way, and checks that the file is a regular file and that
//                  it and every directory above it are owned by root or by
//                  this process's effective user and writable by neither
//                  group nor others (a directory of root's with the sticky
//                  bit, /tmp say, may be writable by all: nobody else can
//                  rename or remove what lies in it).
//   load_trusted   dlopen of that very file (through /proc/self/fd), and
//   unload_trusted its dlclose.
//   run_trusted    starts that very file (fexecve) in the background with an
//                  argument vector, never through a shell.
//
// A refusal says which file and why: "/x/lib.so: owned by uid 1001",
// "/x/lib.so: directory /x writable by others", "/x/lib.so: /x is a
// symbolic link".
#pragma once

#include <sys/types.h>

#include <string>

namespace plosk::files {

// A checked file, held open: `fd` the file and `dir` the directory it lies
// in (both O_PATH, close-on-exec); `name` its name in that directory.
struct TrustedFile {
  int fd = -1, dir = -1;
  std::string name;
  TrustedFile() = default;
  TrustedFile(const TrustedFile&) = delete;
  TrustedFile& operator=(const TrustedFile&) = delete;
  ~TrustedFile() { close(); }
  void close();
};

// Opens and checks `path` (a relative path from the working directory).
// false with errno set (ENOENT for a file or directory that does not exist,
// ELOOP for a link, EPERM for an owner or mode refused, EACCES for what is
// not a regular file) and the reason in `why`.
bool open_trusted(const char* path, TrustedFile& file, std::string& why);

// dlopen of the checked `path` with `flags`; null with the reason (the
// check's or dlopen's, naming `path`) in `why`.  A handle from here goes
// back through unload_trusted.  Loading the same file again gives the same
// handle, as dlopen does.  Constructors of a loaded object must not load
// through here.
void* load_trusted(const char* path, int flags, std::string& why);
// dlclose of a handle of load_trusted; dlclose's result.
int unload_trusted(void* handle);

struct RunOptions {
  bool search = false;               // a name without '/' is looked up on PATH
  const char* directory = nullptr;   // the child's working directory, or null
  const char* input = nullptr;       // opened (in that directory) on standard input, or null
  char* const* environment = nullptr;  // null: this process's
  bool every_signal_default = false;  // else SIGCHLD, SIGTERM, SIGINT, SIGSEGV, SIGBUS, SIGPIPE and
                                      // every caught signal (the others keep what they are)
  bool plain_file_by_shell = false;   // a file that is neither a program nor a "#!" script is
                                      // run by /bin/sh as a file (as execvp does)
};

// Starts the checked `program` with `argv` (argv[0] as given), an empty
// signal mask, the signal dispositions of `options`, the standard streams
// and no other descriptor of this process.  A script ("#!") is run by its
// name in its checked directory (its interpreter opens it by that name, so
// $0 keeps the file's name).  The child's pid, or 0 with the reason in `why`
// (errno set: the check's, or why the program could not be started).
pid_t run_trusted(const char* program, char* const argv[], const RunOptions& options, std::string& why);

}  // namespace plosk::files
