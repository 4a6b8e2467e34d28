// dlreceiver: a data-link block server for tests and operators.  Reads the
// Restart block and the fixed-length blocks of every connection, answers
// with an ack where the sender asks for one (codes chosen per transfer), can
// close a connection or stop reading after a number of transfers, and
// records the bytes of each connection to a file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plosk_cli.h"
#include "byteorder.h"
#include "data_link.h"
#include "trusted_files.h"

namespace {

using namespace plosk;
using namespace plosk::datalink;
using Clock = std::chrono::steady_clock;

const char* const kUsage =
    "usage: dlreceiver [--port P] [--bind ADDR] [--record PREFIX] [--acks auto|never|always]\n"
    "                  [--ack-codes C1,C2,...] [--no-restart --block-size B]\n"
    "                  [--close-after N] [--stall-after N] [--stall-ms MS]\n"
    "                  [--connections N] [--quiet: no line per transfer]\n";

// Filled in once by parse() before any socket is opened; the rest of the program only reads it.
struct Options {
  int port = kDefaultPort;
  std::string bind = "127.0.0.1";
  std::string record;
  enum { kAuto, kNever, kAlways } acks = kAuto;
  std::vector<int> ack_codes;
  bool restart = true;
  int block_size = kDefaultBlockSize;
  long close_after = 0;  // on the first connection, after this many transfers
  long stall_after = 0;  // on the first connection, stop reading after this many
  long stall_ms = -1;    // how long to stop reading (-1: for good)
  int connections = 0;   // exit after this many connections ended (0: never)
  bool quiet = false;
};

// One accepted connection. want is the size of the transfer being gathered in buf and have the
// number of its bytes received so far. buf holds at least want bytes whenever recv runs, and recv
// is asked for want - have, so it cannot write past the end. An fd of -1 marks an ended connection
// that main's loop still has to erase.
struct Conn {
  int fd = -1;
  int number = -1;  // numbered when its first byte arrives
  int record_fd = -1;
  std::vector<unsigned char> buf;
  size_t want = 0;
  size_t have = 0;
  long transfers = 0;
  bool stalled = false;
  // Has a meaning only while stalled is set and --stall-ms is not negative.
  Clock::time_point stall_end{};
};

Options g_opt;
int g_next_conn = 0;
long g_acked = 0;  // acks sent in the whole run, indexes --ack-codes
int g_ended = 0;
// A signal handler may portably write only this kind of object; main's loop looks at it before
// each poll.
volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

// The default range admits negative numbers, which --stall-ms needs: -1 there means to stop
// reading for good.
long number_arg(const std::string& option, const char* s, long long low = INT32_MIN, long long high = INT32_MAX,
                const char* why = "not a number") {
  long long v = 0;
  if (!plosk::cli::number(s, low, high, &v, 0)) plosk::cli::bad_value(2, option.c_str(), s, why);
  return static_cast<long>(v);
}

void parse(int argc, char** argv) {
  plosk::cli::usage(argc, argv, kUsage);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Steps i onto the value, so the for loop goes on with the word after it.
    auto val = [&]() -> const char* {
      if (i + 1 >= argc) plosk::cli::refuse(2, "%s needs a value", a.c_str());
      return argv[++i];
    };
    if (a == "--port") g_opt.port = static_cast<int>(number_arg(a, val(), 1, 65535, "a port is 1 to 65535"));
    else if (a == "--bind") g_opt.bind = val();
    else if (a == "--record") g_opt.record = val();
    else if (a == "--acks") {
      std::string m = val();
      if (m == "auto") g_opt.acks = Options::kAuto;
      else if (m == "never") g_opt.acks = Options::kNever;
      else if (m == "always") g_opt.acks = Options::kAlways;
      else plosk::cli::bad_value(2, "--acks", m.c_str(), "auto, never or always");
    } else if (a == "--ack-codes") {
      std::string list = val();
      size_t pos = 0;
      // The test is <= so that the last piece, which has no comma after it, is still read. For
      // "5,0,7" the pieces start at 0, 2 and 4; the last sets comma to 5 and pos to 6, which ends
      // the loop.
      while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        g_opt.ack_codes.push_back(static_cast<int>(number_arg(a, list.substr(pos, comma - pos).c_str())));
        pos = comma + 1;
      }
    } else if (a == "--no-restart") g_opt.restart = false;
    else if (a == "--block-size") g_opt.block_size = static_cast<int>(number_arg(a, val(), 1, 64 << 20, "1 byte to 64 MiB"));
    else if (a == "--close-after") g_opt.close_after = number_arg(a, val());
    else if (a == "--stall-after") g_opt.stall_after = number_arg(a, val());
    else if (a == "--stall-ms") g_opt.stall_ms = number_arg(a, val());
    else if (a == "--connections") g_opt.connections = static_cast<int>(number_arg(a, val()));
    else if (a == "--quiet") g_opt.quiet = true;
    else plosk::cli::refuse(2, "unknown option %s", a.c_str());
  }
}

// Closes the descriptors but leaves the Conn in its vector, because callers still hold a reference
// to it; main erases it after the round. A connection that never sent a byte has no number, so it
// is neither reported nor counted towards --connections.
void end_conn(Conn& c, const char* why) {
  if (c.number >= 0) {
    std::printf("dlreceiver: connection %d %s after %ld transfers%s\n", c.number, why, c.transfers,
                  c.have ? " (part of a transfer lost)" : "");
    ++g_ended;
  }
  close(c.fd);
  if (c.record_fd >= 0) close(c.record_fd);
  c.fd = -1;
}

// write() may take only part of the bytes, so this loops until all are out. An interrupted call is
// repeated; a return of 0 counts as failure, which keeps the loop from spinning.
bool write_all(int fd, const void* p, size_t n) {
  auto* b = static_cast<const unsigned char*>(p);
  while (n > 0) {
    ssize_t w = write(fd, b, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    b += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// One whole transfer has arrived.  False: the connection ends.
bool transfer_done(Conn& c) {
  // Without --no-restart the first transfer is the Restart block, which has another layout: its
  // length field is at byte 12, while data blocks carry theirs at byte 16.
  bool first = c.transfers == 0 && g_opt.restart;
  ++c.transfers;
  // Cleared before any end_conn() below, so a connection ended here is not reported as having lost
  // part of a transfer.
  c.have = 0;
  uint16_t flags = load_be16(c.buf.data());
  bool want_ack = g_opt.acks == Options::kAlways ||
                  (g_opt.acks == Options::kAuto && !(flags & kFlagNoAck));
  if (!g_opt.quiet) {
    if (first)
      std::printf("dlreceiver: connection %d Restart block length %u\n", c.number, load_be32(c.buf.data() + 12));
    else
      std::printf("dlreceiver: connection %d transfer %ld stream %u sequence %u length %u\n", c.number,
                  c.transfers, load_be16(c.buf.data() + 2), load_be32(c.buf.data() + 8),
                  load_be32(c.buf.data() + 16));
  }
  if (first) {
    uint32_t len = load_be32(c.buf.data() + 12);
    // This number comes from the sender and becomes the size of buf, hence the 64 MiB ceiling.
    // Zero cannot be used either: a recv of 0 bytes returns 0, which read_conn takes for a close
    // by the sender.
    if (len == 0 || len > (64u << 20)) {
      std::fprintf(stderr, "dlreceiver: connection %d: block length %u refused\n", c.number, len);
      return false;
    }
    // From here on every transfer of this connection has this size.
    c.want = len;
  }
  // Comes before the ack, so the transfer that triggers the close is never answered. The Restart
  // block counts too: --close-after 3 closes after it and two data blocks.
  if (c.number == 0 && g_opt.close_after > 0 && c.transfers >= g_opt.close_after) {
    end_conn(c, "closed on request");
    return false;
  }
  if (want_ack) {
    ack a{};
    a.acq_flags = 1;
    // The codes are used up in the order the acks go out, across all connections. With --ack-codes
    // 0,5 the second ack carries 5 and the third and later ones 0.
    a.acq_code = static_cast<uint16_t>(
        g_acked < static_cast<long>(g_opt.ack_codes.size()) ? g_opt.ack_codes[g_acked] : 0);
    ++g_acked;
    unsigned char wire[sizeof(ack)];
    encode(a, wire);
    // A short send is treated as a failure too, since the sender would be left with half an ack.
    if (send(c.fd, wire, sizeof wire, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof wire)) {
      end_conn(c, "failed sending an ack");
      return false;
    }
  }
  // The test is == and not >=, so a connection whose stall has run out does not stall again at its
  // next transfer. The ack has already gone out by now.
  if (c.number == 0 && g_opt.stall_after > 0 && c.transfers == g_opt.stall_after) {
    c.stalled = true;
    if (g_opt.stall_ms >= 0) c.stall_end = Clock::now() + std::chrono::milliseconds(g_opt.stall_ms);
    if (!g_opt.quiet) std::printf("dlreceiver: connection %d stops reading\n", c.number);
  }
  std::fflush(stdout);
  // Done last because the header fields above are read from buf; it matters after the Restart
  // block, when want changes.
  c.buf.resize(c.want);
  return true;
}

void read_conn(Conn& c) {
  // Asks for no more than the rest of the current transfer, so bytes of the next one stay in the
  // socket until transfer_done() has set its size.
  ssize_t r = recv(c.fd, c.buf.data() + c.have, c.want - c.have, 0);
  if (r < 0 && errno == EINTR) return;
  if (r <= 0) {
    end_conn(c, r == 0 ? "closed by the sender" : "failed");
    return;
  }
  // Numbers follow the first byte received, not the accept, so a connection that opens and closes
  // silently does not use up number 0, the one --close-after and --stall-after act on.
  if (c.number < 0) {
    c.number = g_next_conn++;
    if (!g_opt.record.empty()) {
      std::string path = g_opt.record + "." + std::to_string(c.number);
      std::string why;
      c.record_fd = plosk::files::create_file(path.c_str(), O_WRONLY | O_TRUNC, 0644, why);
      // The connection carries on unrecorded, as record_fd stays -1.
      if (c.record_fd < 0) std::fprintf(stderr, "dlreceiver: cannot create %s\n", why.c_str());
    }
  }
  // Must run before have moves on: the new bytes start at buf + have. Recording piece by piece
  // also keeps the part of a transfer that never completes.
  if (c.record_fd >= 0 && !write_all(c.record_fd, c.buf.data() + c.have, static_cast<size_t>(r)))
    std::fprintf(stderr, "dlreceiver: recording failed: %s\n", std::strerror(errno));
  c.have += static_cast<size_t>(r);
  if (c.have == c.want) transfer_done(c);
}

}  // namespace

int main(int argc, char** argv) {
  parse(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets a restarted receiver bind the port while old connections on it are still in TIME_WAIT.
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(g_opt.port));
  if (inet_pton(AF_INET, g_opt.bind.c_str(), &addr.sin_addr) != 1) {
    std::fprintf(stderr, "dlreceiver: bad bind address %s\n", g_opt.bind.c_str());
    return 2;
  }
  if (bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(ls, 16) != 0) {
    std::fprintf(stderr, "dlreceiver: cannot listen on %s port %d: %s\n", g_opt.bind.c_str(), g_opt.port,
                 std::strerror(errno));
    return 1;
  }
  std::printf("dlreceiver: listening on %s port %d\n", g_opt.bind.c_str(), g_opt.port);
  // Output to a pipe is buffered in full, so without this a script waiting for the line would not
  // see it.
  std::fflush(stdout);

  std::vector<Conn> conns;
  while (!g_stop && (g_opt.connections == 0 || g_ended < g_opt.connections)) {
    // Rebuilt every round. Entry 0 is the listening socket, and entry k belongs to conns[which[k -
    // 1]], because stalled connections are left out and the two indexes drift apart.
    std::vector<pollfd> fds{{ls, POLLIN, 0}};
    std::vector<size_t> which;
    int timeout = -1;
    auto now = Clock::now();
    for (size_t i = 0; i < conns.size(); ++i) {
      Conn& c = conns[i];
      if (c.stalled && g_opt.stall_ms >= 0) {
        if (now >= c.stall_end) {
          c.stalled = false;
        } else {
          // The cast drops fractions, so 1 is added: with 2.7 ms left it gives 2 + 1 = 3. Without
          // it the last fraction would become a timeout of 0 and the loop would spin.
          auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(c.stall_end - now).count() + 1;
          if (timeout < 0 || ms < timeout) timeout = static_cast<int>(ms);
        }
      }
      if (c.stalled) continue;
      fds.push_back({c.fd, POLLIN, 0});
      which.push_back(i);
    }
    int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      // A signal ends the poll early; going round again lets the loop condition see g_stop.
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) {
      int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        Conn c;
        c.fd = fd;
        c.want = g_opt.restart ? kRestartSize : static_cast<size_t>(g_opt.block_size);
        c.buf.resize(c.want);
        // Appending keeps the indexes in which valid, and the new connection is first polled in
        // the next round.
        conns.push_back(std::move(c));
      }
    }
    for (size_t k = 1; k < fds.size(); ++k)
      if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) read_conn(conns[which[k - 1]]);
    // Only after all reads of this round, since erasing earlier would shift the connections that
    // which points to.
    std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
    std::fflush(stdout);
  }
  for (auto& c : conns) end_conn(c, "ended by dlreceiver");
  std::fflush(stdout);
  return 0;
}
