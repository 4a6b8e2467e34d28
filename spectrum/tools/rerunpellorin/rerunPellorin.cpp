// rerunPellorin: stops and restarts the shared-memory spectrum server
// Pellorin by running the installed stop script (with the argument
// "Pellorin") and then the start script, as user 0 and group 1.
//
// The program is installed set-user-id root, so nothing of the caller may
// steer what runs: the script paths are compiled in, the scripts are executed
// directly (no command line for a shell to parse) and only when they and
// their directories are root's and writable by nobody else, with a fixed
// environment, working directory and umask, default signal handling and
// none of the caller's open files beyond the standard three.  When the ids cannot be
// taken the program refuses to run anything.
//
// Prints "Restarting Pellorin ..." when the start script succeeds.  The exit
// status is the number of command-line words; a command line with arguments
// is refused and runs nothing.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plosk_cli.h"
#include "trusted_files.h"

#ifndef RERUN_STOP_SCRIPT
#error "RERUN_STOP_SCRIPT (path of the stop script) must be set by the build"
#endif
#ifndef RERUN_START_SCRIPT
#error "RERUN_START_SCRIPT (path of the start script) must be set by the build"
#endif

namespace {

constexpr const char* kStopScript = RERUN_STOP_SCRIPT;
constexpr const char* kStartScript = RERUN_START_SCRIPT;
constexpr const char* kSearchPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
constexpr uid_t kUid = 0;
constexpr gid_t kGid = 1;
constexpr int kRefused = 1;

[[noreturn]] void refuse(const char* what) {
  int err = errno;
  std::fprintf(stderr, "rerunPellorin: %s: %s; Pellorin not restarted\n", what,
               std::strerror(err));
  std::exit(kRefused);
}

// Takes group 1 and user 0 for real, effective and saved ids, with no
// supplementary groups of the caller.  Refuses on any failure.
void take_ids() {
  if (setgroups(0, nullptr) != 0) refuse("cannot clear the supplementary groups");
  if (setgid(kGid) != 0) refuse("cannot set the group id to 1");
  if (setuid(kUid) != 0) refuse("cannot set the user id to 0");
  if (getuid() != kUid || geteuid() != kUid || getgid() != kGid || getegid() != kGid) {
    errno = EPERM;
    refuse("the ids did not change");
  }
}

// A closed standard descriptor would be taken by the first file a script
// opens; keep all three open.
void keep_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int n = open("/dev/null", O_RDWR);
      if (n < 0) refuse("cannot open /dev/null");
      if (n != fd) {
        dup2(n, fd);
        close(n);
      }
    }
}

// Runs `path` (with `arg` when not null) and waits for it; gives the wait
// status, or -1 when it could not be started.  The script must be a file of
// root's in directories only root may change, reached through no link
// (the trusted run); a script without an interpreter line is run by the
// shell, as a file (its path is not parsed as a command).
int run_script(const char* path, const char* arg, char* const envp[]) {
  struct sigaction ignore {}, old_int {}, old_quit {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGINT, &ignore, &old_int);
  sigaction(SIGQUIT, &ignore, &old_quit);

  plosk::files::RunOptions options;
  options.environment = envp;
  options.every_signal_default = true;
  options.plain_file_by_shell = true;
  const char* argv[] = {path, arg, nullptr};
  std::string why;
  const pid_t pid = plosk::files::run_trusted(path, const_cast<char* const*>(argv), options, why);
  if (pid == 0) std::fprintf(stderr, "rerunPellorin: cannot run %s\n", why.c_str());
  int status = -1;
  if (pid > 0) {
    while (waitpid(pid, &status, 0) < 0)
      if (errno != EINTR) {
        status = -1;
        break;
      }
  }
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGQUIT, &old_quit, nullptr);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing runs for a command line with words: "rerunPellorin --help" must
  // not restart the server.  The status stays the number of words.
  plosk::cli::usage(argc, argv,
                    std::string("usage: rerunPellorin   (no arguments)\n"
                                "Stops Pellorin with ") +
                        kStopScript + " Pellorin, then starts it with " + kStartScript + ", as root.\n");
  if (argc > 1) plosk::cli::refuse(argc, "takes no arguments: %s", argv[1]);
  keep_standard_descriptors();
  take_ids();

  const passwd* root = getpwuid(kUid);
  std::string home = std::string("HOME=") + (root && root->pw_dir ? root->pw_dir : "/");
  char* const envp[] = {const_cast<char*>(kSearchPath), home.data(), nullptr};
  umask(022);
  if (chdir("/") != 0) refuse("cannot change to /");

  // The stop script's result does not matter: the start script runs anyway,
  // and its result alone tells whether the restart worked.
  run_script(kStopScript, "Pellorin", envp);
  int status = run_script(kStartScript, nullptr, envp);
  if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
    std::printf("Restarting Pellorin ...\n");
  return argc;
}
