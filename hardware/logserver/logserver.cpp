// logserver: the message logger.  Receives log lines over ONC RPC on UDP
// port 10240 and appends them to one file per day in the log directory.
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "log_file.h"
#include "logger_protocol.h"
#include "win.h"

namespace {

using namespace plosk::logger;

constexpr unsigned kConsoleMask = 0x80FFF8;
constexpr int kInformation = 3, kEnd = 4, kFatal = 8;

std::string g_directory = "c:\\velmo\\log";
plosk::win::HANDLE g_guard = nullptr;
volatile sig_atomic_t g_stop = 0;
int g_wake[2] = {-1, -1};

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
  if (g_guard) plosk::win::CloseHandle(g_guard);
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
  int status = plosk::logserver::append_log_line(g_directory, std::time(nullptr), a.msgclass,
                                                 a.severity, a.source ? a.source : "",
                                                 a.text ? a.text : "");
  return {status, a.id};
}

void dispatch(svc_req* req, SVCXPRT* xprt) {
  switch (req->rq_proc) {
    case kProcNull:
      svc_sendreply(xprt, xdrproc(xdr_void), nullptr);
      return;
    case kProcLogMessage: {
      log_message_args args{};
      if (!svc_getargs(xprt, xdrproc(xdr_log_message_args),
                       reinterpret_cast<char*>(&args))) {
        svcerr_decode(xprt);
        // Free whatever the failed decoding allocated.
        svc_freeargs(xprt, xdrproc(xdr_log_message_args),
                     reinterpret_cast<char*>(&args));
        return;
      }
      log_message_result res = log_message(args);
      if (!svc_sendreply(xprt, xdrproc(xdr_log_message_result),
                         reinterpret_cast<char*>(&res)))
        svcerr_systemerr(xprt);
      if (!svc_freeargs(xprt, xdrproc(xdr_log_message_args),
                        reinterpret_cast<char*>(&args))) {
        std::printf("unable to free arguments\n");
        stop_and_exit(1);
      }
      return;
    }
    default:
      svcerr_noproc(xprt);
  }
}

void on_signal(int) {
  g_stop = 1;
  int saved = errno;
  if (write(g_wake[1], "x", 1) < 0) {}
  errno = saved;
}

// Serves requests one at a time until a stop signal; returns when polling
// fails.
void server_loop(int sock) {
  pollfd fds[2] = {{sock, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
  while (!g_stop) {
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents & POLLIN) svc_getreq_common(sock);
  }
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);

  g_guard = plosk::win::CreateFileMapping("MessageLogger", 2);
  if (g_guard && plosk::win::GetLastError() == plosk::win::ERROR_ALREADY_EXISTS) {
    std::printf("MessageLogger memory object already exists - is another copy of the server already running?\n");
    stop_and_exit(1);
  }
  if (argc > 1) g_directory = argv[1];

  // A stop from outside ends the loop, so the guard object is removed.
  if (pipe2(g_wake, O_CLOEXEC) != 0) fatal("Socket creation problem %d - Exiting.", errno);
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  console(kInformation, "Starting the RPC interface");

  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) fatal("Socket creation problem %d - Exiting.", errno);
  int sndbuf = 0x4000;
  if (setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf) != 0)
    fatal("Couldn't resize socket buffer - Exiting.");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(kPort);
  if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    fatal("Couldn't bind to udp port - Exiting.");
  socklen_t len = sizeof addr;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    fatal("Couldn't get socket - Exiting.");

  SVCXPRT* xprt = svcudp_create(sock);
  if (!xprt) fatal("Couldn't create a UDP RPC server. Errno = 0x%x", errno);
  // Clients send a call again when its answer is late: answer a repeated
  // call from the cache instead of writing its line a second time.
  svc_dg_enablecache(xprt, 64);
  len = sizeof addr;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    fatal("Cannot getsockname after svcudp_create  - Exiting.");
  // Protocol 0: no port-mapper registration.
  if (!svc_register(xprt, kProgram, kVersion, dispatch, 0))
    fatal("Couldn't register RPC Program %d Version %d.", static_cast<int>(kProgram),
          static_cast<int>(kVersion));

  console(kInformation, "Created RPC Program %d Version %d on UDP port %d.",
          static_cast<int>(kProgram), static_cast<int>(kVersion), ntohs(addr.sin_port));
  console(kInformation, "Message Logger using directory %s", g_directory.c_str());
  console(kInformation, "Entering server loop");
  server_loop(sock);
  if (g_stop) stop_and_exit(0);
  console(kEnd, "Returned from server loop - exiting.");
  stop_and_exit(1);
}
