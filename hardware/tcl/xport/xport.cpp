// The Xport link library, both builds (see xport.h).
#include "xport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Counts the terminating zero, so a host name keeps at most 79 characters.
constexpr int kHostChars = 80;
constexpr uint16_t kDefaultPort = 10001;
constexpr const char* kVersion = "0.3";

// One connection: the current one, and (slot build) each slot's record.
// No connection: tsSocket -1 (descriptor 0 is a valid socket in a host that
// closed its standard input).
struct Connection {
  char XportHost[kHostChars] = "";
  uint16_t Port = kDefaultPort;
  int tsSocket = -1;
#if !XPORT_FIXED_REPLY
  // The largest reply payload accepted, in bytes; the two time-outs below are in milliseconds.
  int32_t BlockSize = 1024;
  int32_t SndTimeout = 5000;
  int32_t RcvTimeout = 5000;
#endif
};

// Settings outside `now` are shared by the slots; XportSetUser swaps only the Connection part.
struct Link {
  Connection now;
#if !XPORT_FIXED_REPLY
  int32_t SndBufSize = 128;  // KiB
  int32_t RcvBufSize = 128;  // KiB; no setter
  int32_t CurrentUser = 0;
#endif
  int32_t verbose = 0;
  int last_error = 0;  // errno of the last failed socket call
};
Link state;

#if !XPORT_FIXED_REPLY
Connection users[kXportSlots];
#endif

void out(const char* format, ...) __attribute__((format(printf, 1, 2)));
void out(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fflush(stdout);
}

void err(const char* format, ...) __attribute__((format(printf, 1, 2)));
void err(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

// Cuts a longer name to 79 characters and ends it with a zero. `to` must have room for kHostChars
// bytes.
void copy_host(char* to, const char* from) {
  if (to == from) return;
  const size_t n = std::min(std::strlen(from), static_cast<size_t>(kHostChars - 1));
  std::memmove(to, from, n);
  to[n] = '\0';
}

// Also bounds the connect in XportOpenClient. A negative setting counts as 0, which polls once
// without waiting.
int send_timeout() {
#if XPORT_FIXED_REPLY
  return XportFixedTimeout();
#else
  return std::max(0, state.now.SndTimeout);
#endif
}

int receive_timeout() {
#if XPORT_FIXED_REPLY
  return XportFixedTimeout();
#else
  return std::max(0, state.now.RcvTimeout);
#endif
}

// Waits up to `ms` for `events` on the socket: 1 ready (revents filled), 0
// time-out, -1 failure.
int wait_for(int socket, short events, int ms, short* revents) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so signals cannot stretch the wait: with 5000 ms, an interruption
  // after 2000 ms leaves about 3000 ms for the next poll.
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{socket, events, 0};
    // A negative time-out would make poll wait without limit, hence the floor of 0 once the
    // deadline has passed.
    const int r = poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (r > 0) {
      *revents = p.revents;
      // poll also reports POLLERR and POLLHUP without being asked, so "ready" may mean a broken
      // connection and the caller has to find out.
      return 1;
    }
    if (r == 0) return 0;
    if (errno != EINTR) {
      state.last_error = errno;
      return -1;
    }
  }
}

// The wait of a timed transfer: 0 ready, -1 failed, -2 timed out.
int timed_wait(int socket, short events, int ms, short* revents) {
  const int r = wait_for(socket, events, ms, revents);
  if (r < 0) {
    ReportError();
    err("select() failed:  \n");
    return -1;
  }
  if (r == 0) {
    err("select() returned no ready sockets\n");
    return -2;
  }
  return 0;
}

// The caller stores the cause in state.last_error first, since ReportError prints that and not
// errno. The return value 1 lets XportOpenClient pass the failure straight on.
int fail_open(const char* text) {
  ReportError();
  err("%s\n", text);
  XportClose();
  return 1;
}

#if !XPORT_FIXED_REPLY
// Grows a socket buffer in 32 KiB steps up to `target_kib` while the system
// takes each step, keeping the largest size it accepted.
void grow_buffer(int socket, int option, int32_t target_kib, const char* which) {
  auto size_of = [&](int* value) {
    socklen_t len = sizeof *value;
    if (getsockopt(socket, SOL_SOCKET, option, value, &len) == 0) return true;
    state.last_error = errno;
    ReportError();
    err("getsockopt() failed:  \n");
    return false;
  };
  int before = 0;
  const bool known = size_of(&before);
  if (target_kib >= 32) {
    // Computed in 64 bits because a large KiB setting times 1024 can exceed an int. The default of
    // 128 KiB is tried as 32, 64, 96 and 128 KiB.
    const int64_t target = int64_t{target_kib} * 1024;
    int last = before;
    for (int64_t step = 32 * 1024; step <= target && step <= INT_MAX; step += 32 * 1024) {
      const int value = static_cast<int>(step);
      if (setsockopt(socket, SOL_SOCKET, option, &value, sizeof value) != 0) break;
      // A system that caps the size takes no further step.
      int now = 0;
      socklen_t len = sizeof now;
      if (getsockopt(socket, SOL_SOCKET, option, &now, &len) != 0 || now == last) break;
      last = now;
    }
  }
  int after = 0;
  // The sizes are printed only when both readings succeeded; a failure to grow the buffer does not
  // stop the connection.
  if (size_of(&after) && known && state.verbose)
    err("TCP socket %s buffer was %d - now %d\n", which, before, after);
}
#endif

}  // namespace

// ---- both builds ----------------------------------------------------------------

void ReportError() {
  // Prints the stored error, not errno, which later calls may have changed by now.
  err("Transfer Error %d - %s\n", state.last_error, std::strerror(state.last_error));
}

// Setting -1 makes a second call harmless and tells send_frame to reconnect. Only the current
// connection is closed; sockets held in other slots stay open.
void XportClose() {
  if (state.now.tsSocket >= 0) close(state.now.tsSocket);
  state.now.tsSocket = -1;
}

// Keeps the low 16 bits, so 65536 becomes 0, which XportOpenClient replaces with 10001. An open
// connection is not touched; the port counts from the next open.
int XportPort(int port) {
  state.now.Port = static_cast<uint16_t>(port);
  return 0;
}

int XportSetVerbose(int flag) {
  state.verbose = flag & 0xFFFF;
  return 0;
}

int XportInit(const char* host) {
  copy_host(state.now.XportHost, host);
  return clientInit(state.now.XportHost);
}

// Closes the old connection before trying the new one, so a failed attempt leaves none open. The
// host is stored even then, and send_frame retries with it.
int clientInit(const char* host) {
  const std::string text = host;  // host may be XportHost itself
  XportClose();
  copy_host(state.now.XportHost, text.c_str());
  return XportOpenClient(state.now.XportHost);
}

// Returns 0 when connected, else 1 with the socket closed. It stores a new descriptor without
// looking at the old one, so an open connection must be closed first, as clientInit does.
int XportOpenClient(const char* host) {
  if (state.verbose) out("Netserial version %s\n", kVersion);
  // POSIX sockets need no start-up of a socket layer.
  if (state.now.Port == 0) state.now.Port = kDefaultPort;

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(state.now.Port);
  // The first character decides: a letter goes to the resolver, anything else must parse as a
  // numeric address, so a name starting with a digit is refused.
  if (std::isalpha(static_cast<unsigned char>(host[0]))) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host, nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
      err("Cannot resolve address [%s]: %s\n", host, gai_strerror(rc));
      XportClose();
      return 1;
    }
    // The AF_INET hint is what makes this cast valid. Only the first address found is tried.
    addr.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
  } else if (inet_aton(host, &addr.sin_addr) == 0) {
    // Never looked up by name.
    err("Cannot resolve address [%s]: not a dotted IPv4 address\n", host);
    XportClose();
    return 1;
  }

  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) {
    state.last_error = errno;
    return fail_open("socket() failed: ");
  }
  // Stored before the options and the connect, so that XportClose, reached through fail_open,
  // releases it on failure.
  state.now.tsSocket = s;

#if XPORT_FIXED_REPLY
  const int one = 1;
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    state.last_error = errno;
    ReportError();
    err("setsockopt() failed for SO_REUSEADDR:  \n");
  }
#else
  grow_buffer(s, SO_SNDBUF, state.SndBufSize, "send");
  grow_buffer(s, SO_RCVBUF, state.RcvBufSize, "receive");
#endif
  // A frame goes out in one send; no waiting for the module's delayed ACK
  // when frames without a reply follow each other.
  const int nodelay = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);

  if (state.verbose) err("TCP socket created OK - now connecting to %s\n", host);
  // The socket is non-blocking from the start, so the connection is bounded
  // by the send time-out.
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect; the outcome is collected below.
    if (errno != EINPROGRESS) {
      state.last_error = errno;
      return fail_open("connect() failed:  ");
    }
    short revents = 0;
    const int r = wait_for(s, POLLOUT, send_timeout(), &revents);
    // A time-out from poll sets no errno, so the cause is supplied here. For r of -1, wait_for has
    // already stored it.
    if (r == 0) state.last_error = ETIMEDOUT;
    int so_error = 0;
    socklen_t len = sizeof so_error;
    // A writable socket only means the attempt has ended; SO_ERROR tells whether it succeeded.
    if (r == 1 && getsockopt(s, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
    if (r == 1 && so_error != 0) state.last_error = so_error;
    if (r != 1 || so_error != 0) return fail_open("connect() failed:  ");
  }
  if (state.verbose) err("Connected to %s port %d\n", host, state.now.Port);
  return 0;
}

// Both transfers try the socket first and wait (within the time-out) only
// when it has no room or no data yet.

int do_send(int socket, const uint8_t* data, int size) {
  // Returns 0 when all bytes are sent, -1 with last_error set, or -2 on a time-out. The time-out
  // applies to each wait and not to the whole frame, so a slow but moving transfer can last
  // longer.
  int sent = 0;
  while (sent < size) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE could end the host
    // process.
    const ssize_t n = send(socket, data + sent, static_cast<size_t>(size - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      state.last_error = errno;
      return -1;
    }
    short revents = 0;
    if (const int r = timed_wait(socket, POLLOUT, send_timeout(), &revents); r != 0) return r;
    if (!(revents & POLLOUT) || (revents & (POLLERR | POLLHUP))) {
      int so_error = 0;
      socklen_t len = sizeof so_error;
      getsockopt(socket, SOL_SOCKET, SO_ERROR, &so_error, &len);
      // A hang-up can leave no pending error, and EPIPE then keeps the report from showing an
      // older or zero code.
      state.last_error = so_error != 0 ? so_error : EPIPE;
      return -1;
    }
  }
  return 0;
}

// `count` holds the bytes wanted on entry and the bytes received on return, also after a failure,
// so that receive can print how far it got. Returns as do_send does, plus -3 when the peer closed
// the connection.
int do_recv(int socket, uint8_t* buffer, int* count, int flags) {
  const int want = *count;
  int got = 0;
  *count = 0;
  while (got < want) {
    const ssize_t n = recv(socket, buffer + got, static_cast<size_t>(want - got), flags | MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<int>(n);
      *count = got;
      continue;
    }
    if (n == 0) return -3;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      state.last_error = errno;
      return -1;
    }
    short revents = 0;
    // The events need no check here: after an error or hang-up the next recv reports it.
    if (const int r = timed_wait(socket, POLLIN, receive_timeout(), &revents); r != 0) return r;
  }
  return 0;
}

namespace {

// Steps shared by both transactions: a frame that fits the buffer, a
// connection (reconnecting after an earlier failure), the send.
int send_frame(std::span<uint8_t> buffer, int length) {
  if (length < 0 || static_cast<size_t>(length) > buffer.size()) {
    err("frame of %d bytes does not fit the buffer of %zu bytes\n", length, buffer.size());
    return 1;
  }
  // Failures close the socket, so the next frame lands here and reconnects to the stored host and
  // port. The failed frame itself is not sent again.
  if (state.now.tsSocket < 0) {
    clientInit(state.now.XportHost);
    if (state.now.tsSocket < 0) return 1;
  }
  const int r = do_send(state.now.tsSocket, buffer.data(), length);
  if (r != 0) {
    if (r == -1) ReportError();
    err("%s\n", r == -1 ? "send() failed: " : "connection timeout in send()");
    XportClose();
    return 1;
  }
  if (state.verbose) out("Sent %d bytes to server\n", length);
  return 0;
}

// Receives `want` bytes; on failure prints what happened and closes.
int receive(uint8_t* into, int want, int* count, const char* timeout_text) {
  *count = want;
  // Any failure ends in XportClose, which also discards a late or partial reply; left on an open
  // connection, those bytes would be read as the start of the next reply.
  const int r = do_recv(state.now.tsSocket, into, count, 0);
  if (r == 0) return 0;
  if (r == -3) {
    err("Server closed connection\n");
  } else {
    if (r == -1) ReportError();
    err("%s\n", r == -1 ? "recv() failed: " : timeout_text);
    out("Received %d bytes from server\n", *count);
  }
  XportClose();
  return 1;
}

}  // namespace

#if XPORT_FIXED_REPLY

// ---- fixed-reply build ----------------------------------------------------------

int XportFixedTimeout() {
  // The environment is read once, at the first call. A divisor of 100 gives 100 ms; a missing,
  // non-numeric or out-of-range one gives the full 10000 ms, and the cap of 10000 keeps the result
  // at 1 ms or more.
  static const int timeout = [] {
    const char* v = std::getenv("XPORT_WAIT_DIVISOR");
    const long d = v != nullptr ? std::strtol(v, nullptr, 10) : 1;
    return 10000 / static_cast<int>(d >= 1 && d <= 10000 ? d : 1);
  }();
  return timeout;
}

int XportTxData(std::span<uint8_t> buffer, int* length, int reply_length) {
  // Checked before sending, so the module does not act on a command whose reply could not be
  // stored.
  if (reply_length > 0 && static_cast<size_t>(reply_length) > buffer.size()) {
    err("reply of %d bytes does not fit the buffer of %zu bytes\n", reply_length, buffer.size());
    return 1;
  }
  if (send_frame(buffer, *length) != 0) return 1;
  if (reply_length < 1) {
    *length = 0;
    return 0;
  }
  // The reply overwrites the frame from the start of the buffer. `length` is updated only on
  // success.
  int count = 0;
  if (receive(buffer.data(), reply_length, &count, "connection timeout in recv() #1") != 0) return 1;
  if (state.verbose) out("Received %d bytes from server\n", count);
  *length = count;
  return 0;
}

#else

// ---- slot build ----------------------------------------------------------------

int XportTxData(std::span<uint8_t> buffer, int* length) {
  constexpr int kHeader = 4;
  if (buffer.size() < kHeader) return 1;
  if (send_frame(buffer, *length) != 0) return 1;

  int count = 0;
  if (receive(buffer.data(), kHeader, &count, "connection timeout in recv() #1") != 0) return 1;
  // The payload size is a 24-bit big-endian number in bytes 1 to 3: 00 01 04 gives 260. Byte 0 is
  // not examined here.
  const int payload = buffer[1] << 16 | buffer[2] << 8 | buffer[3];
  if (state.verbose) {
    out("Received %d bytes from server\n", count);
    out("require %d bytes more from server\n", payload);
  }
  // The reply stays in the caller's buffer: its payload may be no longer
  // than the block size, nor than the buffer holds.
  const int64_t room = static_cast<int64_t>(buffer.size()) - kHeader;
  // With a 2048-byte buffer the room is 2044, so the default block size of 1024 decides; with a
  // 512-byte buffer the limit is 508.
  const int limit = static_cast<int>(std::min<int64_t>(state.now.BlockSize, room));
  if (payload > limit) {
    out("server response is %d bytes (0x%x 0x%x 0x%x) which is greater than %d bytes\n", payload,
        buffer[1], buffer[2], buffer[3], limit);
    out("this is not acceptable\n");
    // The payload is still unread, and closing drops it so that it cannot pass for the next
    // header.
    XportClose();
    return 1;
  }
  if (payload == 0) {
    *length = kHeader;
    return 0;
  }
  // This overwrites `count` with the payload bytes alone, which is why the header is added to
  // `length` below.
  if (receive(buffer.data() + kHeader, payload, &count, "connection timeout in recv() #2") != 0)
    return 1;
  if (state.verbose) out("Received %d bytes from server\n", count);
  *length = payload + kHeader;
  return 0;
}

int XportSetUser(int slot) {
  // A refused slot leaves the current connection as it was.
  if (slot < 0 || slot >= kXportSlots) return 1;
  if (slot == state.CurrentUser) return 0;
  // The old slot keeps its socket open in its record.
  users[state.CurrentUser] = state.now;
  // Host, port, socket, block size and time-outs change together. No connection is opened here; if
  // the slot has none, the next send_frame makes it.
  state.now = users[slot];
  state.CurrentUser = slot;
  return 0;
}

namespace {
// Stores the value unchecked; a negative time-out is raised to 0 only where it is used.
int set_and_say(int32_t& field, int value, const char* format) {
  field = value;
  if (state.verbose) out(format, value);
  return 0;
}
}  // namespace

int XportBlockSize(int bytes) {
  return set_and_say(state.now.BlockSize, bytes, "Setting Transfer Block Size %d\n");
}
// Takes effect at the next open, because grow_buffer runs only in XportOpenClient. Below 32 the
// system's own size is kept.
int XportSndBufSize(int kib) { return set_and_say(state.SndBufSize, kib, "Setting TCP send buffer size %dK\n"); }
int XportSndTimeout(int ms) { return set_and_say(state.now.SndTimeout, ms, "Setting Send Timeout %d millisecs\n"); }
int XportRcvTimeout(int ms) { return set_and_say(state.now.RcvTimeout, ms, "Setting Recv Timeout %d millisecs\n"); }

// Applies to the current slot alone; the host, the verbose flag and the buffer sizes keep their
// values.
void XportDefaults() {
  const Connection defaults;
  state.now.Port = defaults.Port;
  state.now.BlockSize = defaults.BlockSize;
  state.now.tsSocket = defaults.tsSocket;
  state.now.SndTimeout = defaults.SndTimeout;
  state.now.RcvTimeout = defaults.RcvTimeout;
}

// Resets the shared settings too, which makes slot 0 current and turns verbose off.
void XportInitUsers() {
  state = Link{};
  for (Connection& u : users) u = Connection{};
}

#endif
