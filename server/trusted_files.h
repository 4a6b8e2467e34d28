// Code that a program loads or runs from a path it was given (a setting, a
// set-up file, a command, a SOAP request), and files it creates by a name:
// the one way the tree does both.
// Programs of this system run as root, and the paths come from peers and
// files that other users may steer, so what a path names is checked before
// anything of it runs:
//
//   open_trusted   opens the file once, one component at a time from /,
//                  and checks that the file is a regular file and that it
//                  and every directory above it are owned by root or by
//                  this process's effective user and writable by neither
//                  group nor others.  No directory others may write
//                  vouches for the files in it, sticky or not: anybody may
//                  move a root-owned file of theirs into /tmp.  A sticky
//                  directory of root's (/tmp) is passed through only to a
//                  directory in it that passes (nobody else may move one of
//                  root's there), never to a file or link.  A symbolic
//                  link (its directory checked already, the link root's or
//                  this user's) is followed as the text it holds, and its
//                  target walked and checked the same way (/bin -> usr/bin,
//                  /opt/x/current -> 1.2); at most 40 links a path.
//   load_trusted   dlopen of that very file (through /proc/self/fd), and
//   unload_trusted its dlclose.
//   run_trusted    starts that very file (fexecve) in the background with an
//                  argument vector, never through a shell.
//
// A refusal says which file and why: "/x/lib.so: owned by uid 1001",
// "/x/lib.so: directory /x writable by others", "/x/lib.so: directory
// /tmp writable by others", "/x/lib.so: link /x/l owned by uid 1001",
// "/x/lib.so: too many symbolic links".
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
// ELOOP for too many links, EPERM for an owner or mode refused, EACCES for
// what is not a regular file, ENOTDIR) and the reason in `why`.  `file.dir`
// is the real directory the file lies in (a link's target's).
bool open_trusted(const char* path, TrustedFile& file, std::string& why);

// The directory `path` checked the same way (it and every directory above
// it): its descriptor (O_PATH, close-on-exec), or -1 with errno and `why`.
int open_trusted_directory(const char* path, std::string& why);

// The file `name` (a plain name, no link) in the directory `dir` that the
// caller holds open and vouches for (one it made itself): the file and the
// directory itself are checked for owner and mode, not the path above it.
// `shown` names the file in messages.
bool open_trusted_at(int dir, const char* name, const char* shown, TrustedFile& file, std::string& why);

// dlopen of the checked `path` with `flags`; null with the reason (the
// check's or dlopen's, naming `path`) in `why`.  A handle from here goes
// back through unload_trusted.  Loading the same file again gives the same
// handle, as dlopen does.  Constructors of a loaded object must not load
// through here.
void* load_trusted(const char* path, int flags, std::string& why);
// dlopen of a file checked already (its descriptor is kept while loaded);
// `shown` names it in messages.
void* load_trusted(TrustedFile& file, const char* shown, int flags, std::string& why);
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
  uid_t user = 0;                     // run as this user (its groups, all its ids) when a
                                      // process of root starts it for another user; 0: as this
                                      // process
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
// used only when it is a regular file of this thread's file user
// (file_uid: the effective user, or a FileRights scope's) with no other name (a hard link to somebody's file is not written);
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

// ---- writing with a user's rights ------------------------------------------

// The uid whose file-system rights the files opened in this thread are
// checked with (the effective uid unless a FileRights scope runs).
uid_t file_uid();

// A user's file-system identity, looked up ahead (uid, primary group and
// groups), so that it can be taken where nothing may be looked up (a fault
// handler).  `uid` 0 (or this process's own user, or a process that is not
// root) makes an identity that changes nothing.
struct FileIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  int ngroups = 0;
  gid_t groups[64] = {};
  bool changes = false;  // taking it changes this thread's identity
};
FileIdentity file_identity(uid_t uid);

// While it lives, the calling thread opens and creates files with the
// rights of `identity` (setfsuid, setfsgid and the user's groups, for this
// thread only): a root server that writes at another user's word writes
// only where that user could, and what it creates is that user's.  The
// identity of the thread comes back when it goes.  Every call in it is a
// system call of its own, so it may be taken in a fault handler.  A thread
// started inside the scope starts with the scope's identity (the kernel
// copies it): start none there.
class FileRights {
 public:
  explicit FileRights(const FileIdentity& identity);
  explicit FileRights(uid_t uid) : FileRights(file_identity(uid)) {}
  ~FileRights();
  FileRights(const FileRights&) = delete;
  FileRights& operator=(const FileRights&) = delete;
  // false: the identity could not be taken (and nothing should be opened).
  bool ok() const { return ok_; }

 private:
  bool changed_ = false;
  bool ok_ = true;
  int saved_ngroups_ = 0;
  gid_t saved_groups_[64] = {};
};

// ---- runtime files ---------------------------------------------------------------

// The directory of a server's runtime files (pid and lock files, private
// build directories): $PLOSK_RUNTIME_DIR when set (the operator's, as
// given: "/tmp" keeps the old place), else for root /run/plosk, made by
// root with mode 0755 when missing and refused unless it is a directory of
// root's that neither group nor others may write (nobody else can plant a
// name there), else /tmp.  Empty, with the reason in `why`, when /run/plosk
// is refused or cannot be made.
std::string runtime_directory(std::string& why);

}  // namespace plosk::files
