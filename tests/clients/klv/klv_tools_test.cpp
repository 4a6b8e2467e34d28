// klvread, klvrda and klvundef against the test KLV server on loopback, run
// as a user runs them (by name, from PATH), with TEMP and TMP at a scratch
// directory.  In private namespaces: the servers use fixed ports.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "klv_fake.h"
#include "testsupport.h"

namespace {

using plosk::test::bin_path;
using plosk::test::read_file;
using plosk::test::RunResult;
using plosk::test::TempDir;
using plosk::test::write_file;

const std::string kCap = "0123456789abcdef";
// The capability's bytes as they travel: the two halves in machine order.
const std::string kCapBytes = "67452301efcdab89";
const std::string kReadUsage =
    "Usage : klvread [ -f file ] [ -c capability ] [ -k cookie ] [ -n count ] [ register [ host ] "
    "[ port ] ] [ -a | -b ]\n";

using Fake = plosk::test::KlvFake;

// Each test gets its own scratch directory, used for TEMP, TMP and the state file st. st is just a
// path until a tool or state() writes it, so a test can start without a state file.
class KlvTools : public testing::Test {
 protected:
  // Runs a tool by its name, as found on PATH.
  RunResult tool(const std::string& name, const std::vector<std::string>& args,
                 const std::string& input = "", const std::vector<std::string>& env = {}) {
    const std::string bindir = std::filesystem::path(bin_path(name)).parent_path();
    // env sets the variables and then looks the tool up in the new PATH. The assignments must
    // stand before the tool's name and its arguments after it; the caller's extra ones come later
    // than the defaults and so override them.
    std::vector<std::string> argv = {"/usr/bin/env", "PATH=" + bindir + ":/usr/bin:/bin",
                                     "TEMP=" + dir.path(), "TMP=" + dir.path(), "KLVTIMEOUT=2"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(name);
    argv.insert(argv.end(), args.begin(), args.end());
    return plosk::test::run(argv, input, std::chrono::seconds(60));
  }
  RunResult read(const std::vector<std::string>& args, const std::string& input = "") {
    return tool("klvread", args, input);
  }
  // Prepares a state file the tools will read: mode 0600 is set explicitly, whatever the umask,
  // because a file that others may write is refused.
  void state(const std::string& text) {
    write_file(st, text);
    chmod(st.c_str(), 0600);
  }
  // One output line: the name padded to 30 characters, then ": " and the value. reg1 gets 26
  // spaces; a name longer than 30 is not cut. The usual lead is thus 32 characters, the
  // indentation of continued lines.
  static std::string line(const std::string& name, const std::string& value) {
    std::string n = name;
    n.resize(std::max<size_t>(30, n.size()), ' ');
    return n + ": " + value + "\n";
  }

  TempDir dir;
  const std::string st = dir.file("st");
};

TEST_F(KlvTools, FirstReadCreatesTheStateFileAndLaterReadsUseIt) {
  Fake fake(11220, {"--define", "res1", "reg1", "one", "--define", "res1", "reg2", "two"});
  // No state file exists yet, so all five items are on the command line; the entry written
  // afterwards holds them as host, port, resource, capability and register.
  RunResult r = read({"-f", st, "-c", kCap, "-x", "res1", "reg1", "127.0.0.1", "11220"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, line("reg1", "one"));
  EXPECT_EQ(read_file(st), "127.0.0.1 11220 res1 " + kCap + " reg1\n");
  struct stat s;
  ASSERT_EQ(stat(st.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  EXPECT_EQ(fake.count("proc=5 vers=2 cap=" + kCapBytes + " res=res1 reg=reg1"), 1u)
      << fake.requests();

  // Another server's entries keep their order; this server's entry is
  // replaced and comes first.
  state("127.0.0.1 11220 res1 " + kCap +
        " reg1\nother 10220 ro 1111111111111111 go\nthird 10221 rt 2222222222222222 gt\n");
  // Only the register is given; host, port, resource and capability come from the first entry,
  // which is then rewritten with reg2.
  r = read({"-f", st, "reg2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, line("reg2", "two"));
  EXPECT_EQ(read_file(st), "127.0.0.1 11220 res1 " + kCap +
                               " reg2\nother 10220 ro 1111111111111111 go\nthird 10221 rt "
                               "2222222222222222 gt\n");
  // The default state file lies in TEMP.
  r = read({"-c", kCap, "-x", "res1", "reg1", "127.0.0.1", "11220"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir.file("klv_info")), "127.0.0.1 11220 res1 " + kCap + " reg1\n");
}

TEST_F(KlvTools, HostWithoutPortTakesTheEntryOfThatHost) {
  Fake fake(10221, {"--define", "resB", "regX", "x"});
  // The first entry is for another host and must be passed over. Port, resource and capability
  // come from the second, while regX from the command line takes precedence over its regB.
  state("elsewhere 11220 resA 1111111111111111 regA\n127.0.0.1 10221 resB " + kCap + " regB\n");
  RunResult r = read({"-f", st, "regX", "127.0.0.1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fake.count("vers=2 cap=" + kCapBytes + " res=resB reg=regX"), 1u) << fake.requests();
}

TEST_F(KlvTools, PortRule) {
  // The same register has a different value on each server, so the printed value tells which port
  // was reached.
  Fake f10223(10223, {"--define", "r", "g", "at10223"});
  Fake f10220(10220, {"--define", "r", "g", "at10220"});
  Fake f11220(11220, {"--define", "r", "g", "at11220"});
  // A given port follows the library's rule: 3 leads to 10223, 0 to 10220. -p also takes
  // hexadecimal, 0x2bd4 being 11220.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-p", "3"}, "at10223"},
      {{"-p", "0"}, "at10220"},
      {{"-p", "11220"}, "at11220"},
      {{"-p0x2bd4"}, "at11220"},
      {{}, "at10220"},  // no port: 0 after the state file
  };
  for (const auto& [port, want] : cases) {
    // The entry names the same host with port 7777, where no server runs. With everything but the
    // port given the file is not searched, so the case without -p must end at 10220 and not at
    // 7777.
    state("127.0.0.1 7777 other 1111111111111111 other\n");
    std::vector<std::string> args = {"-f", st, "-c", kCap, "-x", "r", "-h", "127.0.0.1", "g"};
    args.insert(args.end(), port.begin(), port.end());
    RunResult r = read(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, line("g", want)) << want;
  }
}

TEST_F(KlvTools, PatternsListInBatchesOfTheLastCookie) {
  // 2500 matches at 1000 a batch make three requests: cookies 0, 1000 and 2000, the last one
  // bringing the remaining 500.
  Fake fake(11220, {"--fill", "res1", "r", "2500"});
  RunResult r = read({"-f", st, "-c", kCap, "-x", "res1", "r*", "127.0.0.1", "11220"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string want;
  for (int i = 0; i < 2500; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "r%04d", i);
    want += line(name, "v" + std::to_string(i));
  }
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(fake.count("proc=9 "), 3u);
  for (const char* cookie : {"cookie=0 count=1000", "cookie=1000 count=1000", "cookie=2000 count=1000"})
    EXPECT_EQ(fake.count("proc=9 vers=2 cap=" + kCapBytes + " res=res1 reg=r* " + cookie), 1u)
        << cookie << "\n" << fake.requests();
  EXPECT_EQ(read_file(st), "127.0.0.1 11220 res1 " + kCap + " r*\n");

  r = tool("klvrda", {"-f", st, "r000?"});
  EXPECT_EQ(r.status, 0) << r.err;
  want.clear();
  for (int i = 0; i < 10; ++i) want += line("r000" + std::to_string(i), "a" + std::to_string(i));
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(fake.count("proc=15 vers=2 cap=" + kCapBytes + " res=res1 reg=r000? cookie=0 count=1000"),
            1u);

  // -n then -a with nothing after: the batch is 1000 again; -a takes the
  // words after it, so -n there is value text and the count is its length.
  const size_t thousands = fake.count("count=1000");
  // Three more requests of 1000 for the 2500 matches show that the 5 had no effect.
  r = read({"-f", st, "r*", "-n", "5", "-a"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fake.count("count=1000"), thousands + 3);
  // The value text is "-n 5", four characters, so the ten matches of r000* come in batches of 4, 4
  // and 2, starting at cookies 0, 4 and 8.
  r = read({"-f", st, "r000*", "-a", "-n", "5"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fake.count("reg=r000* cookie=0 count=4"), 1u) << fake.requests();
  EXPECT_EQ(fake.count("reg=r000* cookie=8 count=4"), 1u) << fake.requests();
}

TEST_F(KlvTools, RefusedOrUnansweredRequestsLeaveTheStateFile) {
  const std::string before = "127.0.0.1 11220 res1 " + kCap + " reg1\nb 1 r 2222222222222222 g\n";
  struct Case {
    std::vector<std::string> server;
    std::string err;
  };
  // The last server ignores both procedures the loop uses, 5 for klvread and 4 for klvundef, so
  // each tool runs into its time-out.
  const std::vector<Case> cases = {
      {{"--status", "4"}, "klvread - failed\nKLV error 4\nRegister not known\n"},
      {{"--status", "15"}, "klvread - failed\nKLV error 15\nUnknown error\n"},
      {{"--drop", "5", "--drop", "4"}, "klvread - failed\nKLV error -1\nRPC error\n"},
  };
  for (const Case& c : cases) {
    Fake fake(11220, c.server);
    state(before);
    RunResult r = read({"-f", st, "reg9"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    // reg9 must not reach the file: an entry is remembered after the request has succeeded, not
    // before.
    EXPECT_EQ(read_file(st), before);
    r = tool("klvundef", {"-f", st, "reg9"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "klvundef - failed" + c.err.substr(std::string("klvread - failed").size()));
    EXPECT_EQ(read_file(st), before);
  }
}

TEST_F(KlvTools, FallsBackToVersion1AndReportsNoServer) {
  {
    // The block ends the server, so that port 11220 is silent for the second half.
    Fake v1(11220, {"--v1-only", "--define", "res1", "reg1", "one"});
    RunResult r = read({"-f", st, "-c", kCap, "-x", "res1", "reg1", "127.0.0.1", "11220"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, line("reg1", "one"));
    EXPECT_EQ(v1.count("proc=5 vers=1"), 1u) << v1.requests();
  }
  // Nothing listens now: two pings without an answer.
  state("x 1 r 1111111111111111 g\n");
  RunResult r = read({"-f", st, "-c", kCap, "-x", "res1", "reg1", "127.0.0.1", "11220"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "klvread - failed to initialise\nUnknown error -1\n");
  EXPECT_EQ(read_file(st), "x 1 r 1111111111111111 g\n");
}

TEST_F(KlvTools, WrongCommandLines) {
  // In turn: a port that is not a number, a fourth word, a second format after -n 1 has filled the
  // value, digits that are not hexadecimal, and a port one above the highest.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"a", "127.0.0.1", "notanumber"}, {"a", "b", "1", "d"},
        {"-n", "1", "-a", "x", "-b", "y"}, {"-n", "2", "-b", "xyz"}, {"-p", "65536", "a"}}) {
    RunResult r = read(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    // One line saying what is wrong, then the usage.
    EXPECT_EQ(r.err.rfind("klvread: ", 0), 0u) << r.err;
    // Mistakes in the command line are reported after "klvread: " and bring the usage; failures
    // while running are reported after "klvread - " and do not.
    EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), kReadUsage) << args[0];
  }
  RunResult r = tool("klvrda", {"-q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "klvrda: unknown option -q\n"
            "Usage : klvrda [ -f file ] [ -c capability ] [ -k cookie ] [ -n count ] [ register [ "
            "host ] [ port ]] [ -a | -b ]\n");
  r = tool("klvundef", {"a", "b", "1", "d"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "klvundef: one word too many: d\n"
            "Usage : klvundef [ -f file ] [ -c capability ] [ register [ host ] [ port ] ]\n");
  r = read({"-p", "99999", "a"});
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "klvread: bad value '99999' for -p: a port is 0 to 65535");
  r = read({"a", "b", "notanumber"});
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "klvread: 'notanumber' is not a port (0 to 65535)");
  // --help: the usage on standard output (-h names the host).
  r = read({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kReadUsage);

  // A capability that is not 16 hexadecimal digits is never sent.
  Fake fake(11220);
  // The capability passes the command line and is checked afterwards, so no usage is printed. No
  // request reaches the server, not even a ping, and no state file is created.
  r = read({"-f", st, "-c", "12345", "-x", "res1", "reg1", "127.0.0.1", "11220"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "klvread - invalid capability: 12345 (16 hexadecimal digits wanted)\n");
  EXPECT_EQ(fake.requests(), "");
  EXPECT_FALSE(std::filesystem::exists(st));
}

TEST_F(KlvTools, OutputLayoutUndefineAndStandardStreams) {
  std::string bytes;
  for (int i = 0; i < 20; ++i) bytes += static_cast<char>('A' + i);
  Fake fake(11220, {"--define", "res1", "long", std::string(100, 'x'), "--define", "res1", "b20", bytes,
                    "--define", "res1", "reg1", "one"});
  const std::string cont = "\n" + std::string(32, ' ');
  RunResult r = read({"-f", st, "-c", kCap, "-x", "res1", "long", "127.0.0.1", "11220"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, line("long", std::string(48, 'x') + cont + std::string(48, 'x') + cont + "xxxx"));
  // -b with nothing after it selects the binary layout without giving a value. A line holds 16
  // bytes, and each byte is followed by a space, also at the end of a line.
  r = read({"-f", st, "b20", "-b"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, line("b20",
                        "41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50 " + cont + "51 52 53 54 "));

  r = tool("klvundef", {"-f", st, "reg1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "undefined reg1\n");
  // klvundef updates the entry too: the register is now reg1, although it no longer exists, and
  // the next read fails with error 4.
  EXPECT_EQ(read_file(st), "127.0.0.1 11220 res1 " + kCap + " reg1\n");
  r = read({"-f", st, "reg1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "klvread - failed\nKLV error 4\nRegister not known\n");

  // "-": the entry from standard input, the items to standard output.
  r = read({"-f", "-", "b20"}, "127.0.0.1 11220 res1 " + kCap + " long\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // The entry from standard input supplied all but the register, where b20 replaced long. The
  // updated entry follows the value as labelled lines, not in the one-line form of the file.
  EXPECT_EQ(r.out, line("b20", bytes) + "host 127.0.0.1\nport 11220\nresource res1\ncapability " + kCap +
                       "\nregister b20\n");
}

TEST_F(KlvTools, UndefineWantsAPatternOnItsCommandLine) {
  Fake fake(11220, {"--fill", "res1", "r", "30"});
  RunResult r = read({"-f", st, "-c", kCap, "-x", "res1", "r00*", "127.0.0.1", "11220"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The remembered pattern does not undefine anything by itself.
  r = tool("klvundef", {"-f", st});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "klvundef - the pattern r00* comes from the state file; give it on the command line\n");
  // The refusal comes before the request: procedure 14, which undefines by pattern, was not
  // called.
  EXPECT_EQ(fake.count("proc=14 "), 0u);
  r = tool("klvundef", {"-f", st, "r001*"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "undefined r001*\n");
  EXPECT_EQ(fake.count("proc=14 vers=2 cap=" + kCapBytes + " res=res1 reg=r001*"), 1u);
  // r001* covers r0010 to r0019, so r0015 is gone and r0025 is still there.
  r = read({"-f", st, "r0015"});
  EXPECT_EQ(r.status, 1);
  r = read({"-f", st, "r0025"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(KlvTools, ListingsThatNeverEndAreGivenUp) {
  // Stuck and empty batches bring no progress and can be recognised by that. With advance the
  // listing keeps moving, so the tool needs a limit of its own to stop.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"stuck", "the listing does not advance"},
      {"empty", "the listing does not advance"},
      {"advance", "the listing does not end"},
  };
  for (const auto& [mode, why] : cases) {
    Fake fake(11220, {"--endless", mode, "--fill", "res1", "r", "3"});
    state("b 1 r 2222222222222222 g\n");
    RunResult r = read({"-f", st, "-c", kCap, "-x", "res1", "r*", "127.0.0.1", "11220"});
    EXPECT_EQ(r.status, 1) << mode;
    EXPECT_EQ(r.err, "klvread - failed\nklvread - " + why + "\n") << mode;
    EXPECT_EQ(read_file(st), "b 1 r 2222222222222222 g\n");
  }
}

TEST_F(KlvTools, StateFileThatCannotBeTrustedIsRefused) {
  Fake fake(11220, {"--define", "res1", "reg1", "one"});
  // The last text contains null bytes, hence the explicit length of 10. The 7f escape is kept
  // apart from "ELF" because E is a hexadecimal digit and would be taken into the escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1 11220 res1\n", "not five words"},
      {"127.0.0.1 port res1 " + kCap + " reg1\n", "a bad port"},
      {"127.0.0.1 11220 res1 nothex reg1\n", "a bad capability"},
      {std::string("\x7f" "ELF\x02\x01\x01\0\0\0", 10), "a character that is not text"},
  };
  for (const auto& [text, why] : cases) {
    state(text);
    RunResult r = read({"-f", st, "reg1"});
    EXPECT_EQ(r.status, 1) << why;
    EXPECT_EQ(r.err, "klvread - corrupt state file: " + st + " (line 1: " + why + ")\n");
    EXPECT_EQ(read_file(st), text);
  }
  state("127.0.0.1 11220 res1 " + kCap + " reg1\n");
  chmod(st.c_str(), 0646);
  RunResult r = read({"-f", st, "reg1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "klvread - refusing state file: " + st + " (writable by others)\n");
  // The file is checked before any contact: none of the five runs sent a request.
  EXPECT_EQ(fake.requests(), "");
}

TEST_F(KlvTools, ParallelUpdatesKeepTheFileWhole) {
  std::vector<std::unique_ptr<Fake>> fakes;
  // Four servers, ports 11220 to 11223; with i % 4 in the script each gets six of the 24 runs.
  for (int port = 11220; port < 11224; ++port)
    fakes.push_back(std::make_unique<Fake>(port, std::vector<std::string>{"--define", "r", "g", "v"}));
  // 24 runs at once, started by a shell.
  const std::string bindir = std::filesystem::path(bin_path("klvread")).parent_path();
  // Each run's own output is discarded and a failed one prints its number. A plain wait returns 0
  // whatever its jobs did, so the telling check is the empty output, not the status.
  std::string script = "for i in $(seq 0 23); do TEMP='" + dir.path() + "' KLVTIMEOUT=2 '" + bindir +
                       "/klvread' -f '" + st + "' -c " + kCap +
                       " -x r g 127.0.0.1 $((11220 + i % 4)) >/dev/null || echo failed $i & done; wait";
  RunResult r = plosk::test::run({"/bin/sh", "-c", script}, "", std::chrono::seconds(60));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // Some updates are overtaken by others, but the file holds whole entries
  // only, at most one per server, and nothing temporary is left.
  const std::string text = read_file(st);
  size_t lines = 0;
  for (size_t at = 0; at < text.size(); ++lines) {
    size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string l = text.substr(at, end - at);
    ASSERT_GE(l.size(), 15u);
    EXPECT_EQ(l.substr(0, 14), "127.0.0.1 1122");
    EXPECT_TRUE(l[14] >= '0' && l[14] <= '3') << l;
    EXPECT_EQ(l.substr(15), " r " + kCap + " g");
    at = end + 1;
  }
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 4u);
  // TEMP is this directory too, so a leftover temporary file would be counted beside st.
  size_t files = 0;
  for (auto& f : std::filesystem::directory_iterator(dir.path())) files += f.is_regular_file();
  EXPECT_EQ(files, 1u);
}

}  // namespace
