#include "trusted_files.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <grp.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

extern char** environ;

namespace plosk::files {

void TrustedFile::close() {
  if (fd >= 0) ::close(fd);
  if (dir >= 0) ::close(dir);
  fd = dir = -1;
  name.clear();
}

namespace {

constexpr int kPathFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
// Symbolic links followed on one path at most, as the kernel's own bound.
constexpr int kMaxLinks = 40;

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Why an entry with `st` is not to be trusted, or empty.  No directory
// vouches for what lies in it when others may write it, sticky or not:
// anybody may move a file of theirs that root owns into /tmp.
std::string distrust(const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != geteuid()) return "owned by uid " + std::to_string(st.st_uid);
  if ((st.st_mode & S_IWOTH) != 0) return "writable by others";
  if ((st.st_mode & S_IWGRP) != 0) return "writable by group";
  return {};
}

// A directory of root's that others may write, with the sticky bit (/tmp):
// only the owner of an entry in it may rename or remove that entry, and a
// directory is moved into it only by who may write that directory.  So a
// directory in it that passes vouches for what it holds; a file or link in
// it vouches for nothing (anybody may move a root-owned file there).
bool pass_through(const struct stat& st) {
  return S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0 &&
         (st.st_mode & (S_IWOTH | S_IWGRP)) != 0;
}

bool refuse(std::string& why, const std::string& text, int err) {
  why = text;
  errno = err;
  return false;
}

// The components of `path` in order, without empty ones and ".".
void split_into(std::string_view path, std::vector<std::string>& out) {
  for (size_t at = 0; at <= path.size();) {
    const size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") out.emplace_back(part);
    at = end + 1;
  }
}

// The walk from / down to what a path names.  Each directory is opened
// from the one above it (so a rename elsewhere cannot change which
// directory is checked) and checked before anything in it is looked at; a
// symbolic link is followed only as the text it holds, from the directory
// that holds it (checked already), and its target is walked the same way,
// so the real directories are the ones checked.
class Walk {
 public:
  ~Walk() { close_all(); }
  // Opens what `given` names; a file (want_directory false) or a
  // directory.  On success `fd` (O_PATH) is what it names and dir() the
  // directory holding it; else the reason in `why`, errno set.
  bool run(const std::string& given, bool want_directory, std::string& why);
  int fd = -1;
  std::string name;  // its name in dir(); "" when the walk ended on a directory already open
  int release_dir();

 private:
  struct Dir {
    int fd;
    std::string shown;  // its path, for messages
    std::string open;   // why it vouches only for the directories in it, or empty
  };
  std::vector<Dir> dirs_;
  std::string shown_in(const std::string& entry) const {
    return (dirs_.size() == 1 ? "/" : dirs_.back().shown + "/") + entry;
  }
  void back_to_root() {
    while (dirs_.size() > 1) {
      ::close(dirs_.back().fd);
      dirs_.pop_back();
    }
  }
  void close_all() {
    for (const Dir& d : dirs_) ::close(d.fd);
    dirs_.clear();
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

int Walk::release_dir() {
  if (dirs_.empty()) return -1;
  const int d = dirs_.back().fd;
  dirs_.pop_back();
  return d;
}

bool Walk::run(const std::string& given, bool want_directory, std::string& why) {
  if (given.empty()) return refuse(why, "no file name", ENOENT);
  std::string full = given;
  if (given[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return refuse(why, given + ": " + std::strerror(errno), errno);
    full = std::string(cwd) + "/" + given;
  }
  std::vector<std::string> first;
  split_into(full, first);
  if (!want_directory && (first.empty() || first.back() == ".." || full.back() == '/'))
    return refuse(why, given + ": not a regular file", EACCES);
  // What is left to walk, the next component last.
  std::vector<std::string> todo(first.rbegin(), first.rend());

  struct stat st {};
  const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return refuse(why, given + ": /: " + std::strerror(errno), errno);
  dirs_.push_back({root, "/", {}});
  if (fstat(root, &st) != 0) return refuse(why, given + ": /: " + std::strerror(errno), errno);
  if (std::string d = distrust(st); !d.empty()) return refuse(why, given + ": directory / " + d, EPERM);

  int links = 0;
  while (!todo.empty()) {
    const std::string part = std::move(todo.back());
    todo.pop_back();
    if (part == "..") {  // back to the directory above, checked already
      if (dirs_.size() > 1) {
        ::close(dirs_.back().fd);
        dirs_.pop_back();
      }
      continue;
    }
    const std::string shown = shown_in(part);
    const int entry = openat(dirs_.back().fd, part.c_str(), kPathFlags);
    if (entry < 0) return refuse(why, given + ": " + std::strerror(errno), errno);
    if (fstat(entry, &st) != 0) {
      const int e = errno;
      ::close(entry);
      return refuse(why, given + ": " + shown + ": " + std::strerror(e), e);
    }
    if (!dirs_.back().open.empty() && (!S_ISDIR(st.st_mode) || pass_through(st) || (todo.empty() && !want_directory))) {
      ::close(entry);
      return refuse(why, given + ": directory " + dirs_.back().shown + " " + dirs_.back().open, EPERM);
    }
    if (S_ISLNK(st.st_mode)) {
      // In a directory that passed, only root or this user put it there.
      std::string bad;
      int err = EPERM;
      char target[PATH_MAX];
      ssize_t n = -1;
      if (++links > kMaxLinks) {
        err = ELOOP;
        bad = "too many symbolic links";
      } else if (st.st_uid != 0 && st.st_uid != geteuid()) {
        bad = "link " + shown + " owned by uid " + std::to_string(st.st_uid);
      } else if ((n = readlinkat(entry, "", target, sizeof target)) < 0 || n >= static_cast<ssize_t>(sizeof target)) {
        err = n < 0 ? errno : ENAMETOOLONG;
        bad = shown + ": " + std::strerror(err);
      }
      ::close(entry);
      if (!bad.empty()) return refuse(why, given + ": " + bad, err);
      const std::string_view text(target, static_cast<size_t>(n));
      if (text.empty()) return refuse(why, given + ": " + shown + ": " + std::strerror(ENOENT), ENOENT);
      if (text[0] == '/') back_to_root();
      std::vector<std::string> more;
      split_into(text, more);
      todo.insert(todo.end(), more.rbegin(), more.rend());
      continue;
    }
    const bool last = todo.empty();
    std::string bad;
    int err = EPERM;
    std::string open;
    if (!last || want_directory) {
      if (!S_ISDIR(st.st_mode)) {
        err = ENOTDIR;
        bad = shown + " is not a directory";
      } else if (std::string d = distrust(st); !d.empty()) {
        if (!last && pass_through(st))
          open = d;
        else
          bad = "directory " + shown + " " + d;
      }
    } else if (!S_ISREG(st.st_mode)) {
      err = EACCES;
      bad = "not a regular file";
    } else {
      bad = distrust(st);
    }
    if (!bad.empty()) {
      ::close(entry);
      return refuse(why, given + ": " + bad, err);
    }
    if (!last) {
      dirs_.push_back({entry, shown, open});
      continue;
    }
    fd = entry;
    name = part;
    return true;
  }
  // The walk ended on a directory (a path ending in "..", a link to one).
  if (!want_directory) return refuse(why, given + ": not a regular file", EACCES);
  fd = fcntl(dirs_.back().fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return refuse(why, given + ": " + std::strerror(errno), errno);
  name.clear();
  return true;
}

}  // namespace

bool open_trusted(const char* path, TrustedFile& file, std::string& why) {
  file.close();
  Walk walk;
  if (!walk.run(path != nullptr ? path : "", false, why)) return false;
  file.fd = walk.fd;
  walk.fd = -1;
  file.dir = walk.release_dir();
  file.name = walk.name;
  return true;
}

int open_trusted_directory(const char* path, std::string& why) {
  Walk walk;
  if (!walk.run(path != nullptr ? path : "", true, why)) return -1;
  const int fd = walk.fd;
  walk.fd = -1;
  return fd;
}

bool open_trusted_at(int dir, const char* name, const char* shown, TrustedFile& file, std::string& why) {
  file.close();
  const std::string label = shown != nullptr ? shown : name;
  struct stat st {};
  if (name == nullptr || name[0] == '\0' || std::strchr(name, '/') != nullptr || std::strcmp(name, "..") == 0 ||
      std::strcmp(name, ".") == 0)
    return refuse(why, label + ": not a plain name", EINVAL);
  if (fstat(dir, &st) != 0) return refuse(why, label + ": " + std::strerror(errno), errno);
  if (!S_ISDIR(st.st_mode)) return refuse(why, label + ": its directory is not a directory", ENOTDIR);
  if (std::string d = distrust(st); !d.empty()) return refuse(why, label + ": its directory " + d, EPERM);
  const int fd = openat(dir, name, kPathFlags);
  if (fd < 0) return refuse(why, label + ": " + std::strerror(errno), errno);
  std::string bad;
  int err = EPERM;
  if (fstat(fd, &st) != 0) {
    err = errno;
    bad = std::strerror(err);
  } else if (S_ISLNK(st.st_mode)) {
    err = ELOOP;
    bad = "a symbolic link";
  } else if (!S_ISREG(st.st_mode)) {
    err = EACCES;
    bad = "not a regular file";
  } else {
    bad = distrust(st);
  }
  if (!bad.empty()) {
    ::close(fd);
    return refuse(why, label + ": " + bad, err);
  }
  const int held = fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (held < 0) {
    const int e = errno;
    ::close(fd);
    return refuse(why, label + ": " + std::strerror(e), e);
  }
  file.fd = fd;
  file.dir = held;
  file.name = name;
  return true;
}

// ---- loading ----------------------------------------------------------------------

// dlopen knows an object by the names it was opened under, and a name
// "/proc/self/fd/N" of a closed descriptor would stand for the next file
// that gets the number N.  So each file loaded keeps the descriptor of its
// name open while it is loaded, and a second load of the same file goes
// through that same name.
namespace {

struct Loaded {
  void* handle;
  int fd;
  dev_t dev;
  ino_t ino;
  int opens;
};

std::mutex loaded_mutex;
std::vector<Loaded> loaded;

// dlerror's text with the descriptor's name shown as `path`.
std::string load_error(const std::string& name, const char* path) {
  const char* e = dlerror();
  std::string text = e != nullptr ? e : "unknown error";
  if (size_t at = text.find(name); at != std::string::npos) text.replace(at, name.size(), path);
  if (text.rfind(path, 0) != 0) text = std::string(path) + ": " + text;
  return text;
}

}  // namespace

void* load_trusted(TrustedFile& file, const char* shown, int flags, std::string& why) {
  struct stat st {};
  if (file.fd < 0 || fstat(file.fd, &st) != 0) {
    why = std::string(shown) + ": " + std::strerror(file.fd < 0 ? EBADF : errno);
    return nullptr;
  }
  std::lock_guard lock(loaded_mutex);
  for (Loaded& l : loaded) {
    if (l.dev != st.st_dev || l.ino != st.st_ino) continue;
    const std::string name = fd_path(l.fd);
    void* handle = dlopen(name.c_str(), flags);  // the file's /proc/self/fd name
    if (handle == nullptr) {
      why = load_error(name, shown);
      return nullptr;
    }
    l.handle = handle;
    ++l.opens;
    file.close();
    return handle;
  }
  const std::string name = fd_path(file.fd);
  void* handle = dlopen(name.c_str(), flags);  // the checked file's /proc/self/fd name
  if (handle == nullptr) {
    why = load_error(name, shown);
    return nullptr;
  }
  loaded.push_back({handle, file.fd, st.st_dev, st.st_ino, 1});
  file.fd = -1;
  file.close();
  return handle;
}

void* load_trusted(const char* path, int flags, std::string& why) {
  TrustedFile file;
  if (!open_trusted(path, file, why)) return nullptr;
  return load_trusted(file, path, flags, why);
}

int unload_trusted(void* handle) {
  std::lock_guard lock(loaded_mutex);
  const int rc = dlclose(handle);
  for (auto l = loaded.begin(); l != loaded.end(); ++l) {
    if (l->handle != handle || l->opens == 0) continue;
    if (--l->opens == 0) {
      // Still loaded (another object needs it): its name stays reserved.
      const std::string name = fd_path(l->fd);
      if (void* still = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {  // by its /proc/self/fd name
        dlclose(still);
      } else {
        ::close(l->fd);
        loaded.erase(l);
      }
    }
    break;
  }
  return rc;
}

// ---- running ----------------------------------------------------------------------

namespace {

// Finds `program` as execvp would (the first directory of PATH that holds
// it) and opens it checked.
bool open_program(const char* program, bool search, TrustedFile& file, std::string& why) {
  if (!search || std::strchr(program, '/') != nullptr) return open_trusted(program, file, why);
  const char* env = std::getenv("PATH");
  const std::string path = env != nullptr ? env : "/bin:/usr/bin";
  for (size_t at = 0; at <= path.size();) {
    const size_t end = std::min(path.find(':', at), path.size());
    std::string dir = path.substr(at, end - at);
    at = end + 1;
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (access(candidate.c_str(), F_OK) != 0) continue;
    return open_trusted(candidate.c_str(), file, why);
  }
  return refuse(why, std::string(program) + ": not found on PATH", ENOENT);
}

// A script starts with "#!".
bool is_script(int fd) {
  const int r = open(fd_path(fd).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (r < 0) return false;
  char head[2] = {};
  const bool script = pread(r, head, sizeof head, 0) == 2 && head[0] == '#' && head[1] == '!';
  ::close(r);
  return script;
}

// Closes every descriptor from 3 up except `a`, `b` and `c` (async-signal-safe).
void close_others(int a, int b, int c) {
  int keep[3] = {a, b, c};
  std::sort(keep, keep + 3);
  unsigned next = 3;
  for (int k : keep) {
    if (k < static_cast<int>(next)) continue;
    if (static_cast<unsigned>(k) > next) close_range(next, static_cast<unsigned>(k) - 1, 0);
    next = static_cast<unsigned>(k) + 1;
  }
  close_range(next, ~0U, 0);
}

pid_t not_started(std::string& why, const char* program, int err) {
  refuse(why, std::string(program) + ": " + std::strerror(err), err);
  return 0;
}

[[noreturn]] void child_fails(int pipe_fd) {
  const int e = errno;
  ssize_t w = write(pipe_fd, &e, sizeof e);
  (void)w;
  _exit(127);
}

}  // namespace

pid_t run_trusted(const char* program, char* const argv[], const RunOptions& options, std::string& why) {
  TrustedFile file;
  if (!open_program(program, options.search, file, why)) return 0;
  // Descriptors above the standard three, so that the child's set-up of
  // its standard input cannot close them.
  for (int* fd : {&file.fd, &file.dir}) {
    if (*fd >= 3) continue;
    const int moved = fcntl(*fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return not_started(why, program, errno);
    ::close(*fd);
    *fd = moved;
  }
  const bool script = is_script(file.fd);
  const std::string by_name = fd_path(file.dir) + "/" + file.name;
  std::vector<char*> by_shell = {const_cast<char*>("sh"), const_cast<char*>(by_name.c_str())};
  for (size_t i = 1; argv[0] != nullptr && argv[i] != nullptr; ++i) by_shell.push_back(argv[i]);
  by_shell.push_back(nullptr);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return not_started(why, program, errno);
  if (report[1] < 3) {
    const int moved = fcntl(report[1], F_DUPFD_CLOEXEC, 3);
    ::close(report[1]);
    report[1] = moved;
  }
  char* const* envp = options.environment != nullptr ? options.environment : environ;
  // The user's identity, looked up before the fork (nothing may be looked
  // up in the child of a process with threads).
  const FileIdentity as = file_identity(options.user);

  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = report[1] < 0 ? -1 : fork();
  if (pid == 0) {
    // Every caught signal, and the listed ones, to their default before
    // the mask opens: no handler of this process runs in the child.
    for (int s = 1; s < NSIG; ++s) {
      struct sigaction sa {};
      if (sigaction(s, nullptr, &sa) != 0) continue;
      const bool listed = s == SIGCHLD || s == SIGTERM || s == SIGINT || s == SIGSEGV || s == SIGBUS || s == SIGPIPE;
      const bool caught = (sa.sa_flags & SA_SIGINFO) != 0 || (sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN);
      if (options.every_signal_default || listed || caught) {
        sa = {};
        sa.sa_handler = SIG_DFL;
        sigaction(s, &sa, nullptr);
      }
    }
    sigset_t none;
    sigemptyset(&none);
    // Every id of the user (no way back), before anything is opened.
    if (as.changes && (syscall(SYS_setgroups, static_cast<size_t>(as.ngroups), as.groups) != 0 ||
                       syscall(SYS_setresgid, as.gid, as.gid, as.gid) != 0 ||
                       syscall(SYS_setresuid, as.uid, as.uid, as.uid) != 0))
      child_fails(report[1]);
    if (options.directory != nullptr && chdir(options.directory) != 0) child_fails(report[1]);
    if (options.input != nullptr) {
      const int in = open(options.input, O_RDONLY);
      if (in < 0) child_fails(report[1]);
      if (in != 0) {
        if (dup2(in, 0) < 0) child_fails(report[1]);
        ::close(in);
      }
    }
    // A script's interpreter opens it by name: its directory stays open
    // for it.
    const bool by_name_too = script || options.plain_file_by_shell;
    close_others(file.fd, by_name_too ? file.dir : file.fd, report[1]);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (script) {
      if (fcntl(file.dir, F_SETFD, 0) == 0) execve(by_name.c_str(), argv, envp);
    } else {
      fexecve(file.fd, argv, envp);
      if (errno == ENOEXEC && options.plain_file_by_shell && fcntl(file.dir, F_SETFD, 0) == 0)
        execve("/bin/sh", by_shell.data(), envp);
    }
    child_fails(report[1]);
  }
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (report[1] >= 0) ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return not_started(why, program, fork_error);
  }
  int err = 0;
  ssize_t n;
  while ((n = read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n <= 0) return pid;
  // The child could not start the program and ends at once.
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return not_started(why, program, err);
}

// ---- creating files ---------------------------------------------------------------

namespace {

// Why an existing file `st` is not to be written by this process, or empty.
std::string foreign(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != file_uid()) return "owned by uid " + std::to_string(st.st_uid);
  return {};
}

}  // namespace

int create_file(const char* path, int flags, mode_t mode, std::string& why) {
  // Opened without blocking (a planted FIFO) and without truncating: the
  // file is looked at first.
  const int fd = open(path, (flags & ~O_TRUNC) | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
  if (fd < 0) {
    const int e = errno;
    refuse(why, std::string(path) + ": " + (e == ELOOP ? "a symbolic link" : std::strerror(e)), e);
    return -1;
  }
  struct stat st {};
  std::string bad;
  int err = EEXIST;
  if (fstat(fd, &st) != 0) {
    err = errno;
    bad = std::strerror(err);
  } else if (bad = foreign(st); bad.empty() && st.st_nlink > 1) {
    bad = "has another name";
  }
  if (bad.empty() && (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 ||
                      ((flags & O_TRUNC) != 0 && ftruncate(fd, 0) != 0))) {
    err = errno;
    bad = std::strerror(err);
  }
  if (!bad.empty()) {
    close(fd);
    refuse(why, std::string(path) + ": " + bad, err);
    return -1;
  }
  return fd;
}

bool write_new_file(const char* path, std::string_view data, mode_t mode, std::string& why) {
  const int fd = create_file(path, O_WRONLY | O_EXCL, mode, why);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const int e = done < data.size() ? (errno != 0 ? errno : EIO) : 0;
  if (close(fd) != 0 || e != 0) {
    const int err = e != 0 ? e : errno;
    unlink(path);
    return refuse(why, std::string(path) + ": " + std::strerror(err), err);
  }
  return true;
}

bool Replacement::open(const std::string& path, mode_t mode, std::string& why) {
  discard();
  for (int attempt = 0; attempt < 64; ++attempt) {
    unsigned int r = 0;
    if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
      r = static_cast<unsigned>(getpid()) * 2654435761u + static_cast<unsigned>(attempt);
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".new%08x", r);
    const std::string temp = path + suffix;
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return refuse(why, path + ": " + std::strerror(errno), errno);
    }
    path_ = path;
    temp_ = temp;
    fd_ = fd;
    return true;
  }
  return refuse(why, path + ": no fresh name for the new file", EEXIST);
}

FILE* Replacement::stream() {
  if (stream_ == nullptr && fd_ >= 0) stream_ = fdopen(fd_, "w");
  return stream_;
}

bool Replacement::commit(std::string& why, bool replace) {
  if (fd_ < 0) return refuse(why, path_ + ": not open", EBADF);
  int err = 0;
  if (stream_ != nullptr && (std::fflush(stream_) != 0 || std::ferror(stream_))) err = errno != 0 ? errno : EIO;
  // On disc before it takes the name (not every file system syncs).
  if (err == 0 && fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) err = errno;
  if (stream_ != nullptr) {
    if (std::fclose(stream_) != 0 && err == 0) err = errno;
  } else if (::close(fd_) != 0 && err == 0) {
    err = errno;
  }
  stream_ = nullptr;
  fd_ = -1;
  std::string bad = err != 0 ? std::strerror(err) : "";
  // Renaming replaces a name, never writes through it: only a name of
  // another user is left alone.
  struct stat st {};
  if (bad.empty() && lstat(path_.c_str(), &st) == 0 && st.st_uid != file_uid()) {
    err = EEXIST;
    bad = "owned by uid " + std::to_string(st.st_uid);
  }
  if (bad.empty() && (replace ? rename(temp_.c_str(), path_.c_str()) : link(temp_.c_str(), path_.c_str())) != 0) {
    err = errno;
    bad = std::strerror(err);
  }
  if (!bad.empty() || !replace) unlink(temp_.c_str());
  temp_.clear();
  if (!bad.empty()) return refuse(why, path_ + ": " + bad, err);
  return true;
}

void Replacement::discard() {
  if (stream_ != nullptr)
    std::fclose(stream_);
  else if (fd_ >= 0)
    ::close(fd_);
  stream_ = nullptr;
  fd_ = -1;
  if (!temp_.empty()) {
    unlink(temp_.c_str());
    temp_.clear();
  }
}

bool replace_file(const std::string& path, std::string_view data, mode_t mode, std::string& why) {
  Replacement r;
  if (!r.open(path, mode, why)) return false;
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(r.fd(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      r.discard();
      return refuse(why, path + ": " + std::strerror(e), e);
    }
    done += static_cast<size_t>(n);
  }
  return r.commit(why);
}

// ---- writing with a user's rights ------------------------------------------

uid_t file_uid() {
  // An invalid uid changes nothing and gives the thread's file uid.
  return static_cast<uid_t>(syscall(SYS_setfsuid, static_cast<uid_t>(-1)));
}

FileIdentity file_identity(uid_t uid) {
  FileIdentity id;
  id.uid = uid;
  if (uid == 0 || uid == geteuid() || geteuid() != 0) return id;
  id.changes = true;
  // A user without an account gets no group of anybody's.
  id.gid = 65534;
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    id.gid = found->pw_gid;
    int n = static_cast<int>(sizeof id.groups / sizeof id.groups[0]);
    if (getgrouplist(found->pw_name, found->pw_gid, id.groups, &n) < 0) n = static_cast<int>(sizeof id.groups / sizeof id.groups[0]);
    id.ngroups = n;
  } else {
    id.groups[0] = id.gid;
    id.ngroups = 1;
  }
  return id;
}

// The raw system calls: glibc's setgroups sets the groups of every thread
// of the process, the kernel's call those of the calling thread.
FileRights::FileRights(const FileIdentity& id) {
  if (!id.changes) return;
  const long n = syscall(SYS_getgroups, static_cast<int>(sizeof saved_groups_ / sizeof saved_groups_[0]), saved_groups_);
  if (n < 0) {
    ok_ = false;
    return;
  }
  saved_ngroups_ = static_cast<int>(n);
  changed_ = true;
  if (syscall(SYS_setgroups, static_cast<size_t>(id.ngroups), id.groups) != 0) {
    ok_ = false;
    return;
  }
  syscall(SYS_setfsgid, id.gid);
  syscall(SYS_setfsuid, id.uid);
  // Each returns the value before: asked again, they tell whether it took.
  ok_ = static_cast<uid_t>(syscall(SYS_setfsuid, static_cast<uid_t>(-1))) == id.uid &&
        static_cast<gid_t>(syscall(SYS_setfsgid, static_cast<gid_t>(-1))) == id.gid;
}

FileRights::~FileRights() {
  if (!changed_) return;
  syscall(SYS_setfsuid, geteuid());
  syscall(SYS_setfsgid, getegid());
  syscall(SYS_setgroups, static_cast<size_t>(saved_ngroups_), saved_groups_);
}

// ---- runtime files ---------------------------------------------------------------

std::string runtime_directory(std::string& why) {
  if (const char* set = std::getenv("PLOSK_RUNTIME_DIR"); set != nullptr && set[0] != '\0') return set;
  if (geteuid() != 0) return "/tmp";
  static constexpr const char* kRun = "/run/plosk";
  if (mkdir(kRun, 0755) == 0) {
    // Made now: 0755 whatever the umask.
    if (chmod(kRun, 0755) != 0) {
      refuse(why, std::string(kRun) + ": " + std::strerror(errno), errno);
      return {};
    }
  } else if (errno != EEXIST) {
    refuse(why, std::string(kRun) + ": " + std::strerror(errno), errno);
    return {};
  }
  struct stat st {};
  std::string bad;
  if (lstat(kRun, &st) != 0)
    bad = std::strerror(errno);
  else if (S_ISLNK(st.st_mode))
    bad = "a symbolic link";
  else if (!S_ISDIR(st.st_mode))
    bad = "not a directory";
  else if (st.st_uid != 0)
    bad = "owned by uid " + std::to_string(st.st_uid);
  else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    bad = (st.st_mode & S_IWOTH) != 0 ? "writable by others" : "writable by group";
  if (!bad.empty()) {
    refuse(why, std::string(kRun) + ": " + bad, EPERM);
    return {};
  }
  return kRun;
}

}  // namespace plosk::files
