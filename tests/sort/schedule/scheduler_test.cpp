// ZQsortSchedule as a program: start-up objects and files, the command
// language over SOAP (curl with hand-written envelopes) and over the message
// queue, close-down by command and by signal, the refusal of a second
// scheduler, hostile requests and peers, the stub handler processes of
// tests/support/zqhandler for the command hand-shakes and handler messages,
// the run file as a sort reads and writes it (checked big-endian with od),
// and the dump tools on the live segment and on its image.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sort_cntl_struct.h"
#include "sort_msgcomms.h"
#include "testsupport.h"
#include "zqqueue.h"
#include "zqsort_fixture.h"

using plosk::test::Background;
using plosk::test::bin_path;
using plosk::test::eventually;
using plosk::test::read_file;
using plosk::test::run;
using plosk::test::TempDir;
using plosk::test::write_file;

namespace {

using zqtest::exists;
using zqtest::ipcs_line;
using zqtest::kPort;
using zqtest::no_sort_objects;
using zqtest::post;
using zqtest::size_of;
using zqtest::zq;
using zqtest::envelope;
using zqtest::between;
using Scheduler = zqtest::SortTest;

// ---- start-up, replies, close-down ------------------------------------------------------

TEST_F(Scheduler, StartupObjectsAndFiles) {
  start();
  EXPECT_EQ(read_file(base.file(".key")), "3aa3\n");
  EXPECT_EQ(size_of("/dev/shm/control15011"), 3203072);
  std::string sys = ipcs_line("-s", 0x40003aa3), buf = ipcs_line("-s", 0x50003aa3), q = ipcs_line("-q", 0x10003aa3);
  EXPECT_NE(sys.find(" 600 "), std::string::npos) << sys;
  EXPECT_NE(sys.find(" 18"), std::string::npos) << sys;
  EXPECT_NE(buf.find(" 19"), std::string::npos) << buf;
  EXPECT_NE(q.find(" 600 "), std::string::npos) << q;
  EXPECT_EQ(read_file(base.file("sort-pid")), std::to_string(sched->pid()));
  std::string log = read_file(base.file("sortlog"));
  std::istringstream lines(log);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_EQ(first, std::string(79, '+'));
  EXPECT_NE(second.find("  ZQsort Linux version 4.7 "), std::string::npos) << second;
  // The service listens on the loopback address only.
  EXPECT_NE(read_file("/proc/net/tcp").find("0100007F:3AA3 00000000:0000 0A"), std::string::npos);
  EXPECT_EQ(exit_sort(), 0);
}

TEST_F(Scheduler, RepliesOverSoapAndTheQueueAgree) {
  start();
  const std::vector<std::pair<std::string, std::string>> table = {
      {"s help", "OK state exit go stop run basedir binpath libpath dir specdir ready sigs pids trace help initiate "
                 "log pausemode"},
      {"S STATE", "OK Uninitialised"},
      {"s state", "OK Uninitialised"},
      {"s BASEDIR /x", "Invalid scheduler command"},
      {"q", "ERROR: Invalid command"},
      {"s trace 12", "OK"},
      {"s trace ?", "OK 0"},
      {"s log 3", "OK"},
      {"s log ?", "OK 3"},
      {"s log 0", "OK"},
      {"-s", "OK"},
      {"s initiate", "OK "},
      {"s pids", "OK Pids Input=0 Event=0 Output=0"},
      {"s run", "No sort directory defined!"},
      {"o maxfile 4", "OK"},
      {"o maxfile ?", "OK 4"},
      {"o maxfile 99999999999", "OK"},
      {"o maxfile ?", "OK 4"},
      {"i go", "Command invalid when exited!"},
      {"i state", "OK Exited"},
      {"e variable 1 g 2 0", "Handler not loaded"},
      {"<i foo", "<i Invalid command"},
      {"s " + std::string(300, 'x'), "ERROR: Command longer than 255 characters"},
  };
  for (const auto& [command, reply] : table) {
    EXPECT_EQ(zq(command), reply) << "SOAP <" << command << ">";
    EXPECT_EQ(zqtest::queue_command(kPort, command), reply) << "queue <" << command << ">";
  }
  EXPECT_EQ(zqtest::queue_command(kPort, std::string("s st\0ate", 8)), "ERROR: Command holds a control character 0x00");
  EXPECT_EQ(zqtest::queue_command(kPort, "s state\n"), "ERROR: Command holds a control character 0x0a");
  // The blocked signals, four words: SIGTERM and SIGINT (read from a
  // signal descriptor) are blocked, and past signal 64 there is nothing.
  for (const std::string& reply : {zq("s sigs"), zqtest::queue_command(kPort, "s sigs")}) {
    unsigned words[4] = {1, 1, 1, 1};
    ASSERT_EQ(std::sscanf(reply.c_str(), "OK Signal mask %x %x %x %x", &words[0], &words[1], &words[2], &words[3]), 4)
        << reply;
    EXPECT_EQ(words[0] & (1u << (SIGTERM - 1) | 1u << (SIGINT - 1)), 1u << (SIGTERM - 1) | 1u << (SIGINT - 1)) << reply;
    EXPECT_EQ(words[2], 0u) << reply;
    EXPECT_EQ(words[3], 0u) << reply;
  }
  // The command client tool gives the same replies.
  auto tool = run({bin_path("zqsoap"), "--port", std::to_string(kPort), "s", "help"});
  EXPECT_EQ(tool.status, 0);
  EXPECT_EQ(tool.out, table[0].second + "\n");
  EXPECT_EQ(exit_sort(), 0);
}

TEST_F(Scheduler, StaleQueueRepliesAreNeverTakenAsAnswers) {
  start();
  const int id = msgget(MSGCOMMS_KEY(kPort), 0);
  ASSERT_GE(id, 0);
  msqid_ds ds{};
  ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.msg_perm.mode & 0777, 0600u);
  // Replies left by clients that gave up.
  for (const char* stale : {"OK stale one", "OK stale two", "Invalid scheduler command"}) {
    msgcomms m{};
    m.mtype = MSGCOMMS_REPLY;
    std::snprintf(m.mtext, sizeof m.mtext, "%s", stale);
    ASSERT_EQ(msgsnd(id, &m, std::strlen(stale), 0), 0);
  }
  EXPECT_EQ(zqtest::queue_command(kPort, "s log ?"), "OK 0");
  EXPECT_EQ(zqtest::queue_command(kPort, "s trace 2"), "OK");
  EXPECT_EQ(zqtest::queue_command(kPort, "s trace ?"), "OK 2");
  // A reply to a full queue still goes out: replies nobody took are
  // dropped first.
  for (;;) {
    msgcomms m{};
    m.mtype = MSGCOMMS_REPLY;
    std::snprintf(m.mtext, sizeof m.mtext, "OK stale");
    if (msgsnd(id, &m, 8, IPC_NOWAIT) != 0) break;
  }
  msgcomms room{};
  ASSERT_GE(msgrcv(id, &room, MSGCOMMS_TEXT, MSGCOMMS_REPLY, IPC_NOWAIT | MSG_NOERROR), 0);
  msgcomms cmd{};
  cmd.mtype = MSGCOMMS_COMMAND;
  std::memcpy(cmd.mtext, "s help", 6);
  ASSERT_EQ(msgsnd(id, &cmd, 6, IPC_NOWAIT), 0);
  EXPECT_TRUE(eventually([&] {
    msgcomms m{};
    ssize_t n;
    while ((n = msgrcv(id, &m, MSGCOMMS_TEXT, MSGCOMMS_REPLY, IPC_NOWAIT | MSG_NOERROR)) >= 0)
      if (std::string(m.mtext, static_cast<size_t>(n)).rfind("OK state exit go", 0) == 0) return true;
    return false;
  }));
  EXPECT_EQ(zq("s state"), "OK Uninitialised");
  EXPECT_EQ(exit_sort(), 0);
  EXPECT_LT(msgget(MSGCOMMS_KEY(kPort), 0), 0);
}

TEST_F(Scheduler, ExitWritesTheImageAndRemovesEverything) {
  start();
  EXPECT_EQ(exit_sort(), 0);
  EXPECT_EQ(size_of(base.file("ZQdump")), 3203072);
  std::string image = read_file(base.file("ZQdump"));
  int32_t version = 0;
  std::memcpy(&version, image.data(), 4);
  EXPECT_EQ(version, 0x00040007);
  EXPECT_TRUE(no_sort_objects(kPort));
  std::string log = read_file(base.file("sortlog"));
  EXPECT_NE(log.find("  Sort exited\n"), std::string::npos);
  EXPECT_EQ(log.substr(log.size() - 12), "Sort exited\n");
  EXPECT_NE(out().find("soap_done: close master socket and detach environment"), std::string::npos);
}

TEST_F(Scheduler, TerminateSignalClosesDownTheSame) {
  start();
  ASSERT_EQ(kill(sched->pid(), SIGTERM), 0);
  ASSERT_TRUE(eventually([&] { return !sched->running(); }, std::chrono::seconds(60)));
  EXPECT_EQ(sched->stop(), 0);
  EXPECT_NE(out().find("Scheduler: Terminate signal received 15:"), std::string::npos);
  EXPECT_EQ(size_of(base.file("ZQdump")), 3203072);
  EXPECT_TRUE(no_sort_objects(kPort));
}

// Every line of ZQlog is one of the sort's: a command holding a newline
// (which would put a crontab-shaped line of the peer's in the log) is
// refused, and logged on one line with the newline escaped.
TEST_F(Scheduler, CommandLogLinesCarryTheTime) {
  start();
  EXPECT_EQ(zq("s log 1"), "OK");
  EXPECT_EQ(zq("s state"), "OK Uninitialised");
  const std::string planted = "* * * * * root touch /tmp/plosk-planted-ran";
  EXPECT_EQ(zq("s state\n" + planted + "\n"), "ERROR: Command holds a control character 0x0a");
  EXPECT_EQ(zq("s log 1\n" + planted), "ERROR: Command holds a control character 0x0a");
  std::string zqlog = read_file(base.file("ZQlog"));
  ASSERT_FALSE(zqlog.empty());
  std::istringstream lines(zqlog);
  int n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    ASSERT_GT(line.size(), 26u) << line;
    EXPECT_EQ(line.substr(24, 2), "  ") << line;
    EXPECT_EQ(line[7], ' ');  // "Sat Dec 19 06:23:38 2026"
    EXPECT_EQ(line[13], ':');
  }
  EXPECT_NE(zqlog.find("  s state\n"), std::string::npos) << zqlog;
  EXPECT_NE(zqlog.find("  OK Uninitialised\n"), std::string::npos) << zqlog;
  EXPECT_NE(zqlog.find("  s state\\n" + planted + "\\n\n"), std::string::npos) << zqlog;
  EXPECT_EQ(zqlog.find("\n" + planted), std::string::npos) << zqlog;
  EXPECT_EQ(exit_sort(), 0);
}

TEST(SchedulerOptions, UsageTraceAndUnknownOptions) {
  const std::string prog = bin_path("ZQsortSchedule");
  const std::string usage = run({prog, "--help"}).out;
  ASSERT_EQ(usage.rfind("usage: ZQsortSchedule [-v] -d sortdir [-p fifoname]\n  -d<dir>", 0), 0u) << usage;
  // Printed on standard output, or (a refused command line) on standard
  // error with the usage after it.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;
    const char* err;
  } cases[] = {
      {{"-v"}, 8, "usage: ZQsortSchedule [-v] -d sortdir [-p fifoname]\n", nullptr},
      {{"-x"}, 8, nullptr, "Unknown argument -x specified\n"},
      {{"-t:", "-v"}, 8, "Set trace level to 1 ...\n", nullptr},
      {{"-t12", "-v"}, 8, "Set trace level to 1 ...\n", nullptr},
      {{"-t", "-v"}, 8, "Set trace level to 0 ...\n", nullptr},
      {{"-l3", "-v"}, 8, "Set log_level to 3 ...\n", nullptr},
      {{"sortdir"}, 8, nullptr, "Invalid argument format found\n"},
      {{"-p", "70000"}, 8, nullptr, "Invalid port 70000\n"},
      {{"-p", "12x"}, 8, nullptr, "Invalid port 12x\n"},
      {{"-d", "~other"}, 8, nullptr, "Invalid base directory ~other\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {prog};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run(argv);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    if (c.out != nullptr) {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << c.args[0] << ": " << r.out;
    }
    if (c.err != nullptr) {
      EXPECT_EQ(r.err, c.err + usage) << c.args[0];
    }
  }
}

TEST(SchedulerOptions, ASortDirectoryThatCannotBeUsedEndsTheStart) {
  // Missing, not a directory, or (for another user) not writable: status
  // 8 with the directory named, and nothing of a sort is made.
  TempDir dir;
  write_file(dir.file("plain"), "");
  ASSERT_EQ(mkdir(dir.file("closed").c_str(), 0555), 0);
  const std::string prog = bin_path("ZQsortSchedule");
  struct Case {
    std::vector<std::string> argv;
    std::string text;
  } cases[] = {
      {{prog, "-d", dir.file("missing"), "-p", "0"},
       "cannot use the sort directory " + dir.file("missing") + " (No such file or directory)"},
      {{prog, "-d", dir.file("plain"), "-p", "0"},
       "cannot use the sort directory " + dir.file("plain") + " (not a directory)"},
      {{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", prog, "-d", dir.file("closed"),
        "-p", "0"},
       "cannot use the sort directory " + dir.file("closed") + " (Permission denied)"},
  };
  for (const Case& c : cases) {
    auto r = run(c.argv, "", std::chrono::seconds(30));
    EXPECT_EQ(r.status, 8) << c.text;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
  }
  EXPECT_EQ(read_file(dir.file("plain")), "");
  EXPECT_FALSE(std::filesystem::exists(dir.file("closed") + "/.key"));
}

TEST_F(Scheduler, ASecondSchedulerOnTheSamePortOrKeyRefusesToStart) {
  start();
  const std::string before = ipcs_line("-s", 0x40003aa3);
  TempDir other;
  auto second = run({bin_path("ZQsortSchedule"), "-d", other.path(), "-p", std::to_string(kPort)}, "",
                    std::chrono::seconds(30), environment({}));
  EXPECT_EQ(second.status, 8);
  // Bound elsewhere, it still finds the live sort of its key.
  auto third = run({bin_path("ZQsortSchedule"), "-d", other.path(), "-p", std::to_string(kPort)}, "",
                   std::chrono::seconds(30), environment({"ZQSORT_SOAP_ADDRESS=127.0.0.2"}));
  EXPECT_EQ(third.status, 8);
  EXPECT_NE(third.out.find("is run by process " + std::to_string(sched->pid())), std::string::npos) << third.out;
  EXPECT_FALSE(exists(other.file(".key")));
  EXPECT_FALSE(exists(other.file("sortlog")));
  EXPECT_EQ(zq("s state"), "OK Uninitialised");
  EXPECT_EQ(ipcs_line("-s", 0x40003aa3), before);
  std::string image = read_file("/dev/shm/control15011");
  int32_t pid = 0;
  std::memcpy(&pid, image.data() + offsetof(sort_cntl_struct, scheduler_pid), 4);
  EXPECT_EQ(pid, sched->pid());
  EXPECT_EQ(exit_sort(), 0);
}

TEST_F(Scheduler, ObjectsLeftByAKilledSortAreReplaced) {
  start();
  ASSERT_EQ(kill(sched->pid(), SIGKILL), 0);
  sched->stop();
  ASSERT_TRUE(exists("/dev/shm/control15011"));
  start();
  EXPECT_EQ(zq("s state"), "OK Uninitialised");
  EXPECT_EQ(exit_sort(), 0);
  EXPECT_TRUE(no_sort_objects(kPort));
}

// Objects another user makes under the sort's names and keys before it
// starts, and makes again as fast as they can whenever one is gone: the
// sort never takes one of theirs (the gap between the removal of a stale
// object and the new one's creation is no more).  A planted control
// segment or semaphore set stops the start, naming its owner; a planted
// queue leaves the sort serving SOAP only.  Theirs are left as they were.
TEST_F(Scheduler, ObjectsPlantedByAnotherUserAreRefusedNamingTheirOwner) {
  struct Case {
    const char* what;
    int (*make)();     // one try of theirs: >= 0 when made
    bool (*gone)();    // theirs is no more
    std::string refusal;
    int status;        // -1: the sort runs
  } cases[] = {
      {"control segment",
       [] {
         const int fd = shm_open("/control15011", O_RDWR | O_CREAT | O_EXCL, 0666);
         if (fd >= 0) {
           fchmod(fd, 0666);
           close(fd);
         }
         return fd;
       },
       [] { return !exists("/dev/shm/control15011"); },
       "Unable to create memory /control15011 (/dev/shm/control15011: belongs to user sasother (uid 2002))", 8},
      {"system semaphores", [] { return semget(0x40003aa3, 18, IPC_CREAT | IPC_EXCL | 0666); },
       [] { return semget(0x40003aa3, 0, 0) < 0; },
       "SemaInit: semaphore set 0x40003aa3: belongs to user sasother (uid 2002)", 8},
      {"buffer semaphores", [] { return semget(0x50003aa3, 19, IPC_CREAT | IPC_EXCL | 0666); },
       [] { return semget(0x50003aa3, 0, 0) < 0; },
       "SemaInit: semaphore set 0x50003aa3: belongs to user sasother (uid 2002)", 8},
      {"command queue", [] { return msgget(0x10003aa3, IPC_CREAT | IPC_EXCL | 0666); },
       [] { return msgget(0x10003aa3, 0) < 0; },
       "Comms msgget: message queue 0x10003aa3: belongs to user sasother (uid 2002)", -1},
  };
  for (const Case& c : cases) {
    const pid_t planter = fork();
    ASSERT_GE(planter, 0);
    if (planter == 0) {
      if (setgid(plosk::test::kOtherUid) != 0 || setuid(plosk::test::kOtherUid) != 0) _exit(1);
      for (;;) {
        c.make();
        sched_yield();
      }
    }
    ASSERT_TRUE(eventually([&] { return !c.gone(); })) << c.what;
    if (c.status >= 0) {
      auto r = run({bin_path("ZQsortSchedule"), "-d", base.path(), "-p", std::to_string(kPort)}, "",
                   std::chrono::seconds(30), environment({}));
      EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out;
      EXPECT_NE(r.out.find(c.refusal + "\n"), std::string::npos) << c.what << "\n" << r.out;
    } else {
      ASSERT_NO_FATAL_FAILURE(start());
      EXPECT_NE(out().find(c.refusal + "\n"), std::string::npos) << c.what << "\n" << out();
      EXPECT_NE(out().find("Scheduler: serving SOAP only\n"), std::string::npos);
      EXPECT_EQ(zq("s state"), "OK Uninitialised");
      // Whatever runs, runs on objects of its own.
      struct stat st {};
      ASSERT_EQ(stat("/dev/shm/control15011", &st), 0);
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      for (int key : {0x40003aa3, 0x50003aa3}) {
        semid_ds ds{};
        const int id = semget(key, 0, 0);
        ASSERT_GE(id, 0);
        ASSERT_EQ(semctl(id, 0, IPC_STAT, &ds), 0);
        EXPECT_EQ(ds.sem_perm.uid, 0u);
        EXPECT_EQ(ds.sem_perm.cuid, 0u);
        EXPECT_EQ(ds.sem_perm.mode & 0777, 0600u);
      }
      EXPECT_EQ(exit_sort(), 0);
    }
    kill(planter, SIGKILL);
    waitpid(planter, nullptr, 0);
    // Theirs is still there; then removed for the next case.
    EXPECT_FALSE(c.gone()) << c.what;
    shm_unlink("/control15011");
    for (int key : {0x40003aa3, 0x50003aa3})
      if (int id = semget(key, 0, 0); id >= 0) semctl(id, 0, IPC_RMID);
    if (int id = msgget(0x10003aa3, 0); id >= 0) msgctl(id, IPC_RMID, nullptr);
    EXPECT_TRUE(no_sort_objects(kPort)) << c.what;
  }
}

TEST_F(Scheduler, PortZeroTakesATimeKeyAndClearsTheLastFinishedSort) {
  // A finished sort of an earlier time key left its objects and its key file.
  const int old = 0x0123456;
  write_file(base.file(".key"), "123456\n");
  {
    int id = semget(SORT_SYSTEM_SEM_KEY(old), 18, IPC_CREAT | 0600);
    ASSERT_GE(id, 0);
    write_file("/dev/shm/control" + std::to_string(old), "stale");
  }
  sched = std::make_unique<Background>(
      std::vector<std::string>{bin_path("ZQsortSchedule"), "-d", base.path(), "-p", "0"}, logs.path(),
      environment({}));
  ASSERT_TRUE(eventually([&] { return out().find("Command thread entered") != std::string::npos; },
                         std::chrono::seconds(30)));
  ASSERT_TRUE(eventually([&] { return read_file(base.file(".key")) != "123456\n"; }));
  EXPECT_TRUE(no_sort_objects(old));
  const std::string key_text = read_file(base.file(".key"));
  ASSERT_GE(key_text.size(), 2u);
  EXPECT_EQ(key_text.find("0x"), std::string::npos);
  const int key = static_cast<int>(std::stoul(key_text, nullptr, 16));
  EXPECT_EQ(key & ~0x0fffffff, 0);
  EXPECT_TRUE(exists("/dev/shm/control" + std::to_string(key)));
  const int port = std::stoi(between(out(), "SOAP service on port ", "\n"));
  EXPECT_EQ(zq("s state", port), "OK Uninitialised");
  EXPECT_EQ(zqtest::queue_command(key, "s state"), "OK Uninitialised");
  EXPECT_EQ(zq("s exit", port), "OK");
  ASSERT_TRUE(eventually([&] { return !sched->running(); }, std::chrono::seconds(60)));
  EXPECT_EQ(sched->stop(), 0);
  EXPECT_TRUE(no_sort_objects(key));
}

// ---- hostile requests and peers ---------------------------------------------------------

TEST_F(Scheduler, MalformedBodiesAreRefusedAndServingGoesOn) {
  start();
  const std::vector<std::string> bodies = {
      "",
      "not xml at all",
      "<?xml version=\"1.0\"?><SOAP-ENV:Envelope",
      envelope("<ns:zqsortcommand><command>s state</command>"),
      envelope("<ns:other><command>s state</command></ns:other>"),
      envelope("<ns:zqsortcommand><cmd>s state</cmd></ns:zqsortcommand>"),
      envelope("<ns:zqsortcommand><command>s state</command><command>s exit</command></ns:zqsortcommand>"),
      "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:ns=\"urn:other\"><SOAP-ENV:Body><ns:zqsortcommand><command>s exit</command></ns:zqsortcommand>"
      "</SOAP-ENV:Body></SOAP-ENV:Envelope>",
      envelope(std::string(200, '<') + "x"),
      envelope(std::string(100, ' ') + [] {
        std::string deep;
        for (int i = 0; i < 200; ++i) deep += "<a>";
        return deep;
      }()),
      envelope("<ns:zqsortcommand><command>" + std::string(100000, 'x') + "</command></ns:zqsortcommand>"),
  };
  for (const std::string& body : bodies) {
    std::string r = post(body);
    EXPECT_EQ(r.find("<ret>"), std::string::npos) << body.substr(0, 200) << "\n" << r;
    EXPECT_EQ(zq("s state"), "OK Uninitialised") << body.substr(0, 200);
  }
  // Markup inside the command is text of the command, not a command.
  EXPECT_EQ(between(post(envelope("<ns:zqsortcommand><command><b>s exit</b></command></ns:zqsortcommand>")), "<ret>",
                    "</ret>"),
            "Not valid command!");
  // Over-long and odd commands get a clear reply.
  EXPECT_EQ(zq(std::string(1000, 'x')), "ERROR: Command longer than 255 characters");
  EXPECT_EQ(zq("e variable 2 x 4 -8 1"), "Handler not loaded");
  EXPECT_TRUE(sched->running());
  EXPECT_EQ(exit_sort(), 0);
}

TEST_F(Scheduler, AStalledPeerHoldsTheServiceOnlyBriefly) {
  start();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(write(fd, "POST / HTTP/1.1\r\n", 17), 17);  // and nothing more
  EXPECT_EQ(zq("s state"), "OK Uninitialised");
  close(fd);
  EXPECT_EQ(exit_sort(), 0);
}

TEST_F(Scheduler, OnlyAllowedPeersAreServed) {
  // The older setting names, and the shell's, which win over them.
  const std::vector<std::vector<std::string>> settings = {
      {"ZQSORT_SOAP_ADDRESS=0.0.0.0", "ZQSORT_SOAP_HOSTS=127.0.0.2"},
      {"ZQSORT_BIND_ADDRESS=0.0.0.0", "ZQSORT_SOAP_ADDRESS=127.0.0.1", "ZQSORT_ALLOWED_HOSTS=127.0.0.2/32",
       "ZQSORT_SOAP_HOSTS=127.0.0.1"},
  };
  const std::string body = envelope("<ns:zqsortcommand><command>s state</command></ns:zqsortcommand>");
  for (const auto& env : settings) {
    start(env);
    EXPECT_EQ(post(body).find("<ret>"), std::string::npos) << env[0];
    EXPECT_TRUE(eventually([&] { return out().find("Scheduler: refused connection from 127.0.0.1") != std::string::npos; }));
    EXPECT_EQ(between(post(body, kPort, {"--interface", "127.0.0.2"}), "<ret>", "</ret>"), "OK Uninitialised") << env[0];
    EXPECT_EQ(zqtest::queue_command(kPort, "s exit"), "OK");
    ASSERT_TRUE(eventually([&] { return !sched->running(); }, std::chrono::seconds(60)));
    EXPECT_EQ(sched->stop(), 0);
  }
}

TEST_F(Scheduler, UnusableServiceSettingsStopTheStart) {
  struct Case {
    std::string setting, text;
  };
  const Case cases[] = {
      {"ZQSORT_BIND_ADDRESS=localhost", "Scheduler: ZQSORT_BIND_ADDRESS is not an address: localhost\n"},
      {"ZQSORT_SOAP_ADDRESS=127.0.0.300", "Scheduler: ZQSORT_SOAP_ADDRESS is not an address: 127.0.0.300\n"},
      {"ZQSORT_ALLOWED_HOSTS=127.0.0.1,no-such-host.invalid",
       "Scheduler: ZQSORT_ALLOWED_HOSTS: cannot use no-such-host.invalid\n"},
      {"ZQSORT_SOAP_HOSTS=10.0.0.0/33", "Scheduler: ZQSORT_SOAP_HOSTS: cannot use 10.0.0.0/33\n"},
  };
  for (const Case& c : cases) {
    auto r = run({bin_path("ZQsortSchedule"), "-d", base.path(), "-p", std::to_string(kPort)}, "",
                 std::chrono::seconds(30), environment({c.setting}));
    EXPECT_EQ(r.status, 8) << c.setting;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << c.setting << ": " << r.out;
    EXPECT_FALSE(exists(base.file(".key"))) << c.setting;
  }
  EXPECT_TRUE(no_sort_objects(kPort));
}

TEST_F(Scheduler, AFaultEndsWithStatusEightAndLeavesNothing) {
  start();
  ready_handlers();
  const int input = pid_of("ZQsortInput");
  ASSERT_GT(input, 1);
  ASSERT_EQ(kill(sched->pid(), SIGSEGV), 0);
  ASSERT_TRUE(eventually([&] { return !sched->running(); }, std::chrono::seconds(60)));
  EXPECT_EQ(sched->stop(), 8);
  EXPECT_NE(out().find("Scheduler: SEGV signal received 11: thread "), std::string::npos);
  EXPECT_EQ(size_of(base.file("ZQdump")), 3203072);
  EXPECT_TRUE(no_sort_objects(kPort));
  EXPECT_TRUE(eventually([&] { return kill(input, 0) != 0; }));
}

TEST_F(Scheduler, SpectraAreSavedWithoutAShell) {
  // The stand-in for the spectrum copy program records where and how it ran.
  const std::string record = logs.file("speccopy");
  start({"PATH=" + bin_path("zqspeccopy.d") + ":" + bin_path("zqhandler.d") + ":" + std::getenv("PATH"),
         "SPECCOPY_RECORD=" + record});
  write_file(base.file("specinfo"), "the spectrum list\n");
  zq("s dir " + base.path());
  const std::string specdir = "x;touch${IFS}/tmp/pwned;$(touch${IFS}/tmp/pwned2)";
  EXPECT_EQ(zq("s specdir " + specdir), "OK");
  // The end of the input with no output file to follow ends the sort.
  EXPECT_EQ(zq("<i eof 1 0"), "OK");
  ASSERT_TRUE(eventually([&] { return out().find("Scheduler: spectrum save completed") != std::string::npos; }));
  EXPECT_EQ(read_file(record), base.path() + "\narg:-p" + specdir + "\narg:-ssort\narg:-w\nthe spectrum list\n");
  EXPECT_FALSE(exists("/tmp/pwned"));
  EXPECT_FALSE(exists("/tmp/pwned2"));
  EXPECT_EQ(exit_sort(), 0);
}

// ---- handler processes ---------------------------------------------------------------------

TEST_F(Scheduler, HandlersStartAnswerAndCloseDown) {
  start({"ZQSTUB_LOCALDATA=64"});
  EXPECT_EQ(zq("s ready"), "OK");
  // Started before "s dir": the handlers get no directory, find no key in
  // their working directory and stop at the version check.
  ready_handlers();
  const int pids[3] = {pid_of("ZQsortInput"), pid_of("ZQsortEvent"), pid_of("ZQsortOutput")};
  for (int p : pids) EXPECT_GT(p, 1);
  EXPECT_EQ(zq("s pids"), "OK Pids Input=" + std::to_string(pids[0]) + " Event=" + std::to_string(pids[1]) +
                              " Output=" + std::to_string(pids[2]));
  const std::vector<std::pair<std::string, std::string>> table = {
      {"i null", "OK Stopped"},
      {"i state", "OK Stopped"},
      {"i load testin", "OK"},
      {"i load testin", "OK Input handler already loaded!"},
      {"i handlerstats", "\"Input Blocks\" 0"},
      {"o load 1 testout", "OK"},
      {"i pause", "Command invalid when stopped!"},
      {"i resume", "Command invalid when not paused!"},
      {"i go", "OK"},
      {"i null", "OK Going"},
      {"i pause", "OK"},
      {"i resume", "OK"},
      {"o go", "OK"},
      {"o load 1 x", "Command invalid when going!"},
      {"e variable 2 gain 2 16 7", "OK gain"},
      {"e variable 1 gain 2 16", "OK 7"},
      {"e variable 2 gain 1 16 7", "OK gain"},
      {"e variable 1 gain 2 4096", "Invalid format"},
      {"e setpass 3", "OK"},
      {"e setpass ?", "OK 3"},
      {"e command 2 hello there", "OK echo hello there"},
      {"i command 3 hi", "OK"},
      {"o command 1 3 hi", "OK"},
  };
  for (const auto& [command, reply] : table) EXPECT_EQ(zq(command), reply) << command;
  EXPECT_NE(out().find("Start_handler: output handler type = 2"), std::string::npos);
  EXPECT_EQ(exit_sort(), 0);
  for (int p : pids) EXPECT_TRUE(eventually([&] { return kill(p, 0) != 0; })) << p;
  for (const char* f : {".pid_ZQsortInput", ".pid_ZQsortEvent", ".pid_ZQsortOutput"}) EXPECT_FALSE(exists(base.file(f)));
  EXPECT_NE(out().find("Closed input handler ... "), std::string::npos);
  EXPECT_NE(read_file(base.file("sortlog")).find("Sort exited"), std::string::npos);
  EXPECT_TRUE(no_sort_objects(kPort));
}

TEST_F(Scheduler, HandlerMessagesThroughTheChannel) {
  start();
  ready_handlers();
  EXPECT_EQ(zq("i command 1 send i open 1 0"), "OK");
  EXPECT_TRUE(eventually([&] { return out().find("ZQsortInput: reply OK") != std::string::npos; }));
  EXPECT_EQ(zq("i state"), "OK Opened");
  // An exit message is sent without waiting: the channel stays usable.
  EXPECT_EQ(zq("o command 1 1 nowait o exit"), "OK");
  EXPECT_EQ(zq("s state"), "OK Uninitialised");
  EXPECT_EQ(zq("o command 1 1 send o ready"), "OK");
  EXPECT_TRUE(eventually([&] { return out().find("ZQsortOutput: reply OK") != std::string::npos; }));
  // The restart is answered before the input is restarted; the sort does
  // not go, so neither does the input after it (its next go starts it from
  // the first record).
  EXPECT_EQ(zq("s trace 3"), "OK");
  EXPECT_EQ(zq("e command 1 send e restart"), "OK send e restart");
  EXPECT_TRUE(eventually([&] { return out().find("ZQsortEvent: reply OK") != std::string::npos; }));
  EXPECT_TRUE(eventually([&] { return out().find("Send_ih entry command 7 ...") != std::string::npos; })) << out();
  EXPECT_EQ(zq("i null"), "OK Stopped");
  // The event process's exit message closes the sort down.
  EXPECT_EQ(zq("e command 1 nowait e exit"), "OK nowait e exit");
  ASSERT_TRUE(eventually([&] { return !sched->running(); }, std::chrono::seconds(60)));
  EXPECT_EQ(sched->stop(), 0);
  EXPECT_NE(out().find("Scheduler: Exiting due to Event Handler ..."), std::string::npos);
  EXPECT_TRUE(no_sort_objects(kPort));
}

// A handler that sends a message while the scheduler waits for its answer
// (the event process asks for a restart as a stop reaches it) gets its
// reply at once, answers, and the message is acted on after the command.
TEST_F(Scheduler, AMessageSentDuringAHandShakeIsAnsweredAtOnce) {
  start();
  ready_handlers();
  EXPECT_EQ(zq("s trace 1"), "OK");
  EXPECT_EQ(zq("e go"), "OK");
  // The stub sends its message 300 ms after its answer, while the stop
  // below waits for it.
  EXPECT_EQ(zq("e command 1 later 300 e restart"), "OK later 300 e restart");
  EXPECT_EQ(zq("e stop"), "OK");
  EXPECT_TRUE(eventually([&] { return out().find("ZQsortEvent: reply OK") != std::string::npos; })) << out();
  EXPECT_TRUE(eventually([&] { return out().find("Handler Command: e restart (decoded)") != std::string::npos; }))
      << out();
  EXPECT_EQ(out().find("Send_eh timeout"), std::string::npos) << out();
  // The sort was stopped: the restart does not make it go.
  EXPECT_EQ(zq("e null"), "OK Stopped");
  EXPECT_EQ(exit_sort(), 0);
}

TEST_F(Scheduler, LateAnswersAreNotTakenForTheNextCommand) {
  // The input stub answers a pause only after 2 s; the scheduler waits ten
  // 10-ms polls (its 300 s shortened).
  start({"ZQSORT_WAIT_DIVISOR=3000", "ZQSTUB_DELAY=12:2000"});
  ready_handlers();
  EXPECT_EQ(zq("i null"), "OK Stopped");
  EXPECT_EQ(zq("i go"), "OK");
  EXPECT_EQ(zq("i pause"), "OK");
  EXPECT_NE(out().find("Send_ih timeout on command 12 ..."), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(zq("i null"), "OK Paused");
  EXPECT_EQ(zq("i null"), "OK Paused");
  EXPECT_EQ(exit_sort(), 0);
}

TEST_F(Scheduler, DeadHandlersAreForgottenAndStartedAgain) {
  start({"ZQSTUB_LOAD_FAIL=1"});
  ready_handlers();
  EXPECT_EQ(zq("i load x"), "Load Input Handler");
  const int input = pid_of("ZQsortInput");
  ASSERT_EQ(kill(input, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return zq("i state") == "OK Exited"; }));
  EXPECT_EQ(zq("i go"), "Command invalid when exited!");
  EXPECT_TRUE(eventually([&] { return out().find("Scheduler: ZQsortInput ended by signal 9") != std::string::npos; }));
  // "s ready" starts the missing process again.
  EXPECT_EQ(zq("s ready"), "OK");
  EXPECT_EQ(zq("i null"), "OK Stopped");
  EXPECT_NE(pid_of("ZQsortInput"), input);
  EXPECT_EQ(exit_sort(), 0);
  EXPECT_TRUE(no_sort_objects(kPort));
}

// ---- the run file ---------------------------------------------------------------------------

// "rundata" made by the fixture tool from records one a line.
void make_rundata(const std::string& path, const std::string& records, std::vector<std::string> options = {}) {
  std::vector<std::string> argv = {bin_path("zqrundata"), "make", path};
  argv.insert(argv.end(), options.begin(), options.end());
  ASSERT_EQ(run(argv, records).status, 0);
}

// `count` 32-bit words of a file from byte `offset`, read big-endian by od.
std::string od_words(const std::string& path, long offset, int count) {
  std::istringstream in(run({"/usr/bin/od", "--endian=big", "-An", "-tx4", "-j", std::to_string(offset), "-N",
                             std::to_string(4 * count), path})
                            .out);
  std::string out, word;
  while (in >> word) out += (out.empty() ? "" : " ") + word;
  return out;
}

TEST_F(Scheduler, RunFileRecordsAreReadAndWrittenBigEndian) {
  const std::string rundata = base.file("rundata");
  make_rundata(rundata, "A run1 0 0\nA run2 0 0\nB run3 0 0\n", {"--autogain", "1"});
  start();
  EXPECT_EQ(zq("s dir " + base.path()), "OK");
  EXPECT_EQ(zq("i runinfo 1 ?"), "OK A run1 1 2147483647");
  EXPECT_EQ(od_words(rundata, 24 + 412, 2), "00000001 7fffffff");
  EXPECT_EQ(zq("i runinfo 2 B run9 3 7"), "OK");
  EXPECT_EQ(od_words(rundata, 24 + 456 + 412, 2), "00000003 00000007");
  const std::string bytes = read_file(rundata);
  EXPECT_EQ(bytes.substr(24 + 456, 2), std::string("B\0", 2));
  EXPECT_EQ(bytes.substr(24 + 456 + 12, 5), std::string("run9\0", 5));
  EXPECT_EQ(zq("i runinfo 2 eof"), "OK");
  EXPECT_EQ(od_words(rundata, 8, 1), "00000002");
  EXPECT_EQ(zq("i runinfo 3 eof"), "OK");
  EXPECT_EQ(od_words(rundata, 8, 1), "00000003");
  EXPECT_EQ(zq("i runinfo 4 C run4 9 12"), "OK");
  EXPECT_EQ(od_words(rundata, 8, 1), "00000004");
  EXPECT_EQ(od_words(rundata, 24 + 3 * 456 + 412, 2), "00000009 0000000c");
  EXPECT_EQ(size_of(rundata), 24 + 4 * 456);
  EXPECT_EQ(zq("i runinfo 1001 ?"), "Invalid input runinfo record!");
  EXPECT_EQ(zq("i runinfo 1"), "Invalid input runinfo command format!");
  EXPECT_EQ(zq("s dir /tmp/nothere"), "Error opening input runfile /tmp/nothere/rundata");
  EXPECT_EQ(zq("i runinfo 1 ?"), "Runfile not connected");
  EXPECT_EQ(zq("s dir " + base.path()), "OK");
  EXPECT_EQ(exit_sort(), 0);
  // The gain flags went back into the header at close-down.
  EXPECT_EQ(od_words(rundata, 0, 3), "00000001 00000000 00000004");
}

TEST_F(Scheduler, ASortTakesItsRunsInTurnAndRecordsTheirEnd) {
  const std::string rundata = base.file("rundata");
  make_rundata(rundata, "DISC /d/run1 0 0\nDISC /d/run2 0 5\n");
  start();
  EXPECT_EQ(zq("s dir " + base.path()), "OK");
  ASSERT_TRUE(eventually([&] {
    EXPECT_EQ(zq("s ready"), "OK");
    return out().find("ZQsort processes ready for Use") != std::string::npos;
  }, std::chrono::seconds(30)));
  EXPECT_EQ(zq("o runinfo 1 1 DISC /out/ 0 0"), "OK");
  EXPECT_EQ(zq("s run"), "OK");
  EXPECT_EQ(zq("s go"), "OK");
  EXPECT_NE(out().find("Input stream 1: New runfile allocated /d/run1"), std::string::npos);
  EXPECT_EQ(zq("i current"), "OK DISC /d/run1 start=1 end=2147483647 ");
  EXPECT_EQ(zq("i runinfo 1 ?"), "OK DISC /d/run1 1 2147483647 assigned 1 <<");
  // The stub output process loads as a disc plug-in: style 7 names the
  // output file after the input file with a counter.
  EXPECT_EQ(zq("o current 1"), "OK DISC /out/run1000 start=1 end=2147483647 ");
  // The end of the file as the input process reports it (here through the
  // service, since the stub answers no command while it waits for a reply):
  // finished in the file, the next run handed out, a new output file for it.
  EXPECT_EQ(zq("<i eof 1 1"), "OK");
  EXPECT_NE(out().find("Input stream 1: New runfile allocated /d/run2"), std::string::npos);
  EXPECT_EQ(od_words(rundata, 24 + 412, 2), "00000001 00000000");
  EXPECT_EQ(zq("i runinfo 2 ?"), "OK DISC /d/run2 1 5 assigned 1 <<");
  EXPECT_EQ(zq("o current 1"), "OK DISC /out/run2000 start=1 end=2147483647 ");
  // The last one ends: the sort's input has ended.
  EXPECT_EQ(zq("<i eof 1 1"), "OK");
  EXPECT_NE(out().find("No more input data files to process"), std::string::npos);
  EXPECT_EQ(od_words(rundata, 24 + 456 + 412, 2), "00000001 00000000");
  EXPECT_EQ(exit_sort(), 0);
}

// A handler message taken while a command waits for a handler's answer is
// decoded after the command: a state the command set stands (a file
// opened does not make a stopped input Opened or a going one anything
// else), while what the message tells is still acted on (a failure stops
// what it names, an end of file is taken up).  Each stub sends the message
// as the command named reaches it, before it answers.
TEST_F(Scheduler, AMessageDecodedAfterACommandKeepsTheStatesItSet) {
  make_rundata(base.file("rundata"), "DISC /d/run1 0 0\nDISC /d/run2 0 0\n");
  start();
  ready_handlers("OK");
  EXPECT_EQ(zq("o runinfo 1 1 DISC /out/ 0 0"), "OK");
  EXPECT_EQ(zq("s run"), "OK");
  EXPECT_EQ(zq("s trace 3"), "OK");
  auto states = [&] { return zq("s state") + "/" + zq("i state") + "/" + zq("e state") + "/" + zq("o state"); };
  auto count = [&](const std::string& line) {
    int n = 0;
    for (size_t at = out().find(line); at != std::string::npos; at = out().find(line, at + 1)) ++n;
    return n;
  };
  struct Case {
    const char* name;
    const char* arm;      // the stub command that sends the message as the command reaches it
    const char* command;  // the command that waits
    const char* states;   // s, i, e and o state after it
    const char* told;     // a line that shows the message acted on ("" none)
  };
  const std::vector<Case> cases = {
      {"go, the event's wait", "e command 1 before 1 i open 1 0", "s go", "OK Going/OK Going/OK Going/OK Going", ""},
      {"stop, the input's wait", "i command 1 before 2 i open 1 0", "s stop", "OK Stopped/OK Stopped/OK Stopped/OK Stopped", ""},
      {"go, the output's wait", "o command 1 1 before 1 i open 1 0", "s go", "OK Going/OK Going/OK Going/OK Going", ""},
      {"stop, the event's wait", "e command 1 before 2 i open 1 0", "s stop",
       "OK Stopped/OK Stopped/OK Stopped/OK Stopped", ""},
      {"go", "s go", "", "OK Going/OK Going/OK Going/OK Going", ""},
      {"stop, the output's wait", "o command 1 1 before 2 i open 1 0", "s stop",
       "OK Stopped/OK Stopped/OK Stopped/OK Stopped", ""},
      // A failure told during the go stops what it names.
      {"go with an open error", "o command 1 1 before 1 o error 1 open", "s go",
       "OK Stopped/OK Going/OK Going/OK Stopped", "Output file error: Correct run-info and restart"},
      {"input stop", "i stop", "", "OK Stopped/OK Stopped/OK Going/OK Stopped", ""},
      {"event stop", "e stop", "", "OK Stopped/OK Stopped/OK Stopped/OK Stopped", ""},
      {"go, the input's wait", "i command 1 before 1 i open 1 -3", "s go", "OK Going/OK Stopped/OK Going/OK Going",
       "Input stream 1 file error -3: Correct run-info and restart"},
      // The event process asks for a restart; a file opened as it reaches
      // the input, which the restart does not set, makes it Going again.
      {"restart", "i command 1 before 7 i open 1 0", "e command 1 send e restart",
       "OK Going/OK Going/OK Going/OK Going", "Send_ih entry command 7"},
      // The end of the first file, told as the stop reaches the event
      // process: the next go takes up the second record.
      {"stop with an end of file", "e command 1 before 2 i eof 1 1", "s stop",
       "OK Stopped/OK Stopped/OK Stopped/OK Stopped", "input_handler_eof_reached: stream 1 code 1"},
      {"go after it", "s go", "", "OK Going/OK Going/OK Going/OK Going", "New runfile allocated /d/run2"},
      // The last file ends: the flush stops every process; a file opened
      // meanwhile leaves the input stopped.
      {"flush", "e command 1 before 8 i open 1 0", "<i eof 1 1", "OK Flushing/OK Stopped/OK Stopped/OK Stopped",
       "No more input data files to process"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int told_before = *c.told != '\0' ? count(c.told) : 0;
    const int decoded_before = count("(decoded)");
    EXPECT_EQ(zq(c.arm).rfind("OK", 0), 0u) << c.arm;
    if (*c.command != '\0') {
      EXPECT_EQ(zq(c.command).rfind("OK", 0), 0u) << c.command;
      EXPECT_TRUE(eventually([&] { return count("(decoded)") > decoded_before; })) << out();
    }
    EXPECT_EQ(states(), c.states) << out();
    if (*c.told != '\0') {
      EXPECT_GT(count(c.told), told_before) << c.told << "\n" << out();
    }
  }
  EXPECT_EQ(out().find("timeout on command"), std::string::npos) << out();
  EXPECT_EQ(exit_sort(), 0);
}

TEST_F(Scheduler, DamagedRunFilesAreRefusedWithTheirReason) {
  struct Case {
    const char* what;
    std::string records;
    std::vector<std::string> options;
    const char* reason;
  } cases[] = {
      {"short", "A r 0 0\n", {"--size", "20"}, "file of 20 bytes is shorter than the 24-byte run-file header"},
      {"cut", "A r 0 0\nA s 0 0\n", {"--size", "700"}, "header gives 2 records (936 bytes), the file holds 700 bytes"},
      {"count", "A r 0 0\n", {"--nfiles", "1000000"}, "header gives 1000000 records"},
      {"negative", "A r 0 0\n", {"--nfiles", "-5"}, "negative record count (-5)"},
      {"little", "A r 0 0\nA s 0 0\n", {"--little"}, "read in the other byte order it gives 2"},
  };
  start();
  for (const Case& c : cases) {
    TempDir dir;
    make_rundata(dir.file("rundata"), c.records, c.options);
    EXPECT_EQ(zq("s dir " + dir.path()), "Error opening input runfile " + dir.file("rundata")) << c.what;
    EXPECT_NE(read_file(base.file("sortlog")).find(c.reason), std::string::npos) << c.what;
    EXPECT_EQ(zq("i runinfo 1 ?"), "Runfile not connected") << c.what;
  }
  // Garbage of every length up to a few records.
  for (size_t n : {1u, 23u, 24u, 100u, 480u, 1000u}) {
    TempDir dir;
    std::string junk(n, '\0');
    for (size_t i = 0; i < n; ++i) junk[i] = static_cast<char>(i * 37 + 11);
    write_file(dir.file("rundata"), junk);
    const std::string r = zq("s dir " + dir.path());
    EXPECT_TRUE(r == "OK" || r == "Error opening input runfile " + dir.file("rundata")) << r;
    zq("i runinfo 1 ?");
  }
  EXPECT_EQ(zq("s state"), "OK Uninitialised");
  EXPECT_EQ(exit_sort(), 0);
}

// ---- the dump tools on a live sort and on its image ----------------------------------------

TEST_F(Scheduler, DumpToolsReadTheLiveSegmentAndThenItsImage) {
  start();
  const std::string pid = " Sched_pid    = " + std::to_string(sched->pid()) + "\n";
  auto r = run({bin_path("ZQsortShmDump"), base.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("trying disc file"), std::string::npos) << r.out;
  for (const std::string& line : {std::string("Version               = 262151\n"), std::string(" Output_style = 7\n"), pid})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  r = run({bin_path("ZQsortShmDump"), "-d", logs.file("tbl"), base.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(size_of(logs.file("tbl")), 8120);
  r = run({bin_path("ZQsortShmEventDump"), base.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("No event buffer!"), std::string::npos) << r.out;
  EXPECT_EQ(exit_sort(), 0);
  // The sort has gone: its image, and no segment made by looking.
  r = run({bin_path("ZQsortShmDump"), base.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Control segment connection error ... trying disc file ...\n"
                       "Control file read from " + base.file("ZQdump") + " ...\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(pid), std::string::npos);
  r = run({bin_path("ZQsortShmEventDump"), "-o1", base.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("No buffer for stream 1"), std::string::npos) << r.out;
  EXPECT_TRUE(no_sort_objects(kPort));
  TempDir nothing;
  EXPECT_EQ(run({bin_path("ZQsortShmDump"), nothing.path()}).status, 8);
  EXPECT_EQ(run({bin_path("ZQsortShmEventDump"), nothing.path()}).status, 8);
  EXPECT_TRUE(no_sort_objects(kPort));
  EXPECT_TRUE(no_sort_objects(0));
}

}  // namespace
