// The KLV client library against the test server on loopback (run in
// private namespaces: the servers use fixed ports).
#include <dirent.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "klv.h"
#include "klv_fake.h"
#include "testsupport.h"

namespace {

using plosk::test::bin_path;
using plosk::test::read_file;
using plosk::test::TempDir;

// Calls that get no answer fail after 2 s instead of 25.
const bool kShortTimeout = (setenv("KLVTIMEOUT", "2", 1), true);

using Fake = plosk::test::KlvFake;

// Asks the handle for one of its settings. CLNT_CONTROL writes through an untyped pointer, so this
// fits requests whose answer is a u_int, such as CLGET_PROG and CLGET_VERS; timeout_of is the
// counterpart for a timeval. A refused request fails the test but does not end it.
u_int control(CLIENT* h, int request) {
  u_int v = 0;
  EXPECT_TRUE(CLNT_CONTROL(h, request, reinterpret_cast<char*>(&v)));
  return v;
}

timeval timeout_of(CLIENT* h, int request) {
  timeval t{};
  EXPECT_TRUE(CLNT_CONTROL(h, request, reinterpret_cast<char*>(&t)));
  return t;
}

// Counts this process's descriptors from the names in /proc/self/fd, leaving out "." and "..". The
// directory stream being read is itself open and counted, so the tests compare two calls, where
// that extra one cancels out.
size_t open_descriptors() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// Takes the digit pairs in the order they are written: "0102..." gives the bytes 01, 02 and so on,
// without the reordering of strToCap. The text must hold at least 16 hexadecimal digits, as eight
// pairs are read.
CAP cap_of(const char* hex) {
  CAP c;
  for (int i = 0; i < 8; ++i) {
    unsigned b;
    std::sscanf(hex + 2 * i, "%2x", &b);
    c.theContentsOfThisBufferShouldNotBeReferenced[i] = static_cast<char>(b);
  }
  return c;
}

const char* const kHost = "127.0.0.1";

// All four servers run at once, so a ping sent to the wrong port is missed by the server that
// should have it. In these cases the program number is 28000000 plus the last three digits of the
// port reached: 10223 gives 28000223, 10 gives 28000010, and 11220 gives the same 28000220 as
// 10220.
TEST(KlvClient, PortRuleChoosesPortAndProgram) {
  Fake p10220(10220), p10223(10223), p10(10), p11220(11220);
  struct Case {
    int port;
    const Fake* server;
    u_int program;
  };
  const std::vector<Case> cases = {
      {0, &p10220, 28000220}, {3, &p10223, 28000223}, {10, &p10, 28000010}, {11220, &p11220, 28000220}};
  for (const Case& c : cases) {
    // Taken before the handle exists: the later count of exactly one more shows that creating a
    // handle sends no ping of its own and that klvPing sends one.
    const size_t before = c.server->count("proc=0 ");
    CLIENT* h = klvCreateClient2(kHost, c.port, 0);
    ASSERT_NE(h, nullptr) << c.port;
    EXPECT_EQ(control(h, CLGET_PROG), c.program) << c.port;
    EXPECT_EQ(control(h, CLGET_VERS), 2u);
    EXPECT_EQ(klvPing(h, 0), 0) << c.port;
    EXPECT_EQ(c.server->count("proc=0 vers=2"), before + 1) << c.port;
    klvCloseClient(h);
  }
  // Version 0 means 1; ports outside 0..65535 are refused.
  CLIENT* h = klvCreateClientVersion(kHost, 11220, 0, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(control(h, CLGET_VERS), 1u);
  klvCloseClient(h);
  for (int bad : {-1, -10220, 65536}) {
    errno = 0;
    EXPECT_EQ(klvCreateClient2(kHost, bad, 0), nullptr) << bad;
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(klvCreateClient2("no-such-host.invalid", 11220, 0), nullptr);
}

TEST(KlvClient, TimeoutsOfANewHandle) {
  // The total time-out is the one given (0: the default, here KLVTIMEOUT),
  // the retransmission interval 100 microseconds longer: one transmission.
  for (auto [given, seconds] : {std::pair{0, 2}, std::pair{7, 7}}) {
    // No server runs in this test: a handle is made without any exchange. KLVTIMEOUT is already 2
    // here, since kShortTimeout is initialised before the tests start, so a given 0 becomes 2
    // seconds.
    CLIENT* h = klvCreateClient(kHost, 11220, given);
    ASSERT_NE(h, nullptr);
    timeval total = timeout_of(h, CLGET_TIMEOUT), retry = timeout_of(h, CLGET_RETRY_TIMEOUT);
    EXPECT_EQ(total.tv_sec, seconds);
    EXPECT_EQ(total.tv_usec, 0);
    EXPECT_EQ(retry.tv_sec, seconds);
    EXPECT_EQ(retry.tv_usec, 100);
    klvCloseClient(h);
  }
}

TEST(KlvClient, OpenFallsBackToVersion1) {
  {
    // v1 and d1 live in this block so that their ports, 11220 and 10220, are free again when
    // servers of both versions are started on them further down.
    Fake v1(11220, {"--v1-only", "--define", "res", "x", "value"});
    CLIENT* h = klvOpenClient(kHost, 11220);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(control(h, CLGET_VERS), 1u);
    CAP cap{};
    char buffer[1024];
    EXPECT_EQ(klvReadRegister(h, &cap, "res", "x", buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "value");
    // Procedures 17 and 18 are not in version 1.
    errno = 0;
    EXPECT_EQ(klvReadClass(h, &cap, "res", "x", buffer), -1);
    EXPECT_EQ(errno, KLV_RPC_ERROR);
    VAL_LIST* list = nullptr;
    EXPECT_EQ(klvReadClasses(h, &cap, "res", "*", 0, 10, &list), -1);
    EXPECT_EQ(errno, KLV_RPC_ERROR);
    klvCloseClient(h);
    EXPECT_EQ(v1.count("vers=2"), 0u);
    EXPECT_EQ(v1.count("proc=0 vers=1"), 1u);

    // klvInitialise: the default port, version 2 or 1.
    Fake d1(10220, {"--v1-only"});
    h = klvInitialise(kHost);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(control(h, CLGET_VERS), 1u);
    EXPECT_EQ(control(h, CLGET_PROG), 28000220u);
    klvCloseClient(h);
  }
  Fake both(11220);
  CLIENT* h = klvOpenClient(kHost, 11220);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(control(h, CLGET_VERS), 2u);
  klvCloseClient(h);
  Fake d2(10220);
  h = klvInitialise(kHost);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(control(h, CLGET_VERS), 2u);
  klvCloseClient(h);
}

TEST(KlvClient, NoAnswerIsAnRpcError) {
  const size_t fds = open_descriptors();
  errno = 0;
  // Nothing listens on either port yet. The descriptor count after the two failed open calls shows
  // that they closed the sockets they had opened.
  EXPECT_EQ(klvOpenClient(kHost, 11220), nullptr);
  EXPECT_EQ(errno, KLV_RPC_ERROR);
  EXPECT_EQ(klvInitialise(kHost), nullptr);
  EXPECT_EQ(open_descriptors(), fds);

  // Procedure 5 is the register read. The server ignores just that one and still answers pings, so
  // the open succeeds and the failure comes from the read itself, after the 2-second time-out.
  Fake dropping(11220, {"--drop", "5", "--define", "res", "x", "v"});
  CLIENT* h = klvOpenClient(kHost, 11220);
  ASSERT_NE(h, nullptr);
  CAP cap{};
  char buffer[1024];
  errno = 0;
  EXPECT_EQ(klvReadRegister(h, &cap, "res", "x", buffer), -1);
  EXPECT_EQ(errno, KLV_RPC_ERROR);
  klvCloseClient(h);
  EXPECT_EQ(open_descriptors(), fds);
}

TEST(KlvClient, RegistersValuesAttributesClasses) {
  Fake fake(11220, {"--capability", "0102030405060708", "--define", "res", "seed", "s"});
  CLIENT* h = klvOpenClient(kHost, 11220);
  ASSERT_NE(h, nullptr);
  CAP cap;
  ASSERT_EQ(klvClaimResource(h, "res", &cap), 0);
  const CAP want = cap_of("0102030405060708");
  EXPECT_EQ(std::memcmp(&cap, &want, 8), 0);
  // Stands for a caller without the claim: refused while the resource is claimed, accepted once it
  // is freed at the end.
  CAP other{};
  // Cleared once for the next four failures: each expects a different value from the one before
  // (in use, not known, defined, invalid capability), so a stale errno could not pass.
  errno = 0;
  EXPECT_EQ(klvClaimResource(h, "res", &other), -1);
  EXPECT_EQ(errno, KLV_RESOURCE_IN_USE);
  EXPECT_EQ(klvClaimResource(h, "nothing", &other), -1);
  EXPECT_EQ(errno, KLV_RESOURCE_NOT_KNOWN);

  EXPECT_EQ(klvDefineRegister(h, &cap, "res", "x", "int"), 0);
  EXPECT_EQ(klvDefineRegister(h, &cap, "res", "x", "int"), -1);
  EXPECT_EQ(errno, KLV_REGISTER_DEFINED);
  EXPECT_EQ(klvDefineRegister(h, &other, "res", "y", "int"), -1);
  EXPECT_EQ(errno, KLV_CAPABILITY_INVALID);

  char buffer[1024];
  std::memset(buffer, '#', sizeof buffer);
  // An empty value: length 0, nothing copied.
  EXPECT_EQ(klvReadRegister(h, &cap, "res", "x", buffer), 0);
  EXPECT_EQ(buffer[0], '#');
  EXPECT_EQ(klvWriteRegister(h, &cap, "res", "x", 3, "abc"), 0);
  EXPECT_EQ(klvReadRegister(h, &cap, "res", "x", buffer), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  EXPECT_EQ(klvWriteAttribute(h, &cap, "res", "x", 2, "at"), 0);
  EXPECT_EQ(klvReadAttribute(h, &cap, "res", "x", buffer), 2);
  EXPECT_EQ(std::string(buffer, 2), "at");
  EXPECT_EQ(klvReadClass(h, &cap, "res", "x", buffer), 3);
  EXPECT_EQ(std::string(buffer, 3), "int");
  EXPECT_EQ(klvInitialiseRegister(h, &cap, "res", "x"), 0);
  EXPECT_EQ(klvReadRegister(h, &cap, "res", "x", buffer), 0);

  // The longest value the protocol carries, and one byte more (refused
  // before anything is sent).
  const std::string longest(1024, 'L');
  // 1024 bytes fill the caller's buffer exactly, so a read that added a terminating null would
  // write past its end.
  EXPECT_EQ(klvWriteRegister(h, &cap, "res", "x", 1024, longest.data()), 0);
  EXPECT_EQ(klvReadRegister(h, &cap, "res", "x", buffer), 1024);
  EXPECT_EQ(std::string(buffer, 1024), longest);
  // Procedure 6 is the register write. The count must not move over the three calls below: a value
  // of 1025 bytes, a negative length and a register name of 1025 characters are all turned down in
  // the client.
  const size_t writes = fake.count("proc=6 ");
  const std::string too_long(1025, 'L');
  errno = 0;
  EXPECT_EQ(klvWriteRegister(h, &cap, "res", "x", 1025, too_long.data()), -1);
  EXPECT_EQ(errno, KLV_RPC_ERROR);
  EXPECT_EQ(klvWriteRegister(h, &cap, "res", "x", -1, "a"), -1);
  EXPECT_EQ(klvWriteRegister(h, &cap, "res", std::string(1025, 'n').c_str(), 1, "a"), -1);
  EXPECT_EQ(fake.count("proc=6 "), writes);

  EXPECT_EQ(klvUndefineRegister(h, &cap, "res", "x"), 0);
  EXPECT_EQ(klvReadRegister(h, &cap, "res", "x", buffer), -1);
  EXPECT_EQ(errno, KLV_REGISTER_NOT_KNOWN);
  EXPECT_EQ(klvFreeResource(h, &cap, "res"), 0);
  // Freed: any capability again.
  EXPECT_EQ(klvReadRegister(h, &other, "res", "seed", buffer), 1);
  klvCloseClient(h);
}

// Both batches and the name list are fetched before their entries are compared; if a later call
// reused the storage of an earlier reply, the comparison would find the wrong entries.
TEST(KlvClient, ListsStayValidUntilFreeMemory) {
  Fake fake(11220, {"--fill", "res", "r", "30"});
  CLIENT* h = klvOpenClient(kHost, 11220);
  ASSERT_NE(h, nullptr);
  CAP cap{};
  VAL_LIST* first = nullptr;
  VAL_LIST* second = nullptr;
  // Returns 0 while matches remain, here after 10 of 30; the listings below that reach their end
  // return 1.
  ASSERT_EQ(klvReadRegisters(h, &cap, "res", "r*", 0, 10, &first), 0);
  int last = 0;
  // The cookie of the last entry is where the next batch starts.
  for (VAL_LIST* e = first; e; e = e->next) last = e->cookie;
  ASSERT_EQ(klvReadRegisters(h, &cap, "res", "r*", last, 10, &second), 0);
  REG_LIST* names = nullptr;
  ASSERT_EQ(klvInquireRegisters(h, &cap, "res", "r002*", 0, 100, &names), 1);
  // All three lists hold what their replies said.
  int i = 0;
  for (VAL_LIST* list : {first, second}) {
    // i runs on across both lists: first holds r0000 to r0009, second r0010 to r0019, so a gap or
    // an overlap between the batches shows as a wrong name.
    for (VAL_LIST* e = list; e; e = e->next, ++i) {
      char name[8];
      std::snprintf(name, sizeof name, "r%04d", i);
      EXPECT_STREQ(e->reg, name);
      EXPECT_EQ(std::string(e->value, e->length), "v" + std::to_string(i));
    }
  }
  EXPECT_EQ(i, 20);
  i = 20;
  for (REG_LIST* e = names; e; e = e->next, ++i) EXPECT_EQ(std::string(e->reg), "r00" + std::to_string(i));
  EXPECT_EQ(i, 30);
  // Releases the lists of the three calls together; first, second and names must not be read after
  // this.
  klvFreeMemory();
  klvFreeMemory();  // nothing left: harmless

  VAL_LIST* attributes = nullptr;
  ASSERT_EQ(klvReadAttributes(h, &cap, "res", "r0007", 0, 10, &attributes), 1);
  ASSERT_NE(attributes, nullptr);
  // A filled register with number n has the value vn, the attribute an and the class cn.
  EXPECT_EQ(std::string(attributes->value, attributes->length), "a7");
  VAL_LIST* classes = nullptr;
  ASSERT_EQ(klvReadClasses(h, &cap, "res", "r0007", 0, 10, &classes), 1);
  EXPECT_EQ(std::string(classes->value, classes->length), "c7");
  klvFreeMemory();

  // The pattern procedures act on every match.
  char buffer[1024];
  EXPECT_EQ(klvWriteRegisters(h, &cap, "res", "r001?", 1, "z"), 0);
  EXPECT_EQ(klvReadRegister(h, &cap, "res", "r0015", buffer), 1);
  EXPECT_EQ(buffer[0], 'z');
  EXPECT_EQ(klvWriteAttributes(h, &cap, "res", "r001?", 2, "zz"), 0);
  EXPECT_EQ(klvReadAttribute(h, &cap, "res", "r0013", buffer), 2);
  EXPECT_EQ(klvInitialiseRegisters(h, &cap, "res", "r001?"), 0);
  EXPECT_EQ(klvReadRegister(h, &cap, "res", "r0015", buffer), 0);
  EXPECT_EQ(klvUndefineRegisters(h, &cap, "res", "r002?"), 0);
  EXPECT_EQ(klvReadRegister(h, &cap, "res", "r0025", buffer), -1);
  EXPECT_EQ(errno, KLV_REGISTER_NOT_KNOWN);
  // Emptied with the group r001? but outside r002?, so it must still exist with length 0.
  EXPECT_EQ(klvReadRegister(h, &cap, "res", "r0019", buffer), 0);
  klvCloseClient(h);
}

TEST(KlvClient, AnyNonzeroStatusBecomesErrno) {
  // Large values must arrive in errno unchanged too, not just the small codes. Each server is
  // stopped at the end of its round, which frees port 11220 for the next.
  for (int status : {1, 7, 13, 14, 15, 99, 16777216}) {
    Fake fake(11220, {"--status", std::to_string(status)});
    CLIENT* h = klvOpenClient(kHost, 11220);
    ASSERT_NE(h, nullptr);
    CAP cap{};
    char buffer[1024];
    VAL_LIST* list = nullptr;
    REG_LIST* names = nullptr;
    // Each call's errno, checked right after the call.
    auto expect = [&](const char* what, int r) {
      // The library call runs as an argument, before this body, so errno still holds what that
      // call left.
      EXPECT_EQ(r, -1) << what << " " << status;
      EXPECT_EQ(errno, status) << what;
    };
    expect("claim", klvClaimResource(h, "res", &cap));
    expect("free", klvFreeResource(h, &cap, "res"));
    expect("read", klvReadRegister(h, &cap, "res", "x", buffer));
    expect("attribute", klvReadAttribute(h, &cap, "res", "x", buffer));
    expect("write", klvWriteRegister(h, &cap, "res", "x", 1, "v"));
    expect("define", klvDefineRegister(h, &cap, "res", "x", "c"));
    expect("list", klvReadRegisters(h, &cap, "res", "*", 0, 10, &list));
    expect("inquire", klvInquireRegisters(h, &cap, "res", "*", 0, 10, &names));
    expect("undefine", klvUndefineRegisters(h, &cap, "res", "*"));
    expect("class", klvReadClass(h, &cap, "res", "x", buffer));
    klvCloseClient(h);
  }
}

TEST(KlvClient, CloseReleasesTheSocket) {
  Fake fake(11220);
  const size_t fds = open_descriptors();
  std::vector<CLIENT*> handles;
  for (int i = 0; i < 5; ++i) handles.push_back(klvOpenClient(kHost, 11220));
  EXPECT_EQ(open_descriptors(), fds + 5);
  // A freed entry is used again.
  klvCloseClient(handles[2]);
  // Replaces the closed handle in the middle while its neighbours stay open; the loop then pings
  // all five to show that neither the close nor the reuse disturbed them.
  handles[2] = klvCreateClient2(kHost, 11220, 0);
  ASSERT_NE(handles[2], nullptr);
  for (CLIENT* h : handles) {
    EXPECT_EQ(klvNullProc(h), 0);
    klvCloseClient(h);
  }
  EXPECT_EQ(open_descriptors(), fds);
  // Null handles fail cleanly.
  CAP cap{};
  EXPECT_EQ(klvPing(nullptr, 0), -1);
  EXPECT_EQ(klvReadRegister(nullptr, &cap, "res", "x", nullptr), -1);
  EXPECT_EQ(errno, KLV_RPC_ERROR);
  klvCloseClient(nullptr);
}

}  // namespace
