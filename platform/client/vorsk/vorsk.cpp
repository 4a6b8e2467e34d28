// libvorsk: sends log lines to the message logger (logserver) as ONC RPC
// calls over UDP.  A caller is never held for long: a call that gets no
// answer within a short time fails with errno set, and the next call tries
// again from scratch.
#include "vorsk.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "logger_protocol.h"

namespace {

using namespace plosk::logger;

constexpr const char* kDefaultHost = "localhost";
// Whole call, and the interval between retransmissions within it.
constexpr timeval kCallTimeout{1, 0};
constexpr timeval kRetryInterval{0, 250000};

std::mutex g_mutex;
std::string g_host = kDefaultHost;
CLIENT* g_client = nullptr;

void drop_client() {
  if (g_client) clnt_destroy(g_client);
  g_client = nullptr;
}

// Creates the RPC client for g_host.  The socket is connected, so that a
// host with nobody on the port is reported at once (ICMP) where possible.
int open_client() {
  if (g_client) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(g_host.c_str(), nullptr, &hints, &res) != 0 || !res) {
    errno = EHOSTUNREACH;
    return -1;
  }
  sockaddr_in addr{};
  std::memcpy(&addr, res->ai_addr, sizeof addr);
  freeaddrinfo(res);
  addr.sin_port = htons(kPort);

  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  if (connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    close(sock);
    errno = e;
    return -1;
  }
  CLIENT* c = clntudp_bufcreate(&addr, kProgram, kVersion, kRetryInterval, &sock, 1024, 1024);
  if (!c) {
    int e = rpc_createerr.cf_error.re_errno;
    close(sock);
    errno = e ? e : ECONNREFUSED;
    return -1;
  }
  clnt_control(c, CLSET_FD_CLOSE, nullptr);
  g_client = c;
  return 0;
}

// Maps a failed call to errno and drops the client.
int call_failed(clnt_stat st) {
  rpc_err err{};
  clnt_geterr(g_client, &err);
  int e;
  switch (st) {
    case RPC_TIMEDOUT: e = ETIMEDOUT; break;
    case RPC_CANTSEND:
    case RPC_CANTRECV: e = err.re_errno ? err.re_errno : ECOMM; break;
    default: e = EPROTO; break;
  }
  drop_client();
  errno = e;
  return -1;
}

const char* source_name() {
  const char* n = program_invocation_short_name;
  return n && *n ? n : "unknown";
}

}  // namespace

extern "C" int msgInitialise(const char* host) {
  std::lock_guard lock(g_mutex);
  drop_client();
  g_host = host && *host ? host : kDefaultHost;
  if (open_client() != 0) return -1;
  clnt_stat st = clnt_call(g_client, kProcNull, xdrproc(xdr_void), nullptr,
                           xdrproc(xdr_void), nullptr, kCallTimeout);
  if (st != RPC_SUCCESS) return call_failed(st);
  return 0;
}

extern "C" int msgDefineMessage(int id, int msgclass, int severity, int /*source*/,
                                const char* text) {
  if (!text) {
    errno = EINVAL;
    return -1;
  }
  // The protocol carries at most 16 characters of sender name and 256 of
  // text; longer ones are cut rather than refused by the logger.
  std::string src(source_name());
  src.resize(std::min<size_t>(src.size(), kSourceMax));
  std::string txt(text);
  txt.resize(std::min<size_t>(txt.size(), kTextMax));

  log_message_args args{static_cast<u_int>(id), static_cast<u_int>(msgclass),
                        static_cast<u_int>(severity), src.data(), txt.data()};
  log_message_result res{};

  std::lock_guard lock(g_mutex);
  if (open_client() != 0) return -1;
  clnt_stat st = clnt_call(g_client, kProcLogMessage,
                           xdrproc(xdr_log_message_args), reinterpret_cast<char*>(&args),
                           xdrproc(xdr_log_message_result), reinterpret_cast<char*>(&res),
                           kCallTimeout);
  if (st != RPC_SUCCESS) return call_failed(st);
  if (res.status != LOG_WRITTEN) {
    errno = EIO;  // the logger could not write the line
    return -1;
  }
  return 0;
}
