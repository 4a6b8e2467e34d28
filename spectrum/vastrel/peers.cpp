// The address the server binds to and the peers it serves.  The server
// checks no capability, so the network decides who may reach it.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "vastrel.h"

namespace vastrel {

namespace {

// Accepts an IPv4 address, an address with a prefix length, or a host name. Each false return
// comes before the first push_back, so a refused word leaves the list as it was.
bool add_rule(PeerSettings& s, const std::string& word) {
  std::string host = word;
  int prefix = 32;
  if (auto slash = word.find('/'); slash != std::string::npos) {
    host = word.substr(0, slash);
    char* end = nullptr;
    const long p = strtol(word.c_str() + slash + 1, &end, 10);
    if (end == word.c_str() + slash + 1 || *end || p < 0 || p > 32) return false;
    prefix = static_cast<int>(p);
  }
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined; a prefix of 8
  // shifts by 24 and gives 0xFF000000.
  const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) {
    s.allowed.push_back({ntohl(a.s_addr) & mask, mask});
    return true;
  }
  // A host name takes no prefix shorter than 32; each IPv4 address it resolves to becomes a rule
  // of its own.
  if (prefix != 32) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  for (addrinfo* r = res; r; r = r->ai_next)
    s.allowed.push_back({ntohl(reinterpret_cast<sockaddr_in*>(r->ai_addr)->sin_addr.s_addr), mask});
  freeaddrinfo(res);
  return true;
}

PeerSettings read_settings() {
  PeerSettings s;
  const char* bind = getenv("VASTREL_BIND_ADDRESS");
  in_addr a{};
  if (!bind || !*bind) {
    s.bind_address = htonl(INADDR_LOOPBACK);
  } else if (inet_pton(AF_INET, bind, &a) == 1) {
    s.bind_address = a.s_addr;
  } else {
    s.error = std::string("VASTREL_BIND_ADDRESS is not an IPv4 address: ") + bind;
    s.bind_address = htonl(INADDR_LOOPBACK);
  }
  const char* allowed = getenv("VASTREL_ALLOWED_HOSTS");
  if (!allowed || !*allowed) {
    // Rules are in host byte order, unlike bind_address, which is in network order.
    s.allowed.push_back({INADDR_LOOPBACK & 0xFF000000u, 0xFF000000u});
    return s;
  }
  std::string list = allowed;
  for (char& c : list)
    if (c == ',') c = ' ';
  std::istringstream in(list);
  std::string word;
  // An unusable word does not stop the loop: later words still add rules, and the first error is
  // the one kept.
  while (in >> word)
    if (!add_rule(s, word) && s.error.empty()) s.error = "VASTREL_ALLOWED_HOSTS: cannot use " + word;
  return s;
}

}  // namespace

// The environment is read once, at the first call; later changes to it have no effect.
const PeerSettings& peer_settings() {
  static const PeerSettings settings = read_settings();
  return settings;
}

bool peer_allowed(const sockaddr_in& peer) {
  if (peer.sin_family != AF_INET) return false;
  const uint32_t a = ntohl(peer.sin_addr.s_addr);
  for (const PeerRule& r : peer_settings().allowed)
    if ((a & r.mask) == r.network) return true;
  return false;
}

}  // namespace vastrel
