// ZQsortCommand against a running ZQsortSchedule: the same answers as over
// SOAP (zqsoap), its options and trace lines, replies left on the queue never
// taken as the answer, initiate mode, and the run file that ZQrunfiles writes
// loaded and read back by the sort.  Queues the scheduler cannot produce
// (none answering, full, another user's, a removal that fails) are made by
// the test itself; directory names are expanded as a test user whose home is
// in the private /tmp (test accounts).
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sort_msgcomms.h"
#include "testsupport.h"

using namespace plosk::test;

namespace {

constexpr int kPort = 15021;  // the sort's key, 0x3aad; its queue 0x10003aad
constexpr uid_t kUser = 2001;  // sasuser, home /tmp/sasuser

RunResult zqcommand(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {"/usr/bin/env", "-u", "ZQSORT_WAIT_DIVISOR"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(bin_path("ZQsortCommand"));
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

// The same, as the test user.
RunResult zqcommand_as(uid_t uid, const std::vector<std::string>& args, const std::string& cwd = "/") {
  const std::string id = std::to_string(uid);
  std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
                                   "/usr/bin/env", "-C", cwd, bin_path("ZQsortCommand")};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

// What the SOAP service answers.
std::string soap(const std::string& command) {
  const RunResult r = run({bin_path("zqsoap"), "--port", std::to_string(kPort), command});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.empty() ? r.out : r.out.substr(0, r.out.size() - 1);
}

void write_key(const std::string& dir, const std::string& text) { write_file(dir + "/.key", text); }

// A queue of the test (no scheduler behind it) under `key`; its id.
int make_queue(key_t key, int mode = 0600) {
  const int id = msgget(key, IPC_CREAT | mode);
  EXPECT_GE(id, 0) << std::strerror(errno);
  return id;
}

size_t waiting(int id) {
  msqid_ds ds{};
  return msgctl(id, IPC_STAT, &ds) == 0 ? ds.msg_qnum : 0;
}

void put_reply(int id, const std::string& text) {
  struct {
    long mtype;
    char mtext[1024];
  } m{};
  m.mtype = MSGCOMMS_REPLY;
  text.copy(m.mtext, sizeof m.mtext);
  ASSERT_EQ(msgsnd(id, &m, text.size(), IPC_NOWAIT), 0) << std::strerror(errno);
}

class SortCommand : public ::testing::Test {
 protected:
  TempDir base;
  TempDir logs;
  std::unique_ptr<Background> sched;

  void start() {
    sched = std::make_unique<Background>(
        std::vector<std::string>{bin_path("ZQsortSchedule"), "-d", base.path(), "-p", std::to_string(kPort)},
        logs.path(), std::vector<std::string>{"ZQSORT_WAIT_DIVISOR=100"});
    ASSERT_TRUE(eventually([&] { return sched->out().find("Command thread entered") != std::string::npos; },
                           std::chrono::seconds(30)));
  }
  void TearDown() override {
    if (sched && sched->running()) {
      soap("s exit");
      eventually([&] { return !sched->running(); }, std::chrono::seconds(60));
    }
  }
};

TEST_F(SortCommand, GivesTheAnswersOfTheSoapService) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (const char* command :
       {"s help", "s state", "S STATE", "s BASEDIR /x", "q", "s trace 3", "s trace ?", "s log 2", "s log ?",
        "s initiate", "s pids", "s run", "o maxfile 4", "o maxfile ?", "i state", "e variable 1 g 2 0", "<i foo"}) {
    const std::string reply = soap(command);
    const RunResult r = zqcommand({"-p", base.path(), command});
    EXPECT_EQ(r.err, "") << command;
    if (reply.rfind("OK", 0) == 0) {
      EXPECT_EQ(r.status, 0) << command;
      EXPECT_EQ(r.out, reply.size() > 2 ? reply.substr(3) + "\n" : "") << command;
    } else {
      EXPECT_EQ(r.status, 11) << command;
      EXPECT_EQ(r.out, reply + "\n") << command;
    }
  }
  EXPECT_EQ(zqcommand({"-p", base.path(), "s trace ?"}).out, "3\n");
  EXPECT_EQ(zqcommand({"-p", base.path(), "s log 0"}).status, 0);
}

// The queue lets only the sort's own user (and root) send: another local
// user cannot command a root sort through it, as over SOAP.
TEST_F(SortCommand, AnotherUserCannotCommandARootSortThroughTheQueue) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(chmod(base.path().c_str(), 0755), 0);
  const std::string before = soap("s trace ?");
  const RunResult r = zqcommand_as(kOtherUid, {"-p", base.path(), "s trace 7"});
  EXPECT_EQ(r.status, 9) << r.out << r.err;
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Comms msgget: Permission denied");
  EXPECT_EQ(soap("s trace ?"), before);
  EXPECT_EQ(zqcommand({"-p", base.path(), "s trace ?"}).out, before.substr(3) + "\n");
}

TEST_F(SortCommand, OptionsAndTraceLines) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The directory in the same argument or the next; the command's words
  // as one argument or several.
  RunResult r = zqcommand({"-p" + base.path(), "s", "log", "2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(zqcommand({"-p", base.path(), "s log ?"}).out, "2\n");
  EXPECT_EQ(zqcommand({"-p", base.path(), "s", "log ?"}).out, "2\n");
  r = zqcommand({"-t1", "-p", base.path(), "s log ?"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Set trace level to 1 ...\nCreating msg queue for " + base.path() +
                            " ...\nSending output msg <s log ?> ...\nZQsortCommand timeout count ",
                        0),
            0u)
      << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 3), "\n2\n") << r.out;
  // -t: the low four bits of the character after it, up to 9.
  EXPECT_EQ(zqcommand({"-tx", "-p", base.path(), "s log 0"}).out.rfind("Set trace level to 8 ...\n", 0), 0u);
  EXPECT_EQ(zqcommand({"-t", "-p", base.path(), "s log 0"}).out, "Set trace level to 0 ...\n");
  EXPECT_EQ(zqcommand({"-t?", "-p", base.path(), "s log 0"}).out, "Set trace level to 0 ...\n");
  // -w: a whole number of seconds (anything else is refused and nothing is
  // sent); -w0 polls not once.
  EXPECT_EQ(zqcommand({"-w3", "-p", base.path(), "s state"}).out, "Uninitialised\n");
  for (const char* w : {"-w", "-wabc", "-w-2"}) {
    r = zqcommand({w, "-p", base.path(), "s state"});
    EXPECT_EQ(r.status, 8) << w;
    EXPECT_EQ(r.out, "") << w;
    EXPECT_NE(r.err.find("-w"), std::string::npos) << r.err;
  }
  r = zqcommand({"-w0", "-p", base.path(), "s state"});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.out, "ZQsortCommand timeout s state\n");
}

TEST_F(SortCommand, RepliesLeftOnTheQueueAreNeverTheAnswer) {
  ASSERT_NO_FATAL_FAILURE(start());
  const int id = msgget(MSGCOMMS_KEY(kPort), 0);
  ASSERT_GE(id, 0);
  ASSERT_EQ(soap("s trace 3"), "OK");
  for (const std::string& stale : {std::string("OK stale one"), std::string("Invalid scheduler command"),
                                   "OK " + std::string(300, 'x')})
    put_reply(id, stale);
  RunResult r = zqcommand({"-t1", "-p", base.path(), "s log ?"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Emptying response msg queue of <OK stale one> ...\n"
                       "Emptying response msg queue of <Invalid scheduler command> ...\n"
                       "Emptying response msg queue of <OK " +
                       std::string(253, 'x') + "> ...\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 3), "\n0\n");
  EXPECT_EQ(waiting(id), 0u);
  // A client that gave up leaves its reply behind; the next one empties it.
  r = zqcommand({"-w0", "-p", base.path(), "s trace ?"});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.out, "ZQsortCommand timeout s trace ?\n");
  ASSERT_TRUE(eventually([&] { return waiting(id) == 1; }));
  EXPECT_EQ(zqcommand({"-p", base.path(), "s log ?"}).out, "0\n");
  EXPECT_EQ(waiting(id), 0u);
}

TEST_F(SortCommand, InitiateModeOnlyTestsThatAnAnswerComes) {
  ASSERT_NO_FATAL_FAILURE(start());
  RunResult r = zqcommand({"-p", base.path(), "-s"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(waiting(msgget(MSGCOMMS_KEY(kPort), 0)), 0u);  // the answer was taken
  // A queue nobody serves (the one-second wait shortened).
  TempDir dir;
  write_key(dir.path(), "51\n");
  const int id = make_queue(MSGCOMMS_KEY(0x51));
  r = zqcommand({"-p", dir.path(), "-s", "-t1"}, {"ZQSORT_WAIT_DIVISOR=50"});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find("Sending output msg <s initiate> ..."), std::string::npos);
  msgcomms m{};
  EXPECT_EQ(msgrcv(id, &m, MSGCOMMS_TEXT, MSGCOMMS_COMMAND, IPC_NOWAIT), 10);
  EXPECT_EQ(std::string(m.mtext), "s initiate");
  msgctl(id, IPC_RMID, nullptr);
}

TEST_F(SortCommand, TheRunFileOfZQrunfilesIsLoadedAndReadBack) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto zqrunfiles = [&](const std::string& input) {
    const RunResult r = run({"/usr/bin/env", "-C", base.path(), bin_path("ZQrunfiles")}, input);
    EXPECT_EQ(r.status, 0) << r.err;
  };
  auto command = [&](const std::string& text) { return zqcommand({"-p", base.path(), text}).out; };
  zqrunfiles("AUTOGAIN T INIT F\nVOL001 run12\nDISC /data/run13 5 9\nNET x 2\n");
  EXPECT_EQ(command("s dir " + base.path()), "");
  EXPECT_EQ(command("i runinfo 1 ?"), "VOL001 run12 1 2147483647\n");
  EXPECT_EQ(command("i runinfo 2 ?"), "DISC /data/run13 5 9\n");
  EXPECT_EQ(command("i runinfo 3 ?"), "NET x 2 2147483647\n");
  EXPECT_EQ(command("i runinfo 4 ?"), "Invalid runinfo record\n");

  // A new run file while the sort has the old one mapped: the sort keeps its
  // copy (and lives) until it loads the new one.
  zqrunfiles("AUTOGAIN F INIT F\nTAPE07 f7 1 3\n");
  EXPECT_EQ(command("i runinfo 3 ?"), "NET x 2 2147483647\n");
  EXPECT_EQ(command("s state"), "Stopped\n");
  // The sort loads a run file again once it left its directory.
  EXPECT_EQ(command("s dir " + base.path()), "");
  EXPECT_EQ(command("i runinfo 3 ?"), "NET x 2 2147483647\n");
  EXPECT_EQ(command("s dir /tmp/nothere"), "Error opening input runfile /tmp/nothere/rundata\n");
  EXPECT_EQ(command("s dir " + base.path()), "");
  EXPECT_EQ(command("i runinfo 1 ?"), "TAPE07 f7 1 3\n");
  EXPECT_EQ(command("i runinfo 2 ?"), "Invalid runinfo record\n");
  EXPECT_EQ(command("s exit"), "");
  ASSERT_TRUE(eventually([&] { return !sched->running(); }, std::chrono::seconds(60)));
  EXPECT_EQ(sched->stop(), 0);
  EXPECT_EQ(read_file(base.file("rundata")).size(), 24u + 456);
}

// ---- queues and files the scheduler does not make ---------------------------------------

TEST(SortCommandErrors, UsageKeyFileAndQueue) {
  TempDir dir;
  const std::string usage = zqcommand({"--help"}).out;
  ASSERT_EQ(usage.rfind("ZQsortCommand -t<trace-level> -p<dir> -w<timeout> <command>\n", 0), 0u) << usage;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {"one argument", {"-p" + dir.path()}, 8, "", "ZQsortCommand: no command given\n" + usage},
      {"no arguments", {}, 8, "", "ZQsortCommand: no sort directory (-p<dir>)\n" + usage},
      {"usage", {"-v"}, 8, usage, ""},
      {"usage first", {"-v", "x"}, 8, usage, ""},
      {"unknown option", {"-p", dir.path(), "-x", "s state"}, 8, "", "Unknown argument -x specified\n" + usage},
      {"unknown option q", {"-q", "-p", dir.path(), "s state"}, 8, "", "Unknown argument -q specified\n" + usage},
      {"no directory", {"-t0", "s state"}, 8, "Set trace level to 0 ...\n",
       "ZQsortCommand: no sort directory (-p<dir>)\n" + usage},
      {"-p last", {"s state", "-p"}, 8, "", "ZQsortCommand: -p needs the sort directory\n" + usage},
      {"no command", {"-p", dir.path()}, 8, "", "ZQsortCommand: no command given\n" + usage},
      {"long command", {"-p", dir.path(), std::string(256, 'x')}, 8, "",
       "ZQsortCommand: command longer than 255 characters\n" + usage},
      {"long words", {"-p", dir.path(), std::string(200, 'x'), std::string(60, 'y')}, 8, "",
       "ZQsortCommand: command longer than 255 characters\n" + usage},
      {"~user", {"-p", "~root/x", "s state"}, 8,
       "ZQsortCommand: cannot expand the directory name ~root/x (only ~/ is known)\n", ""},
      {"no key file", {"-p", dir.path(), "s state"}, 8, "",
       "Comms get key: No such file or directory\nZQsortCommand: no sort runs in " + dir.path() +
           " (it has no key file .key)\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = zqcommand(c.args);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
  }
  write_key(dir.path(), "zz\n");
  RunResult r = zqcommand({"-p", dir.path(), "s state"});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err, "Comms get key: Invalid argument\n");
  // A key file without a queue.
  write_key(dir.path(), "2af8\n");
  r = zqcommand({"-p", dir.path(), "s state"});
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.err, "Comms msgget: No such file or directory\nZQsortCommand: the sort of " + dir.path() +
                       " does not run (no message queue 0x10002af8)\n");
  // The key: the word's low 28 bits with 1 on top, the word read whole, with
  // or without "0x" (a time-based key has seven digits or eight).
  const std::pair<const char*, key_t> keys[] = {
      {"2af8\n", 0x10002af8}, {"0x1234567\n", 0x11234567}, {"ABCDEF12", 0x1bcdef12}, {"  7f2af8\n", 0x107f2af8}};
  for (const auto& [text, key] : keys) {
    write_key(dir.path(), text);
    const int id = make_queue(key);
    char listed[16];
    std::snprintf(listed, sizeof listed, "0x%08x ", static_cast<unsigned>(key));
    EXPECT_NE(run({"/usr/bin/ipcs", "-q"}).out.find(listed), std::string::npos) << listed;
    r = zqcommand({"-p", dir.path(), "-w0", "s state"});
    EXPECT_EQ(r.status, 8) << text;
    EXPECT_EQ(r.out, "ZQsortCommand timeout s state\n") << text;
    msgcomms m{};
    EXPECT_EQ(msgrcv(id, &m, MSGCOMMS_TEXT, MSGCOMMS_COMMAND, IPC_NOWAIT), 7) << text;
    msgctl(id, IPC_RMID, nullptr);
  }
}

// A full queue: the command waits for room (also with no time for the
// reply), and is sent once there is room; a queue that stays full ends the
// wait after its bound (10 s, a hundredth here), and the tool says so.
TEST(SortCommandErrors, AFullQueueIsWaitedForBoundedly) {
  TempDir dir;
  write_key(dir.path(), "52\n");
  const int id = make_queue(MSGCOMMS_KEY(0x52));
  msgcomms m{};
  m.mtype = MSGCOMMS_COMMAND;
  while (msgsnd(id, &m, MSGCOMMS_TEXT, IPC_NOWAIT) == 0) {
  }
  RunResult r = zqcommand({"-p", dir.path(), "-w0", "s state"}, {"ZQSORT_WAIT_DIVISOR=100"});
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.out, "ZQsortCommand: queue full for 10 s, not sent: s state\n");
  EXPECT_NE(r.err.find("Comms msgsnd: "), std::string::npos) << r.err;
  // Room comes once the tool has begun to send (its trace line, written
  // line by line): the command is sent.
  plosk::test::Background tool({"/usr/bin/stdbuf", "-oL", "/usr/bin/env", "-u", "ZQSORT_WAIT_DIVISOR",
                                bin_path("ZQsortCommand"), "-t1", "-p", dir.path(), "-w0", "s ready"},
                               dir.path());
  ASSERT_TRUE(eventually([&] { return tool.out().find("Sending output msg <s ready>") != std::string::npos; }))
      << tool.out();
  EXPECT_EQ(msgrcv(id, &m, MSGCOMMS_TEXT, MSGCOMMS_COMMAND, IPC_NOWAIT), MSGCOMMS_TEXT);
  ASSERT_TRUE(eventually([&] { return !tool.running(); }, std::chrono::seconds(20))) << tool.out();
  EXPECT_EQ(tool.stop(), 8);
  EXPECT_NE(tool.out().find("ZQsortCommand timeout s ready\n"), std::string::npos) << tool.out();
  bool sent = false;
  msgcomms c{};
  for (ssize_t n; (n = msgrcv(id, &c, MSGCOMMS_TEXT, MSGCOMMS_COMMAND, IPC_NOWAIT | MSG_NOERROR)) >= 0;)
    if (std::string(c.mtext, static_cast<size_t>(n)) == "s ready") sent = true;
  EXPECT_TRUE(sent);
  msgctl(id, IPC_RMID, nullptr);
}

TEST(SortCommandErrors, ZapRemovesTheQueue) {
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  write_key(dir.path(), "53\n");
  make_queue(MSGCOMMS_KEY(0x53));
  RunResult r = zqcommand({"-t1", "-p", dir.path(), "-z", "x"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Set trace level to 1 ...\nCreating msg queue for " + dir.path() + " ...\nRemoving msg queue ...\n");
  EXPECT_LT(msgget(MSGCOMMS_KEY(0x53), 0), 0);
  r = zqcommand({"-p", dir.path(), "-z", "x"});
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Comms msgget: No such file or directory");
  // Another user may use the queue but not remove it.
  const int id = make_queue(MSGCOMMS_KEY(0x53), 0666);
  r = zqcommand_as(kUser, {"-p", dir.path(), "-z", "x"});
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.err, "Close_down msgctl: Operation not permitted\n");
  EXPECT_EQ(msgget(MSGCOMMS_KEY(0x53), 0), id);
  msgctl(id, IPC_RMID, nullptr);
}

TEST(SortCommandErrors, AQueueOfAnotherUserIsNotTrusted) {
  TempDir dir;
  write_key(dir.path(), "54\n");
  const key_t key = MSGCOMMS_KEY(0x54);
  // Made by the test user, open to all, with a forged answer waiting.
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(kUser) != 0 || setuid(kUser) != 0 || msgget(key, IPC_CREAT | 0666) < 0) _exit(1);
    _exit(0);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);
  const int id = msgget(key, 0);
  ASSERT_GE(id, 0);
  RunResult r = zqcommand({"-p", dir.path(), "s state"});
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.out, "Comms msgget: queue 0x10000054 belongs to user 2001 (made by user 2001), not to the sort's user 0\n");
  EXPECT_EQ(waiting(id), 0u);  // nothing was sent
  // The queue of the user whose sort wrote the key file is that sort's.
  ASSERT_EQ(chown((dir.path() + "/.key").c_str(), kUser, kUser), 0);
  r = zqcommand({"-p", dir.path(), "-w0", "s state"});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.out, "ZQsortCommand timeout s state\n");
  EXPECT_EQ(waiting(id), 1u);
  msgctl(id, IPC_RMID, nullptr);
}

TEST(SortCommandErrors, RelativeDirectoriesAreInTheHomeDirectory) {
  // sasuser's home directory, in the private /tmp.
  const std::string home = "/tmp/sasuser";
  ASSERT_EQ(run({"/bin/sh", "-c", "mkdir -p " + home + "/sorts/a && echo 55 > " + home + "/sorts/a/.key && chown -R " +
                                      std::to_string(kUser) + " " + home})
                .status,
            0);
  struct Case {
    std::string dir;
    int status;
    const char* err;
  } cases[] = {
      {"sorts/a", 9, "Comms msgget: No such file or directory\n"},  // the key file was found
      {"~/sorts/a", 9, "Comms msgget: No such file or directory\n"},
      {home + "/sorts/a", 9, "Comms msgget: No such file or directory\n"},
      {"a", 8, "Comms get key: No such file or directory\n"},  // not the working directory
      {"sorts/b", 8, "Comms get key: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = zqcommand_as(kUser, {"-p", c.dir, "s state"}, home + "/sorts");
    EXPECT_EQ(r.status, c.status) << c.dir;
    EXPECT_EQ(r.err.substr(0, std::strlen(c.err)), c.err) << c.dir;
    EXPECT_NE(r.err.find(c.status == 9 ? "does not run" : "no sort runs in"), std::string::npos) << r.err;
  }
  // A user without a password entry has no home directory.
  const RunResult r = zqcommand_as(3999, {"-p", "sorts/a", "s state"});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err, "User name read error: No such file or directory\n");
  EXPECT_EQ(zqcommand_as(3999, {"-p", home + "/sorts/a", "s state"}).status, 9);
}

}  // namespace
