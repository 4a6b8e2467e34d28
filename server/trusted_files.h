// Code that a program loads or runs from a path it was given (a setting, a
// set-up file, a command, a SOAP request), and files it creates by a name:
// the one way the tree does both.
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
//
// And the files a program writes under a name it was given or a name
// anybody can guess, in a directory others may write (/tmp, a shared
// folder): never through a link planted there, never into a file of
// another user:
//
//   create_file    opens for writing, created when missing, following no
//                  link; an existing file is written only when it is a
//                  regular file of this user with no other name.
//   write_new_file a new file (O_EXCL) written whole: pid and lock files.
//   Replacement    a file that appears whole or not at all: written under
//                  a private new name beside its final name and renamed
//                  over it when complete (state files, images, dumps).
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <string_view>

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

// ---- creating files -----------------------------------------------------------

// Opens `path` for writing (`flags`: O_WRONLY or O_RDWR, with any of
// O_APPEND, O_TRUNC, O_EXCL; O_CREAT is implied), creating it with `mode` (less the umask) when
// it does not exist, never through a symbolic link.  An existing file is
// used only when it is a regular file of this process's effective user
// with no other name (a hard link to somebody's file is not written);
// O_TRUNC empties it after that check.  The descriptor (close-on-exec), or
// -1 with errno set (ELOOP for a link, EEXIST for a file refused) and the
// reason in `why` ("PATH: a symbolic link", "PATH: owned by uid N", "PATH:
// not a regular file", "PATH: has another name").
int create_file(const char* path, int flags, mode_t mode, std::string& why);

// Creates `path` (O_EXCL: nothing may be there, not even a link) and
// writes `data` whole; a file not written whole is removed.  false with
// errno set and the reason in `why`.
bool write_new_file(const char* path, std::string_view data, mode_t mode, std::string& why);

// A file that appears whole or not at all: written under a fresh name
// beside its final name (created exclusively, so no link is followed) and
// renamed over the final name when complete (a link there is replaced, not
// followed).  An existing final name of another user is refused and left
// alone.  A file never committed is removed.
class Replacement {
 public:
  Replacement() = default;
  ~Replacement() { discard(); }
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  // Creates the new file for `path` with `mode` (less the umask).  false
  // with errno set and the reason in `why`.
  bool open(const std::string& path, mode_t mode, std::string& why);
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The file as a stdio stream (made on first use; null if it cannot be).
  FILE* stream();
  const std::string& path() const { return path_; }

  // Writes what is buffered, syncs and closes the file and renames it over
  // the final name; with `replace` false it only takes a name that is free
  // (EEXIST otherwise).  false with errno set (EEXIST for a final name
  // refused) and the reason in `why`; the new file is gone either way.
  bool commit(std::string& why, bool replace = true);
  // Removes the new file; the final name is not touched.
  void discard();

 private:
  std::string path_, temp_;
  int fd_ = -1;
  FILE* stream_ = nullptr;
};

// `data` put in place whole as `path` through a Replacement.
bool replace_file(const std::string& path, std::string_view data, mode_t mode, std::string& why);

}  // namespace plosk::files
