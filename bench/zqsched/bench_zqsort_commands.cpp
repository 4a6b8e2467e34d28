// Command round trips per second of the sort scheduler, over its SOAP
// service and over its message queue, each as a ratio to a bare peer in the
// same run: a gSOAP service that only echoes the command (the same
// serialisers, one request a connection), and a thread that answers every
// type-1 message of a queue with a type-2 one.
//
//   bench_zqsort_commands [soap-calls [queue-calls]]    (default 2000, 20000)
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "soapH.h"
#include "sort_msgcomms.h"
#include "zqsort.nsmap"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSortPort = 15311;
constexpr int kEchoPort = 15312;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// SOAP calls of "s state" per second to the service on `port`.
double soap_rate(int port, long n) {
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(port) + "/";
  struct soap soap;
  soap_init(&soap);
  char command[] = "s state";
  auto t0 = Clock::now();
  for (long i = 0; i < n; ++i) {
    char* ret = nullptr;
    if (soap_call_ns__zqsortcommand(&soap, endpoint.c_str(), nullptr, command, &ret) != SOAP_OK) {
      soap_print_fault(&soap, stderr);
      std::exit(1);
    }
    soap_end(&soap);
  }
  double rate = static_cast<double>(n) / seconds_since(t0);
  soap_done(&soap);
  return rate;
}

// Queue round trips per second of "s state" to the queue of `key`.
double queue_rate(key_t key, long n) {
  int id = msgget(key, 0);
  if (id < 0) {
    std::perror("msgget");
    std::exit(1);
  }
  msgcomms m{};
  auto t0 = Clock::now();
  for (long i = 0; i < n; ++i) {
    m.mtype = MSGCOMMS_COMMAND;
    std::memcpy(m.mtext, "s state", 7);
    if (msgsnd(id, &m, 7, 0) != 0 || msgrcv(id, &m, MSGCOMMS_TEXT, MSGCOMMS_REPLY, MSG_NOERROR) < 0) {
      std::perror("queue round trip");
      std::exit(1);
    }
  }
  return static_cast<double>(n) / seconds_since(t0);
}

bool listening(int port) {
  struct soap soap;
  soap_init(&soap);
  soap.connect_timeout = 1;
  char command[] = "s state";
  char* ret = nullptr;
  bool ok = soap_call_ns__zqsortcommand(&soap, ("http://127.0.0.1:" + std::to_string(port) + "/").c_str(), nullptr,
                                        command, &ret) == SOAP_OK;
  soap_end(&soap);
  soap_done(&soap);
  return ok;
}

std::string own_directory() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  std::string p(path);
  return p.substr(0, p.rfind('/'));
}

}  // namespace

// The bare service's operation: the command back as its reply.
int ns__zqsortcommand(struct soap*, char* command, char** ret) {
  *ret = command;
  return SOAP_OK;
}

int main(int argc, char** argv) {
  const long soap_calls = argc > 1 ? std::atol(argv[1]) : 2000;
  const long queue_calls = argc > 2 ? std::atol(argv[2]) : 20000;

  // The bare gSOAP echo service: one request a connection on one thread,
  // strict XML and bounded requests as the scheduler's service has them.
  std::thread echo([] {
    struct soap soap;
    soap_init(&soap);
    soap.bind_flags = SO_REUSEADDR;
    soap_set_imode(&soap, SOAP_XML_STRICT);
    soap.accept_timeout = -100000;
    soap.recv_timeout = -100000;
    soap.send_timeout = 5;
    soap.transfer_timeout = 2;
    soap.recv_maxlength = 65536;
    soap.maxlevel = 32;
    soap.socket_flags = MSG_NOSIGNAL;
    if (!soap_valid_socket(soap_bind(&soap, "127.0.0.1", kEchoPort, 100))) {
      soap_print_fault(&soap, stderr);
      std::exit(1);
    }
    for (;;) {
      if (soap_valid_socket(soap_accept(&soap))) soap_serve(&soap);
      soap_destroy(&soap);
      soap_end(&soap);
    }
  });
  echo.detach();

  // The bare queue ping-pong: a thread answering every command.
  const key_t bare_key = 0x1feed001;
  int bare = msgget(bare_key, IPC_CREAT | 0600);
  std::thread pong([bare] {
    msgcomms m{};
    for (;;) {
      ssize_t n = msgrcv(bare, &m, MSGCOMMS_TEXT, MSGCOMMS_COMMAND, MSG_NOERROR);
      if (n < 0) return;
      m.mtype = MSGCOMMS_REPLY;
      std::memcpy(m.mtext, "OK Uninitialised", 16);
      msgsnd(bare, &m, 16, 0);
    }
  });

  // The scheduler, in a base directory of its own.
  char dir[] = "/tmp/zqbenchXXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string program = own_directory() + "/ZQsortSchedule";
  std::string port = std::to_string(kSortPort);
  char* args[] = {const_cast<char*>(program.c_str()), const_cast<char*>("-d"), dir, const_cast<char*>("-p"),
                  port.data(), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  pid_t sched = 0;
  if (posix_spawn(&sched, program.c_str(), &quiet, nullptr, args, environ) != 0) {
    std::perror(program.c_str());
    return 1;
  }
  for (int i = 0; i < 500 && !(listening(kSortPort) && listening(kEchoPort)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // Each pair measured twice in turn, the better of each kept.
  double soap_sched = 0, soap_bare = 0, queue_sched = 0, queue_bare = 0;
  for (int round = 0; round < 2; ++round) {
    soap_bare = std::max(soap_bare, soap_rate(kEchoPort, soap_calls));
    soap_sched = std::max(soap_sched, soap_rate(kSortPort, soap_calls));
    queue_bare = std::max(queue_bare, queue_rate(bare_key, queue_calls));
    queue_sched = std::max(queue_sched, queue_rate(MSGCOMMS_KEY(kSortPort), queue_calls));
  }
  std::printf("SOAP  \"s state\" round trips: scheduler at %.2f of a bare gSOAP echo service (%ld calls)\n",
              soap_sched / soap_bare, soap_calls);
  std::printf("queue \"s state\" round trips: scheduler at %.2f of a bare msgsnd/msgrcv ping-pong (%ld calls)\n",
              queue_sched / queue_bare, queue_calls);

  kill(sched, SIGTERM);
  int status = 0;
  waitpid(sched, &status, 0);
  msgctl(bare, IPC_RMID, nullptr);
  pong.join();
  return 0;
}
