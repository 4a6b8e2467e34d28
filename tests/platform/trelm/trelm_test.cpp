// Network variables: sharing between processes, stable addresses, typed and
// size-checked attachment, release, and the netvar tool.  Runs in a private
// /dev/shm (isolated test), since variable names are global to the host.
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harlix.h"
#include "testsupport.h"
#include "trelm.h"
#include "trelm_store.h"

namespace {

using plosk::NetVarHeader;
using plosk::NetVarType;
namespace tr = plosk::trelm;
namespace pt = plosk::test;

// Looks at the file system directly, because readNetInt and the getNet calls would create a
// missing variable and so could not show that it is absent. `obj` keeps its leading slash, so
// "/netvar.Gone" becomes /dev/shm/netvar.Gone.
bool shm_exists(const std::string& obj) {
  struct stat st {};
  return ::stat(("/dev/shm" + obj).c_str(), &st) == 0;
}

// Runs the tool as a separate program, so whatever it sees or changes has passed through the
// shared objects and not through this process's own mappings.
pt::RunResult netvar(const std::vector<std::string>& args) {
  std::vector<std::string> argv{pt::bin_path("netvar")};
  argv.insert(argv.end(), args.begin(), args.end());
  return pt::run(argv);
}

// Runs `body` in a child process that has not touched any variable through
// this process's attachments of other names; its return value is the exit
// status.
int in_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  // _exit ends the child without the parent's exit handlers or a second flush of its buffered
  // output, and keeps the child from running on into the remaining tests.
  if (pid == 0) _exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives 128 plus the signal number, as a shell reports it, so a crash
  // cannot pass for one of the small codes a body returns.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Writes an object of the variable naming scheme with arbitrary content.
void make_object(const std::string& name, const void* data, size_t len) {
  // Goes around the library on purpose, so that a test can plant headers the library would not
  // write. A failed ASSERT returns from this function only; the calling test carries on.
  std::string obj = tr::object_name(name);
  int fd = ::shm_open(obj.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // With len 0 the object stays empty, which is how the "Unfinished" case is made.
  if (len) {
    ASSERT_EQ(::write(fd, data, len), static_cast<ssize_t>(len));
  }
  ::close(fd);
}

// Builds a header that describes a finished variable of `count` elements. Tests then spoil one
// field, or the object's size, so that a refusal can be put down to that one fault.
NetVarHeader good_header(NetVarType type, uint32_t count) {
  NetVarHeader h{};
  h.magic = plosk::kNetVarMagic;
  h.version = plosk::kNetVarVersion;
  h.type = static_cast<uint16_t>(type);
  h.state = plosk::kNetVarReady;
  h.elem_size = tr::element_size(type);
  h.count = count;
  return h;
}

TEST(TrelmNames, ObjectNamesAreFlatAndReversible) {
  struct Case {
    std::string name, object;
  };
  // Bytes such as '/', '%', space, newline and 0xFF become % and two upper-case hex digits.
  // Escaping '%' itself is what keeps the mapping reversible: otherwise a variable really named
  // "a%2Fb" would share an object with "a/b".
  const Case cases[] = {
      {"EXEC_Action", "/netvar.EXEC_Action"},
      {"VastrelBlock.10230", "/netvar.VastrelBlock.10230"},
      {"VastrelLengths1110.10230", "/netvar.VastrelLengths1110.10230"},
      {"a/b", "/netvar.a%2Fb"},
      {"/lead", "/netvar.%2Flead"},
      {"100%", "/netvar.100%25"},
      {"two words\n", "/netvar.two%20words%0A"},
      {"..", "/netvar..."},
      {"\xff", "/netvar.%FF"},
  };
  for (const auto& c : cases) {
    std::string obj = tr::object_name(c.name);
    EXPECT_EQ(obj, c.object) << c.name;
    // A second slash would make the name unusable as a single entry in /dev/shm.
    EXPECT_EQ(obj.find('/', 1), std::string::npos) << c.name;
    // substr(1) drops the leading slash, since variable_name takes the bare directory entry.
    EXPECT_EQ(tr::variable_name(obj.substr(1)), c.name) << c.name;
  }
  // An empty result means that the name cannot be used. The limit counts encoded bytes: "netvar."
  // takes 7, so 248 more give 255, the longest file name Linux allows, and 249 are one too many.
  // 83 slashes take three bytes each, 249 in all, and fail although the name itself is short.
  EXPECT_EQ(tr::object_name(""), "");
  EXPECT_NE(tr::object_name(std::string(248, 'x')), "");
  EXPECT_EQ(tr::object_name(std::string(249, 'x')), "");
  EXPECT_EQ(tr::object_name(std::string(83, '/')), "");  // 249 bytes encoded
  // Entries that this scheme does not write are not variables.
  for (const char* e : {"netvar.", "other", "VastrelBlock.1", "netvar.a%2", "netvar.a%zz",
                        "netvar.%41", "netvar.a%2f", "netvar.a b"})
    EXPECT_FALSE(tr::variable_name(e).has_value()) << e;

  // errno is cleared once only. The expected values then alternate between EINVAL and
  // ENAMETOOLONG, so a code left over from the previous call cannot satisfy the next check.
  errno = 0;
  EXPECT_EQ(getNetIntMem(""), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(getNetIntMem(std::string(300, 'n').c_str()), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(getNetIntMem(nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST(TrelmShare, ProcessesSeeEachOthersWrites) {
  int* p = getNetIntMem("Shared");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p, 0);
  EXPECT_TRUE(shm_exists("/netvar.Shared"));

  // p was obtained before the tool ran, so the 42 must show up through a mapping this process
  // already holds, and the -7 must travel the other way.
  auto r = netvar({"set", "Shared", "42"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(*p, 42);
  *p = -7;
  r = netvar({"get", "Shared"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "-7\n");

  // A process that creates a variable first; this one attaches it after.
  EXPECT_EQ(in_child([] {
              // Asking for element 3 is enough to create the variable with elements 0 to 3. The
              // pointer returned is to element 3 itself, so q[0] here is what the parent reads
              // below.
              int* q = getNetIntArrayMem("FromChild", 3);
              if (!q) return 1;
              q[0] = 1234;
              return assignNetString("FromChildText", 0, 1, "hello") == 0 ? 0 : 2;
            }),
            0);
  int* q = getNetIntArrayMem("FromChild", 3);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(*q, 1234);
  char* s = getNetStringMem("FromChildText");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "hello");
  // And a write here reaches a process that already holds the address.
  int fds[2];
  // The pipe fixes the order: the parent sends its byte only after storing 77, and the child looks
  // only after that byte arrives. Either process may be the one that creates "Ping".
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Attached before the read, so that the child tests an address it already holds and not a
    // fresh attachment made after the write.
    int* c = getNetIntMem("Ping");
    char b;
    ::close(fds[1]);
    // The child has closed its own write end, so if the parent gives up early the read returns 0
    // and the child exits with 3 instead of hanging.
    if (::read(fds[0], &b, 1) != 1) _exit(3);
    _exit(c && *c == 77 ? 0 : 1);
  }
  ::close(fds[0]);
  int* ping = getNetIntMem("Ping");
  ASSERT_NE(ping, nullptr);
  *ping = 77;
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  ::close(fds[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(TrelmShare, ConcurrentCreationAndGrowthGiveOneVariable) {
  constexpr int kChildren = 8, kRounds = 2000;
  // The pipe is a starting gate. No byte is ever written: the read returns 0 once every copy of
  // the write end is closed, which lets the children reach the creation calls at nearly the same
  // moment.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> pids;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      char b;
      if (::read(gate[0], &b, 1) != 0) _exit(3);  // released when the parent closes
      int* race = getNetIntMem("Race");
      // Each child also grows another variable to a different length.
      int* grown = getNetIntArrayMem("Grown", c * 100 + 50);
      // Element 0 of "Grown" serves as a second counter while other children may still be growing
      // the variable. Increments made through an outdated copy would be missing from the total.
      int* first = getNetIntMem("Grown");
      if (!race || !grown || !first) _exit(1);
      for (int i = 0; i < kRounds; ++i) {
        // Eight processes add to the same int, so a plain ++ could lose increments and spoil the
        // exact total.
        std::atomic_ref<int>(*race).fetch_add(1);
        std::atomic_ref<int>(*first).fetch_add(1);
      }
      *grown = c + 1;
      _exit(0);
    }
    // Only the parent gets here, because each child leaves through _exit.
    pids.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  int race = 0;
  ASSERT_EQ(readNetInt("Race", 0, 1, &race), 0);
  // 8 children times 2000 rounds make 16000. Had two children each created their own object, part
  // of the sum would be missing.
  EXPECT_EQ(race, kChildren * kRounds);
  // The last child asks for index 7 * 100 + 50 = 750, so the variable must end with 751 elements
  // whatever order the children grew it in. The marks sit at 50, 150 and so on up to 750, clear of
  // the counter in element 0.
  std::vector<int> grown((kChildren - 1) * 100 + 51);
  ASSERT_EQ(readNetInt("Grown", 0, static_cast<int>(grown.size()), grown.data()), 0);
  EXPECT_EQ(grown[0], kChildren * kRounds);
  for (int c = 0; c < kChildren; ++c) EXPECT_EQ(grown[c * 100 + 50], c + 1) << c;
  auto v = tr::attach("Grown", NetVarType::Int, 1, false);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->count, grown.size());
}

TEST(TrelmShare, AddressesStayValidWhenTheVariableGrows) {
  int* p0 = getNetIntMem("Stable");
  ASSERT_NE(p0, nullptr);
  // While the variable keeps its size, asking again gives the same address, and index 0 of the
  // array call is that same element.
  EXPECT_EQ(getNetIntMem("Stable"), p0);
  EXPECT_EQ(getNetIntArrayMem("Stable", 0), p0);

  // The new address may lie in another mapping than p0, so the test compares contents by name and
  // does not subtract pointers.
  int* far = getNetIntArrayMem("Stable", 999);  // grows here
  ASSERT_NE(far, nullptr);
  *far = 5;
  *p0 = 11;
  int got[2] = {};
  ASSERT_EQ(readNetInt("Stable", 0, 1, &got[0]), 0);
  ASSERT_EQ(readNetInt("Stable", 999, 1, &got[1]), 0);
  EXPECT_EQ(got[0], 11);
  EXPECT_EQ(got[1], 5);
  int* again = getNetIntMem("Stable");
  *again = 12;
  EXPECT_EQ(*p0, 12);  // two mappings, one variable

  // Grown by another process: the old addresses still reach it.
  auto r = netvar({"set", "Stable", "5000", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  *p0 = 13;
  ASSERT_EQ(readNetInt("Stable", 5000, 1, &got[1]), 0);
  EXPECT_EQ(got[1], 3);
  r = netvar({"get", "Stable", "0"});
  EXPECT_EQ(r.out, "13\n");
  EXPECT_EQ(netvar({"get", "Stable", "999"}).out, "5\n");

  // Growing one element at a time keeps every address and costs few
  // mappings.
  std::vector<int*> addrs;
  // Every address is kept and written once, so a mapping that was moved or dropped during growth
  // would show up as a wrong value or a crash in the sampled check below.
  for (int i = 0; i < 20000; ++i) {
    int* e = getNetIntArrayMem("Creep", i);
    ASSERT_NE(e, nullptr) << i;
    *e = i;
    addrs.push_back(e);
  }
  for (int i = 0; i < 20000; i += 997) EXPECT_EQ(*addrs[i], i);
  int last = 0;
  ASSERT_EQ(readNetInt("Creep", 19999, 1, &last), 0);
  EXPECT_EQ(last, 19999);
  // Each mapping of the object has a line with its path in this file. The data is 80000 bytes,
  // about 20 pages of 4096, so the limit of 40 leaves room for a mapping per page but not for one
  // per call.
  std::string maps = pt::read_file("/proc/self/maps");
  size_t mappings = 0;
  for (size_t pos = 0; (pos = maps.find("netvar.Creep", pos)) != std::string::npos; ++pos) ++mappings;
  EXPECT_LE(mappings, 40u);
}

TEST(TrelmTypes, ReadAndAssignEveryType) {
  // Elements index .. index + count - 1 are set; the variable is created
  // with that many elements.
  ASSERT_EQ(assignNetInt("Ints", 2, 3, 9), 0);
  // The sixth int lies outside the five that are read. Its -1 must survive, which shows that the
  // read stops at its count.
  int ints[6] = {-1, -1, -1, -1, -1, -1};
  ASSERT_EQ(readNetInt("Ints", 0, 5, ints), 0);
  EXPECT_EQ(std::vector<int>(ints, ints + 6), (std::vector<int>{0, 0, 9, 9, 9, -1}));
  EXPECT_EQ(tr::attach("Ints", NetVarType::Int, 1, false)->count, 5u);

  // Reading a missing variable creates it, zeroed.
  int fresh = -1;
  // Index 3 with count 1 needs elements 0 to 3, hence the count of 4 below.
  ASSERT_EQ(readNetInt("FreshRead", 3, 1, &fresh), 0);
  EXPECT_EQ(fresh, 0);
  EXPECT_EQ(tr::attach("FreshRead", NetVarType::Int, 1, false)->count, 4u);

  // The type of `value` picks the buffer type, so each call must pass a value of exactly the
  // element type; the casts below see to that. Element 0 is left unassigned and must read as zero,
  // while elements 1 and 2 hold the value.
  auto round_trip = [](auto value, auto assign, auto read, const char* name) {
    decltype(value) out[3]{};
    ASSERT_EQ(assign(name, 1, 2, value), 0) << name;
    ASSERT_EQ(read(name, 0, 3, out), 0) << name;
    EXPECT_EQ(out[0], decltype(value){}) << name;
    EXPECT_EQ(out[1], value) << name;
    EXPECT_EQ(out[2], value) << name;
  };
  // The values are picked to expose a wrong width or sign: 250 and 65000 exceed the signed range
  // of their size, the long needs more than 32 bits, and -2.25e300 does not fit a float.
  round_trip(char(-5), assignNetChar, readNetChar, "C");
  round_trip((unsigned char)250, assignNetUChar, readNetUChar, "UC");
  round_trip(short(-30000), assignNetShort, readNetShort, "S");
  round_trip((unsigned short)65000, assignNetUShort, readNetUShort, "US");
  round_trip(0xfffffffeu, assignNetUInt, readNetUInt, "UI");
  round_trip(-1234567890123L, assignNetLong, readNetLong, "L");
  round_trip(0xfedcba9876543210UL, assignNetULong, readNetULong, "UL");
  round_trip(1.5f, assignNetFloat, readNetFloat, "F");
  round_trip(-2.25e300, assignNetDouble, readNetDouble, "D");

  // Texts: whole slots apart, only the text and its terminator written.
  ASSERT_EQ(assignNetString("Texts", 1, 2, "abc"), 0);
  // The '#' fill shows which bytes the read touches. "abc" and its terminator take offsets 0 to 3
  // of a slot, so offset 4 must still be '#'.
  std::vector<char> buf(3 * NETVAR_STRING_SIZE, '#');
  ASSERT_EQ(readNetString("Texts", 0, 3, buf.data()), 0);
  EXPECT_STREQ(buf.data(), "");
  EXPECT_EQ(buf[1], '#');
  EXPECT_STREQ(buf.data() + NETVAR_STRING_SIZE, "abc");
  EXPECT_EQ(buf[NETVAR_STRING_SIZE + 4], '#');
  EXPECT_STREQ(buf.data() + 2 * NETVAR_STRING_SIZE, "abc");
  EXPECT_STREQ(getNetStringArrayMem("Texts", 2), "abc");
  ASSERT_EQ(assignNetString("Texts", 1, 1, "x"), 0);  // shorter text leaves no tail
  // Compared with an explicit length, since a plain C string comparison would stop at the first
  // zero and miss a leftover "c".
  EXPECT_EQ(std::string(getNetStringArrayMem("Texts", 1), 4), std::string("x\0\0\0", 4));
  // The terminator counts towards the slot: NETVAR_STRING_SIZE - 1 characters fit, one more is
  // refused with EOVERFLOW before any object is created.
  std::string longest(NETVAR_STRING_SIZE - 1, 'z');
  EXPECT_EQ(assignNetString("Texts", 0, 1, longest.c_str()), 0);
  EXPECT_EQ(getNetStringMem("Texts"), longest);
  std::string too_long(NETVAR_STRING_SIZE, 'z');
  errno = 0;
  EXPECT_EQ(assignNetString("TooLong", 0, 1, too_long.c_str()), -1);
  EXPECT_EQ(errno, EOVERFLOW);
  EXPECT_FALSE(shm_exists(tr::object_name("TooLong")));

  // Blocks are bytes; a block array is a block in elements of
  // NETVAR_BLOCK_SIZE bytes.
  ASSERT_EQ(assignNetBlock("EXEC_Response", 0, 4000, 0), 0);
  EXPECT_EQ(tr::attach("EXEC_Response", NetVarType::Block, 1, false)->count, 4000u);
  auto* resp = static_cast<unsigned char*>(getNetBlockMem("EXEC_Response"));
  ASSERT_NE(resp, nullptr);
  // Attaching by getNetBlockMem leaves an existing block at its 4000 bytes; the NETVAR_BLOCK_SIZE
  // length applies to a block that the call creates, as "NewBlock" shows.
  EXPECT_EQ(tr::attach("EXEC_Response", NetVarType::Block, 1, false)->count, 4000u);
  // Only the low byte of the value is stored, so 0x1AA fills bytes 10 to 12 with 0xAA.
  ASSERT_EQ(assignNetBlock("EXEC_Response", 10, 3, 0x1AA), 0);
  EXPECT_EQ(resp[9], 0);
  EXPECT_EQ(resp[10], 0xAA);
  EXPECT_EQ(resp[12], 0xAA);
  unsigned char bytes[4] = {};
  ASSERT_EQ(readNetBlock("EXEC_Response", 9, 4, bytes), 0);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[3], 0xAA);
  auto* fresh_block = static_cast<unsigned char*>(getNetBlockMem("NewBlock"));
  ASSERT_NE(fresh_block, nullptr);
  EXPECT_EQ(tr::attach("NewBlock", NetVarType::Block, 1, false)->count, unsigned(NETVAR_BLOCK_SIZE));
  auto* b0 = static_cast<unsigned char*>(getNetBlockArrayMem("VastrelLengths0.10230", 0));
  // This call grows the variable after b0 was handed out, and b0 is still written through
  // afterwards.
  auto* b2 = static_cast<unsigned char*>(getNetBlockArrayMem("VastrelLengths0.10230", 2));
  ASSERT_NE(b0, nullptr);
  ASSERT_NE(b2, nullptr);
  std::memset(b0, 0x11, 4012);
  b2[NETVAR_BLOCK_SIZE - 1] = 0x22;
  // Element 2 is the third block, so the byte view covers three block sizes and its last byte is
  // the one set through b2.
  std::vector<unsigned char> all(3 * NETVAR_BLOCK_SIZE);
  ASSERT_EQ(readNetBlock("VastrelLengths0.10230", 0, static_cast<int>(all.size()), all.data()), 0);
  EXPECT_EQ(all[4011], 0x11);
  EXPECT_EQ(all[4012], 0);
  EXPECT_EQ(all.back(), 0x22);

  // Harlix callers use the same calls.
  int h = 0;
  EXPECT_EQ(::assignNetInt("HarlixInt", 0, 1, 3), 0);
  EXPECT_EQ(::readNetInt("HarlixInt", 0, 1, &h), 0);
  EXPECT_EQ(h, 3);
}

TEST(TrelmTypes, BadArgumentsAreRefused) {
  int v = 0;
  struct Case {
    const char* what;
    int rc;
  };
  // The calls run while this table is being filled, so all of them are over before the loop starts
  // and before the check that "Args" was not created.
  const Case cases[] = {
      {"null name", readNetInt(nullptr, 0, 1, &v)},
      {"null destination", readNetInt("Args", 0, 1, nullptr)},
      {"negative index", readNetInt("Args", -1, 1, &v)},
      {"zero count", assignNetInt("Args", 0, 0, 1)},
      {"negative count", assignNetInt("Args", 0, -3, 1)},
      {"null text", assignNetString("ArgsText", 0, 1, nullptr)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rc, -1) << c.what;
  EXPECT_FALSE(shm_exists("/netvar.Args"));
  errno = 0;
  EXPECT_EQ(getNetIntArrayMem("Args", -1), nullptr);
  EXPECT_EQ(errno, EINVAL);
  // Beyond the size limit: refused, nothing created.
  EXPECT_EQ(getNetBlockArrayMem("Huge", 1 << 20), nullptr);
  EXPECT_EQ(errno, EFBIG);
  // Index plus count is 2147483648, one more than an int can hold. The size must still come out as
  // too large and not wrap to a small or negative one.
  EXPECT_EQ(assignNetDouble("Huge", 0x7fffffff, 1, 1.0), -1);
  EXPECT_EQ(errno, EFBIG);
  EXPECT_FALSE(shm_exists("/netvar.Huge"));
}

TEST(TrelmChecks, OtherTypeOrUnsoundObjectIsRefused) {
  // One int variable is then opened under other types. A different size or kind is refused, while
  // int and unsigned int count as the same type.
  ASSERT_EQ(assignNetInt("Typed", 0, 1, 1), 0);
  errno = 0;
  EXPECT_EQ(getNetStringMem("Typed"), nullptr);
  EXPECT_EQ(errno, EINVAL);
  double d;
  EXPECT_EQ(readNetDouble("Typed", 0, 1, &d), -1);
  EXPECT_EQ(getNetBlockMem("Typed"), nullptr);
  short sh;
  EXPECT_EQ(readNetShort("Typed", 0, 1, &sh), -1);
  int i = 0;
  EXPECT_EQ(readNetInt("Typed", 0, 1, &i), 0);
  EXPECT_EQ(i, 1);
  // The unsigned twin of the variable's type sees the same elements.
  unsigned u = 0;
  // Also grows the variable to two elements. The bits 0xFFFFFFFE read back as -2 through the
  // signed call.
  EXPECT_EQ(assignNetUInt("Typed", 1, 1, 0xFFFFFFFEu), 0);
  EXPECT_EQ(readNetUInt("Typed", 0, 1, &u), 0);
  EXPECT_EQ(u, 1u);
  EXPECT_EQ(readNetInt("Typed", 1, 1, &i), 0);
  EXPECT_EQ(i, -2);
  ASSERT_EQ(assignNetUChar("Chars", 0, 1, 200), 0);
  char c = 0;
  EXPECT_EQ(readNetChar("Chars", 0, 1, &c), 0);
  EXPECT_EQ(static_cast<unsigned char>(c), 200);
  EXPECT_EQ(assignNetLong("Chars", 0, 1, 1), -1);

  // Truncated behind the back of a process that holds it.
  ASSERT_EQ(assignNetInt("Shrunk", 0, 100, 1), 0);
  {
    int fd = ::shm_open("/netvar.Shrunk", O_RDWR, 0);
    ASSERT_GE(fd, 0);
    // 100 ints need 64 + 400 = 464 bytes, and 80 leave the header and four elements. Even element
    // 0, which is still inside the file, is refused, because the header's count no longer fits the
    // size. Touching a mapped page past the end of the file would raise SIGBUS.
    ASSERT_EQ(::ftruncate(fd, 80), 0);
    ::close(fd);
  }
  errno = 0;
  EXPECT_EQ(readNetInt("Shrunk", 0, 1, &i), -1);
  EXPECT_EQ(errno, EPROTO);
  EXPECT_EQ(assignNetInt("Shrunk", 50, 1, 1), -1);
  EXPECT_EQ(getNetIntMem("Shrunk"), nullptr);

  // Objects of the naming scheme that are not sound variables are never
  // trusted beyond their size.
  auto refused = [](const std::string& name, int want_errno) {
    errno = 0;
    EXPECT_EQ(getNetIntArrayMem(name.c_str(), 0), nullptr) << name;
    EXPECT_EQ(errno, want_errno) << name;
    int x;
    EXPECT_EQ(readNetInt(name.c_str(), 0, 1, &x), -1) << name;
    EXPECT_FALSE(tr::attach(name, std::nullopt, 1, false).has_value()) << name;
  };
  std::string junk(4096, 'j');
  make_object("Foreign", junk.data(), junk.size());
  refused("Foreign", EPROTO);

  // The object holds only 100 bytes of the 64 + 4000 its header claims.
  NetVarHeader h = good_header(NetVarType::Int, 1000);  // claims 4064 bytes
  std::vector<char> small(100, 0);
  std::memcpy(small.data(), &h, sizeof h);
  make_object("Truncated", small.data(), small.size());
  refused("Truncated", EPROTO);

  // The 80-byte object has the right size for four ints, so the element size of 1 is the only
  // thing wrong. The same buffer is used again below, and each new header overwrites the last
  // fault.
  h = good_header(NetVarType::Int, 4);
  h.elem_size = 1;
  std::vector<char> obj(64 + 16, 0);
  std::memcpy(obj.data(), &h, sizeof h);
  make_object("WrongSize", obj.data(), obj.size());
  refused("WrongSize", EPROTO);

  h = good_header(NetVarType::Int, 0);
  std::memcpy(obj.data(), &h, sizeof h);
  make_object("NoElements", obj.data(), obj.size());
  refused("NoElements", EPROTO);

  h = good_header(static_cast<NetVarType>(99), 1);
  std::memcpy(obj.data(), &h, sizeof h);
  make_object("BadType", obj.data(), obj.size());
  refused("BadType", EPROTO);

  // An empty object gives EAGAIN and not EPROTO: it may belong to a creator that has not written
  // its header yet, which differs from damage.
  make_object("Unfinished", nullptr, 0);  // creator died before its header
  refused("Unfinished", EAGAIN);

  // Taken before the releases below, so the broken objects are still listed. A sound variable has
  // an empty problem text, and problem_of answers "missing" for an absent name so that the two
  // cannot be confused.
  auto list = tr::list_variables();
  auto problem_of = [&](const std::string& n) {
    for (auto& v : list)
      if (v.name == n) return v.problem;
    return std::string("missing");
  };
  EXPECT_EQ(problem_of("Typed"), "");
  EXPECT_EQ(problem_of("Foreign"), "not a network variable");
  EXPECT_EQ(problem_of("Truncated"), "damaged (header does not match its size)");
  EXPECT_EQ(problem_of("Unfinished"), "not initialised");

  // Release removes unfinished and damaged variables, never foreign objects.
  EXPECT_EQ(freeNetVar("Unfinished"), 0);
  EXPECT_EQ(freeNetVar("Truncated"), 0);
  errno = 0;
  EXPECT_EQ(freeNetVar("Foreign"), -1);
  EXPECT_EQ(errno, EPROTO);
  EXPECT_TRUE(shm_exists("/netvar.Foreign"));
}

TEST(TrelmRelease, FreeNetVarRemovesTheVariable) {
  int* p = getNetIntMem("Gone");
  ASSERT_NE(p, nullptr);
  *p = 5;
  ASSERT_EQ(freeNetVar("Gone"), 0);
  EXPECT_FALSE(shm_exists("/netvar.Gone"));
  // Unlike readNetInt, the tool's get does not create a missing variable, so it can report the
  // absence.
  auto r = netvar({"get", "Gone"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "netvar: Gone: no such variable\n");
  errno = 0;
  EXPECT_EQ(freeNetVar("Gone"), -1);
  EXPECT_EQ(errno, ENOENT);
  int* again = getNetIntMem("Gone");
  ASSERT_NE(again, nullptr);
  // Zero and not 5: the name now leads to a new object, not to the memory p was attached to.
  EXPECT_EQ(*again, 0);

  // Removed and made again by another process: calls by name reach the new
  // variable.
  ASSERT_EQ(assignNetInt("Remade", 0, 1, 1), 0);
  // This process still has its own attachment from the assignment above. If calls by name kept
  // using it, the read would give 1 and not 99.
  ASSERT_EQ(netvar({"rm", "Remade"}).status, 0);
  ASSERT_EQ(netvar({"set", "-t", "int", "Remade", "99"}).status, 0);
  int v = 0;
  ASSERT_EQ(readNetInt("Remade", 0, 1, &v), 0);
  EXPECT_EQ(v, 99);
  ASSERT_EQ(netvar({"rm", "Remade"}).status, 0);
  ASSERT_EQ(netvar({"set", "-t", "string", "Remade", "now text"}).status, 0);
  // The name now belongs to a string variable, so the type must be checked against the new object
  // and not against the one seen earlier.
  EXPECT_EQ(readNetInt("Remade", 0, 1, &v), -1);
  EXPECT_STREQ(getNetStringMem("Remade"), "now text");
}

TEST(TrelmSpace, FullFileSystemFailsCleanly) {
  // Runs in a child because the mounts would otherwise change the file system for the rest of the
  // tests. Codes 10 to 12 mean that the setup failed, for instance for lack of privilege, and 1 to
  // 6 name the check that failed.
  int rc = in_child([] {
    if (::unshare(CLONE_NEWNS) != 0) return 10;
    // Private propagation keeps the small tmpfs mounted next from appearing in the parent's mount
    // namespace.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
    if (::mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=64k") != 0) return 12;
    if (assignNetInt("Small", 0, 1, 1) != 0) return 1;
    // Element 100 needs 101 blocks, more than 64k holds. The next line checks that the half-made
    // object was removed again.
    if (getNetBlockArrayMem("Big", 100) != nullptr || errno != ENOSPC) return 2;
    if (::access("/dev/shm/netvar.Big", F_OK) == 0) return 3;
    // Growth beyond the room fails and leaves the variable as it was.
    if (getNetIntArrayMem("Small", 1 << 20) != nullptr || errno != ENOSPC) return 4;
    int v = 0;
    if (readNetInt("Small", 0, 1, &v) != 0 || v != 1) return 5;
    // The failed growth must not leave a larger count in the header, since later calls would take
    // it for elements that have no room behind them.
    auto view = tr::attach("Small", NetVarType::Int, 1, false);
    return view && view->count == 1 ? 0 : 6;
  });
  EXPECT_EQ(rc, 0);
}

TEST(NetvarTool, ListGetSetRemove) {
  // Clears what earlier tests left, because the list step compares the whole output. It unlinks
  // the objects directly, since freeNetVar refuses foreign ones.
  for (const auto& v : tr::list_variables()) ::shm_unlink(tr::object_name(v.name).c_str());
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // The steps run in order and build on each other: set without -t relies on the type an earlier
  // step gave, and list expects exactly the variables made so far. Setting element 3 of a new
  // variable creates four, so get prints 0, 0, 0, 1. Block indexes count bytes: "aa55" at 2 makes
  // four bytes.
  const Step steps[] = {
      {{"set", "DACQ_State", "2"}, 0, "", ""},
      {{"get", "DACQ_State"}, 0, "2\n", ""},
      {{"set", "Merge_AspsInUse", "3", "1"}, 0, "", ""},
      {{"get", "Merge_AspsInUse"}, 0, "0\n0\n0\n1\n", ""},
      {{"get", "Merge_AspsInUse", "3"}, 0, "1\n", ""},
      {{"set", "-t", "string", "TS_Server", "localhost"}, 0, "", ""},
      {{"get", "TS_Server"}, 0, "localhost\n", ""},
      {{"set", "TS_Server", "other host"}, 0, "", ""},  // an existing variable keeps its type
      {{"get", "TS_Server"}, 0, "other host\n", ""},
      {{"set", "-t", "ulong", "Merge_InitialTimeStamp", "0x1122334455"}, 0, "", ""},
      {{"get", "Merge_InitialTimeStamp"}, 0, "73588229205\n", ""},
      {{"set", "-t", "double", "Gain", "-0.125"}, 0, "", ""},
      {{"get", "Gain"}, 0, "-0.125\n", ""},
      {{"set", "-t", "char", "Flag", "-128"}, 0, "", ""},
      {{"get", "Flag"}, 0, "-128\n", ""},
      {{"set", "-t", "block", "Resp", "2", "aa55"}, 0, "", ""},
      {{"get", "Resp"}, 0, "0000aa55\n", ""},
      {{"get", "Resp", "3"}, 0, "55\n", ""},
      {{"set", "-t", "string", "a/b c", "x"}, 0, "", ""},
      {{"list"},
       0,
       "DACQ_State                       int    1\n"
       "Flag                             char   1\n"
       "Gain                             double 1\n"
       "Merge_AspsInUse                  int    4\n"
       "Merge_InitialTimeStamp           ulong  1\n"
       "Resp                             block  4\n"
       "TS_Server                        string 1\n"
       "a/b c                            string 1\n",
       ""},
      {{"rm", "a/b c"}, 0, "", ""},
      {{"get", "a/b c"}, 1, "", "netvar: a/b c: no such variable\n"},
      {{"rm", "a/b c"}, 1, "", "netvar: a/b c: no such variable\n"},
      // Errors.
      {{"get", "Merge_AspsInUse", "4"}, 1, "", "netvar: Merge_AspsInUse: index 4 out of range (4 elements)\n"},
      {{"get", "DACQ_State", "-1"}, 2, "", "netvar: bad index \"-1\"\n"},
      {{"set", "DACQ_State", "two"}, 1, "", "netvar: \"two\" is not a valid int value\n"},
      {{"set", "DACQ_State", "99999999999"}, 1, "", "netvar: \"99999999999\" is not a valid int value\n"},
      {{"set", "-t", "uchar", "U8", "256"}, 1, "", "netvar: \"256\" is not a valid uchar value\n"},
      {{"set", "-t", "uint", "U32", "-1"}, 1, "", "netvar: \"-1\" is not a valid uint value\n"},
      {{"set", "-t", "block", "B", "abc"}, 1, "", "netvar: \"abc\" is not a valid block value (hexadecimal bytes)\n"},
      {{"set", "-t", "string", "DACQ_State", "x"}, 1, "", "netvar: DACQ_State: has type int, not string\n"},
      {{"set", "-t", "quux", "Q", "1"}, 2, "", "netvar: unknown type \"quux\"\n"},
      {{"get", ""}, 1, "", "netvar: : bad name, index or count, or the variable has another type\n"},
      {{"get", std::string(300, 'n')}, 1, "", "netvar: " + std::string(300, 'n') + ": name too long\n"},
  };
  for (const auto& s : steps) {
    auto r = netvar(s.args);
    std::string what = s.args[0] + (s.args.size() > 1 ? " " + s.args[1] : "");
    EXPECT_EQ(r.status, s.status) << what << ": " << r.err;
    EXPECT_EQ(r.out, s.out) << what;
    // Status 2 marks a command line that could not be understood, status 1 a request that failed.
    // Only the first is followed by the usage text, which must begin right where the expected line
    // ends.
    if (s.status == 2) {  // a refused command line: the line, then the usage
      EXPECT_EQ(r.err.substr(0, s.err.size()), s.err) << what;
      EXPECT_EQ(r.err.find("usage: netvar list"), s.err.size()) << what << ": " << r.err;
    } else {
      EXPECT_EQ(r.err, s.err) << what;
    }
  }
  // No variable was left behind by a refused set.
  for (const char* n : {"U8", "U32", "B", "Q"}) EXPECT_FALSE(shm_exists(tr::object_name(n))) << n;

  // As long as a whole slot, so there is no room for the terminator. The get that follows fails
  // too, which shows that the refused set created nothing.
  std::string too_long(NETVAR_STRING_SIZE, 't');
  EXPECT_EQ(netvar({"set", "-t", "string", "Long", too_long}).status, 1);
  EXPECT_EQ(netvar({"get", "Long"}).status, 1);

  // Wrong argument counts and an unknown command. In {"set", "-t", "int", "a"} the option uses up
  // two words and leaves a name without a value.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"list", "x"}, {"get"}, {"get", "a", "1", "2"}, {"set", "a"}, {"set", "-t"},
           {"set", "-t", "int", "a"}, {"rm"}, {"frob"}}) {
    auto r = netvar(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage: netvar list"), std::string::npos);
  }
}

}  // namespace
