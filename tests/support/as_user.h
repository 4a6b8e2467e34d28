// Code of a test run as another local user: a child process with the real,
// effective and saved user and group ids of `uid` (no supplementary groups),
// so that the sockets it opens are that user's, as another account's
// client would be.  Its result comes back through a pipe.
#pragma once

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace plosk::test {

class AsUser {
 public:
  // Starts `fn` in the child at once.
  AsUser(uid_t uid, const std::function<std::string()>& fn) {
    int p[2];
    if (pipe(p) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(p[0]);
      std::string out = "setuid failed";
      if (setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0) out = fn();
      for (size_t done = 0; done < out.size();) {
        const ssize_t n = write(p[1], out.data() + done, out.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      _exit(0);
    }
    close(p[1]);
    if (pid_ < 0) {
      close(p[0]);
      return;
    }
    fd_ = p[0];
  }
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;
  ~AsUser() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  // Waits for the child's end: what `fn` returned ("" when it never ran).
  std::string result() {
    std::string out;
    if (fd_ >= 0) {
      char b[4096];
      ssize_t n;
      while ((n = read(fd_, b, sizeof b)) > 0) out.append(b, static_cast<size_t>(n));
      close(fd_);
      fd_ = -1;
    }
    if (pid_ > 0) {
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

// Runs `fn` as `uid` and waits for it.
inline std::string as_user(uid_t uid, const std::function<std::string()>& fn) { return AsUser(uid, fn).result(); }

}  // namespace plosk::test
