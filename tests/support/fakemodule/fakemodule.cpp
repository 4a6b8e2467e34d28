// fakemodule: a fake front-end module on TCP for the tests of the Tcl
// hardware packages.  It accepts connections, cuts the bytes it receives
// into frames, records every frame, and answers as a script, a device
// model or a random generator says.
//
//   fakemodule [--port P] [--bind ADDR] [--record FILE]
//              (--script FILE | --device xport|biasbox|vkni | --random SEED [--random-keep])
//              [--status B] [--version B]
//
// Prints "ready PORT" on standard output once it listens (--port 0: any
// free port).  The record file gets one line per event, written before any
// answer goes out: "accept N", "frame N HH HH ...", "drop N" (the fake
// closed connection N), "closed N" (the peer did).
//
// Script: one line per frame, in the order frames arrive on any connection:
//   LENGTH ACTION [BYTES...]
// LENGTH is a byte count, "counted" (6 bytes, then as many as bytes 4-5
// say, big-endian) or "any" (whatever has arrived).  ACTION is "reply"
// (send BYTES), "none" (no answer), "close" (close without answer) or
// "partial" (send BYTES, then close).  BYTES are hex bytes "HH", runs "NxHH"
// (N copies) and patches "@OFF=HH" (byte OFF of the answer built so far).
// Frames after the last line are recorded and not answered.
//
// Devices: "xport" answers an 8-byte get or set frame with the header
// 01 00 00 04 and the frame's last four bytes, and any write frame with
// 01 00 00 00.  "vkni" keeps a control byte (functions 1 write, 2 read) and
// answers status (3) and version (4) with --status and --version.
// "biasbox" keeps the table of the last Apply frame (function 4) and
// answers the status frame (function 2) with 198 bytes: the low byte of
// each channel's bias, gain and offset at 2+6i, 4+6i, 6+6i and the relay
// mask of channels 0-7 at 194.
//
// Random: for every frame, random bytes: a length-headed reply (announcing
// anything up to 0xFFFFFF), a bare run of bytes, or nothing; the connection
// is then closed, except after a complete length-headed reply with
// --random-keep.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "fakemodule: %s\n", why);
  std::fprintf(stderr,
               "usage: fakemodule [--port P] [--bind ADDR] [--record FILE]\n"
               "                  (--script FILE | --device xport|biasbox|vkni | --random SEED [--random-keep])\n"
               "                  [--status B] [--version B]\n");
  std::exit(2);
}

enum class Length { count, counted, any };
enum class Action { reply, none, close, partial };

struct Step {
  Length length = Length::any;
  size_t count = 0;
  Action action = Action::none;
  Bytes bytes;
};

bool parse_bytes(std::istringstream& in, Bytes& out) {
  std::string token;
  while (in >> token) {
    if (token[0] == '@') {
      const auto eq = token.find('=');
      if (eq == std::string::npos) return false;
      const size_t at = std::strtoul(token.c_str() + 1, nullptr, 10);
      if (at >= out.size()) return false;
      out[at] = static_cast<uint8_t>(std::strtoul(token.c_str() + eq + 1, nullptr, 16));
    } else if (const auto x = token.find('x'); x != std::string::npos && x > 0 && token[0] != '0') {
      const size_t n = std::strtoul(token.c_str(), nullptr, 10);
      out.insert(out.end(), n, static_cast<uint8_t>(std::strtoul(token.c_str() + x + 1, nullptr, 16)));
    } else {
      char* end = nullptr;
      const unsigned long v = std::strtoul(token.c_str(), &end, 16);
      if (*end != '\0' || v > 0xFF) return false;
      out.push_back(static_cast<uint8_t>(v));
    }
  }
  return true;
}

std::vector<Step> read_script(const char* path) {
  std::ifstream f(path);
  if (!f) usage("cannot read the script");
  std::vector<Step> steps;
  std::string line;
  while (std::getline(f, line)) {
    if (const auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream in(line);
    std::string length, action;
    if (!(in >> length)) continue;
    if (!(in >> action)) usage(("no action: " + line).c_str());
    Step s;
    if (length == "counted") s.length = Length::counted;
    else if (length == "any") s.length = Length::any;
    else {
      s.length = Length::count;
      s.count = std::strtoul(length.c_str(), nullptr, 10);
      if (s.count == 0) usage(("bad length: " + line).c_str());
    }
    if (action == "reply") s.action = Action::reply;
    else if (action == "none") s.action = Action::none;
    else if (action == "close") s.action = Action::close;
    else if (action == "partial") s.action = Action::partial;
    else usage(("bad action: " + line).c_str());
    if (!parse_bytes(in, s.bytes)) usage(("bad bytes: " + line).c_str());
    steps.push_back(std::move(s));
  }
  return steps;
}

struct Conn {
  int fd = -1;
  int number = 0;
  Bytes in;
};

struct Fake {
  enum class Mode { script, xport, biasbox, vkni, random } mode = Mode::script;
  std::vector<Step> steps;
  size_t next = 0;
  FILE* record = nullptr;
  std::mt19937 rng;
  bool random_keep = false;
  uint8_t vkni_control = 0, vkni_status = 0, vkni_version = 0;
  std::array<uint8_t, 196> biasbox_table{};  // channel block and relay mask of the last Apply
  int accepted = 0;

  void note(const char* format, int number, const uint8_t* data = nullptr, size_t size = 0) {
    if (record == nullptr) return;
    std::fprintf(record, format, number);
    for (size_t i = 0; i < size; ++i) std::fprintf(record, " %02x", data[i]);
    std::fputc('\n', record);
    std::fflush(record);
  }

  // The length of the frame at the head of `in`, or 0 while incomplete.
  size_t frame_length(const Bytes& in) const {
    if (in.empty()) return 0;
    auto counted = [&]() -> size_t {
      if (in.size() < 6) return 0;
      const size_t total = 6 + (size_t{in[4]} << 8 | in[5]);
      return in.size() >= total ? total : 0;
    };
    switch (mode) {
      case Mode::script:
        if (next >= steps.size()) return in.size();
        switch (steps[next].length) {
          case Length::count: return in.size() >= steps[next].count ? steps[next].count : 0;
          case Length::counted: return counted();
          case Length::any: return in.size();
        }
        return 0;
      case Mode::xport:
        if ((in[0] & 0x60) == 0x20) return in.size();
        return in.size() >= 8 ? 8 : 0;
      case Mode::biasbox:
      case Mode::vkni: return counted();
      case Mode::random: return in.size();
    }
    return 0;
  }

  static void send_all(int fd, const Bytes& b) {
    size_t at = 0;
    while (at < b.size()) {
      const ssize_t n = send(fd, b.data() + at, b.size() - at, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }

  // Answers one frame; false: close the connection.
  bool answer(Conn& c, const Bytes& frame) {
    switch (mode) {
      case Mode::script: {
        if (next >= steps.size()) return true;
        const Step& s = steps[next++];
        if (s.action == Action::reply || s.action == Action::partial) send_all(c.fd, s.bytes);
        return s.action == Action::reply || s.action == Action::none;
      }
      case Mode::xport:
        if (frame.size() == 8 && (frame[0] & 0x60) != 0x20)
          send_all(c.fd, {0x01, 0x00, 0x00, 0x04, frame[4], frame[5], frame[6], frame[7]});
        else
          send_all(c.fd, {0x01, 0x00, 0x00, 0x00});
        return true;
      case Mode::vkni: {
        const uint8_t function = frame.size() > 6 ? frame[6] : 0;
        if (function == 1 && frame.size() > 7) vkni_control = frame[7];
        if (function == 2) send_all(c.fd, {vkni_control});
        if (function == 3) send_all(c.fd, {vkni_status});
        if (function == 4) send_all(c.fd, {vkni_version});
        return true;
      }
      case Mode::biasbox: {
        const uint8_t function = frame.size() > 8 ? frame[8] : 0;
        if (function == 4 && frame.size() >= 9 + biasbox_table.size())
          std::copy(frame.begin() + 9, frame.begin() + 9 + biasbox_table.size(), biasbox_table.begin());
        if (function == 2) {
          Bytes reply(198, 0);
          for (size_t i = 0; i < 32; ++i) {
            reply[2 + 6 * i] = biasbox_table[6 * i];      // bias
            reply[4 + 6 * i] = biasbox_table[6 * i + 2];  // gain
            reply[6 + 6 * i] = biasbox_table[6 * i + 4];  // offset
          }
          reply[194] = biasbox_table[192];
          send_all(c.fd, reply);
        }
        return true;
      }
      case Mode::random: return random_answer(c);
    }
    return true;
  }

  bool random_answer(Conn& c) {
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    Bytes reply;
    bool complete = false;
    switch (pick(4)) {
      case 0:
      case 1: {
        // A length-headed reply; lengths near the limits come often.
        static constexpr uint32_t kLengths[] = {0, 1, 4, 1023, 1024, 1025, 1096, 1097, 0xFFFFFF};
        const uint32_t length = pick(3) == 0 ? pick(1200) : kLengths[pick(std::size(kLengths))];
        reply = {static_cast<uint8_t>(rng()), static_cast<uint8_t>(length >> 16),
                 static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
        const uint32_t body = length <= 1200 && pick(4) != 0 ? length : pick(1200);
        for (uint32_t i = 0; i < body; ++i) reply.push_back(static_cast<uint8_t>(rng()));
        complete = body == length;
        break;
      }
      case 2: {
        const uint32_t n = pick(400);
        for (uint32_t i = 0; i < n; ++i) reply.push_back(static_cast<uint8_t>(rng()));
        break;
      }
      default: break;
    }
    send_all(c.fd, reply);
    return complete && random_keep;
  }
};

volatile sig_atomic_t stop = 0;
void on_signal(int) { stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  Fake fake;
  int port = 10001;
  std::string bind = "127.0.0.1";
  const char* record = nullptr;
  bool chosen = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage(("no value for " + a).c_str());
      return argv[++i];
    };
    if (a == "--port") port = std::atoi(value());
    else if (a == "--bind") bind = value();
    else if (a == "--record") record = value();
    else if (a == "--script") {
      fake.mode = Fake::Mode::script;
      fake.steps = read_script(value());
      chosen = true;
    } else if (a == "--device") {
      const std::string d = value();
      if (d == "xport") fake.mode = Fake::Mode::xport;
      else if (d == "biasbox") fake.mode = Fake::Mode::biasbox;
      else if (d == "vkni") fake.mode = Fake::Mode::vkni;
      else usage("unknown device");
      chosen = true;
    } else if (a == "--random") {
      fake.mode = Fake::Mode::random;
      fake.rng.seed(static_cast<uint32_t>(std::strtoul(value(), nullptr, 0)));
      chosen = true;
    } else if (a == "--random-keep") fake.random_keep = true;
    else if (a == "--status") fake.vkni_status = static_cast<uint8_t>(std::strtoul(value(), nullptr, 0));
    else if (a == "--version") fake.vkni_version = static_cast<uint8_t>(std::strtoul(value(), nullptr, 0));
    else usage(("unknown option " + a).c_str());
  }
  if (!chosen) usage("give --script, --device or --random");
  if (record != nullptr && (fake.record = std::fopen(record, "a")) == nullptr) usage("cannot open the record file");

  // A fixture never outlives the test that started it.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  signal(SIGPIPE, SIG_IGN);

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, bind.c_str(), &addr.sin_addr) != 1) usage("bad bind address");
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 16) != 0) {
    std::perror("fakemodule: bind/listen");
    return 1;
  }
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("ready %d\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  std::vector<Conn> conns;
  while (!stop) {
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    for (const Conn& c : conns) fds.push_back({c.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 200) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        conns.push_back({fd, ++fake.accepted, {}});
        fake.note("accept %d", conns.back().number);
      }
    }
    for (size_t k = 1; k < fds.size(); ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Conn& c = conns[k - 1];
      uint8_t chunk[65536];
      const ssize_t n = recv(c.fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        fake.note("closed %d", c.number);
        close(c.fd);
        c.fd = -1;
        continue;
      }
      c.in.insert(c.in.end(), chunk, chunk + n);
      while (c.fd >= 0) {
        const size_t length = fake.frame_length(c.in);
        if (length == 0) break;
        const Bytes frame(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(length));
        c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(length));
        fake.note("frame %d", c.number, frame.data(), frame.size());
        if (!fake.answer(c, frame)) {
          fake.note("drop %d", c.number);
          close(c.fd);
          c.fd = -1;
        }
      }
    }
    std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
  }
  for (const Conn& c : conns) close(c.fd);
  close(listener);
  return 0;
}
