// The threaded transfer client (transfer_multi.h): per connection a
// producer that builds headers and hands blocks over, and a detached sender
// thread that puts them on the wire.  The wire records are those of the
// data link (data_link.h), the socket steps those of every sender
// (link_socket.h).
#include "transfer_multi.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "data_link.h"
#include "link_socket.h"
#include "vhsdaq_timing.h"
#include "vorsk.h"

namespace {

using namespace plosk::datalink;

constexpr const char* kVersion = "4.0T";
constexpr int kConnections = TRANSFER_MULTI_CONNECTIONS;
constexpr size_t kHostMax = 80;
constexpr int kStallSeconds = 10;  // a send or an acknowledgement without progress

// The settings, sequence and record buffers belong to the producer. The xfer fields pass to the
// sender thread while busy is 1 and return to the producer when it drops to 0, so they need no
// lock of their own beyond the hand-over.
struct Connection {
  int block_size = kDefaultBlockSize;
  int mode = 1;
  int sndbuf_kib = 4096, rcvbuf_kib = 4096;
  uint16_t endian = 1;
  uint16_t port = 0;
  int overlap = 0;
  char host[kHostMax] = "";
  // Atomic because the sender thread can close the socket after a failed send while the producer
  // or a status query reads it.
  std::atomic<int> socket{0};  // 0: not connected
  std::mutex socket_lock;      // who closes or replaces the socket
  bool thread_created = false;
  uint32_t sequence = 0;

  // The hand-over to the sender thread.
  std::atomic<int> busy{0};
  int xfer_socket = 0;
  const unsigned char* xfer_data = nullptr;
  int xfer_bytes = 0;
  pthread_mutex_t start_mutex, done_mutex;
  pthread_cond_t start_cond, done_cond;

  unsigned char restart[kRestartSize];
  unsigned char ack_bytes[sizeof(ack)];
};

Connection g_conn[kConnections];
std::atomic<int> g_verbose{0};
std::atomic<int> g_nice{0};  // stored only

bool valid(int conn) { return conn >= 0 && conn < kConnections; }
bool verbose() { return g_verbose.load(std::memory_order_relaxed) != 0; }

// ---- reports ---------------------------------------------------------------

enum Severity { kInformation = 3, kFailure = 5 };

// "%d: %s\n" on standard output (information) or standard error, and the
// text to the message logger.
void report(int conn, Severity sev, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void report(int conn, Severity sev, const char* fmt, ...) {
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  FILE* f = sev == kInformation ? stdout : stderr;
  std::fprintf(f, "%d: %s\n", conn, text);
  std::fflush(f);
  // The logger may change errno, so the caller's value is put back after it.
  const int saved = errno;
  msgDefineMessage(0, MSG_C_QXLK, sev, 0, text);
  errno = saved;
}

// A failing system call: the last socket error first, then the text.
void system_failure(int conn, int error, const char* text) {
  report(conn, kFailure, "Transfer Error %d - %s", error, std::strerror(error));
  report(conn, kFailure, "%s", text);
}

void say(const char* fmt, int value) {
  std::printf(fmt, value);
  std::fflush(stdout);
}

// ---- mutexes and conditions ---------------------------------------------------

// A failed call names itself and its place: 1 the sender's wait for work,
// 2 its completion signal, 3 the hand-over, 4 TransferTxWait.
bool checked(int result, const char* call, int place) {
  // The pthread calls return their error number and do not set errno, so the result itself is
  // translated.
  if (result == 0) return true;
  std::printf("error in %s %d: %s\n", call, place, std::strerror(result));
  std::fflush(stdout);
  return false;
}

void lock(pthread_mutex_t* m, int place) { checked(pthread_mutex_lock(m), "pthread_mutex_lock", place); }
void unlock(pthread_mutex_t* m, int place) { checked(pthread_mutex_unlock(m), "pthread_mutex_unlock", place); }

// Returns with the mutex held in either case, and the callers test their condition again. After a
// failed wait the mutex is given up for a second, so the loop does not spin and the other side can
// get in.
void wait_on(pthread_cond_t* c, pthread_mutex_t* m, int place) {
  if (!checked(pthread_cond_wait(c, m), "pthread_cond_wait", place)) {
    unlock(m, place);
    sleep(1);
    lock(m, place);
  }
}

// ---- the socket ----------------------------------------------------------------

// Closes the socket when it is still `sock` (0: whatever it is).
void close_socket(Connection& c, int sock = 0) {
  std::lock_guard<std::mutex> guard(c.socket_lock);
  const int s = c.socket.load();
  // The sender names the socket it was using, so a late failure cannot close a newer connection
  // that has taken its place.
  if (s == 0 || (sock != 0 && s != sock)) return;
  close(s);
  c.socket.store(0);
}

// Waits, without a word, until the sender thread is idle.
void wait_idle(Connection& c) {
  if (!c.thread_created || c.busy.load() == 0) return;
  lock(&c.done_mutex, 4);
  while (c.busy.load() == 1) wait_on(&c.done_cond, &c.done_mutex, 4);
  unlock(&c.done_mutex, 4);
}

// A send or receive that makes no progress for this long fails.
void set_stall_limit(int sock) {
  // The limit shrinks with the test divisor: 1 gives 10 s, and 4 gives 2500000 us, split into 2 s
  // and 500000 us.
  const long us = kStallSeconds * 1000000L / plosk::vhsdaq::wait_divisor();
  timeval tv{us / 1000000, static_cast<suseconds_t>(us % 1000000)};
  setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// ---- the sender thread -------------------------------------------------------

void* Thread_Send(void* arg) {
  // The connection number travels in the pointer argument itself, so nothing has to be allocated
  // or kept alive for the thread.
  const int conn = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  Connection& c = g_conn[conn];
  bool announced = false;
  for (;;) {
    if (verbose()) {
      if (!announced) std::printf("pthread %d running\n", conn);
      announced = true;
      std::printf("Thread_Send waiting\n");
      std::fflush(stdout);
    }
    lock(&c.start_mutex, 1);
    while (c.busy.load() != 1) wait_on(&c.start_cond, &c.start_mutex, 1);
    // Copied under the mutex that hand_over holds while writing them. Testing busy before waiting
    // also catches a block handed over before this thread reached the wait.
    const int sock = c.xfer_socket;
    const unsigned char* data = c.xfer_data;
    const int bytes = c.xfer_bytes;
    unlock(&c.start_mutex, 1);

    if (verbose()) {
      std::printf("Thread_Send running\n");
      std::fflush(stdout);
    }
    int sent = 0;
    // The producer is not told of a failure directly. It finds the socket at 0 on its next block
    // and connects again.
    if (send_all(sock, data, bytes, &sent) != bytes) {
      system_failure(conn, errno, "send() failed: ");
      close_socket(c, sock);
    }
    if (verbose()) {
      std::printf("Thread_Send finishing\n");
      std::fflush(stdout);
    }
    // busy drops under the mutex the waiters hold while testing it. Otherwise the signal could
    // fall between a waiter's test and its wait, and the waiter would sleep on.
    lock(&c.done_mutex, 2);
    c.busy.store(0);
    checked(pthread_cond_signal(&c.done_cond), "pthread_cond_signal", 2);
    unlock(&c.done_mutex, 2);
  }
  return nullptr;
}

bool create_sender(int conn) {
  Connection& c = g_conn[conn];
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0) {
    report(conn, kFailure, "thread attribute");
    return false;
  }
  // The state, mutexes and conditions must be ready before pthread_create, because the new thread
  // uses them at once.
  c.busy.store(0);
  pthread_mutex_init(&c.start_mutex, nullptr);
  pthread_mutex_init(&c.done_mutex, nullptr);
  pthread_cond_init(&c.start_cond, nullptr);
  pthread_cond_init(&c.done_cond, nullptr);
  pthread_t thread;
  const int r = pthread_create(&thread, &attr, Thread_Send, reinterpret_cast<void*>(static_cast<intptr_t>(conn)));
  pthread_attr_destroy(&attr);
  if (r != 0) {
    system_failure(conn, r, "Client: Error creating pthread: ");
    return false;
  }
  // Set only after success. Until then the wait functions return without touching the mutexes,
  // which may not be initialised yet.
  c.thread_created = true;
  return true;
}

// Hands the block to the sender thread.
void hand_over(Connection& c, const unsigned char* bytes, int length) {
  // The sender must be idle, since a block still in flight would have its fields overwritten. Only
  // the pointer is passed, so the bytes must stay unchanged until busy is 0 again.
  lock(&c.start_mutex, 3);
  c.xfer_socket = c.socket.load();
  c.xfer_data = bytes;
  c.xfer_bytes = length;
  c.busy.store(1);
  checked(pthread_cond_signal(&c.start_cond), "pthread_cond_signal", 3);
  unlock(&c.start_mutex, 3);
}

// Sends on the producer's thread: 0, or -1 after reporting and closing.
int send_now(int conn, const unsigned char* bytes, int length) {
  Connection& c = g_conn[conn];
  int sent = 0;
  if (send_all(c.socket.load(), bytes, length, &sent) == length) return 0;
  system_failure(conn, errno, "send() failed: ");
  // Closes whatever socket is set. That is enough here, because transferMultiTxData has already
  // waited for the sender to be idle.
  close_socket(c);
  return -1;
}

}  // namespace

// ---- settings ------------------------------------------------------------------

extern "C" int transferMultiBlockSize(int conn, int size) {
  say("Setting Transfer Block Size %d\n", size);
  if (!valid(conn)) return -1;
  // Stored without a range check; transferMultiTxData compares it with each block's length.
  g_conn[conn].block_size = size;
  return 0;
}

extern "C" int transferMultiMode(int conn, int mode) {
  say("Setting Transfer Mode %d\n", mode);
  if (!valid(conn)) return -1;
  g_conn[conn].mode = mode;
  return 0;
}

extern "C" int transferMultiUseOverlap(int conn, int flag) {
  say("Setting Overlap Mode %d\n", flag);
  if (!valid(conn)) return -1;
  g_conn[conn].overlap = flag;
  return 0;
}

extern "C" int transferMultiNice(int value) {
  say("Setting nice %d\n", value);
  g_nice.store(value);
  return 0;
}

extern "C" int transferMultiPort(int conn, int port) {
  if (!valid(conn)) return -1;
  g_conn[conn].port = static_cast<uint16_t>(port);
  return 0;
}

extern "C" int transferMultiSetVerbose(int flag) {
  g_verbose.store(flag & 0xFFFF);
  return 0;
}

extern "C" void transferMultiClose(int conn) {
  if (!valid(conn)) return;
  // Lets a block in flight finish first, so the socket is not closed while the sender is using it.
  wait_idle(g_conn[conn]);
  close_socket(g_conn[conn]);
}

extern "C" int transferMultiStatus(int conn) { return valid(conn) ? g_conn[conn].socket.load() : 0; }

extern "C" int transferMultiBusy(int conn) { return valid(conn) ? g_conn[conn].busy.load() : 0; }

// Returns 1 if a block was still in flight and had to be waited for, otherwise 0. Afterwards the
// buffer handed over may be used again.
extern "C" int TransferTxWait(int conn) {
  if (!valid(conn)) return 0;
  Connection& c = g_conn[conn];
  if (verbose()) {
    std::printf("TransferTxWait waiting\n");
    std::fflush(stdout);
  }
  int waited = 0;
  if (c.thread_created) {
    lock(&c.done_mutex, 4);
    while (c.busy.load() == 1) {
      waited = 1;
      wait_on(&c.done_cond, &c.done_mutex, 4);
    }
    unlock(&c.done_mutex, 4);
  }
  if (verbose()) {
    std::printf("TransferTxWait complete\n");
    std::fflush(stdout);
  }
  return waited;
}

// ---- connecting ------------------------------------------------------------------

extern "C" int tsMultiOpenClient(int conn, const char* host) {
  // The result is 0 for success and failure alike, so callers look at the socket, which is
  // non-zero only once connected.
  if (!valid(conn)) return 0;
  Connection& c = g_conn[conn];
  report(conn, kInformation, "TCP transfer library version %s", kVersion);
  if (!c.thread_created && !create_sender(conn)) return 0;
  // A default is chosen only while the port is 0, and is then kept for later reconnections.
  if (c.port == 0) c.port = c.mode == 4 ? kDefaultPortMbs : c.mode == 6 ? kDefaultPortMode6 : kDefaultPort;

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(c.port);
  // A leading letter means a name to look up, and the first IPv4 address found is used. Anything
  // else must be a dotted IPv4 address such as 127.0.0.1.
  if (std::isalpha(static_cast<unsigned char>(host[0]))) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
      report(conn, kFailure, "Cannot resolve address [%s]: ", host);
      close_socket(c);
      return 0;
    }
    addr.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
  } else if (inet_pton(AF_INET, host, &addr.sin_addr) != 1) {
    report(conn, kFailure, "Cannot resolve address [%s]: ", host);
    close_socket(c);
    return 0;
  }

  const int sock = stream_socket();
  if (sock < 0) {
    system_failure(conn, errno, "Client: Error Opening socket: ");
    return 0;
  }
  int before = 0, after = 0;
  // The buffers are enlarged before connecting because TCP settles its window scaling during the
  // handshake. A failure here is reported, but the connection is still tried.
  int r = grow_buffer(sock, SO_SNDBUF, c.sndbuf_kib, &before, &after);
  if (r != 0) system_failure(conn, errno, r == 1 ? "getsockopt() #1 failed:  " : "getsockopt() #2 failed:  ");
  report(conn, kInformation, "TCP socket send buffer was %d - now %d", before, after);
  r = grow_buffer(sock, SO_RCVBUF, c.rcvbuf_kib, &before, &after);
  if (r != 0) system_failure(conn, errno, r == 1 ? "getsockopt() #3 failed:  " : "getsockopt() #4 failed:  ");
  report(conn, kInformation, "TCP socket receive buffer was %d - now %d", before, after);
  set_stall_limit(sock);

  report(conn, kInformation, "TCP socket created OK - now connecting to %s port %d", host, c.port);
  // The descriptor is still private at this point, so a failed attempt is closed directly and the
  // connection goes on reading as not connected.
  if (connect_fully(sock, addr) != 0) {
    system_failure(conn, errno, "connect() failed:  ");
    close(sock);
    return 0;
  }
  {
    std::lock_guard<std::mutex> guard(c.socket_lock);
    c.socket.store(sock);
  }
  report(conn, kInformation, "Connected to %s port %d", host, c.port);
  return 0;
}

extern "C" int clientMultiInit(int conn, const char* host) {
  if (!valid(conn)) return 0;
  Connection& c = g_conn[conn];
  // Each new connection numbers its blocks afresh, from 1 in mode 6 and from 0 in the others.
  c.sequence = c.mode == 6 ? 1 : 0;
  // A block still with the sender goes first: the socket it was handed is
  // not closed under it, nor another one put in its place.
  wait_idle(c);
  close_socket(c);
  // Reconnecting passes c.host itself, and snprintf must not copy a buffer onto itself, hence the
  // comparison of pointers.
  if (host != c.host) std::snprintf(c.host, sizeof c.host, "%s", host);
  return tsMultiOpenClient(conn, c.host);
}

extern "C" int transferMultiInit(int conn, const char* host) {
  if (!valid(conn)) return 0;
  if (host == nullptr || std::strlen(host) >= kHostMax) {
    // A cut host name could name another machine: refuse it whole.
    report(conn, kFailure, "Cannot resolve address [%s]: ", host ? host : "");
    return 0;
  }
  std::snprintf(g_conn[conn].host, kHostMax, "%s", host);
  clientMultiInit(conn, g_conn[conn].host);
  if (g_conn[conn].socket.load() == 0) return 0;
  // A negative length stands for the Restart record, which opens the exchange. In mode 6 the call
  // returns 0 with nothing sent.
  return transferMultiTxData(conn, nullptr, 0, -1);
}

// ---- blocks --------------------------------------------------------------------------

extern "C" int transferMultiTxData(int conn, void* data, int stream, int length) {
  // Except in modes 2 and 4, data needs kHeaderSize writable bytes in front of it. The result is
  // the acknowledgement code in mode 1, -1 for a length that does not fit, and 0 otherwise.
  if (!valid(conn)) return 0;
  Connection& c = g_conn[conn];
  wait_idle(c);  // nothing goes on the socket while a block is in flight
  if (c.socket.load() == 0) {
    clientMultiInit(conn, c.host);
    // The Restart has to reach the server before the first block of a new connection. The inner
    // call has a negative length, so it cannot recurse further, and the socket is tested again
    // because sending the Restart may have closed it.
    if (c.socket.load() != 0 && length >= 0) transferMultiTxData(conn, nullptr, 0, -1);
    if (c.socket.load() == 0) return 0;
  }
  // These modes put the caller's bytes on the wire without a header.
  const bool bare = c.mode == 2 || c.mode == 4;

  const unsigned char* out;
  int bytes;
  // Only mode 1 asks the server for an acknowledgement.
  uint16_t flags = c.mode == 1 ? 0 : kFlagNoAck;
  if (length < 0) {
    if (c.mode == 6) return 0;
    encode_restart(c.restart, flags, 0, static_cast<uint32_t>(c.block_size), c.mode == 4);
    out = c.restart;
    bytes = static_cast<int>(kRestartSize);
  } else {
    const int room = bare ? c.block_size : c.block_size - static_cast<int>(kHeaderSize);
    if (data == nullptr || room <= 0 || length > room) {
      // Data beyond the block would be cut without a trace, and a receiver
      // trusting the header's length would read past the block.
      report(conn, kFailure, "Transfer length %d does not fit block size %d", length, c.block_size);
      return -1;
    }
    if (bare) {
      if (stream == 0) return 0;
      out = static_cast<unsigned char*>(data);
    } else {
      // The header goes into the bytes just before the data, so both leave in one contiguous send
      // without copying the block.
      unsigned char* head = static_cast<unsigned char*>(data) - kHeaderSize;
      if (c.mode == 6) {
        encode_mode6(head, static_cast<uint32_t>(c.block_size), c.sequence);
      } else {
        transfer_block_header h{};
        h.hdr_flags = flags;
        h.hdr_stream = static_cast<uint16_t>(stream);
        h.hdr_endian = c.endian;
        h.hdr_sequence = c.sequence;
        h.hdr_blocklength = static_cast<uint32_t>(c.block_size);
        h.hdr_datalength = static_cast<uint32_t>(length);
        h.hdr_id1 = kId1;
        h.hdr_id2 = kId2;
        encode(h, head);
      }
      out = head;
    }
    // The whole block goes out however short the data is, so the buffer must extend to the full
    // block size. Where there is a data header, hdr_datalength says how much of it counts.
    bytes = c.block_size;
  }

  // Blocks with data go through the sender thread, except in mode 1, where the reply is awaited
  // anyway. Restarts and blocks of length 0 are sent directly on the caller's thread.
  if (length > 0 && c.mode != 1) {
    TransferTxWait(conn);
    if (verbose()) {
      std::printf("transferTxData sending\n");
      std::fflush(stdout);
    }
    hand_over(c, out, bytes);
    // Without overlap the call returns only when the sender is done, and the buffer is free again.
    // With overlap the caller must leave the buffer alone until TransferTxWait returns or
    // transferMultiBusy gives 0.
    if (!c.overlap) TransferTxWait(conn);
  } else if (send_now(conn, out, bytes) != 0) {
    return 0;
  }
  if (verbose()) {
    std::printf("Sent %d bytes to server\n", bytes);
    std::fflush(stdout);
  }
  if (bare) return 0;
  // Restarts sent by this code and blocks of stream 0 do not use up a number. The header was
  // encoded earlier, so raising the count cannot alter a block still being sent.
  if (stream > 0) ++c.sequence;
  if (c.mode == 6 || (flags & kFlagNoAck)) return 0;

  int got = 0;
  const int r = recv_exact(c.socket.load(), c.ack_bytes, sizeof c.ack_bytes, false, &got);
  // A connection that ends partway through the acknowledgement leaves no errno, so ECONNRESET is
  // reported for it. An end before the first byte is an orderly close and is handled below.
  if (r < 0 || (r == 0 && got > 0)) {
    system_failure(conn, r < 0 ? errno : ECONNRESET, "recv() failed: ");
    close_socket(c);
    return 0;
  }
  if (r == 0) {
    report(conn, kFailure, "Server closed connection");
    close_socket(c);
    return 0;
  }
  if (verbose()) {
    std::printf("Received %d bytes from server\n", r);
    std::fflush(stdout);
  }
  return decode_ack(c.ack_bytes).acq_code;
}
