// The Euroball farm client over UDP.
#include "farm_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sort_input_plugin.h"

namespace farm {

namespace {

// The parallel arrays below share one index: slot i holds a descriptor, its peer address and its
// host name. glintOpen fills the slots in pairs, so the host at position h in the list gets slots
// 2h and 2h+1. An entry of 0 marks a free slot, which is why every user tests for a value above 0
// rather than for -1.
int sock[kSockets];
sockaddr_in sockaddr_[kSockets];
const socklen_t sockaddrLen = sizeof(sockaddr_in);
char farmhost[kSockets][32];
// One request serves all the slots. glintOpen builds it before the first send, and nothing changes
// it afterwards.
char txpacket[kRequestBytes];
// Slot where the next glintRead starts its search, so that a busy low slot does not always win
// over the higher ones.
int current_source = 0;

int trace() { return sort_cntl != nullptr ? sort_cntl->input_trace : 0; }

// Zeroing the entry makes a second call on the same slot harmless and takes the slot out of
// glintRead's poll set.
void close_socket(int i) {
  if (sock[i] > 0) close(sock[i]);
  sock[i] = 0;
}

// A UDP socket set up for host address `a` and `port`: the descriptor, or
// -1 after the line that says which step failed.
int open_socket(int stream, const char* name, const sockaddr_in& a, int port) {
  (void)stream;
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    // errno is saved first because the printing calls may change it.
    const int e = errno;
    std::perror("Spy open: socket error");
    std::printf("Spy open: socket error, errno = %d\n", e);
    return -1;
  }
  const int size = 131072, one = 1;
  struct Option {
    int level, name;
    const void* value;
    const char* text;
    bool close_on_error;
  };
  // The last field decides what a failure leaves behind: true closes the socket and returns -1,
  // false keeps it open and returns it encoded. The options are set before bind because
  // SO_REUSEADDR must be in force by then: each host's sockets bind the same two local ports.
  const Option options[] = {
      {SOL_SOCKET, SO_RCVBUF, &size, "SO_RCVBUF", true},
      {SOL_SOCKET, SO_SNDBUF, &size, "SO_SNDBUF", true},
      {SOL_SOCKET, SO_DONTROUTE, &one, "SO_DONTROUTE", true},
      {SOL_SOCKET, SO_REUSEADDR, &one, "SO_REUSEADDR", false},
  };
  for (const Option& o : options) {
    if (setsockopt(s, o.level, o.name, o.value, sizeof(int)) != 0) {
      const int e = errno;
      std::printf("Spy open: setsockopt %s error, errno = %d\n", o.text, e);
      std::printf("%s\n", std::strerror(e));
      if (o.close_on_error) close(s);
      // A socket that stays open is returned as -2 - s, which is below -1 for any descriptor and
      // so cannot be confused with plain failure. Descriptor 5 becomes -7, and the caller recovers
      // it as -2 - (-7) = 5.
      return o.close_on_error ? -1 : -2 - s;
    }
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(static_cast<uint16_t>(port));
  // The local port equals the remote one. With several hosts sharing it, the connect below is what
  // separates their answers.
  if (bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    const int e = errno;
    std::printf("Spy open: bind error, errno = %d\n", e);
    std::printf("%s\n", std::strerror(e));
    return -2 - s;
  }
  // Answers are taken from this host and port only.
  if (connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    const int e = errno;
    std::printf("Spy open: connect error, host %s errno = %d\n", name, e);
    std::printf("%s\n", std::strerror(e));
    return -2 - s;
  }
  return s;
}

}  // namespace

int socket_of(int index) { return index >= 0 && index < kSockets ? sock[index] : 0; }

// A failed or short send closes the slot at once, so the caller need not clean up. No address is
// passed because the socket is already connected.
int send_request(int i) {
  if (sock[i] <= 0) return -1;
  if (send(sock[i], txpacket, sizeof txpacket, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof txpacket)) {
    const int e = errno;
    std::printf("Spy read: Host %s sendto error on packet...\n%s\n", farmhost[i], std::strerror(e));
    std::fflush(stdout);
    close_socket(i);
    return -1;
  }
  return 0;
}

}  // namespace farm

using namespace farm;

extern "C" {

int glintOpen(int stream, const char* hosts, int port) {
  (void)port;
  // Entries are cleared without closing, so sockets from an earlier open must be released through
  // glintClose first.
  for (int i = 0; i < kSockets; ++i) sock[i] = 0;
  std::memset(txpacket, 0, sizeof txpacket);
  txpacket[1] = 1;
  current_source = 0;
  int index = 0;
  const char* p = hosts != nullptr ? hosts : "";
  for (;;) {
    while (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r') ++p;
    if (*p == '\0') break;
    const char* end = p;
    while (*end != '\0' && *end != ' ' && *end != '\n' && *end != '\t' && *end != '\r') ++end;
    char name[256];
    std::snprintf(name, sizeof name, "%.*s", static_cast<int>(end - p), p);
    p = end;
    // Tested once per name, before its two slots are filled. The index is even here, so a ninth
    // name arrives with index 16 and is refused, while the sockets of the first eight stay open
    // until glintClose.
    if (index >= kSockets) {
      std::printf("Spy open: more than %d farm hosts, host <%s> not served\n", kHosts, name);
      std::fflush(stdout);
      return -1;
    }
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what lets the result be copied into a sockaddr_in below.
    // Only the first address found is used.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int g = getaddrinfo(name, nullptr, &hints, &found);
    if (g != 0 || found == nullptr) {
      // No such host, or try again later; anything else is the name service's.
      if (g == EAI_NONAME || g == EAI_AGAIN || g == EAI_NODATA)
        std::printf("Spy open: Gethostbyname, Host not found <%s>\n", name);
      else
        std::printf("Spy open: Gethostbyname, Name server access error, host <%s>\n", name);
      if (found != nullptr) freeaddrinfo(found);
      std::fflush(stdout);
      return -1;
    }
    sockaddr_in a{};
    std::memcpy(&a, found->ai_addr, sizeof a);
    freeaddrinfo(found);
    for (int port_index = 0; port_index < 2; ++port_index) {
      const int fport = kPorts[port_index];
      std::snprintf(farmhost[index], sizeof farmhost[index], "%.31s", name);
      std::printf("glintOpen: stream %d Host %s => %08x port %d\n", stream, farmhost[index], ntohl(a.sin_addr.s_addr),
                  fport);
      a.sin_port = htons(static_cast<uint16_t>(fport));
      sockaddr_[index] = a;
      const int s = open_socket(stream, farmhost[index], a, fport);
      if (s == -1) {
        std::fflush(stdout);
        return -1;
      }
      if (s < -1) {
        // Recording the descriptor lets glintClose release it although the open as a whole fails.
        sock[index] = -2 - s;  // stays open, as set up so far
        std::fflush(stdout);
        return -1;
      }
      sock[index] = s;
      ++index;
      // The first request starts the exchange, since glintRead only asks again after an answer.
      // Its result is ignored: a host that cannot be reached now loses this slot, and the open
      // carries on with the others.
      send_request(index - 1);
    }
  }
  current_source = 0;
  std::fflush(stdout);
  return 0;
}

int glintRead(int stream, void* buffer, int maxsize) {
  (void)stream;
  pollfd fds[kSockets];
  // Closed slots are skipped, so positions in fds and slot numbers differ; which[] maps the first
  // back to the second.
  int which[kSockets];
  int n = 0;
  for (int i = 0; i < kSockets; ++i) {
    if (sock[i] <= 0) continue;
    fds[n] = {sock[i], POLLIN, 0};
    which[n++] = i;
  }
  const int ready = poll(fds, static_cast<nfds_t>(n), 1000);
  if (trace() >= 3) std::printf("Spy read: Select ret %x\n", ready);
  // A timeout and a failed poll, such as one interrupted by a signal, both count as no answer yet.
  if (ready <= 0) return 0;
  bool is_ready[kSockets] = {};
  // POLLERR counts as ready so that recvfrom collects the pending error. That is how a refused
  // port is noticed and dropped.
  for (int k = 0; k < n; ++k)
    if ((fds[k].revents & (POLLIN | POLLERR)) != 0) is_ready[which[k]] = true;
  if (current_source < 0 || current_source >= kSockets) current_source = 0;
  int i = -1;
  for (int k = 0; k < kSockets; ++k) {
    // The search wraps round from the starting slot. With current_source 14 and only slot 3 ready,
    // it tries 14, 15, 0, 1, 2 and then 3.
    const int c = (current_source + k) % kSockets;
    if (is_ready[c]) {
      i = c;
      break;
    }
  }
  if (i < 0) return 0;
  // At most `maxsize` bytes of the datagram (the rest is cut off); a
  // negative size reads nothing.
  const std::size_t room = maxsize > 0 ? static_cast<std::size_t>(maxsize) : 0;
  sockaddr_in from{};
  socklen_t fromlen = sizeof from;
  ssize_t r = recvfrom(sock[i], buffer, room, 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
  // Taken before sockaddr_[i] may be overwritten with the sender's address, so the trace lines
  // show the port as it stood before this read.
  const int port = ntohs(sockaddr_[i].sin_port);
  if (r < 0) {
    const int e = errno;
    if (trace() >= 2) std::printf("Spy read: Host %s port %d received error, errno = %d\n", farmhost[i], port, e);
    if (e == ECONNREFUSED) {
      // Nothing listens there any more: this socket leaves the rotation.
      std::printf("Spy read: Host %s port %d refused, socket closed\n", farmhost[i], port);
      std::fflush(stdout);
      close_socket(i);
      ++current_source;
      return -1;
    }
  } else if (fromlen == sizeof from && from.sin_family == AF_INET) {
    sockaddr_[i] = from;
  }
  if (trace() >= 3)
    std::printf("Spy read: From %s port %d buffer received %p len %d\n", farmhost[i], port, buffer, static_cast<int>(r));
  // Also reached after a receive error other than a refusal, which keeps the slot asking. If this
  // send fails the slot is closed, but the data already received is still returned.
  send_request(i);
  // Advances by one from the old start, not from the slot served. A value of 16 is brought back to
  // 0 by the range check in the next call.
  ++current_source;
  return r < 0 ? -1 : static_cast<int>(r);
}

int glintClose(int stream) {
  (void)stream;
  for (int i = 0; i < kSockets; ++i) close_socket(i);
  return 0;
}

}  // extern "C"
