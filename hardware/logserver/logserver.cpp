// logserver: the message logger.  Receives log lines over ONC RPC on UDP
// port 10240 and appends them to one file per day in the log directory.
#include <signal.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "plosk_cli.h"
#include "log_file.h"
#include "log_severity.h"
#include "logger_protocol.h"
#include "server_shell.h"
#include "win.h"

namespace {

using namespace plosk::logger;

// The console shows the levels whose bit is set here (3 to 15, and 23).
constexpr unsigned kConsoleMask = 0x80FFF8;
constexpr int kInformation = MSG_S_INFORMATION, kEnd = MSG_S_WARNING, kFatal = MSG_S_FAILURE;

using plosk::server::Step;

// What the logger says when a step of setting up its service fails.
const plosk::server::StepMessage kSetupFailures[] = {
    {Step::kSocket, "Socket creation problem %d - Exiting.", true},
    {Step::kSendBuffer, "Couldn't resize socket buffer - Exiting.", false},
    {Step::kBind, "Couldn't bind to udp port - Exiting.", false},
    {Step::kName, "Couldn't get socket - Exiting.", false},
    {Step::kTransport, "Couldn't create a UDP RPC server. Errno = 0x%x", true},
    {Step::kNameAfter, "Cannot getsockname after svcudp_create  - Exiting.", false},
    {Step::kRegister, "Couldn't register RPC Program %d Version %d.", false},
};

// The log directory when the command line gives none: the setting
// LOGSERVER_DIRECTORY, else this one.
constexpr const char* kDefaultDirectory = "/var/log/velmo";

// What the logger holds: its log directory and the guard object that keeps
// a second copy from starting.
struct Logger {
  std::string directory;
  plosk::win::HANDLE guard = nullptr;
};

Logger& logger() {
  static Logger l;
  return l;
}

void console(int level, const char* fmt, ...) {
  if (!(kConsoleMask & (1u << level))) return;
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  std::printf("Velmo Message Logger: %s\n", text);
  std::fflush(stdout);
}

[[noreturn]] void stop_and_exit(int status) {
  if (logger().guard) plosk::win::CloseHandle(logger().guard);
  std::exit(status);
}

[[noreturn]] void fatal(const char* fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  console(kFatal, "%s", text);
  stop_and_exit(1);
}

log_message_result log_message(const log_message_args& a) {
  int status = plosk::logserver::append_log_line(logger().directory, std::time(nullptr), a.msgclass, a.severity,
                                                 a.source ? a.source : "", a.text ? a.text : "");
  return {status, a.id};
}

void dispatch(svc_req* req, SVCXPRT* xprt) {
  switch (req->rq_proc) {
    case kProcNull:
      svc_sendreply(xprt, xdrproc(xdr_void), nullptr);
      return;
    case kProcLogMessage: {
      log_message_args args{};
      // Decoded from the arrived datagram only: a short one is GARBAGE_ARGS.
      const auto decode = plosk::server::within_datagram<log_message_args, xdr_log_message_args>;
      if (!svc_getargs(xprt, xdrproc(decode), reinterpret_cast<char*>(&args))) {
        svcerr_decode(xprt);
        // Free whatever the failed decoding allocated.
        svc_freeargs(xprt, xdrproc(xdr_log_message_args), reinterpret_cast<char*>(&args));
        return;
      }
      log_message_result res = log_message(args);
      if (!svc_sendreply(xprt, xdrproc(xdr_log_message_result), reinterpret_cast<char*>(&res))) svcerr_systemerr(xprt);
      if (!svc_freeargs(xprt, xdrproc(xdr_log_message_args), reinterpret_cast<char*>(&args))) {
        std::printf("unable to free arguments\n");
        stop_and_exit(1);
      }
      return;
    }
    default:
      svcerr_noproc(xprt);
  }
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Logger& l = logger();
  // The command line is checked before anything is made.
  plosk::cli::usage(argc, argv,
                    "usage: logserver [log-directory]\n"
                    "The message logger (ONC RPC program 28000240, UDP port 10240); log files in the\n"
                    "directory (default: LOGSERVER_DIRECTORY, else /var/log/velmo).\n");
  if (argc > 2) plosk::cli::refuse(2, "one argument too many: %s", argv[2]);
  if (argc == 2 && argv[1][0] == '-') plosk::cli::refuse(2, "unknown option %s", argv[1]);

  l.guard = plosk::win::CreateFileMapping("MessageLogger", 2);
  if (l.guard && plosk::win::GetLastError() == plosk::win::ERROR_ALREADY_EXISTS) {
    std::printf("MessageLogger memory object already exists - is another copy of the server already running?\n");
    stop_and_exit(1);
  }
  const char* setting = std::getenv("LOGSERVER_DIRECTORY");
  l.directory = argc > 1 ? argv[1] : setting && *setting ? setting : kDefaultDirectory;
  // Every message would fail in a directory that cannot take files.
  const std::string problem = plosk::logserver::directory_problem(l.directory);
  if (!problem.empty()) fatal("Cannot write log files in %s (%s) - Exiting.", l.directory.c_str(), problem.c_str());

  // A stop from outside ends the loop, so the guard object is removed.
  plosk::server::Signals signals;
  if (!signals.open({SIGTERM, SIGINT, SIGHUP})) fatal("Socket creation problem %d - Exiting.", errno);
  signal(SIGPIPE, SIG_IGN);

  console(kInformation, "Starting the RPC interface");

  plosk::server::UdpSettings u;
  u.first_port = u.last_port = kPort;
  u.send_buffer = 0x4000;
  // Clients send a call again when its answer is late: answer a repeated
  // call from the cache instead of writing its line a second time.
  u.reply_cache = 64;
  plosk::server::UdpServer udp;
  if (!udp.bind(u) || !udp.attach(kProgram, kVersion, dispatch)) {
    // The texts take the system's error number, or the program and version.
    const plosk::server::StepMessage& m = plosk::server::message_for(kSetupFailures, udp.failure().step);
    if (m.system_error)
      fatal(m.text, udp.failure().error);
    else
      fatal(m.text, static_cast<int>(kProgram), static_cast<int>(kVersion));
  }

  console(kInformation, "Created RPC Program %d Version %d on UDP port %d.", static_cast<int>(kProgram),
          static_cast<int>(kVersion), udp.port());
  console(kInformation, "Message Logger using directory %s", l.directory.c_str());
  console(kInformation, "Entering server loop");
  // Requests one at a time until a stop signal.
  if (plosk::server::serve(signals, [](int) { return false; }) == 0) stop_and_exit(0);
  console(kEnd, "Returned from server loop - exiting.");
  stop_and_exit(1);
}
