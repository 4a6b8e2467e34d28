// The KLV library's texts and the tools' routines that need no server: the
// command line, capability texts, the printers, the state file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "klv.h"
#include "klv_tools.h"
#include "testsupport.h"

namespace {

using plosk::test::read_file;
using plosk::test::TempDir;
using plosk::test::write_file;

const char* const kUsage = "USAGE";

// Runs getArgs on a command line of klvread; the result is in the global arg, which each call sets
// afresh. argv holds pointers into words and ends in null, as main's does, so the program name
// must be inserted before the pointers are taken: an insertion afterwards could move the strings.
void parse(std::vector<std::string> words) {
  words.insert(words.begin(), "klvread");
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  getArgs(static_cast<int>(words.size()), argv.data(), "rhpu", kUsage);
}

// Sets the global arg.format, which printValue goes by, and leaves it changed. The length is
// passed separately, so a value may contain null bytes.
std::string printed(const std::string& value, FMT format) {
  arg.format = format;
  testing::internal::CaptureStdout();
  printValue("name", value.data(), static_cast<unsigned>(value.size()));
  return testing::internal::GetCapturedStdout();
}

// "name" padded to 30 characters and ": " make 32, the indentation kCont gives to continued lines.
const std::string kLead = "name                          : ";
const std::string kCont = "\n" + std::string(32, ' ');

TEST(KlvTexts, StatusTextsAndPerror) {
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "OK"},           {1, "Resource not known"}, {4, "Register not known"},
      {13, "Count too small"}, {14, "Bad request"},   {15, "Unknown error"},
      {-2, "Unknown error"},   {-1, "RPC error"}};
  for (auto& [status, text] : cases) EXPECT_EQ(klvErrMsg(status), text) << status;

  for (const char* lead : {static_cast<const char*>(nullptr), "", "ctx"}) {
    // Set in each round, since klvPerror takes its status from errno and the capturing and
    // printing in between may change it.
    errno = 4;
    testing::internal::CaptureStderr();
    const std::string r = klvPerror(lead);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string prefix = lead && *lead ? std::string(lead) + ": " : "";
    EXPECT_EQ(err, prefix + "KLV error 4\nRegister not known\n");
    EXPECT_EQ(r, "Register not known");
  }
  testing::internal::CaptureStdout();
  EXPECT_STREQ(klvVersion(), "KLV version 1.0\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "KLV version 1.0\n");
  EXPECT_EQ(klvDefaultPort(), 10220);
}

TEST(KlvTexts, CapabilityTextIsTwoHalvesInMachineOrder) {
  CAP cap;
  ASSERT_EQ(strToCap("0123456789abcdef", &cap), 0);
  // 01234567 is taken as one 32-bit number and stored low byte first, 67 45 23 01; the second half
  // likewise. These are the bytes of a little-endian machine.
  const unsigned char want[8] = {0x67, 0x45, 0x23, 0x01, 0xef, 0xcd, 0xab, 0x89};
  EXPECT_EQ(std::memcmp(cap.theContentsOfThisBufferShouldNotBeReferenced, want, 8), 0);
  char text[17];
  capToStr(&cap, text);
  EXPECT_STREQ(text, "0123456789abcdef");
  ASSERT_EQ(strToCap("9E3B7ACD41F2586C", &cap), 0);
  capToStr(&cap, text);
  EXPECT_STREQ(text, "9e3b7acd41f2586c");
  // Exactly 16 digits are wanted. The texts with a leading space and with "0x" have the right
  // length, but a conversion in the manner of strtoul would let them through, so they are tried as
  // well.
  for (const char* bad : {"", "0123", "0123456789abcdeg", "0123456789abcdef0", " 123456789abcdef",
                          "0x23456789abcdef"})
    EXPECT_EQ(strToCap(bad, &cap), -1) << bad;
}

TEST(KlvArgs, OptionsAndPositionalWords) {
  parse({"-f", "st", "-c", "0123456789abcdef", "-x", "res1", "reg1", "127.0.0.1", "11220"});
  EXPECT_EQ(arg.command, "klvread");
  EXPECT_EQ(arg.file, "st");
  EXPECT_EQ(*arg.capability, "0123456789abcdef");
  EXPECT_EQ(*arg.res, "res1");
  EXPECT_EQ(*arg.reg, "reg1");
  EXPECT_EQ(*arg.host, "127.0.0.1");
  EXPECT_EQ(arg.port, 11220);
  EXPECT_EQ(arg.format, UNDEFINED);

  // Values attached or as the next word; option letters in either case;
  // the port in the forms of "%i".
  parse({"-Fst2", "-X", "r", "-P0x10", "-k", "-7", "-N12", "-hhost", "-rreg", "-t", "c", "-g", "g"});
  EXPECT_EQ(arg.file, "st2");
  EXPECT_EQ(*arg.res, "r");
  EXPECT_EQ(arg.port, 16);
  // A word that starts with a dash is still taken as the value when an option waits for one.
  EXPECT_EQ(arg.cookie, -7);
  EXPECT_EQ(arg.count, 12);
  EXPECT_EQ(*arg.host, "host");
  EXPECT_EQ(*arg.reg, "reg");
  EXPECT_EQ(*arg.class_, "c");
  EXPECT_EQ(*arg.config, "g");
  EXPECT_FALSE(arg.capability);

  // Nothing given: no host, port -1, the default file.
  parse({});
  EXPECT_FALSE(arg.host);
  EXPECT_EQ(arg.port, -1);
  EXPECT_EQ(arg.file, defaultStateFile());
}

TEST(KlvArgs, ValuesOfAAndB) {
  struct Case {
    std::vector<std::string> words;
    FMT format;
    std::string value;
    int count;
    std::string reg;
  };
  // Words are joined by one space in a text value, and the count becomes the value's length: "one
  // two" gives 7. Binary digits are joined across words, 0102 and 0a0 giving 01 02 0a 00, where
  // the last digit stands alone. -n bounds a binary value in bytes, not digits: 1 keeps just 01 of
  // 0102.
  const std::vector<Case> cases = {
      {{"-a", "one", "two"}, STRING, "one two", 7, ""},
      {{"-aone", "two"}, STRING, "one two", 7, ""},
      // -n before -a bounds the value; words beyond it stay positional.
      {{"-n", "3", "-a", "hello", "world"}, STRING, "hel", 3, "world"},
      // -n then -a with nothing after: count 0 again.
      {{"-n", "5", "-a"}, STRING, "", 0, ""},
      // -a takes -n and its number as text, and so a -b.
      {{"-a", "-n", "5"}, STRING, "-n 5", 4, ""},
      {{"-a", "x", "-b", "y"}, STRING, "x -b y", 6, ""},
      {{"-b", "0102", "0a0"}, BINARY, std::string("\x01\x02\x0a\x00", 4), 4, ""},
      {{"-b0aFF"}, BINARY, "\x0a\xff", 2, ""},
      {{"-n", "1", "-b", "0102"}, BINARY, "\x01", 1, ""},
  };
  for (const Case& c : cases) {
    parse(c.words);
    EXPECT_EQ(arg.format, c.format) << c.words[0];
    EXPECT_EQ(arg.value, c.value) << c.words[0];
    EXPECT_EQ(arg.count, c.count) << c.words[0];
    EXPECT_EQ(arg.reg.value_or(""), c.reg) << c.words[0];
  }
  // The value area holds 1999 characters, whatever -n says.
  parse({"-n", "5000", "-a", std::string(1500, 'x'), std::string(1500, 'y')});
  // Joined, the words would be 1500 + 1 + 1500 = 3001 characters; the value is cut at 1999 and the
  // count follows it down from 5000.
  EXPECT_EQ(arg.value.size(), 1999u);
  EXPECT_EQ(arg.count, 1999);
}

TEST(KlvArgs, WrongCommandLinesPrintUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {"a", "127.0.0.1", "notanumber"},
      {"a", "b", "1", "d"},
      {"a", "b", "12abc"},
      // -a takes the words after it while its value has room: a -b behind
      // a full value is a second format.
      {"-n", "1", "-a", "x", "-b", "y"},
      {"-b", "zz"},
      {"-q"},
      {"-"},
      {"-f"},
      {"-n", "many"},
      {"-n", "-1"},
      {"-p", "70000"},
      {"a", "b", "-1"},
  };
  // What is wrong, then the usage text, on standard error.
  for (const auto& c : cases) {
    // getArgs ends the process, so each line is parsed in a child. The pattern is anchored at both
    // ends: one line with the reason, then the usage, and nothing else.
    EXPECT_EXIT(parse(c), testing::ExitedWithCode(1), "^klvread: [^\n]+\nUsage : klvread USAGE\n$") << c[0];
  }
}

TEST(KlvPrint, TextAndBinaryLayout) {
  const std::string hundred(100, 'x');
  EXPECT_EQ(printed(hundred, STRING),
            kLead + std::string(48, 'x') + kCont + std::string(48, 'x') + kCont + "xxxx\n");
  EXPECT_EQ(printed(hundred, UNDEFINED), printed(hundred, STRING));
  // A line begun by a newline of the value carries 47 characters.
  EXPECT_EQ(printed("ab\n" + std::string(50, 'y'), STRING),
            kLead + "ab" + kCont + std::string(47, 'y') + kCont + "yyy\n");
  EXPECT_EQ(printed("", STRING), kLead + "\n");
  std::string bytes;
  // i * 13 spreads the values from 0 to 247, so a null byte and bytes above 127 are covered.
  for (int i = 0; i < 20; ++i) bytes += static_cast<char>(i * 13);
  std::string want = kLead;
  for (int i = 0; i < 20; ++i) {
    if (i == 16) want += kCont;
    char b[4];
    std::snprintf(b, sizeof b, "%02x ", static_cast<unsigned char>(bytes[i]));
    want += b;
  }
  EXPECT_EQ(printed(bytes, BINARY), want + "\n");
}

TEST(KlvPrint, ListsSetTheCookie) {
  char v1[] = "one", v2[] = "two";
  char n1[] = "r1", n2[] = "r2";
  VAL_LIST second{n2, 3, v2, 42, nullptr};
  VAL_LIST first{n1, 3, v1, 7, &second};
  arg.format = STRING;
  arg.cookie = 0;
  testing::internal::CaptureStdout();
  printVlist(&first);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "r1                            : one\nr2                            : two\n");
  // The last entry's cookie, 42 and not 7, is kept: the next batch starts there.
  EXPECT_EQ(arg.cookie, 42);
  REG_LIST rsecond{n2, 9, nullptr};
  REG_LIST rfirst{n1, 8, &rsecond};
  testing::internal::CaptureStdout();
  printRlist(&rfirst);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "r1\nr2\n");
  EXPECT_EQ(arg.cookie, 9);
}

TEST(KlvState, ParserAcceptsEntriesAndRefusesAnythingElse) {
  std::vector<klvStateEntry> e;
  int line = 0;
  const char* why = nullptr;
  // Covers the loose forms that are accepted: a blank line, a tab between words, a carriage return
  // before the newline, a last line without a newline, and ports in hexadecimal (0x10 is 16) and
  // octal (017 is 15).
  ASSERT_TRUE(klvParseState("h1 11220 res1 0123456789abcdef reg1\n\nh2\t0x10 r 9E3B7ACD41F2586C q*\r\n"
                            "h3 017 r 0123456789abcdef q",
                            &e, &line, &why));
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].host, "h1");
  EXPECT_EQ(e[0].port, 11220);
  EXPECT_EQ(e[0].res, "res1");
  EXPECT_EQ(e[0].capability, "0123456789abcdef");
  EXPECT_EQ(e[0].reg, "reg1");
  EXPECT_EQ(e[1].port, 16);
  EXPECT_EQ(e[1].reg, "q*");
  EXPECT_EQ(e[2].port, 15);

  // Stands in front of each bad line, so the reported line number must be 2, counted from 1.
  const std::string good = "h 1 r 0123456789abcdef g\n";
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"h 1 r 0123456789abcdef\n", "not five words"},
      {"h 1 r 0123456789abcdef g extra\n", "not five words"},
      {"h x r 0123456789abcdef g\n", "a bad port"},
      {"h 70000 r 0123456789abcdef g\n", "a bad port"},
      {"h -1 r 0123456789abcdef g\n", "a bad port"},
      {"h 1 r 0123 g\n", "a bad capability"},
      {"h 1 r 0123456789abcdeZ g\n", "a bad capability"},
      {std::string("h 1 r 0123456789abcdef g\x01\n"), "a character that is not text"},
      {std::string("h\0 1 r 0123456789abcdef g\n", 25), "a character that is not text"},
      {"h 1 " + std::string(1025, 'r') + " 0123456789abcdef g\n", "a word that is too long"},
  };
  for (auto& [text, reason] : bad) {
    e.clear();
    EXPECT_FALSE(klvParseState(good + text, &e, &line, &why)) << text;
    EXPECT_EQ(line, 2) << text;
    EXPECT_EQ(std::string(why ? why : ""), reason) << text;
  }
}

TEST(KlvState, DefaultPathFollowsTempTmpVarTmp) {
  TempDir a, b;
  setenv("TEMP", a.path().c_str(), 1);
  setenv("TMP", b.path().c_str(), 1);
  EXPECT_EQ(defaultStateFile(), a.file("klv_info"));
  // A path that does not exist and, below, one that is a plain file are both passed over: the
  // choice falls from TEMP to TMP and then to /var/tmp.
  setenv("TEMP", a.file("not-there").c_str(), 1);
  EXPECT_EQ(defaultStateFile(), b.file("klv_info"));
  write_file(b.file("plain"), "");
  setenv("TMP", b.file("plain").c_str(), 1);
  EXPECT_EQ(defaultStateFile(), "/var/tmp/klv_info");
  // Left set, both would steer later tests of this process to paths of this test's scratch
  // directories.
  unsetenv("TEMP");
  unsetenv("TMP");
}

// Drives getInfo and putInfo through the global arg, with the state file in a directory of its
// own. SetUp clears arg, since earlier tests in the same process leave their values in it.
class KlvStateFile : public testing::Test {
 protected:
  void SetUp() override {
    arg = ARG{};
    arg.command = "klvread";
    arg.file = dir.file("klv_info");
  }
  // A null pointer, or -1 for the port, means that the item was not given on the command line.
  void given(const char* host, int port, const char* res, const char* cap, const char* reg) {
    arg.host = host ? std::optional<std::string>(host) : std::nullopt;
    arg.port = port;
    arg.res = res ? std::optional<std::string>(res) : std::nullopt;
    arg.capability = cap ? std::optional<std::string>(cap) : std::nullopt;
    arg.reg = reg ? std::optional<std::string>(reg) : std::nullopt;
  }
  // Symbolic links are counted explicitly: is_regular_file follows a link, so a dangling one would
  // be missed.
  size_t files() const {
    size_t n = 0;
    for (auto& f : std::filesystem::directory_iterator(dir.path())) n += f.is_regular_file() || f.is_symlink();
    return n;
  }
  TempDir dir;
};

TEST_F(KlvStateFile, PutInfoWritesFirstEntryPrivatelyAndDropsTheOldOne) {
  // The entry to be replaced is found by host and port, h 2; its resource, capability and register
  // all differ from the new ones. The new entry goes to the front and the other two keep their
  // order.
  write_file(arg.file, "a 1 ra 1111111111111111 x\nh 2 old 2222222222222222 y\nb 3 rb 3333333333333333 z\n");
  chmod(arg.file.c_str(), 0600);
  given("h", 2, "new", "0123456789abcdef", "reg");
  putInfo();
  EXPECT_EQ(read_file(arg.file),
            "h 2 new 0123456789abcdef reg\na 1 ra 1111111111111111 x\nb 3 rb 3333333333333333 z\n");
  struct stat st;
  ASSERT_EQ(stat(arg.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(files(), 1u);  // no temporary file left behind

  // Missing items take their defaults; the default capability is a setting.
  std::filesystem::remove(arg.file);
  given("h", -1, nullptr, nullptr, nullptr);
  putInfo();
  EXPECT_EQ(read_file(arg.file), "h 0 h 9e3b7acd41f2586c no_register\n");
  setenv("KLVCAPABILITY", "00000000000000aa", 1);
  // The second call picks up the new setting, so the first one did not store its default
  // capability in arg.
  putInfo();
  EXPECT_EQ(read_file(arg.file), "h 0 h 00000000000000aa no_register\n");
  unsetenv("KLVCAPABILITY");
}

TEST_F(KlvStateFile, PutInfoKeepsTheFileForAnEntryThatWouldNotReadBack) {
  const std::string before = "a 1 ra 1111111111111111 x\n";
  write_file(arg.file, before);
  chmod(arg.file.c_str(), 0600);
  // A register with a space would make six words of the entry, and the parser would then refuse
  // the whole file. putInfo warns and returns here instead of ending the process.
  given("h", 2, "r", "0123456789abcdef", "two words");
  testing::internal::CaptureStderr();
  putInfo();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("not remembered"), std::string::npos);
  EXPECT_EQ(read_file(arg.file), before);
}

TEST_F(KlvStateFile, PutInfoLeavesAPlantedTemporaryNameAlone) {
  // The fixed name of older tools, planted as a link to another file.
  write_file(dir.file("victim"), "precious");
  // If putInfo wrote to this name, the data would pass through the link into victim.
  ASSERT_EQ(symlink(dir.file("victim").c_str(), (arg.file + ".tmp").c_str()), 0);
  given("h", 2, "r", "0123456789abcdef", "g");
  putInfo();
  EXPECT_EQ(read_file(dir.file("victim")), "precious");
  EXPECT_EQ(read_file(arg.file), "h 2 r 0123456789abcdef g\n");
}

TEST_F(KlvStateFile, GetInfoFillsMissingItemsFromTheFirstMatch) {
  write_file(arg.file,
             "other 10220 ro 1111111111111111 go\n127.0.0.1 10221 rb 2222222222222222 gb\n"
             "127.0.0.1 10222 rc 3333333333333333 gc\n");
  chmod(arg.file.c_str(), 0600);
  struct Case {
    const char* host;
    int port;
    const char* reg;
    std::string want_host;
    int want_port;
    std::string want_res, want_cap, want_reg;
  };
  // In turn: nothing given takes the first entry; a host takes the first of its two entries but
  // keeps the given register; host and port pick the later one; a port alone finds the host as
  // well.
  const std::vector<Case> cases = {
      {nullptr, -1, nullptr, "other", 10220, "ro", "1111111111111111", "go"},
      {"127.0.0.1", -1, "mine", "127.0.0.1", 10221, "rb", "2222222222222222", "mine"},
      {"127.0.0.1", 10222, nullptr, "127.0.0.1", 10222, "rc", "3333333333333333", "gc"},
      {nullptr, 10222, nullptr, "127.0.0.1", 10222, "rc", "3333333333333333", "gc"},
  };
  for (const Case& c : cases) {
    given(c.host, c.port, nullptr, nullptr, c.reg);
    getInfo();
    EXPECT_EQ(*arg.host, c.want_host);
    EXPECT_EQ(arg.port, c.want_port);
    EXPECT_EQ(*arg.res, c.want_res);
    EXPECT_EQ(*arg.capability, c.want_cap);
    EXPECT_EQ(*arg.reg, c.want_reg);
  }
  // Everything but the port given: no search, port 0; without a state
  // file the same, and the resource is the host.
  given("h", -1, "r", "0123456789abcdef", "g");
  getInfo();
  EXPECT_EQ(arg.port, 0);
  std::filesystem::remove(arg.file);
  given("h", -1, nullptr, "0123456789abcdef", "g");
  getInfo();
  EXPECT_EQ(arg.port, 0);
  EXPECT_EQ(*arg.res, "h");
  // Without a state file a missing capability cannot be had.
  given("h", 5, "r", nullptr, "g");
  // The exit status is the errno of the failed open, ENOENT; the last line names what has to be
  // given to do without the file.
  EXPECT_EXIT(getInfo(), testing::ExitedWithCode(ENOENT),
              "klvread - couldn't open file: .*klv_info\nNo such file or directory\n"
              "klvread - without it, give the register, the host and the capability \\(-c\\)\n");
}

TEST_F(KlvStateFile, GetInfoRefusesWhatItCannotTrust) {
  // EXPECT_EXIT runs its statement in a child, so arg keeps its values in this process. Changes to
  // files would last, though, which is why the file is read again after putInfo.
  given("nowhere", -1, nullptr, nullptr, nullptr);
  write_file(arg.file, "a 1 ra 1111111111111111 x\n");
  chmod(arg.file.c_str(), 0600);
  EXPECT_EXIT(getInfo(), testing::ExitedWithCode(1), "couldn't find entry in file: .*klv_info\n");

  write_file(arg.file, "a 1 ra 1111111111111111 x\nbroken line\n");
  EXPECT_EXIT(getInfo(), testing::ExitedWithCode(1),
              "corrupt state file: .*klv_info \\(line 2: not five words\\)");
  given("h", 2, "r", "0123456789abcdef", "g");
  // putInfo has to parse the old file to carry its entries over; with a broken line it ends
  // without writing, so the entries that are there are kept.
  EXPECT_EXIT(putInfo(), testing::ExitedWithCode(1), "corrupt state file");
  EXPECT_EQ(read_file(arg.file), "a 1 ra 1111111111111111 x\nbroken line\n");

  write_file(arg.file, "a 1 ra 1111111111111111 x\n");
  chmod(arg.file.c_str(), 0666);
  EXPECT_EXIT(getInfo(), testing::ExitedWithCode(1), "refusing state file: .*writable by others");

  write_file(dir.file("elsewhere"), "a 1 ra 1111111111111111 x\n");
  std::filesystem::remove(arg.file);
  ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), arg.file.c_str()), 0);
  // The link is not followed even though its target holds a valid entry: the open fails with
  // ELOOP.
  EXPECT_EXIT(getInfo(), testing::ExitedWithCode(ELOOP), "couldn't open file");
  std::filesystem::remove(arg.file);
  std::filesystem::create_directory(arg.file);
  EXPECT_EXIT(getInfo(), testing::ExitedWithCode(1), "refusing state file: .*not a regular file");
}

TEST(KlvXdr, DecodedValuesAndTextsAreBounded) {
  // Builds a reply as it travels: 4 bytes of status, 4 bytes of length in network order, then the
  // data padded to a multiple of four, 1028 bytes for 1025. A status of 0 reads the same in either
  // byte order.
  auto reply = [](uint32_t length) {
    std::vector<char> b(8 + ((length + 3) & ~3u), 'v');
    const uint32_t status = 0, len = htonl(length);
    std::memcpy(b.data(), &status, 4);
    std::memcpy(b.data() + 4, &len, 4);
    return b;
  };
  // 1025 is the first length over the limit and its bytes are all present, so the refusal comes
  // from the limit and not from the end of the data. 0xffffffff is written over the length of an
  // empty reply, claiming far more than is there.
  for (uint32_t length : {0u, 1024u, 1025u, 0xffffffffu}) {
    std::vector<char> b = reply(length == 0xffffffffu ? 0 : length);
    if (length == 0xffffffffu) {
      const uint32_t len = htonl(length);
      std::memcpy(b.data() + 4, &len, 4);
    }
    XDR x;
    xdrmem_create(&x, b.data(), static_cast<u_int>(b.size()), XDR_DECODE);
    // Zeroed, so that the decoder finds no pointer and allocates the value itself; xdr_free below
    // is called after a refused decode too, to release whatever was allocated by then.
    RTN_V v{};
    const bool ok = xdr_RTN_V(&x, &v);
    EXPECT_EQ(ok, length <= 1024) << length;
    if (ok) {
      EXPECT_EQ(v.RTN_V_u.value.OPQUE_len, length);
    }
    xdr_free(reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_RTN_V)),
             reinterpret_cast<char*>(&v));
  }
}

}  // namespace
