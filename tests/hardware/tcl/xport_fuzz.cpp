// Fuzz entry of the Xport link library's reply handling: the input is what
// a module sends back (then it closes), through a real loopback connection.
//  - slot build: byte 0 chooses the block size (8 times its value, so that
//    sizes beyond what the 1100-byte buffer holds occur), the rest is the
//    reply with its length header;
//  - fixed-reply build: bytes 0-1 give the reply length the caller asks for
//    (modulo 300, beyond the 256-byte buffer), the rest is the reply.
// A transaction may fail; a success must have taken exactly the reply the
// module sent, within the buffer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "xport.h"

namespace {

int listener = -1;
int port = 0;

void listen_once() {
  listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 4) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    std::abort();
  port = ntohs(addr.sin_port);
#if !XPORT_FIXED_REPLY
  XportInitUsers();
#endif
}

// The library's progress and error lines go nowhere while it runs.
struct Quiet {
  int out = dup(1), err = dup(2);
  Quiet() {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, 1);
    dup2(null, 2);
    close(null);
  }
  ~Quiet() {
    dup2(out, 1);
    dup2(err, 2);
    close(out);
    close(err);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (listener < 0) listen_once();
  constexpr size_t kHead = XPORT_FIXED_REPLY ? 2 : 1;
  if (size < kHead) return 0;
  const uint8_t* reply = data + kHead;
  const size_t reply_size = std::min<size_t>(size - kHead, 60000);

  Quiet quiet;
  XportPort(port);
#if !XPORT_FIXED_REPLY
  XportBlockSize(data[0] * 8);
#endif
  if (XportInit("127.0.0.1") != 0) std::abort();
  const int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer < 0) std::abort();
  for (size_t at = 0; at < reply_size;) {
    const ssize_t n = write(peer, reply + at, reply_size - at);
    if (n <= 0) std::abort();
    at += static_cast<size_t>(n);
  }
  shutdown(peer, SHUT_WR);

#if XPORT_FIXED_REPLY
  std::array<uint8_t, 256> buffer{};
  const int want = (data[0] << 8 | data[1]) % 300;
  int length = 7;
  if (XportTxData(buffer, &length, want) == 0) {
    const int expected = want < 1 ? 0 : want;
    if (length != expected || static_cast<size_t>(length) > reply_size ||
        std::memcmp(buffer.data(), reply, static_cast<size_t>(length)) != 0)
      std::abort();
  }
#else
  std::array<uint8_t, 1100> buffer{};
  int length = 8;
  if (XportTxData(buffer, &length) == 0) {
    const int announced = reply[1] << 16 | reply[2] << 8 | reply[3];
    if (length != 4 + announced || announced > data[0] * 8 || static_cast<size_t>(length) > buffer.size() ||
        std::memcmp(buffer.data(), reply, static_cast<size_t>(length)) != 0)
      std::abort();
  }
#endif
  XportClose();
  close(peer);
  return 0;
}
