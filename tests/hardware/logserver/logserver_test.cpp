// logserver with real clients: libvorsk and raw RPC calls on loopback.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <atomic>
#include <regex>
#include <sstream>
#include <thread>

#include "logger_protocol.h"
#include "rpc_datagram.h"
#include "testsupport.h"
#include "vorsk.h"

using namespace plosk::test;
using namespace plosk::logger;

namespace {

// Both sides must agree on the day: the server names its file and stamps its lines in UTC because
// of these settings, and today_file switches the test process to the same zone.
const std::vector<std::string> kEnv = {"LC_ALL=C", "TZ=UTC"};

// Computes the name at the moment of the call, as day, month name and two-digit year, for example
// 05Mar24 in the C locale.
std::string today_file(const TempDir& dir) {
  setenv("TZ", "UTC", 1);
  // localtime_r need not look at TZ by itself, so the new zone is made current here first.
  tzset();
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char name[32];
  std::strftime(name, sizeof name, "%d%b%y", &tm);
  return dir.file(name);
}

// The argument record without the length limits, to send what a sound
// client never sends.
bool_t xdr_unbounded_args(XDR* x, log_message_args* a) {
  // The fields go out in the order the server decodes them. A source of 17 or a text of 257
  // characters still encodes under the bound of 4096, so the refusal a test sees is the server's
  // and not the client's.
  return xdr_u_int(x, &a->id) && xdr_u_int(x, &a->msgclass) && xdr_u_int(x, &a->severity) &&
         xdr_string(x, &a->source, 4096) && xdr_string(x, &a->text, 4096);
}

// The logger's address on this host.
sockaddr_in logger_on_loopback() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With a port set here, clntudp_create does not ask the port mapper for one.
  addr.sin_port = htons(kPort);
  return addr;
}

// A raw client of the protocol, for what libvorsk never sends.
class RawClient {
 public:
  RawClient() {
    sockaddr_in addr = logger_on_loopback();
    int sock = RPC_ANYSOCK;
    // RPC_ANYSOCK lets the library open the socket, and clnt_destroy closes it again. A call not
    // answered within 200 ms is sent again until the call's own limit of 2 s. On failure c_ is
    // null, which a test must check before its first call.
    c_ = clntudp_create(&addr, kProgram, kVersion, timeval{0, 200000}, &sock);
  }
  ~RawClient() {
    if (c_) clnt_destroy(c_);
  }
  // Sends class 9 and severity 3 with every line. The casts are there because the record holds
  // plain char pointers; encoding only reads them. Look at res only after RPC_SUCCESS, since
  // nothing is decoded into it otherwise.
  clnt_stat log(u_int id, const std::string& source, const std::string& text, log_message_result* res) {
    log_message_args a{id, 9, 3, const_cast<char*>(source.c_str()), const_cast<char*>(text.c_str())};
    xdrproc_t in = xdrproc(xdr_unbounded_args), out = xdrproc(xdr_log_message_result);
    return clnt_call(c_, kProcLogMessage, in, reinterpret_cast<char*>(&a), out,
                     reinterpret_cast<char*>(res), (timeval{2, 0}));
  }
  clnt_stat call_void(u_long proc) {
    xdrproc_t v = xdrproc(xdr_void);
    return clnt_call(c_, proc, v, nullptr, v, nullptr, (timeval{2, 0}));
  }
  CLIENT* c_ = nullptr;
};

class Logserver : public ::testing::Test {
 protected:
  // Each test calls this itself, because the directory differs and some tests prepare it first.
  // The loop line is the last of the start-up output, so a test may compare the whole output
  // afterwards. A failed ASSERT leaves only this function, not the test that called it.
  void start(const std::string& logdir) {
    server_ = std::make_unique<Background>(std::vector<std::string>{bin_path("logserver"), logdir},
                                           out_.path(), kEnv);
    ASSERT_TRUE(wait_udp_bound(kPort));
    ASSERT_TRUE(eventually([&] { return server_->out().find("Entering server loop") != std::string::npos; }));
  }
  // Declared before server_, so that the server object is destroyed first, while its directories
  // still exist. The captured output has a directory of its own and stays out of the log
  // directory.
  TempDir dir_, out_;
  std::unique_ptr<Background> server_;
};

}  // namespace

TEST_F(Logserver, LibraryLineReachesTodaysFile) {
  start(dir_.path());
  EXPECT_EQ(server_->out(),
            "Velmo Message Logger: Starting the RPC interface\n"
            "Velmo Message Logger: Created RPC Program 28000240 Version 1 on UDP port 10240.\n"
            "Velmo Message Logger: Message Logger using directory " + dir_.path() + "\n"
            "Velmo Message Logger: Entering server loop\n");

  ASSERT_EQ(msgInitialise("127.0.0.1"), 0);
  ASSERT_EQ(msgDefineMessage(0, 9, 3, 0, "run started"), 0);
  ASSERT_EQ(msgDefineMessage(0, 11, 5, 0, "line one\nline two"), 0);
  // The library cuts texts longer than the protocol's 256 characters.
  ASSERT_EQ(msgDefineMessage(0, 4, 2, 0, std::string(511, 'y').c_str()), 0);

  // Read without waiting: the test relies on a line being in the file once its call has returned
  // 0.
  std::string log = read_file(today_file(dir_));
  // The sender's name is the program's, cut to 16 characters.
  std::regex want(
      "\\d\\d:\\d\\d:\\d\\d  9 3 logserver_test   run started\n"
      "\\d\\d:\\d\\d:\\d\\d 11 5 logserver_test   line one\\\\nline two\n"
      "\\d\\d:\\d\\d:\\d\\d  4 2 logserver_test   y{256}\n");
  // regex_match must cover the whole file, so an extra or missing line fails too. The class is
  // padded to two columns and the name to 16, and the line break inside a text appears as a
  // backslash and an n, which keeps one message on one line.
  EXPECT_TRUE(std::regex_match(log, want)) << log;
  struct stat st;
  ASSERT_EQ(stat(today_file(dir_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Threads of one program share the library; every line arrives whole (and
// the server opens and closes a file per line without running out).
TEST_F(Logserver, ManyLinesFromThreads) {
  start(dir_.path());
  constexpr int kThreads = 4, kLines = 600;
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &failed] {
      for (int i = 0; i < kLines; ++i)
        if (msgDefineMessage(0, 9, 3, 0, ("thread " + std::to_string(t) + " line " + std::to_string(i)).c_str()) != 0)
          ++failed;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed, 0);
  std::istringstream log(read_file(today_file(dir_)));
  std::regex line("\\d\\d:\\d\\d:\\d\\d  9 3 logserver_test   thread (\\d) line (\\d+)");
  std::vector<int> next(kThreads, 0);
  int count = 0;
  for (std::string l; std::getline(log, l); ++count) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++);  // each thread's lines in order
  }
  // 4 threads of 600 lines make 2400; together with the order check, this rules out both lost and
  // doubled lines.
  EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(Logserver, LogmsgTool) {
  start(dir_.path());
  // The two words at the end arrive as one text, joined by a space.
  auto r = run({bin_path("logmsg"), "--host", "127.0.0.1", "--class", "4", "--severity", "5", "disc", "full"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::regex want("\\d\\d:\\d\\d:\\d\\d  4 5 logmsg           disc full\n");
  EXPECT_TRUE(std::regex_match(read_file(today_file(dir_)), want)) << read_file(today_file(dir_));
  // Stopping the server frees the port, so the next call is refused; 111 is ECONNREFUSED on Linux.
  // A failed delivery gives status 1, a command line without any text gives 2.
  server_->stop(SIGTERM);
  r = run({bin_path("logmsg"), "hello"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "logmsg: no message logger (Errno: 111).\n");
  EXPECT_EQ(run({bin_path("logmsg")}).status, 2);
}

TEST_F(Logserver, RawCallsLimitsAndErrors) {
  start(dir_.path());
  RawClient c;
  ASSERT_NE(c.c_, nullptr);
  EXPECT_EQ(c.call_void(0), RPC_SUCCESS);
  // The program and version match but the procedure does not exist, so this error differs from
  // that of an unknown program.
  EXPECT_EQ(c.call_void(5), RPC_PROCUNAVAIL);

  log_message_result res{};
  ASSERT_EQ(c.log(7, "src", "hello", &res), RPC_SUCCESS);
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.id, 7u);
  // Both strings are exactly at their limits, 16 and 256 characters, and must pass uncut.
  ASSERT_EQ(c.log(8, "sixteen-chars-ok", std::string(256, 'z'), &res), RPC_SUCCESS);
  EXPECT_EQ(res.status, 0);
  // Beyond the limits the decoding refuses, and nothing is written.
  EXPECT_EQ(c.log(9, "src", std::string(257, 'w'), &res), RPC_CANTDECODEARGS);
  EXPECT_EQ(c.log(10, "seventeen-chars!!", "t", &res), RPC_CANTDECODEARGS);

  std::string log = read_file(today_file(dir_));
  std::regex want(
      "\\d\\d:\\d\\d:\\d\\d  9 3 src              hello\n"
      "\\d\\d:\\d\\d:\\d\\d  9 3 sixteen-chars-ok z{256}\n");
  EXPECT_TRUE(std::regex_match(log, want)) << log;
}

// A client that hears no answer in time sends the same call again (same
// transaction id); the line is written once, and both copies are answered.
TEST_F(Logserver, RetransmittedCallWritesOneLine) {
  start(dir_.path());
  char buf[512];
  XDR x;
  xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
  rpc_msg call{};
  // The message is built by hand because the RPC library would pick a new transaction id for each
  // call, and both copies must carry the same one.
  call.rm_xid = 0x5eed1234;
  call.rm_direction = CALL;
  call.rm_call.cb_rpcvers = RPC_MSG_VERSION;
  call.rm_call.cb_prog = kProgram;
  call.rm_call.cb_vers = kVersion;
  call.rm_call.cb_proc = kProcLogMessage;
  call.rm_call.cb_cred = _null_auth;
  call.rm_call.cb_verf = _null_auth;
  char src[] = "src", txt[] = "sent twice";
  log_message_args a{3, 9, 3, src, txt};
  ASSERT_TRUE(xdr_callmsg(&x, &call) && xdr_log_message_args(&x, &a));
  // The position is the length of the encoded call, header and arguments, and has to be read
  // before the stream is destroyed.
  size_t n = xdr_getpos(&x);
  xdr_destroy(&x);

  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr = logger_on_loopback();
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{5, 0};
  // Without a time limit, an unanswered copy would block recv for good instead of failing the
  // test.
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The second copy leaves only after the first was answered, and from the same socket, so sender
  // address, port and transaction id are all equal.
  for (int k = 0; k < 2; ++k) {
    ASSERT_EQ(send(s, buf, n, 0), static_cast<ssize_t>(n));
    char reply[512];
    EXPECT_GT(recv(s, reply, sizeof reply, 0), 0) << "copy " << k << " not answered";
  }
  close(s);
  std::regex want("\\d\\d:\\d\\d:\\d\\d  9 3 src              sent twice\n");
  std::string log = read_file(today_file(dir_));
  EXPECT_TRUE(std::regex_match(log, want)) << log;
}

TEST_F(Logserver, UnwritableDirectoryAnswersStatus3AndKeepsServing) {
  // The directory goes away while the server runs.
  std::string logdir = dir_.file("later");
  ASSERT_EQ(mkdir(logdir.c_str(), 0755), 0);
  start(logdir);
  // rmdir refuses a directory that is not empty, so this also checks that starting the server left
  // no file in it.
  ASSERT_EQ(rmdir(logdir.c_str()), 0);
  RawClient c;
  log_message_result res{};
  // The RPC call itself succeeds; the failed write is reported in the result's status, together
  // with the id of the request.
  ASSERT_EQ(c.log(21, "src", "lost", &res), RPC_SUCCESS);
  EXPECT_EQ(res.status, 3);
  EXPECT_EQ(res.id, 21u);
  errno = 0;
  EXPECT_EQ(msgDefineMessage(0, 9, 3, 0, "lost too"), -1);
  EXPECT_EQ(errno, EIO);

  // The directory returns without a restart, and the next line must get through.
  ASSERT_EQ(mkdir(logdir.c_str(), 0755), 0);
  ASSERT_EQ(c.log(22, "src", "kept", &res), RPC_SUCCESS);
  EXPECT_EQ(res.status, 0);
  // Puts logdir in place of the leading dir_ path and keeps the file name, so that <dir>/05Mar24
  // becomes <dir>/later/05Mar24.
  EXPECT_NE(read_file(today_file(dir_).replace(0, dir_.path().size(), logdir)).find("kept\n"),
            std::string::npos);
}

// A call datagram of the logger's program, cut after `keep` bytes of
// arguments (all of them when keep is npos).
std::string log_call(uint32_t xid, u_int id, const std::string& source, const std::string& text,
                     size_t keep = std::string::npos) {
  std::string args;
  for (u_int v : {id, 9u, 3u}) put32(args, v);
  // An XDR string is its length, its bytes and zeroes up to a multiple of four: "short" takes 4 +
  // 8 bytes. Padding by the size of args works because everything before the string is already a
  // multiple of four long.
  for (const std::string* t : {&source, &text}) {
    put32(args, static_cast<uint32_t>(t->size()));
    args += *t;
    while (args.size() % 4) args += '\0';
  }
  // Only the arguments are cut; the call header stays complete, so the server gets as far as
  // decoding them.
  return call_header(xid, kProgram, kProcLogMessage, kVersion) + args.substr(0, keep);
}

// A datagram that ends early is refused whole: nothing of an earlier
// request's bytes (nor zeroes) stands in for what is missing, also once the
// reply cache has turned over.
TEST_F(Logserver, ShortDatagramsAreGarbageArgsAndWriteNothing) {
  start(dir_.path());
  uint32_t xid = 1;
  // Leaves the bytes of complete, longer requests behind in the server, each under a new
  // transaction id. If a short datagram were filled up from them, it would show as an extra line
  // in the file.
  for (int i = 0; i < 70; ++i) {
    const std::string full = log_call(xid++, 100 + i, "other", "the text of another client");
    ASSERT_EQ(accept_status(exchange(full, "127.0.0.1", "127.0.0.1", 2000, kPort)), 0);
  }
  const size_t after_source = 12 + 4 + 8;  // id, class, severity, "short" padded
  // The first case lacks even the text's length word, the second has that word and 2 bytes of 13.
  // The last announces 256 characters, which the protocol allows, but only three follow; its
  // string is built with an explicit size of 7 because the literal contains zero bytes.
  struct Case {
    const char* what;
    std::string datagram;
  } cases[] = {
      {"ends after the source", log_call(xid++, 1, "short", "", after_source)},
      {"ends inside the text", log_call(xid++, 2, "short", "a longer text", after_source + 6)},
      {"bare call header", call_header(xid++, kProgram, kProcLogMessage, kVersion)},
      {"text length past the end", log_call(xid++, 3, "short", "", after_source) + std::string("\0\0\1\0abc", 7)},
  };
  for (const Case& c : cases) {
    const std::string reply = exchange(c.datagram, "127.0.0.1", "127.0.0.1", 2000, kPort);
    // 4 is GARBAGE_ARGS among the accept states of an RPC reply.
    EXPECT_EQ(accept_status(reply), 4) << c.what;
  }
  std::istringstream log(read_file(today_file(dir_)));
  int lines = 0;
  for (std::string l; std::getline(log, l); ++lines)
    EXPECT_NE(l.find("other            the text of another client"), std::string::npos) << l;
  EXPECT_EQ(lines, 70);
}

// The server's memory does not grow with the number of requests (the reply
// cache keeps a fixed number of replies).
TEST_F(Logserver, MemoryStaysBoundedOverManyCalls) {
  start(dir_.path());
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr = logger_on_loopback();
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{5, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Sends n null calls with the transaction ids from first on, one at a time, each waiting for its
  // reply. The two ranges used below, 1 to 2000 and 10000 to 39999, do not overlap, so no call
  // repeats an earlier one.
  auto calls = [&](uint32_t first, uint32_t n) {
    for (uint32_t i = first; i < first + n; ++i) {
      const std::string d = call_header(i, kProgram, kProcNull, kVersion);
      if (send(s, d.data(), d.size(), 0) != static_cast<ssize_t>(d.size())) return false;
      char reply[256];
      if (recv(s, reply, sizeof reply, 0) <= 0) return false;
    }
    return true;
  };
  // Gives the size of the server's data segment in kB, or -1 if the status has no such line. stol
  // skips the blanks after the label and stops before the unit.
  auto data_kb = [&] {
    std::istringstream status(read_file("/proc/" + std::to_string(server_->pid()) + "/status"));
    for (std::string l; std::getline(status, l);)
      if (l.rfind("VmData:", 0) == 0) return std::stol(l.substr(7));
    return -1L;
  };
  // A warm-up, so that first allocations and the filling of the reply cache fall before the first
  // measurement.
  ASSERT_TRUE(calls(1, 2000));
  const long before = data_kb();
  ASSERT_TRUE(calls(10000, 30000));
  const long after = data_kb();
  close(s);
  ASSERT_GT(before, 0);
  // A leak of 16 bytes a call would be some 900 kB here.
  EXPECT_LT(after - before, 200) << before << " kB before, " << after << " kB after";
}

TEST_F(Logserver, RefusesToStartWithoutAWritableDirectory) {
  const std::string file = dir_.file("plain");
  write_file(file, "");
  const std::string readonly = dir_.file("ro");
  ASSERT_EQ(mkdir(readonly.c_str(), 0755), 0);
  // Mounting needs privilege. A read-only file system refuses writes even to root, whom mode bits
  // would not stop.
  ASSERT_EQ(mount("tmpfs", readonly.c_str(), "tmpfs", MS_RDONLY, nullptr), 0) << strerror(errno);
  // The line of the last case ends at the opening bracket, so the reason that follows is left open
  // there.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string line;
  } cases[] = {
      {{dir_.file("missing")},
       {},
       "Cannot write log files in " + dir_.file("missing") + " (No such file or directory)"},
      {{file}, {}, "Cannot write log files in " + file + " (Not a directory)"},
      {{readonly}, {}, "Cannot write log files in " + readonly + " (Read-only file system)"},
      {{}, {"LOGSERVER_DIRECTORY=" + dir_.file("unset")}, "Cannot write log files in " + dir_.file("unset") + " ("},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), bin_path("logserver"));
    std::vector<std::string> env = kEnv;
    env.insert(env.end(), c.env.begin(), c.env.end());
    RunResult r = run(argv, "", std::chrono::seconds(10), env);
    EXPECT_EQ(r.status, 1) << c.line;
    EXPECT_NE(r.out.find("Velmo Message Logger: " + c.line), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("- Exiting."), std::string::npos) << r.out;
    // The directory is checked before any RPC set-up begins.
    EXPECT_EQ(r.out.find("Starting the RPC interface"), std::string::npos) << r.out;
  }
  // A mount point cannot be removed, so the file system has to go before dir_ is cleaned up.
  umount(readonly.c_str());
  // Without an argument the setting names the directory.
  server_ = std::make_unique<Background>(
      std::vector<std::string>{bin_path("logserver")}, out_.path(),
      std::vector<std::string>{"LC_ALL=C", "TZ=UTC", "LOGSERVER_DIRECTORY=" + dir_.path()});
  ASSERT_TRUE(wait_udp_bound(kPort));
  ASSERT_TRUE(eventually([&] { return server_->out().find("Entering server loop") != std::string::npos; }));
  EXPECT_NE(server_->out().find("Message Logger using directory " + dir_.path()), std::string::npos);
  ASSERT_EQ(msgInitialise("127.0.0.1"), 0);
  EXPECT_EQ(msgDefineMessage(0, 9, 3, 0, "into the set directory"), 0);
  EXPECT_NE(read_file(today_file(dir_)).find("into the set directory"), std::string::npos);
}

TEST(LogserverUsage, WrongArgumentsGiveTheUsageBeforeAnythingIsMade) {
  // -h and --help: the usage on standard output, status 0; a wrong command
  // line: what is wrong, then the usage, on standard error, status 2.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string first_line;
  } cases[] = {{{"a", "b"}, 2, "logserver: one argument too many: b"},
               {{"-x"}, 2, "logserver: unknown option -x"},
               {{"-h"}, 0, "usage: logserver [log-directory]"},
               {{"--help"}, 0, "usage: logserver [log-directory]"}};
  for (const Case& c : cases) {
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), bin_path("logserver"));
    RunResult r = run(argv, "", std::chrono::seconds(10), kEnv);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    // The usage belongs on one stream only, chosen by the status; the other must stay empty.
    const std::string& text = c.status == 0 ? r.out : r.err;
    EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line) << c.args[0];
    EXPECT_NE(text.find("usage: logserver [log-directory]\n"), std::string::npos) << text;
    EXPECT_EQ(c.status == 0 ? r.err : r.out, "");
    struct stat st;
    // The server's shared memory object must not exist after a run that only printed its usage.
    EXPECT_NE(stat("/dev/shm/MessageLogger", &st), 0);
  }
}

TEST_F(Logserver, OneInstanceAndRestartAfterKill) {
  start(dir_.path());
  auto second = run({bin_path("logserver"), dir_.path()}, "", std::chrono::seconds(10), kEnv);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out,
            "MessageLogger memory object already exists - is another copy of the server already running?\n");

  // A killed server leaves its object behind; the next one starts anyway.
  server_->stop(SIGKILL);
  // Gives up the old process object before start makes a new one; otherwise the old one would be
  // destroyed only after its successor had been launched.
  server_.reset();
  start(dir_.path());
  EXPECT_EQ(msgDefineMessage(0, 9, 3, 0, "after restart"), 0);

  // A stop from outside removes the object.
  EXPECT_EQ(server_->stop(SIGTERM), 0);
  struct stat st;
  EXPECT_NE(stat("/dev/shm/MessageLogger", &st), 0);
}

TEST_F(Logserver, BusyPortIsFatal) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  // The address is left at zero, so the port is taken on all local addresses, and it is held until
  // the server has tried and ended.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto r = run({bin_path("logserver"), dir_.path()}, "", std::chrono::seconds(10), kEnv);
  close(s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Velmo Message Logger: Starting the RPC interface\n"
            "Velmo Message Logger: Couldn't bind to udp port - Exiting.\n");
}

TEST(NoLogger, CallsFailWithErrno) {
  // Nobody on the port: refused at once.
  errno = 0;
  EXPECT_EQ(msgInitialise("127.0.0.1"), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  errno = 0;
  EXPECT_EQ(msgDefineMessage(0, 9, 3, 0, "nobody listens"), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  errno = 0;
  // The top-level name .invalid is reserved and never resolves, so the failure comes from the name
  // lookup.
  EXPECT_EQ(msgInitialise("no-such-host.invalid"), -1);
  EXPECT_EQ(errno, EHOSTUNREACH);
  EXPECT_EQ(msgDefineMessage(0, 9, 3, 0, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(NoLogger, SilentPeerTimesOut) {
  // A socket that receives but never answers: the call gives up.
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr = logger_on_loopback();
  // A bound UDP socket is enough for the kernel to accept the datagrams. No refusal comes back, so
  // only the library's own time limit can end the call.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  errno = 0;
  EXPECT_EQ(msgInitialise("127.0.0.1"), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  close(s);
}
