// The transfer library: sends fixed-length blocks over TCP to a block
// server.  Built twice from this file: the full release and, with
// TRANSFER_RELEASE_35, the reduced one linked by VKNFilter (4 slots, no
// mode 6, fewer settings, 32-bit counters, every message also logged).
#include "transfer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "data_link.h"
#include "link_socket.h"
#ifdef TRANSFER_RELEASE_35
#include "vorsk.h"
#endif

namespace {

using namespace plosk::datalink;

#ifdef TRANSFER_RELEASE_35
constexpr const char* kVersion = "3.5";
constexpr int kSlots = 4;
using Counter = uint32_t;
constexpr bool kHasMode6 = false;
#else
constexpr const char* kVersion = "3.12";
constexpr int kSlots = 8;
using Counter = uint64_t;
constexpr bool kHasMode6 = true;
#endif

constexpr size_t kHostMax = 80;

// Settings and connection of the current slot.
uint16_t Port = 0;
int BlockSize = kDefaultBlockSize;
int xfermode = 1;
int verbose = 0;
int tsSocket = 0;
char tsHost[kHostMax] = "";
Counter transferSequence[kStreams] = {};
#ifndef TRANSFER_RELEASE_35
int Endian = 1;
int SndBufSize = 4096;  // KiB
int RcvBufSize = 4096;  // KiB
int NoBlock = 0;
int NiceValue = 0;
int OverlapMode = 0;
#endif

char MsgBuf[256] = "";
unsigned char Ack[sizeof(ack)];
unsigned char Restart[kRestartSize];

// Saved state of every slot; slot 0 is in use from the start.
int CurrentUser = 0;
uint16_t UserPort[kSlots];
int UserBlockSize[kSlots];
int userxfermode[kSlots];
int UsertsSocket[kSlots];
Counter UsertransferSequence[kSlots][kStreams];
char UsertsHost[kSlots][kHostMax];
int UserInUse[kSlots] = {1};

bool mode6() { return kHasMode6 && xfermode == 6; }
bool headerless() { return xfermode == 2 || xfermode == 4; }

// ---- messages -------------------------------------------------------------

enum Severity { kInformation = 3, kFailure = 5 };

#ifdef TRANSFER_RELEASE_35
bool g_logging = true;
#endif

// Every message of the reduced release also goes to the message logger
// (class 11); after the first failed send the library stops logging.
void to_logger([[maybe_unused]] Severity sev, [[maybe_unused]] const char* text) {
#ifdef TRANSFER_RELEASE_35
  if (!g_logging) return;
  int saved = errno;
  std::string line(text);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  if (msgDefineMessage(0, MSG_C_QXLK, sev, 0, line.c_str()) == -1) {
    std::fprintf(stderr, "Couldn't log message (Errno: %d).\n", errno);
    g_logging = false;
  }
  errno = saved;
#endif
}

// A text into MsgBuf, then to standard output (information) or the error
// stream (failures) with "%s\n".
void report(Severity sev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void report(Severity sev, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(MsgBuf, sizeof MsgBuf, fmt, ap);
  va_end(ap);
  FILE* f = sev == kInformation ? stdout : stderr;
  std::fprintf(f, "%s\n", MsgBuf);
  std::fflush(f);
  to_logger(sev, MsgBuf);
}

// The lines of the setters, printed as they are.
void setting(const char* fmt, int value) {
  char line[128];
  std::snprintf(line, sizeof line, fmt, value);
  std::fputs(line, stdout);
  std::fflush(stdout);
  to_logger(kInformation, line);
}

// ---- socket helpers -------------------------------------------------------

void hex_dump(const unsigned char* p, int length) {
  int n = length < 64 ? length : 64;
  for (int i = 0; i < n; ++i) {
    std::printf(" 0x%02x", p[i]);
    if (i % 16 == 15) std::printf("\n");
  }
  if (n % 16 != 0) std::printf("\n");
}

// Sends the whole buffer; *sent counts the bytes that went.  The length, or
// -1 on failure.
int do_send(int sock, const unsigned char* bytes, int length, int* sent) {
  if (verbose) {
    std::printf("sending %d bytes\n", length);
    hex_dump(bytes, length);
    std::fflush(stdout);
  }
  return send_all(sock, bytes, length, sent);
}

// Receives exactly `length` bytes: the length, 0 if the peer closed first,
// -1 on failure.  On a non-blocking socket it waits for the data.
int do_recv(int sock, unsigned char* bytes, int length) { return recv_exact(sock, bytes, length, true); }

#ifndef TRANSFER_RELEASE_35
// Enlarges a socket buffer in 32 KiB steps up to `kib` KiB, stopping at the
// first refusal, and reports the sizes before and after.
void enlarge_buffer(int option, int kib, const char* text) {
  int before = 0, after = 0;
  if (grow_buffer(tsSocket, option, kib, &before, &after) != 0) {
    transferReportError();
    report(kFailure, "getsockopt() failed:  ");
  }
  report(kInformation, text, before, after);
}
#endif

// ---- connecting -----------------------------------------------------------

int tsOpenClient(const char* host) {
  report(kInformation, "TCP transfer library version %s", kVersion);
  if (Port == 0) Port = xfermode == 4 ? kDefaultPortMbs : mode6() ? kDefaultPortMode6 : kDefaultPort;

  sockaddr_in addr{};
  std::string name = host;  // the name the progress lines show
  if (std::isalpha(static_cast<unsigned char>(host[0]))) {
    hostent* he = gethostbyname(host);
    if (!he || he->h_addrtype != AF_INET || !he->h_addr_list[0]) {
      report(kFailure, "Cannot resolve address [%s]: ", host);
      transferClose();
      return -1;
    }
    addr.sin_family = AF_INET;
    std::memcpy(&addr.sin_addr, he->h_addr_list[0], sizeof addr.sin_addr);
#ifdef TRANSFER_RELEASE_35
    name = he->h_name;
#endif
  } else {
    // A dotted address, never looked up by name.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = inet_addr(host);
#ifdef TRANSFER_RELEASE_35
    hostent* he = gethostbyaddr(&addr.sin_addr, sizeof addr.sin_addr, AF_INET);
    if (!he) {
      report(kFailure, "Cannot resolve address [%s]: ", host);
      transferClose();
      return -1;
    }
    name = he->h_name;
#endif
  }
  addr.sin_port = htons(Port);

  // 0 means "not connected" in the slot state: the socket keeps off it.
  int sock = stream_socket();
  if (sock < 0) {
    transferReportError();
    report(kFailure, "Client: Error Opening socket: ");
    transferClose();
    return -1;
  }
  tsSocket = sock;

#ifdef TRANSFER_RELEASE_35
  {
    int before = 0, after = 0;
    socklen_t len = sizeof before;
    getsockopt(tsSocket, SOL_SOCKET, SO_SNDBUF, &before, &len);
    int bytes = 16 * BlockSize;
    setsockopt(tsSocket, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    len = sizeof after;
    getsockopt(tsSocket, SOL_SOCKET, SO_SNDBUF, &after, &len);
    report(kInformation, "TCP socket send buffer was %d - now %d", before, after);
  }
  report(kInformation, "TCP socket created OK - now connecting to %s", name.c_str());
#else
  enlarge_buffer(SO_SNDBUF, SndBufSize, "TCP socket send buffer was %d - now %d");
  enlarge_buffer(SO_RCVBUF, RcvBufSize, "TCP socket receive buffer was %d - now %d");
  report(kInformation, "TCP socket created OK - now connecting to %s port %d", name.c_str(), Port);
#endif

  if (connect_fully(tsSocket, addr) != 0) {
    transferReportError();
    report(kFailure, "connect() failed:  ");
    transferClose();
    return -1;
  }
#ifndef TRANSFER_RELEASE_35
  if (NoBlock) {
    int fl = fcntl(tsSocket, F_GETFL);
    if (fl < 0 || fcntl(tsSocket, F_SETFL, fl | O_NONBLOCK) != 0) {
      transferReportError();
      report(kFailure, "fcntl() failed:  ");
    }
  }
#endif
  report(kInformation, "Connected to %s port %d", name.c_str(), Port);
  return 0;
}

void reset_counters() {
  for (int s = 1; s < kStreams; ++s) transferSequence[s] = mode6() ? 1 : 0;
}

int clientInit(const char* host) {
  reset_counters();
  transferClose();
  if (host != tsHost) std::snprintf(tsHost, sizeof tsHost, "%s", host);
  return tsOpenClient(tsHost);
}

}  // namespace

// ---- settings -------------------------------------------------------------

namespace {

// A setting: the value kept and, when the setting has one, the line that
// reports it.
int apply(int& field, int value, const char* text) {
  field = value;
  if (text) setting(text, value);
  return 0;
}

}  // namespace

extern "C" int transferSetUser(int slot) {
  if (slot < 0 || slot >= kSlots) return -1;
  if (slot == CurrentUser) return 0;
  UserPort[CurrentUser] = Port;
  UserBlockSize[CurrentUser] = BlockSize;
  userxfermode[CurrentUser] = xfermode;
  UsertsSocket[CurrentUser] = tsSocket;
  std::memcpy(UsertransferSequence[CurrentUser], transferSequence, sizeof transferSequence);
  std::memcpy(UsertsHost[CurrentUser], tsHost, sizeof tsHost);
  CurrentUser = slot;

  bool restore = UserInUse[slot] != 0;
#ifdef TRANSFER_RELEASE_35
  restore = true;  // a new slot starts from its zeroed saved state
#endif
  UserInUse[slot] = 1;
  if (restore) {
    Port = UserPort[slot];
    BlockSize = UserBlockSize[slot];
    xfermode = userxfermode[slot];
    tsSocket = UsertsSocket[slot];
    std::memcpy(transferSequence, UsertransferSequence[slot], sizeof transferSequence);
    std::memcpy(tsHost, UsertsHost[slot], sizeof tsHost);
  } else {
    // A new slot keeps the current port, block size, mode and host.
    tsSocket = 0;
    std::memset(transferSequence, 0, sizeof transferSequence);
  }
  return 0;
}

extern "C" int transferPort(int port) {
  Port = static_cast<uint16_t>(port);
  return 0;
}

extern "C" int transferBlockSize(int bytes) { return apply(BlockSize, bytes, "Setting Transfer Block Size %d\n"); }
extern "C" int transferMode(int mode) { return apply(xfermode, mode, "Setting Transfer Mode %d\n"); }
extern "C" int transferSetVerbose(int flag) { return apply(verbose, flag & 0xFFFF, nullptr); }

#ifndef TRANSFER_RELEASE_35
extern "C" int transferEndian(int value) { return apply(Endian, value, "Setting Endian %d\n"); }
extern "C" int transferRcvBufSize(int kib) { return apply(RcvBufSize, kib, "Setting TCP receive buffer size %dK\n"); }
extern "C" int transferSndBufSize(int kib) { return apply(SndBufSize, kib, "Setting TCP send buffer size %dK\n"); }
extern "C" int transferBlockMode(int flag) { return apply(NoBlock, flag, "Setting Blocking Mode %d\n"); }
extern "C" int transferNice(int value) { return apply(NiceValue, value, "Setting nice %d\n"); }
extern "C" int transferUseOverlap(int mode) { return apply(OverlapMode, mode, "Setting Overlap Mode %d\n"); }
extern "C" int transferStatus(void) { return tsSocket; }
extern "C" int transferState(void) { return 0; }
#endif

// ---- connection and blocks ------------------------------------------------

extern "C" int transferInit(const char* host) {
  if (!host || std::strlen(host) >= kHostMax) {
    // A cut host name could name another machine: refuse it whole.
    report(kFailure, "Cannot resolve address [%s]: ", host ? host : "");
    transferClose();
    return -1;
  }
  std::snprintf(tsHost, sizeof tsHost, "%s", host);
  return transferTxRestart();
}

extern "C" int transferTxRestart(void) {
  int r = clientInit(tsHost);
  if (r != 0) return r;
  return transferTxData(nullptr, 0, -1);
}

extern "C" int transferTxData(void* data, int stream, int length) {
  if (tsSocket == 0) {
    transferTxRestart();
    if (tsSocket == 0) return -1;
  }
  if (static_cast<unsigned>(stream) > 4) return -3;

  const unsigned char* out;
  int bytes;
  if (length < 0) {
    if (mode6()) return 0;
    encode_restart(Restart, xfermode == 1 ? 0 : kFlagNoAck, static_cast<uint16_t>(stream),
                   static_cast<uint32_t>(BlockSize), xfermode == 4);
    out = Restart;
    bytes = static_cast<int>(kRestartSize);
  } else if (headerless()) {
    if (stream == 0) return 0;
    if (!data || BlockSize <= 0) {
      report(kFailure, "Transfer block size %d cannot be sent", BlockSize);
      return -1;
    }
    out = static_cast<unsigned char*>(data);
    bytes = BlockSize;
  } else {
    // The header goes in front of the data; the data must fit the block,
    // or a receiver trusting hdr_datalength would read past it.
    if (!data || BlockSize < static_cast<int>(kHeaderSize) ||
        length > BlockSize - static_cast<int>(kHeaderSize)) {
      report(kFailure, "Transfer length %d does not fit block size %d", length, BlockSize);
      return -1;
    }
    unsigned char* head = static_cast<unsigned char*>(data) - kHeaderSize;
    uint32_t seq = static_cast<uint32_t>(transferSequence[stream]);
    if (mode6()) {
      encode_mode6(head, static_cast<uint32_t>(BlockSize), seq);
    } else {
      transfer_block_header h{};
      h.hdr_flags = xfermode == 1 ? 0 : kFlagNoAck;
      h.hdr_stream = static_cast<uint16_t>(stream);
#ifdef TRANSFER_RELEASE_35
      h.hdr_endian = 1;
#else
      h.hdr_endian = static_cast<uint16_t>(Endian);
#endif
      h.hdr_sequence = seq;
      h.hdr_blocklength = static_cast<uint32_t>(BlockSize);
      h.hdr_datalength = static_cast<uint32_t>(length);
      h.hdr_id1 = kId1;
      h.hdr_id2 = kId2;
      encode(h, head);
    }
    out = head;
    bytes = BlockSize;
  }

  int sent = 0;
  if (do_send(tsSocket, out, bytes, &sent) != bytes) {
    int e = errno;
    transferReportError();
    report(kFailure, "send() failed: ");
#ifndef TRANSFER_RELEASE_35
    if (e == EAGAIN || e == EWOULDBLOCK) report(kFailure, "transfer: EAGAIN");
    if (e == ENOBUFS) report(kFailure, "transfer: ENOBUFS");
    // Nothing of the block went: the connection stays for the next one.
    // Part of it went: the receiver's framing is lost, so the connection
    // ends and the next call starts a new one with a Restart.
    if ((e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS) && sent == 0) {
      errno = e;
      return -1;
    }
#endif
    transferClose();
    errno = e;
    return -1;
  }
  if (verbose) {
    std::printf("Sent %d bytes to server\n", bytes);
    std::fflush(stdout);
  }

  if (headerless()) return 0;
  if (stream >= 1 && stream <= 4) ++transferSequence[stream];
  if (xfermode != 1) return 0;

  int r = do_recv(tsSocket, Ack, sizeof Ack);
  if (r < 0) {
    transferReportError();
    report(kFailure, "recv() failed: ");
    transferClose();
    return -1;
  }
  if (r == 0) {
    report(kFailure, "Server closed connection\n");
    transferClose();
    return -1;
  }
  if (verbose) {
    std::printf("Received %d bytes from server\n", r);
    std::fflush(stdout);
  }
  return decode_ack(Ack).acq_code;
}

extern "C" int transferTxReset(void) {
  reset_counters();
  return 0;
}

extern "C" void transferClose(void) {
  if (tsSocket != 0) close(tsSocket);
  tsSocket = 0;
}

extern "C" int transferTxWait(void) { return 0; }

extern "C" void transferReportError(void) {
  int e = errno;
  std::perror("Transfer Error - ");
  std::snprintf(MsgBuf, sizeof MsgBuf, "Error %d", e);
  char line[300];
  std::snprintf(line, sizeof line, "Transfer Error - : %s", std::strerror(e));
  to_logger(kFailure, line);
  errno = e;
}
