// The server shell's entry for gSOAP control services, with a tiny service
// of one routine: bind address and allow-list, the local users served and
// the peer a routine sees, a stalled peer that waits alone, routines run one
// at a time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "as_user.h"
#include "soapH.h"
#include "slow_clients.h"
#include "soap_server.h"
#include "testsupport.h"
#include "tiny.nsmap"

using namespace plosk::test;
namespace srv = plosk::server;

namespace {

std::atomic<int> inside{0};
std::atomic<bool> overlapped{false};

}  // namespace

// "whoami" is answered with the uid of the request's peer.
int ns__echo(struct soap* soap, char* text, char** ret) {
  if (inside.fetch_add(1) != 0) overlapped = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const srv::Peer* peer = srv::current_peer();
  if (text && std::string(text) == "whoami")
    *ret = soap_strdup(soap, peer ? std::to_string(peer->uid).c_str() : "none");
  else
    *ret = soap_strdup(soap, text ? text : "");
  inside.fetch_sub(1);
  return SOAP_OK;
}

namespace {

constexpr int kPort = 15599;

// The service in a thread of its own, until stop().
class Tiny {
 public:
  explicit Tiny(const char* bind, const char* allowed, const char* users = "") {
    allowed_.add(allowed);
    if (*users) users_ = srv::UserList(), users_.add(users);
    settings_.bind_address = bind;
    settings_.port = kPort;
    settings_.allowed = &allowed_;
    settings_.users = &users_;
    settings_.request_seconds = 60;
    settings_.on_refused = [this](const std::string& peer) {
      std::lock_guard<std::mutex> l(m_);
      refused_.push_back(peer);
    };
    std::atomic<bool> ready{false};
    thread_ = std::thread([&, this] {
      srv::Signals signals;
      signals.open({SIGTERM});
      soap_init(&proto_);
      bound_ = server_.bind(&proto_, settings_);
      handle_ = pthread_self();
      ready = true;
      if (bound_)
        result_ = server_.run(
            &proto_, signals, [](int) { return false; }, soap_serve);
      soap_destroy(&proto_);
      soap_end(&proto_);
      soap_done(&proto_);
    });
    while (!ready) std::this_thread::yield();
  }
  ~Tiny() { stop(); }
  bool bound() const { return bound_; }
  int stop() {
    if (thread_.joinable()) {
      pthread_kill(handle_, SIGTERM);
      thread_.join();
    }
    return result_;
  }
  std::vector<std::string> refused() {
    std::lock_guard<std::mutex> l(m_);
    return refused_;
  }

 private:
  srv::PeerList allowed_;
  srv::UserList users_ = srv::UserList::defaults();
  srv::SoapSettings settings_;
  srv::SoapServer server_;
  struct soap proto_;
  std::thread thread_;
  pthread_t handle_{};
  bool bound_ = false;
  int result_ = -1;
  std::mutex m_;
  std::vector<std::string> refused_;
};

int connect_from(const char* from, const char* to = "127.0.0.1") {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from, &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(kPort);
  inet_pton(AF_INET, to, &dst.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string request(const std::string& text) {
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:ns=\"urn:tiny\">"
      "<SOAP-ENV:Body><ns:echo><text>" +
      text + "</text></ns:echo></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The whole answer to one request ("" when the connection failed).  The
// wait for it is well below the server's bound on a request, so an answer
// held up behind a stalled peer does not come in time.
std::string echo(const std::string& text, const char* from = "127.0.0.1") {
  const int fd = connect_from(from);
  if (fd < 0) return "";
  const timeval wait{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const std::string r = request(text);
  (void)!write(fd, r.data(), r.size());
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
  close(fd);
  return reply;
}

bool echoed(const std::string& reply, const std::string& text) {
  return reply.find("<ret>" + text + "</ret>") != std::string::npos;
}

TEST(SoapShell, ServesAllowedPeersOnTheBindAddress) {
  Tiny t("0.0.0.0", "127.0.0.1");
  ASSERT_TRUE(t.bound());
  EXPECT_TRUE(echoed(echo("hello"), "hello"));
  // Outside the allow-list: closed without an answer.
  EXPECT_EQ(echo("x", "127.0.0.2"), "");
  EXPECT_TRUE(eventually([&] { return t.refused() == std::vector<std::string>{"127.0.0.2"}; }));
  EXPECT_EQ(t.stop(), 0);
}

TEST(SoapShell, ServesRootAndTheListedUsersOnly) {
  {
    Tiny t("127.0.0.1", "127.0.0.1");
    ASSERT_TRUE(t.bound());
    // Root (the server's own user here) is served, and its routine sees it.
    EXPECT_TRUE(echoed(echo("whoami"), "0"));
    // Another local user is closed without an answer, and the refusal
    // names it.
    EXPECT_EQ(as_user(kOtherUid, [] { return echo("x"); }), "");
    EXPECT_TRUE(eventually([&] {
      const auto r = t.refused();
      return r.size() == 1 && r[0].rfind("127.0.0.1 port ", 0) == 0 &&
             r[0].find(" (uid 2002, not an allowed user)") != std::string::npos;
    }));
    EXPECT_EQ(t.stop(), 0);
  }
  Tiny t("127.0.0.1", "127.0.0.1", "2002");
  ASSERT_TRUE(t.bound());
  EXPECT_TRUE(echoed(as_user(kOtherUid, [] { return echo("whoami"); }), "2002"));
  EXPECT_EQ(echo("x"), "");
  EXPECT_EQ(t.stop(), 0);
}

TEST(SoapShell, BindsTheSettingsAddressOnly) {
  Tiny t("127.0.0.1", "127.0.0.0/8");
  ASSERT_TRUE(t.bound());
  EXPECT_TRUE(echoed(echo("a"), "a"));
  EXPECT_LT(connect_from("127.0.0.1", "127.0.0.2"), 0);
}

TEST(SoapShell, AStalledPeerWaitsAlone) {
  Tiny t("127.0.0.1", "127.0.0.1");
  ASSERT_TRUE(t.bound());
  // Half a request, then silence.
  const int stalled = connect_from("127.0.0.1");
  ASSERT_GE(stalled, 0);
  const std::string r = request("never");
  ASSERT_EQ(write(stalled, r.data(), r.size() / 2), static_cast<ssize_t>(r.size() / 2));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(echoed(echo("next" + std::to_string(i)), "next" + std::to_string(i)));
  close(stalled);
  EXPECT_EQ(t.stop(), 0);
}

// Slow clients that take every place and try to keep them (a byte a
// second each, connecting again when dropped) keep no quick request out:
// the one sending its request longest gives its place up to the next.
TEST(SoapShell, SlowClientsKeepNoQuickRequestOut) {
  Tiny t("127.0.0.1", "127.0.0.1");
  ASSERT_TRUE(t.bound());
  {
    SlowClients slow(kPort, 64);
    // Far quicker than the whole-request bound of the slow ones (60 s here).
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(echoed(echo("quick" + std::to_string(i)), "quick" + std::to_string(i)));
  }
  EXPECT_EQ(t.stop(), 0);
}

TEST(SoapShell, RoutinesRunOneAtATime) {
  Tiny t("127.0.0.1", "127.0.0.1");
  ASSERT_TRUE(t.bound());
  overlapped = false;
  std::atomic<int> good{0}, done{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < 6; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; i < 20; ++i) {
        const std::string text = "c" + std::to_string(c) + "i" + std::to_string(i);
        if (echoed(echo(text), text)) ++good;
      }
      // The clients end only after the server (a thread's end reuses
      // descriptors the sanitizer would take for the server's).
      ++done;
      while (!release) std::this_thread::yield();
    });
  while (done < 6) std::this_thread::yield();
  EXPECT_EQ(t.stop(), 0);
  release = true;
  for (auto& c : clients) c.join();
  EXPECT_EQ(good.load(), 120);
  EXPECT_FALSE(overlapped.load());
}

}  // namespace
