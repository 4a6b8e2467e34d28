// execwatch: runs a command on this computer when a control front-end asks.
// The front-end writes the command line into the network variable
// Executive_Parameter and an action code into Executive_Action, then raises
// the named event "Sig<pid>_USR1"; execwatch runs the action and sets the
// action back to 0.  Action 1 runs the text as a command line of the shell
// and waits for it to end; action 2 opens the text as a document with the
// desktop's opener (EXECWATCH_OPENER, default xdg-open), without waiting.
//
// Whoever can write those variables and raise the event runs commands as
// this program's user, so execwatch keeps them to that user: the variables
// it creates are owner-only, it refuses to start when Executive_Parameter
// or Executive_Action can be written by anybody else, and its events are
// owner-only.  Every command it runs is logged.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plosk_cli.h"
#include "harlix.h"
#include "signal_events.h"
#include "trelm_store.h"
#include "vorsk.h"
#include "win.h"

extern char** environ;

namespace {

namespace win = plosk::win;

constexpr const char* kName = "Executive";
constexpr const char* kRelease = "1";
constexpr const char* kPlatform = "WIN32";
constexpr int kClass = 9;
constexpr int kInformation = 3, kError = 5;

using namespace plosk::sigevents;

win::HANDLE g_guard = nullptr;
plosk::sigevents::SignalEvents g_events;
volatile sig_atomic_t g_stop = 0;

int* g_action = nullptr;
char* g_parameter = nullptr;
int* g_trace = nullptr;
int* g_state = nullptr;

void log_line(int severity, const char* text) { msgDefineMessage(0, kClass, severity, 0, text); }

void errno_report(const char* what, int e) { error_report(what, e, std::strerror(e)); }

void on_stop(int) { g_stop = 1; }

// Ends on a stop signal: the events and the guard go, so no object of
// this process is left behind.
[[noreturn]] void stop_now() {
  g_events.close();
  if (g_guard) win::CloseHandle(g_guard);
  std::exit(1);
}

// The variable is this user's and nobody else may write it.
bool owner_only(const char* variable) {
  const std::string obj = plosk::trelm::object_name(variable);
  int fd = shm_open(obj.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
  if (fd < 0) return false;
  struct stat st {};
  const bool ok = fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 022) == 0;
  close(fd);
  return ok;
}

[[noreturn]] void variables_failed(const char* variable) {
  std::printf("Network variable %s could not be created: %s - exiting.\n", variable,
              plosk::trelm::error_text(errno).c_str());
  std::exit(1);
}

template <class T>
T* need(T* p, const char* variable) {
  if (!p) variables_failed(variable);
  return p;
}

void create_variables() {
  // Variables made here are this user's alone.
  const mode_t old = umask(077);
  char identity[64];
  std::snprintf(identity, sizeof identity, "%s %s %s ", kPlatform, kName, kRelease);
  if (assignNetString("Executive_ID", 0, 1, identity) != 0) variables_failed("Executive_ID");
  g_action = need(getNetIntMem("Executive_Action"), "Executive_Action");
  *g_action = 0;
  g_parameter = need(getNetStringMem("Executive_Parameter"), "Executive_Parameter");
  g_trace = need(getNetIntMem("Executive_Trace"), "Executive_Trace");
  *g_trace = 0;
  g_state = need(getNetIntMem("Executive_State"), "Executive_State");
  *g_state = 0;
  if (assignNetInt("PID_Executive", 0, 1, static_cast<int>(getpid())) != 0) variables_failed("PID_Executive");
  umask(old);
  for (const char* v : {"Executive_Parameter", "Executive_Action"}) {
    if (!owner_only(v)) {
      std::printf("Network variable %s can be written by other users - exiting.\n", v);
      std::exit(1);
    }
  }
}

// The parameter as it is now (another process may be writing it).
std::string parameter_text() { return std::string(g_parameter, strnlen(g_parameter, NETVAR_STRING_SIZE - 1)); }

void reap_children() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Action 1: the text is a command line of the shell; it runs to its end.
void run_command_line() {
  const std::string text = parameter_text();
  log_line(kInformation, ("Running command: " + text).c_str());
  char sh[] = "/bin/sh", dash_c[] = "-c";
  char* argv[] = {sh, dash_c, const_cast<char*>(text.c_str()), nullptr};
  pid_t pid;
  // The system's shell, by its fixed path: running the text is this
  // action's purpose, kept to this program's user (see above).
  if (int e = posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ); e != 0) {
    errno_report("Running the command", e);
    return;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return;
    if (g_stop) stop_now();  // the command goes on without us
  }
  char line[96] = "";
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    std::snprintf(line, sizeof line, "Command ended with status %d", WEXITSTATUS(status));
  else if (WIFSIGNALED(status))
    std::snprintf(line, sizeof line, "Command ended by signal %d", WTERMSIG(status));
  if (*line) log_line(kInformation, line);
}

// Action 2: the text is one document, handed to the opener as one
// argument; it is not waited for.
void open_document() {
  const std::string text = parameter_text();
  const char* opener = std::getenv("EXECWATCH_OPENER");
  if (!opener || !*opener) opener = "xdg-open";
  log_line(kInformation, ("Opening document: " + text).c_str());
  char* argv[] = {const_cast<char*>(opener), const_cast<char*>(text.c_str()), nullptr};
  pid_t pid;
  // The opener is the desktop's, from this user's own environment, found
  // on their PATH as they would run it.
  if (int e = posix_spawnp(&pid, opener, nullptr, nullptr, argv, environ); e != 0)
    errno_report("Opening the document", e);
}

void run_action(int action) {
  switch (action) {
    case 0: break;
    case 1: run_command_line(); break;
    case 2: open_document(); break;
    default: std::printf("Undefined action requested SIGUSR1 (%d)\n", action);
  }
  *g_action = 0;
}

}  // namespace

int main(int argc, char** argv) {
  plosk::cli::usage(argc, argv,
                    "usage: execwatch   (no arguments)\n"
                    "Runs the commands a control front-end posts in the Executive_ network variables.\n");
  if (argc > 1) plosk::cli::refuse(1, "takes no arguments: %s", argv[1]);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("\n%s Program Release %s\n", kName, kRelease);

  g_guard = win::CreateFileMapping(kName, 2);
  if (!g_guard) {
    win_error_report("CreateFileMapping");
    return 1;
  }
  if (win::GetLastError() == win::ERROR_ALREADY_EXISTS) {
    std::printf("Executive memory object already exists - is another copy of the program already running?\n");
    win::CloseHandle(g_guard);
    return 1;
  }

  struct sigaction sa {};
  sa.sa_handler = on_stop;
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &sa, nullptr);

  create_variables();
  g_events.create();

  // An action written during start-up is dropped, before the state says
  // ready: one written after that is kept.
  *g_action = 0;
  *g_state = 1;
  std::printf("Executive task now ready for work\n");
  log_line(kError, "Executive task now ready for work");

  for (;;) {
    if (g_stop) stop_now();
    if (*g_trace == 1) std::printf("waiting for signal\n");
    const Signal sig = g_events.wait();
    if (*g_trace == 1) std::printf("received signal %d.\n", sig);
    reap_children();
    switch (sig) {
      case kNone: break;
      case kUsr1: {
        const int action = *g_action;
        if (*g_trace == 1) std::printf("received SIGUSR1 - action %d\n", action);
        run_action(action);
        break;
      }
      case kInt:
      case kUsr2: std::printf("Unexpected signal received (%d)\n", sig); break;
    }
  }
}
