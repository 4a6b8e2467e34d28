/*
 * Turns words of text into address rules, checks socket peers against them, and reads a service's
 * bind address and allowed peers from the environment. Rules and peers are both reduced to a
 * family and 4 or 16 address bytes in network order, so a peer can match only rules of its own
 * family. Host names are resolved while a list is being filled; a check afterwards only scans the
 * stored rules and sees no later change of a name's addresses.
 */
#include <arpa/inet.h>
#include <netdb.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "server_shell.h"

namespace plosk::server {

namespace {

// The family and address bytes of a peer; IPv4 seen through IPv6 as IPv4.
bool peer_bytes(const sockaddr* peer, socklen_t length, int* family, unsigned char bytes[16]) {
  if (!peer) return false;
  // The length must cover the family's whole structure before the address is read; a shorter one
  // ends in false.
  if (peer->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    *family = AF_INET;
    std::memcpy(bytes, &reinterpret_cast<const sockaddr_in*>(peer)->sin_addr, 4);
    return true;
  }
  if (peer->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(peer)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      *family = AF_INET;
      // A mapped address is ::ffff:a.b.c.d, so the IPv4 part is the last 4 of its 16 bytes.
      std::memcpy(bytes, a.s6_addr + 12, 4);
    } else {
      *family = AF_INET6;
      std::memcpy(bytes, a.s6_addr, 16);
    }
    return true;
  }
  return false;
}

bool prefix_matches(const unsigned char* a, const unsigned char* b, int bits) {
  const int whole = bits / 8;
  if (std::memcmp(a, b, static_cast<size_t>(whole)) != 0) return false;
  const int rest = bits % 8;
  // Needed for full-length prefixes too: at 128 bits, a[whole] would lie past the 16 bytes.
  if (rest == 0) return true;
  const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

PeerList PeerList::any() {
  PeerList p;
  p.everyone_ = true;
  return p;
}

bool PeerList::add_word(const std::string& word) {
  std::string host = word;
  // -1 means no prefix was written, which differs from /0.
  int prefix = -1;
  if (auto slash = word.find('/'); slash != std::string::npos) {
    host = word.substr(0, slash);
    char* end = nullptr;
    const long p = std::strtol(word.c_str() + slash + 1, &end, 10);
    if (end == word.c_str() + slash + 1 || *end || p < 0 || p > 128) return false;
    prefix = static_cast<int>(p);
  }
  Rule r{};
  if (inet_pton(AF_INET, host.c_str(), r.bytes) == 1) {
    if (prefix > 32) return false;
    r.family = AF_INET;
    r.prefix = prefix < 0 ? 32 : prefix;
    rules_.push_back(r);
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), r.bytes) == 1) {
    r.family = AF_INET6;
    r.prefix = prefix < 0 ? 128 : prefix;
    rules_.push_back(r);
    return true;
  }
  // A host name stands for its own addresses only.
  if (prefix >= 0 || host.empty()) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  for (addrinfo* a = res; a; a = a->ai_next) {
    Rule h{};
    if (!peer_bytes(a->ai_addr, a->ai_addrlen, &h.family, h.bytes)) continue;
    h.prefix = h.family == AF_INET ? 32 : 128;
    rules_.push_back(h);
  }
  freeaddrinfo(res);
  return true;
}

bool each_listed_word(std::string_view text, const std::function<bool(const std::string&)>& use, std::string* bad) {
  std::string word;
  bool ok = true;
  auto flush = [&] {
    if (word.empty()) return;
    // Testing ok keeps the first refused word in *bad when later ones are refused too.
    if (!use(word) && ok) {
      ok = false;
      if (bad) *bad = word;
    }
    word.clear();
  };
  for (char c : text) {
    if (c == ',' || std::isspace(static_cast<unsigned char>(c)))
      flush();
    else
      word += c;
  }
  // The last word has no separator after it to flush it.
  flush();
  return ok;
}

// Usable words are kept as rules even when another word makes the result false.
bool PeerList::add(std::string_view text, std::string* bad) {
  return each_listed_word(text, [this](const std::string& word) { return add_word(word); }, bad);
}

bool PeerList::allows(const sockaddr* peer, socklen_t length) const {
  // Comes before the address is looked at, so even a peer without one passes.
  if (everyone_) return true;
  int family = 0;
  unsigned char bytes[16];
  if (!peer_bytes(peer, length, &family, bytes)) return false;
  for (const Rule& r : rules_)
    if (r.family == family && prefix_matches(r.bytes, bytes, r.prefix)) return true;
  return false;
}

// Unlike matching, this leaves a mapped IPv4 peer in its IPv6 form.
std::string peer_text(const sockaddr* peer, socklen_t length) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (peer && peer->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in)))
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(peer)->sin_addr, text, sizeof text);
  else if (peer && peer->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6)))
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(peer)->sin6_addr, text, sizeof text);
  return text;
}

bool make_address(const char* text, uint16_t port, sockaddr_storage* out, socklen_t* length, Families families) {
  *out = sockaddr_storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(out);
  if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    *length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
  if (families == Families::kIPv4AndIPv6 && inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    *length = sizeof(sockaddr_in6);
    return true;
  }
  *out = sockaddr_storage{};
  *length = 0;
  return false;
}

void any_ipv4(sockaddr_storage* out, socklen_t* length) {
  *out = sockaddr_storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(out);
  v4->sin_family = AF_INET;
  v4->sin_addr.s_addr = htonl(INADDR_ANY);
  *length = sizeof(sockaddr_in);
}

NetSettings read_net_settings(const char* prefix, const char* default_bind, const char* default_allowed,
                              Families families) {
  NetSettings s;
  const std::string bind_name = std::string(prefix) + "_BIND_ADDRESS";
  const std::string hosts_name = std::string(prefix) + "_ALLOWED_HOSTS";
  const char* bind = std::getenv(bind_name.c_str());
  if (!bind || !*bind) bind = default_bind;
  // Port 0 is a placeholder; UdpServer::bind writes in each port it tries.
  if (!make_address(bind, 0, &s.bind, &s.bind_length, families)) {
    s.error = bind_name + (families == Families::kIPv4 ? " is not an IPv4 address: " : " is not an address: ") + bind;
    // The error stays set, but the bind address falls back to the default.
    make_address(default_bind, 0, &s.bind, &s.bind_length, families);
  }
  const char* allowed = std::getenv(hosts_name.c_str());
  if (!allowed || !*allowed) allowed = default_allowed;
  std::string bad;
  // The add comes first in the condition so that the list is filled even after a bind error, whose
  // message is kept.
  if (!s.allowed.add(allowed, &bad) && s.error.empty()) s.error = hosts_name + ": cannot use " + bad;
  s.users = read_users((std::string(prefix) + "_ALLOWED_USERS").c_str(), &s.error);
  return s;
}

}  // namespace plosk::server
