// The input thread's run: it fills input buffers from the data-link server
// or the block-file reader, copies each block to output queue 0 when a
// channel takes the unfiltered stream, drops data-link blocks when the
// filter falls behind (marking the gap in the next block queued) and queues
// the blocks for the filter stages.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "blockfile.h"
#include "byteorder.h"
#include "data_link.h"
#include "filematch.h"
#include "filter.h"
#include "server_shell.h"
#include "vkndata.h"

namespace vknfilter {

// Place in sd->InRunInfo of the record being read; the disc selection sets it when it assigns a
// record, and the network source sets it to 0.
int input_record_index = 0;
// Zero means that no wildcard list is in use; otherwise it is the number, counted from 1, of the
// next entry of wild_files to open.
int input_wildcard_index = 0;

namespace {

using Open = int (*)(const char*);
using Read = int (*)(void*, int);
using Close = int (*)();

// The value 2 selects the block-file reader and any other value the data-link server;
// input_prego() takes it from the input channel.
int handler = 0;
// The three calls of the chosen source are null until the first input_prego(), which is why
// closing tests for null.
Open handler_open = nullptr;
Read handler_read = nullptr;
Close handler_close = nullptr;
// Set when a block is dropped, and cleared once a later block of at least 8 bytes has been marked;
// so several drops in a row give one mark.
bool block_lost = false;
void* held_output = nullptr;  // the next output buffer of queue 0 for the unfiltered copy

// ---- wildcard lists ----------------------------------------------------------

constexpr int kMaxWildcardFiles = 1024;
constexpr int kWildName = 31;
std::vector<std::string> wild_files;
// The list keeps bare file names, so this directory must stay unchanged while wild_files is worked
// through: each name is joined to it again.
char wild_directory[256] = "";
char wild_pattern[32] = "";
RunInfo* selecting = nullptr;  // the record dir_select() judges for

// ---- data-link server state ----------------------------------------------------

int listen_sock = -1;
// One sender is served at a time; -1 means that none is connected.
int conn_sock = -1;
std::string conn_peer;  // the sender's address and port, for the log
// True until the sender's first message, the Restart, has been read and its block length and byte
// order taken over.
bool just_connected = false;
// Bytes of the next transfer, header included: the Restart's size after a connection is accepted,
// then the length the Restart announced.
int block_length = 1024;
bool swap_data = false;
std::vector<unsigned char> restart_area;
plosk::server::NetSettings link_net;
// How long a sender may stay silent in the middle of a block before it is
// dropped for the next (setting VKNFILTER_DATALINK_STALL_SECONDS).
int stall_ms = 5000;

// The end of a block read: whole, the sender gone, a failure, or the
// sender given up (silent too long, or another sender waiting).
constexpr int kStalled = -2;
// Both codes lie below -1, so a given-up sender can be told from a receive error and from a closed
// connection (0).
constexpr int kTakenOver = -3;

// Reads errno, so it must run before any clean-up call that could change it.
void report_error(const char* what) { std::printf("%sError %d - %s\n", what, errno, std::strerror(errno)); }

// Leaves the listener open and can be called without a connection. The block length is set anew
// when the next sender is accepted.
void close_connection() {
  if (conn_sock >= 0) ::close(conn_sock);
  conn_sock = -1;
  just_connected = false;
}

}  // namespace

// ---- data-link server ---------------------------------------------------------

int link_restart_length(const unsigned char* restart, int read_length, bool* swap) {
  *swap = plosk::load_le16(restart + 4) != 1;
  // The announced length counts the whole block with its header, so it must lie between the header
  // size and the caller's limit; both ends are allowed.
  const uint32_t announced = plosk::load_be32(restart + 12);
  if (announced > static_cast<uint32_t>(read_length) || announced < plosk::datalink::kHeaderSize) return -1;
  return static_cast<int>(announced);
}

// Returns the data bytes behind the 32-byte header. With a block of 1024 bytes, a header count of
// 2000 is cut to 992. Swapping covers whole 8-byte items, so of 100 data bytes the first 96 are
// swapped and the last 4 stay as they came.
int link_block_data(unsigned char* block, int block_length, bool swap) {
  // Held in 64 bits so that a count of 2^31 or more stays positive and is cut to the upper limit
  // instead of turning negative and becoming 0.
  const int64_t said = static_cast<int64_t>(plosk::load_be32(block + 16));
  const int datalen = static_cast<int>(std::clamp<int64_t>(said, 0, std::max(block_length - 32, 0)));
  if (swap) blockfile::swap_items({block + 32, static_cast<size_t>(datalen / 8 * 8)}, 8);
  return datalen;
}

void input_ReportError() { report_error(""); }

int input_do_recv(int sock, void* buffer, int length, int flags) {
  return static_cast<int>(::recv(sock, buffer, static_cast<size_t>(length), flags));
}

// MSG_NOSIGNAL turns a send to a sender that has gone into an EPIPE error; without it SIGPIPE
// would by default end the process.
int input_do_send(int sock, const void* buffer, int length, int flags) {
  return static_cast<int>(::send(sock, buffer, static_cast<size_t>(length), flags | MSG_NOSIGNAL));
}

namespace {

// Receives exactly `length` bytes: the count, 0 when the peer closed, -1 on
// an error.  A connection that would block is waited for while the run goes
// on, so that a stalled sender never holds the thread past the run.  Once
// part of the transfer has come, a sender silent for longer than the stall
// limit is given up (kStalled), and so is one while another sender waits
// to connect (kTakenOver: a new sender takes over, as between blocks), so
// that a stalled sender holds up no other.  *part: the bytes that came.
int read_transfer(int sock, void* buffer, int length, int* part) {
  auto* p = static_cast<unsigned char*>(buffer);
  // A reference, so the caller's count is right at whichever return the transfer ends.
  int& got = *part;
  got = 0;
  auto last = std::chrono::steady_clock::now();
  while (got < length) {
    const int n = input_do_recv(sock, p + got, length - got, 0);
    if (n > 0) {
      got += n;
      // Each arrival restarts the stall clock: the limit applies to one silence, not to the whole
      // block, and a slow but steady sender is kept.
      last = std::chrono::steady_clock::now();
      continue;
    }
    // A close in the middle of a block also gives 0; *part tells how much had come.
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (get(sd->inputState) != GOING) return -1;
      if (got > 0 && std::chrono::steady_clock::now() - last > std::chrono::milliseconds(stall_ms)) return kStalled;
      fd_set r;
      FD_ZERO(&r);
      FD_SET(sock, &r);
      int top = sock;
      // The listener is watched once part of the block is in. Before that a waiting sender is left
      // to the select() of net_input_handler_read().
      if (got > 0 && listen_sock >= 0) {
        FD_SET(listen_sock, &r);
        top = std::max(top, listen_sock);
      }
      // Waking every 100 ms bounds the delay before the run state and the stall limit are looked
      // at again.
      timeval tv{0, 100000};
      // When both sockets are ready the data win, so a block whose bytes keep arriving is not cut
      // off by a new sender.
      if (::select(top + 1, &r, nullptr, nullptr, &tv) > 0 && got > 0 && listen_sock >= 0 &&
          FD_ISSET(listen_sock, &r) && !FD_ISSET(sock, &r))
        return kTakenOver;
      continue;
    }
    return -1;
  }
  return got;
}

}  // namespace

// Passes on the results of read_transfer() unchanged, including the two negative codes for a
// sender given up.
int ReadAndRespond(int sock, void* buffer, int length) {
  int part = 0;
  return read_transfer(sock, buffer, length, &part);
}

// Repeats partial sends until the whole buffer is out. On a failure it returns the last result of
// send(), not the bytes sent so far, so callers compare the result with the full length.
int WriteResponse(int sock, const void* buffer, int length) {
  const auto* p = static_cast<const unsigned char*>(buffer);
  int sent = 0;
  while (sent < length) {
    const int n = input_do_send(sock, p + sent, length - sent, 0);
    if (n > 0) {
      sent += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
  return sent;
}

// Any former listener and connection are closed first, which frees the port for the new bind. Each
// failure path reports first, while errno still holds, then closes the listener and returns -1.
// The accepted sender is dealt with later, in net_input_handler_read().
int net_input_handler_open(const char*) {
  std::printf("Starting the network interface\n");
  net_input_handler_close();
  listen_sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_sock < 0) {
    report_error("socket() failed: ");
    return -1;
  }
  // SO_REUSEADDR lets a restarted listener bind while old connections on the port are still in
  // TIME_WAIT. The receive buffer is set on the listener because accepted sockets inherit it.
  int on = 1, rcv = 65536;
  if (::setsockopt(listen_sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
    report_error("setsockopt SO_REUSEADDR failed: ");
    net_input_handler_close();
    return -1;
  }
  if (::setsockopt(listen_sock, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv) < 0) {
    report_error("setsockopt SO_RCVBUF failed:  ");
    net_input_handler_close();
    return -1;
  }
  // The listener binds to the address of a setting (default the loopback
  // address) and answers only the allowed senders (default this host; of
  // its users root and the filter's own).
  link_net = plosk::server::read_net_settings("VKNFILTER_DATALINK", "127.0.0.1", "127.0.0.1");
  if (!link_net.error.empty()) {
    std::printf("%s\n", link_net.error.c_str());
    net_input_handler_close();
    return -1;
  }
  stall_ms = 5000;
  // An unset or empty setting leaves the 5000 ms above; anything else must be a number to its last
  // character.
  if (const char* v = std::getenv("VKNFILTER_DATALINK_STALL_SECONDS"); v != nullptr && *v != '\0') {
    char* end = nullptr;
    const double s = std::strtod(v, &end);
    // Written as !(s > 0) so that NaN is refused as well. The upper limit of one day keeps the
    // milliseconds, at most 86400000, within an int.
    if (end == v || *end != '\0' || !(s > 0) || s > 86400) {
      std::printf("VKNFILTER_DATALINK_STALL_SECONDS is not a number of seconds: %s\n", v);
      net_input_handler_close();
      return -1;
    }
    stall_ms = static_cast<int>(s * 1000);
  }
  // The setting supplies the address; the port comes from the process record and is filled in
  // here, in network byte order.
  auto* a = reinterpret_cast<sockaddr_in*>(&link_net.bind);
  a->sin_port = htons(static_cast<uint16_t>(get(process.Tcp_Port)));
  if (::bind(listen_sock, reinterpret_cast<sockaddr*>(a), sizeof *a) < 0) {
    report_error("bind() failed: ");
    net_input_handler_close();
    return -1;
  }
  if (::listen(listen_sock, 5) < 0) {
    report_error("listen() failed: ");
    net_input_handler_close();
    return -1;
  }
  ::fcntl(listen_sock, F_SETFL, ::fcntl(listen_sock, F_GETFL) | O_NONBLOCK);
  std::printf("Velmo Data Link now listening on TCP port %d\n", get(process.Tcp_Port));
  // Blocks are received whole, header first, at the start of the input buffer, so their data begin
  // at byte 32. input_run() and the filter stages find the data through this offset.
  store(sd->inputbufferoffset, 32);
  return 0;
}

int net_input_handler_close() {
  close_connection();
  if (listen_sock >= 0) ::close(listen_sock);
  listen_sock = -1;
  return 0;
}

// The network has one endless record, so this succeeds each time it is asked; the run ends through
// inputState instead.
int get_next_net_input_record() {
  input_record_index = 0;
  std::snprintf(sd->InChannel.filename, sizeof sd->InChannel.filename, "NET");
  std::snprintf(sd->InChannel.volname, sizeof sd->InChannel.volname, "NET");
  sd->InChannel.status = 1;
  return 1;
}

// Each turn waits for one event and handles it: a new sender, the Restart or a data block. Returns
// the data length without the header, which may be 0, or -1. After -1 in a running run,
// input_run() asks for the next record, which closes the listener and opens it afresh. The length
// argument limits what a Restart may announce.
int net_input_handler_read(void* buffer, int length) {
  auto* p = static_cast<unsigned char*>(buffer);
  for (;;) {
    if (listen_sock < 0) return -1;
    fd_set r;
    FD_ZERO(&r);
    FD_SET(listen_sock, &r);
    int top = listen_sock;
    if (conn_sock >= 0) {
      FD_SET(conn_sock, &r);
      top = std::max(top, conn_sock);
    }
    timeval tv{0, 500000};
    const int n = ::select(top + 1, &r, nullptr, nullptr, &tv);
    if (n < 0) {
      if (errno == EINTR) continue;
      report_error("select() failed: ");
      // After a failed select() the set is undefined; cleared, it lets the turn fall through to
      // the next one without touching a socket.
      FD_ZERO(&r);
    }
    if (n == 0) {
      if (debug_level() >= 2) std::printf("Select returned no fds ready\n");
      if (get(sd->inputState) == GOING) continue;
      return -1;
    }
    // The listener is looked at before the data, so between blocks a new sender is accepted ahead
    // of the old one's waiting data.
    if (FD_ISSET(listen_sock, &r)) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      const int s = ::accept4(listen_sock, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (s < 0) {
        // The listener is non-blocking: a caller that vanished between select() and accept4()
        // gives one of these errors instead of holding the thread.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        report_error("accept() failed: ");
        return -1;
      }
      char host[INET_ADDRSTRLEN] = "";
      ::inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
      std::string refusal;
      // Admission is decided before the present connection is touched, so a refused sender cannot
      // displace the one being served.
      if (!plosk::server::admits(plosk::server::tcp_peer(s), &link_net.allowed, &link_net.users, &refusal)) {
        if (refusal == host)
          std::printf("refused connection from %s, port %d\n", host, ntohs(peer.sin_port));
        else
          std::printf("refused connection from %s\n", refusal.c_str());
        ::close(s);
        continue;
      }
      if (conn_sock >= 0) {
        close_connection();
        std::printf("closed existing connection\n");
      }
      conn_sock = s;
      conn_peer = std::string(host) + " port " + std::to_string(ntohs(peer.sin_port));
      ::fcntl(conn_sock, F_SETFL, ::fcntl(conn_sock, F_GETFL) | O_NONBLOCK);
      std::printf("accepted connection from %s, port %d\n", host, ntohs(peer.sin_port));
      // The length left from the former sender must not be used for this one: its first transfer
      // is a Restart of fixed size.
      block_length = static_cast<int>(plosk::datalink::kRestartSize);
      just_connected = true;
      continue;
    }
    if (conn_sock < 0 || !FD_ISSET(conn_sock, &r)) continue;
    // The Restart goes to a scratch area: it may be longer than the data
    // room of a small input buffer.
    unsigned char* into = p;
    if (just_connected) {
      restart_area.resize(static_cast<size_t>(block_length));
      into = restart_area.data();
    } else if (block_length > load(sd->inputbuffersize)) {
      std::printf("Input data length required too long ... %d\n", block_length);
      close_connection();
      return -1;
    }
    // The transfer starts at the beginning of the buffer, so the header lands in front of the data
    // and block_length is the full count to wait for.
    int part = 0;
    const int got = read_transfer(conn_sock, into, block_length, &part);
    if (got == kStalled || got == kTakenOver) {
      if (got == kStalled)
        std::printf("dropped the sender at %s: silent for %d ms in the middle of a block (%d of %d bytes)\n",
                    conn_peer.c_str(), stall_ms, part, block_length);
      else
        std::printf("closed the connection of %s for a new sender, in the middle of a block (%d of %d bytes)\n",
                    conn_peer.c_str(), part, block_length);
      // What came of the broken block is abandoned. After a takeover the new sender is still
      // pending on the listener and is accepted on the next turn.
      close_connection();
      continue;
    }
    if (got <= 0) {
      if (got == 0)
        std::printf("Client closed connection\n");
      else if (get(sd->inputState) == GOING) {
        report_error("recv() failed: ");
        std::printf("connection terminated\n");
      }
      close_connection();
      // A receive failure ends the read when the run is stopping; while it goes on, the listener
      // stays open for another sender.
      if (got < 0 && get(sd->inputState) != GOING) return -1;
      continue;
    }
    const uint16_t flags = plosk::load_be16(into);
    if (debug_level() >= 2) std::printf("After read :  flags %x ...\n", flags);
    // Unless the sender asked for none, the Restart and each data block are answered with 32 bytes
    // that begin with a big-endian 1, before their contents are examined.
    if ((flags & plosk::datalink::kFlagNoAck) == 0) {
      unsigned char ack[32] = {};
      plosk::store_be16(ack, 1);
      if (debug_level() >= 2) std::printf("Before writeresponse:  ret %x ...\n", got);
      const int sent = WriteResponse(conn_sock, ack, sizeof ack);
      if (sent != static_cast<int>(sizeof ack)) {
        if (sent < 0) {
          report_error("send() failed: ");
          std::printf("connection terminated\n");
        } else {
          std::printf("Client closed connection\n");
        }
        // A block whose answer could not be sent is not returned to the caller; the connection
        // ends and the listener waits for the next sender.
        close_connection();
        if (debug_level() >= 2) std::printf("After writeresponse:  ret %x ...\n", sent);
        continue;
      }
    }
    if (just_connected) {
      const int announced = link_restart_length(into, length, &swap_data);
      if (announced < 0) {
        std::printf("Input data length required too long ... %d\n", static_cast<int>(plosk::load_be32(into + 12)));
        close_connection();
        return -1;
      }
      // From here on each transfer has this length. The Restart itself yields no data, so the loop
      // goes round for the first block.
      block_length = announced;
      std::printf("Input data length set to %d ...\n", block_length);
      just_connected = false;
      continue;
    }
    // hdr_datalength as the transfer library writes it: the caller's data
    // length.  A count beyond the block is cut to what was received.
    const int datalen = link_block_data(p, block_length, swap_data);
    if (static_cast<int64_t>(plosk::load_be32(p + 16)) != datalen)
      std::printf("Input: block data length %u beyond the block, cut to %d\n", plosk::load_be32(p + 16), datalen);
    if (debug_level() >= 2) std::printf("Raw input %08x datalen %d ...\n", plosk::load_be32(p + 16), datalen);
    if (swap_data && debug_level() >= 2) std::printf("Word-swapped ...\n");
    return datalen;
  }
}

// ---- block-file records and wildcard lists ------------------------------------------

int is_disc_wildcard(const char* text) { return std::strpbrk(text, "*?") != nullptr; }

// Returns where the pattern starts in the name. "/data/run*" gives directory "/data", pattern
// "run*" and 6; "/run*" gives "/", "run*" and 1; "run*" gives ".", "run*" and 0.
int split_wildcard(const char* name) {
  const char* slash = std::strrchr(name, '/');
  // A pattern without a directory is looked for in the working directory.
  if (slash == nullptr) {
    std::snprintf(wild_directory, sizeof wild_directory, ".");
    std::snprintf(wild_pattern, sizeof wild_pattern, "%s", name);
    return 0;
  }
  const size_t dir = static_cast<size_t>(slash - name);
  if (dir == 0)
    std::snprintf(wild_directory, sizeof wild_directory, "/");
  else
    std::snprintf(wild_directory, sizeof wild_directory, "%.*s", static_cast<int>(std::min<size_t>(dir, 255)), name);
  std::snprintf(wild_pattern, sizeof wild_pattern, "%s", slash + 1);
  if (debug_level() >= 3) std::printf("Split_Wildcard: directory %s pattern %s\n", wild_directory, wild_pattern);
  return static_cast<int>(dir + 1);
}

// The file selection of the sort's run records, through a record of the
// sort's shape that carries this record's list and cursor.
int dir_select(const struct dirent* entry) {
  // Names with a leading dot are passed over, which also keeps out "." and "..". Without a record
  // in selecting nothing is chosen.
  if (entry->d_name[0] == '.' || selecting == nullptr) return 0;
  if (std::strlen(entry->d_name) > static_cast<size_t>(kWildName)) return 0;
  datarec d{};
  std::snprintf(d.file_name, sizeof d.file_name, "%s", selecting->file_name);
  std::memcpy(d.last_file_name, selecting->last_file_name, sizeof d.last_file_name);
  d.filename_pointer = selecting->filename_pointer;
  int ret = patternMatch(wild_pattern, entry->d_name);
  // The list-and-range match is tried when the plain pattern fails and the pattern holds a comma
  // or a dash.
  if (ret == 0 && std::strpbrk(wild_pattern, ",-") != nullptr) ret = is_fileok(wild_pattern, entry->d_name, &d) > 0;
  if (debug_on())
    std::printf(ret > 0 ? "Input stream: Selected %s ret %d\n" : "Input stream NoSelect: %s ret %d\n", entry->d_name,
                ret);
  return ret > 0;
}

// Fills wild_files from wild_directory through dir_select(), so the pattern and selecting must be
// set before. A directory that cannot be opened gives an empty list and 0.
int directory_match() {
  wild_files.clear();
  DIR* d = ::opendir(wild_directory);
  if (d == nullptr) return 0;
  while (const dirent* e = ::readdir(d)) {
    if (!dir_select(e)) continue;
    if (static_cast<int>(wild_files.size()) >= kMaxWildcardFiles) {
      std::printf("Wildcard file limit (%d) reached ... \n", kMaxWildcardFiles);
      break;
    }
    wild_files.emplace_back(e->d_name);
  }
  ::closedir(d);
  // readdir() has no useful order, so the files are sorted by name, byte by byte: "run10" comes
  // before "run2".
  std::sort(wild_files.begin(), wild_files.end());
  std::printf("Input Disc: %d wildcard files located ... \n", static_cast<int>(wild_files.size()));
  return static_cast<int>(wild_files.size());
}

// Puts the next name into the input channel and returns 1, or returns 0 when the list gives no
// further name. A record without wildcards gives its own name.
int get_next_input_filename() {
  RunInfo& rec = current_in();
  if (debug_on()) std::printf("Input: get_next_input_filename; Record=%d ... \n", input_record_index);
  // Index 1 with an empty list means that the directory has not been read for this record yet.
  // Taking a file moves the index on, so the scan is not repeated midway.
  if (input_wildcard_index == 1 && wild_files.empty()) {
    const int at = split_wildcard(rec.file_name);
    rec.filename_pointer = static_cast<int16_t>(at);
    // Patterns are matched against file names, not directories, so a directory part with a
    // wildcard or a dash selects nothing.
    if (std::strpbrk(wild_directory, "*?-") != nullptr) return 0;
    selecting = &rec;
    directory_match();
    selecting = nullptr;
  }
  if (input_wildcard_index > 0) {
    // With three files the index runs through 1, 2 and 3, and 4 ends the list; after an empty scan
    // 1 already does.
    if (input_wildcard_index > static_cast<int>(wild_files.size())) return 0;
    // The root directory is joined as an empty string, giving "/name" rather than "//name".
    const std::string name = std::string(std::strcmp(wild_directory, "/") == 0 ? "" : wild_directory) + "/" +
                             wild_files[static_cast<size_t>(input_wildcard_index - 1)];
    ++input_wildcard_index;
    if (name.size() >= sizeof sd->InChannel.filename) {
      std::printf("Input: file name too long: %s\n", name.c_str());
      return 0;
    }
    std::memcpy(sd->InChannel.filename, name.c_str(), name.size() + 1);
  } else {
    std::snprintf(sd->InChannel.filename, sizeof sd->InChannel.filename, "%s", rec.file_name);
  }
  std::snprintf(sd->InChannel.volname, sizeof sd->InChannel.volname, "%.7s", rec.vol_name);
  sd->InChannel.status = 1;
  return 1;
}

int get_next_disc_input_record() {
  // Newly set records replace the old ones, so a half-read wildcard list must go too, or files of
  // the former selection would follow.
  if (sd->NewInRunInfoRecords != 0) {
    sd->NewInRunInfoRecords = 0;
    wild_files.clear();
    input_wildcard_index = 0;
    disc_input_forget_stop();
  } else if (input_wildcard_index > 0) {
    if (get_next_input_filename() == 1) return 1;
    wild_files.clear();
    input_wildcard_index = 0;
    RunInfo& rec = current_in();
    // Equal block numbers mark the record as done, because the search below takes records whose
    // start lies before their end.
    rec.end_block = rec.start_block;
  }
  const int n = std::min(sd->NInRunInfoRecords, FILTER_RUNINFO);
  for (;;) {
    int r = 0;
    while (r < n && sd->InRunInfo[r].start_block >= sd->InRunInfo[r].end_block) ++r;
    if (r >= n) return 0;
    RunInfo& rec = sd->InRunInfo[r];
    std::printf("Get_next_disc_input_record; Record=%d start %d end %d ... \n", r, rec.start_block, rec.end_block);
    rec.assigned = 1;
    input_record_index = r;
    if (!is_disc_wildcard(rec.file_name)) {
      input_wildcard_index = 0;
      return get_next_input_filename();
    }
    input_wildcard_index = 1;
    wild_files.clear();
    // A pattern that yields no file retires its record and the search starts over. Each further
    // turn uses up one record, so the loop ends.
    if (get_next_input_filename() == 1) return 1;
    wild_files.clear();
    input_wildcard_index = 0;
    rec.end_block = rec.start_block;
  }
}

// ---- the run --------------------------------------------------------------------

void input_prego() {
  // A source still open from before must be closed here, while the handler pointers still belong
  // to it.
  if (sd->InChannel.status == 1) input_close();
  handler = sd->InChannel.handler;
  if (handler == 2) {
    handler_open = disc_input_handler_open;
    handler_read = disc_input_handler_read;
    handler_close = disc_input_handler_close;
  } else {
    handler_open = net_input_handler_open;
    handler_read = net_input_handler_read;
    handler_close = net_input_handler_close;
  }
  if (debug_on()) std::printf("Input prego: handler %d\n", handler);
}

// Closes the present source before choosing the next, so the caller must open the channel again
// after a nonzero result. Once the run is no longer GOING it returns 0 even if records remain.
int get_next_input_record() {
  if (handler_close != nullptr) handler_close();
  if (sd->NInRunInfoRecords <= 0 && handler == 2) {
    std::printf("Input: No run records defined ...\n");
    return 0;
  }
  if (get(sd->inputState) != GOING) return 0;
  const int ok = handler == 2 ? get_next_disc_input_record() : get_next_net_input_record();
  if (ok)
    std::printf("Next_Input_Record: %s\n", sd->InChannel.filename);
  else
    std::printf("Next_Input_Record: List completed ...\n");
  return ok;
}

namespace {

// Copies a block to output queue 0 for the channels of the unfiltered stream.
void copy_unfiltered(const unsigned char* data, int datalen) {
  // One output buffer is kept in hand between blocks. When none can be had, this block is missing
  // from the unfiltered stream but still goes on to the filter.
  if (held_output == nullptr) held_output = output_free_buffer_get(RAWDATA_QUEUE);
  if (held_output == nullptr) return;
  auto* out = static_cast<unsigned char*>(held_output);
  // Whole 8-byte items are copied, at most what fits behind the 32-byte header: 100 data bytes
  // give 96.
  int n = datalen & ~7;
  n = std::clamp(n, 0, load(sd->outputbuffersize) - 32);
  std::memcpy(out + 32, data, static_cast<size_t>(n));
  const uint64_t mode = RAWDATA_CHANNEL;
  std::memcpy(out, &mode, sizeof mode);
  std::memset(out + 8, 0, 24);
  output_ready_buffer_put(held_output, n, RAWDATA_QUEUE);
  if (debug_level() > 15) std::printf("Input: Dummy write\n");
  held_output = output_free_buffer_get(RAWDATA_QUEUE);
}

// The first item of a block after a gap becomes a data-break information
// item, unless it already is a time-sync item (code 3 or 4).
void mark_data_break(unsigned char* item) {
  // The type in the top two bits and the code in bits 52 to 55 are replaced, so the third hex
  // digit becomes D; the other bits of the item are kept.
  uint64_t w;
  std::memcpy(&w, item, 8);
  if (vkn::is_info(w) && (vkn::info_code(w) == 3 || vkn::info_code(w) == 4)) return;
  w = (w & ~(3ull << 62) & ~(0xFull << 52)) | (uint64_t{vkn::kInfo} << 62) | (13ull << 52);
  std::memcpy(item, &w, 8);
}

}  // namespace

// One run from GOINGREADY until the state leaves GOING. The thread holds at most one input buffer,
// kept across dropped blocks and changes of source, and gives it up either to the ready ring or
// back to the free ring.
void input_run() {
  void* buffer = nullptr;
  input_prego();
  block_lost = false;
  // A STOP written since the thread saw GOINGREADY stays in the word: the
  // run does not begin, and the thread answers the flush on its next turn.
  int ready = GOINGREADY;
  if (!__atomic_compare_exchange_n(&sd->inputState, &ready, GOING, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    return;
  bool open = false;
  if (get_next_input_record() != 0) {
    if (handler_open(sd->InChannel.filename) == 0) {
      sd->InChannel.status = 1;
      open = true;
    }
  }
  // Without an open source the reading loop is skipped and the stopped state is announced at once.
  if (!open) set(sd->inputState, STOPPED);
  while (get(sd->inputState) == GOING) {
    if (buffer == nullptr) {
      buffer = input_free_buffer_get();
      if (buffer == nullptr) {
        if (debug_on()) {
          const data_transfer at = input_free_indices();
          std::printf("Input: No free input buffers (start=%d end=%d)\n", at.start, at.end);
        }
        break;
      }
      if (debug_level() >= 2) std::printf("Input buffer: %p ready\n", buffer);
    }
    int len = handler_read(buffer, load(sd->outputbuffersize));
    if (len < 0) {
      if (debug_on()) std::printf("Input : Finished after %d blocks\n", static_cast<int>(counter(STAT_INPUT_BLOCKS)));
      bool reopened = false;
      // Tries records until one opens. A stop ends this as well, since get_next_input_record()
      // then returns 0.
      while (get_next_input_record() != 0) {
        if (handler_open(sd->InChannel.filename) == 0) {
          sd->InChannel.status = 1;
          reopened = true;
          break;
        }
        if (debug_on()) std::printf("Input: Open failure ...\n");
        if (handler == 2) continue;  // a file that cannot be opened: the next one
        break;
      }
      if (!reopened) {
        input_free_buffer_put(buffer);
        // Cleared because the buffer is already back in the free ring; the clean-up after the loop
        // would otherwise put it there twice.
        buffer = nullptr;
        std::printf("Input: EOD  ...\n");
        break;
      }
      continue;
    }
    auto* p = static_cast<unsigned char*>(buffer);
    const int offset = load(sd->inputbufferoffset);
    count(STAT_INPUT_BLOCKS);
    // The record's start block moves on with each block read, so it shows how far the record has
    // been worked through.
    ++current_in().start_block;
    // The copy comes before the decision to drop and before the gap mark, so the unfiltered stream
    // also holds blocks the filter loses, unmarked.
    if (load(sd->OutModeEnable[RAWDATA_CHANNEL]) != 0) copy_unfiltered(p + offset, len);
    // Blocks from files are exempt, since a file can wait. A network block is dropped when fewer
    // than two free buffers remain, if this mode is on.
    if (load(sd->input_reject_mode) != 0 && handler != 2 && input_freebuffers() < 2) {
      block_lost = true;
      count(STAT_INPUT_DROPPED);
      // Ten lost blocks are tolerated and the eleventh asks for the new state. Setting the flag to
      // -1 makes the request once, not for each further loss.
      if (load(sd->stop_on_flag) > 0 && counter(STAT_INPUT_DROPPED) > 10) {
        store(sd->stop_on_flag, -1);
        set(sd->new_state, 3);
      }
      if (debug_on()) std::printf("Input: Data buffer shortage, re-using ...\n");
      // The buffer is still held, and the next read overwrites the dropped block in it.
      continue;
    }
    // A block under 8 bytes has no whole item to mark, so the flag waits for a longer one.
    if (block_lost && len >= 8) {
      mark_data_break(p + offset);
      block_lost = false;
    }
    // From here the filter stages own the buffer; the gap mark must be written before this and the
    // pointer given up after it.
    input_ready_buffer_put(buffer, len);
    if (debug_level() >= 2) std::printf("Input ready: State %d ret %d\n", get(sd->inputState), len);
    buffer = nullptr;
  }
  // Reached with a buffer in hand when the state changed between two blocks; without this the pool
  // would lose one buffer per run.
  if (buffer != nullptr) input_free_buffer_put(buffer);
  while (get(sd->inputState) == GOING) eb::wait_msecs(100);
}

void input_close() {
  if (handler_close != nullptr) handler_close();
  // The output buffer taken ahead for the next unfiltered copy goes back unused, so that queue 0
  // has its full number again.
  if (held_output != nullptr) {
    output_free_buffer_put(held_output, RAWDATA_QUEUE);
    held_output = nullptr;
  }
  // Marks the channel closed, so the next input_prego() does not close it a second time.
  sd->InChannel.status = 0;
}

}  // namespace vknfilter
