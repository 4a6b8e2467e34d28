// Small services of the runtime library: semaphore waits, logging, dumps,
// set-up file lookup, pid files and shared-memory objects.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "ebtest.h"

using plosk::test::read_file;
using plosk::test::TempDir;
using plosk::test::write_file;

namespace {

// A control block in ordinary memory, for the services that only read it.
struct LocalBlock {
  // Members are constructed before the constructor body runs, so eb::ebsh gets a block that
  // already exists. The block is value-initialised, and each test sets only the fields it depends
  // on.
  std::unique_ptr<EBshared> block{new EBshared{}};
  LocalBlock() { eb::ebsh = block.get(); }
  // The destructor body runs before the members are destroyed, so the global pointer is cleared
  // while the block is still there. No later test can reach freed memory through it.
  ~LocalBlock() { eb::ebsh = nullptr; }
};

// The result is 0 when a unit was taken and -1 when none came within the wait. Each successful
// take uses up the one unit posted before it, so every case that expects 0 needs its own sem_post.
TEST(SemaTrywait, TimesOutTakesAndFails) {
  sem_t s;
  sem_init(&s, 1, 0);
  EXPECT_EQ(eb::sema_trywait(&s, 0), -1);
  EXPECT_EQ(eb::sema_trywait(&s, 1), -1);
  sem_post(&s);
  EXPECT_EQ(eb::sema_trywait(&s, 1), 0);
  sem_post(&s);
  EXPECT_EQ(eb::sema_trywait(&s, 0), 0);
  // A deadline well past a whole second still normalises.
  sem_post(&s);
  EXPECT_EQ(eb::sema_trywait(&s, 250), 0);
  sem_destroy(&s);
}

// The path comes first, then the error text after a colon, then the value in brackets after a
// comma. A separator appears only if something stands before it: "p", "v", "e" gives "p: e, (v)",
// without the path it gives "e, (v)", and a value alone is printed bare. Null and empty parts
// count the same.
TEST(LogMessage, ComposesTheLineFromTheGivenParts) {
  LocalBlock lb;
  lb.block->trace = 1;
  struct Case {
    const char *path, *value, *errmess, *line;
  } cases[] = {
      {"", "only value", "", "only value\n"},
      {nullptr, "v", nullptr, "v\n"},
      {"a", nullptr, nullptr, "a\n"},
      {"p", "v", "e", "p: e, (v)\n"},
      {"p", nullptr, "e", "p: e\n"},
      {"p", "v", "", "p, (v)\n"},
      {"", "v", "e", "e, (v)\n"},
  };
  for (const Case& c : cases) {
    eb::logging = 0;  // the line is checked on standard output
    std::string out = ebtest::capture_stdout([&] { eb::logMessage(3, c.path, c.value, c.errmess); });
    EXPECT_EQ(out, c.line) << c.line;
  }
  // Without trace nothing is printed.
  lb.block->trace = 0;
  // Both switches are now off, logging from the last pass of the loop and trace from the line
  // above, so the call has nowhere to write.
  EXPECT_EQ(ebtest::capture_stdout([] { eb::logMessage(5, "x", "y", "z"); }), "");
}

TEST(LogMessage, LongPartsAreCutToTheBuffer) {
  LocalBlock lb;
  lb.block->trace = 1;
  eb::logging = 0;
  std::string big(2000, 'x');
  std::string out = ebtest::capture_stdout([&] { eb::logMessage(3, big.c_str(), big.c_str(), big.c_str()); });
  // The composed text is limited to 511 characters, and the newline is added after the cut, so
  // even a truncated message ends its line. The path alone is 2000 characters long, so the cut
  // falls inside it and no separator shows.
  EXPECT_EQ(out, std::string(511, 'x') + "\n");
}

// Trace is off here, so anything on standard output comes from the failed send and not from the
// message itself.
TEST(LogMessage, FailedSendTurnsLoggingOffOnce) {
  LocalBlock lb;
  lb.block->trace = 0;
  eb::logging = 1;
  std::string first = ebtest::capture_stdout([] { eb::logMessage(3, "a", "", ""); });
  // The library clears eb::logging when a send fails. If it is still set, something received the
  // message and the failure path cannot be tested on this machine.
  if (eb::logging != 0) GTEST_SKIP() << "a message logger accepted the line";
  // A search with rfind from position 0 can match only at the start, so this is a prefix test. The
  // error number and text that follow depend on the system.
  EXPECT_EQ(first.rfind("Couldn't log message (Errno: ", 0), 0u) << first;
  // Logging was cleared by the first failure, so the second message neither tries to send nor
  // repeats the complaint.
  EXPECT_EQ(ebtest::capture_stdout([] { eb::logMessage(3, "b", "", ""); }), "");
}

// Each row starts with the address of its own first byte and holds 32 bytes, as groups of four
// bytes or as four 64-bit words. A short last row ends with the data and is not padded.
TEST(Print, LinesAndParamsPrintOnlyTheGivenData) {
  alignas(8) unsigned char bytes[40];
  for (int i = 0; i < 40; ++i) bytes[i] = static_cast<unsigned char>(i);
  // 38 bytes make one full row of 32 and a rest of 6, printed as a group of four and a group of
  // two. The array has two bytes more, 26 and 27 in hex, which must not appear.
  std::string out = ebtest::capture_stdout([&] { eb::print_lines(bytes, 38); });
  char head[64];
  std::snprintf(head, sizeof head, "EB addr %p:", static_cast<void*>(bytes));
  std::string line1 = std::string(head) +
                      " 00010203 04050607 08090a0b 0c0d0e0f 10111213 14151617 18191a1b 1c1d1e1f\n";
  std::snprintf(head, sizeof head, "EB addr %p:", static_cast<void*>(bytes + 32));
  std::string line2 = std::string(head) + " 20212223 2425\n";
  EXPECT_EQ(out, line1 + line2);

  unsigned long long words[5] = {1, 2, 3, 0xfedcba9876543210ULL, 5};
  // The count is in words, not bytes: five words give a row of four and a row of one, the second
  // starting at words + 4.
  out = ebtest::capture_stdout([&] { eb::print_params(words, 5); });
  std::snprintf(head, sizeof head, "EB addr %p:", static_cast<void*>(words));
  std::string p1 = std::string(head) +
                   " 0000000000000001 0000000000000002 0000000000000003 fedcba9876543210\n";
  std::snprintf(head, sizeof head, "EB addr %p:", static_cast<void*>(words + 4));
  EXPECT_EQ(out, p1 + head + " 0000000000000005\n");
}

// "gains" exists only in the configuration directory and shows the fallback, while "mwpc" exists
// in both and shows which one wins. The comparison is on the returned path, not on what the files
// hold.
TEST(LocateConfigfile, SetupDirectoryFirstThenConfigDirectory) {
  LocalBlock lb;
  TempDir setup, config;
  // The set-up directory is the directory part of this file name. The .ndef file itself is not
  // created, and the lookup works without it.
  std::snprintf(lb.block->eventsearch_setup_filename, 256, "%s/eventsearch.ndef", setup.path().c_str());
  std::snprintf(lb.block->configdir, 256, "%s", config.path().c_str());
  write_file(config.file("gains"), "1\n");
  write_file(config.file("mwpc"), "1\n");
  write_file(setup.file("mwpc"), "2\n");

  const char* p = eb::locate_configfile("gains");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p), config.file("gains"));
  p = eb::locate_configfile("mwpc");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p), setup.file("mwpc"));
  EXPECT_EQ(eb::locate_configfile("absent"), nullptr);

  // No directory in the set-up name: only the configuration directory.
  std::snprintf(lb.block->eventsearch_setup_filename, 256, "plain");
  // The copy in the set-up directory still exists, so getting the other one shows that the
  // directory really came from the file name.
  p = eb::locate_configfile("mwpc");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p), config.file("mwpc"));

  // A path that does not fit the 128-character buffers is not returned cut.
  std::string longname(200, 'n');
  EXPECT_EQ(eb::locate_configfile(longname.c_str()), nullptr);
  // An unterminated field from another process stays inside its bounds.
  std::memset(lb.block->configdir, 'c', sizeof lb.block->configdir);
  EXPECT_EQ(eb::locate_configfile("gains"), nullptr);
}

// A child that sleeps under the command name `name`.
pid_t sleeper(const char* name) {
  // If fork fails, -1 is returned to the caller, so callers check the result before using it as a
  // pid.
  pid_t pid = fork();
  if (pid == 0) {
    // The kernel keeps at most 15 characters of a command name. A longer one would be cut and
    // would not match the comparison below.
    prctl(PR_SET_NAME, name, 0, 0, 0);
    // The child must not fall through into the parent's test code. It stays here until a signal
    // ends it, so each caller has to see it killed and waited for.
    for (;;) pause();
  }
  // Returned once the child carries its name, which zap_pid checks.
  const std::string comm = "/proc/" + std::to_string(pid) + "/comm";
  plosk::test::eventually([&] { return plosk::test::read_file(comm) == std::string(name) + "\n"; });
  return pid;
}

// Polls up to 500 times with a short wait between, so a child that survives gives false instead of
// hanging the test. A child that ended in some other way also gives false. The successful waitpid
// collects the child, so it must not be waited for again.
bool killed_by_sigkill(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    eb::wait_msecs(10);
  }
  return false;
}

// The pid must be a child that has not been waited for yet. After that its number may belong to
// another process, which the kill would hit.
void reap(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(PidFiles, RecordRefuseSecondStartEvenWhenStale) {
  // A file left by an earlier run would make the first setup_pid refuse.
  unlink("/run/plosk/.pid_VKNmain");
  // The set-up runs in a child process, so the file outlives the process that made it.
  EXPECT_EQ(ebtest::in_child([] { return eb::setup_pid("VKNmain") == 0 ? 0 : 1; }), 0);
  std::string text = read_file("/run/plosk/.pid_VKNmain");
  int recorded = std::atoi(text.c_str());
  EXPECT_GT(recorded, 1);
  EXPECT_EQ(text, std::to_string(recorded) + "\n");
  // The first process has ended; the file still refuses.
  EXPECT_EQ(eb::setup_pid("VKNmain"), -1);
  EXPECT_EQ(eb::read_pid("/run/plosk/.pid_VKNmain"), recorded);
  eb::remove_pidfile("VKNmain");
  EXPECT_EQ(access("/run/plosk/.pid_VKNmain", F_OK), -1);
  // Only removing the file lets a new start succeed. This time the test process itself is
  // recorded, so its own pid can be checked in eb::this_pid.
  EXPECT_EQ(eb::setup_pid("VKNmain"), 0);
  EXPECT_EQ(eb::this_pid, static_cast<int>(getpid()));
  eb::remove_pidfile("VKNmain");
}

// The whole text must be one positive decimal number, with or without a newline: "12x" is refused,
// not read as 12, and 99999999999 is refused because it exceeds an int. A missing file gives -1
// too.
TEST(PidFiles, ContentsThatNameNoProcess) {
  struct Case {
    const char* text;
    int pid;
  } cases[] = {{"", -1}, {"abc\n", -1}, {"12x\n", -1}, {"-5\n", -1}, {"99999999999\n", -1},
               {"42\n", 42},  {"7", 7}};
  for (const Case& c : cases) {
    write_file("/tmp/.pid_case", c.text);
    EXPECT_EQ(eb::read_pid("/tmp/.pid_case"), c.pid) << c.text;
  }
  unlink("/tmp/.pid_case");
  EXPECT_EQ(eb::read_pid("/tmp/.pid_case"), -1);
}

TEST(PidFiles, PlantedLinkIsNeitherFollowedNorOverwritten) {
  TempDir d;
  write_file(d.file("target"), "keep");
  unlink("/run/plosk/.pid_VKNcluster");
  ASSERT_EQ(symlink(d.file("target").c_str(), "/run/plosk/.pid_VKNcluster"), 0);
  EXPECT_EQ(eb::setup_pid("VKNcluster"), -1);
  EXPECT_EQ(read_file(d.file("target")), "keep");
  // The link names no pid; zap removes the link, not its target.
  eb::zap_pid("VKNcluster");
  struct stat st{};
  // lstat looks at the link itself. Its failure means that the link is gone, whereas stat would
  // report on the target.
  EXPECT_NE(lstat("/run/plosk/.pid_VKNcluster", &st), 0);
  EXPECT_EQ(read_file(d.file("target")), "keep");
}

// The command name of the recorded process must match before a signal is sent. The pid file is
// removed in every case, whether or not something was killed.
TEST(PidFiles, ZapKillsOnlyTheNamedProgram) {
  pid_t mine = sleeper("VKNoutput");
  pid_t other = sleeper("innocent");
  ASSERT_GT(mine, 0);
  ASSERT_GT(other, 0);
  // A file naming another program's process: nothing is signalled.
  write_file("/run/plosk/.pid_VKNoutput", std::to_string(other) + "\n");
  eb::zap_pid("VKNoutput");
  EXPECT_NE(access("/run/plosk/.pid_VKNoutput", F_OK), 0);
  // With WNOHANG, waitpid returns 0 for a child that is still running and its pid for one that has
  // ended.
  EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0) << "a foreign process was killed";

  // Values that kill(2) would take for process groups or init.
  for (const char* text : {"0\n", "-1\n", "1\n"}) {
    write_file("/run/plosk/.pid_VKNoutput", text);
    eb::zap_pid("VKNoutput");
    EXPECT_NE(access("/run/plosk/.pid_VKNoutput", F_OK), 0);
  }
  EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0);

  write_file("/run/plosk/.pid_VKNoutput", std::to_string(mine) + "\n");
  eb::zap_pid("VKNoutput");
  // This also collects the child, so only the other sleeper is left for reap.
  EXPECT_TRUE(killed_by_sigkill(mine));
  EXPECT_NE(access("/run/plosk/.pid_VKNoutput", F_OK), 0);
  reap(other);
}

// Sizes are rounded up to multiples of 1024: 1 becomes 1024 and 5000 becomes 5120. Attaching an
// existing object can lengthen it but not shorten it, so the later request for 10 bytes leaves
// 5120.
TEST(SharedMemory, RoundsUpNarrowModeNeverShrinks) {
  void* p = eb::create_shared_memory("/ebtest_small", nullptr, 1);
  ASSERT_NE(p, nullptr);
  struct stat st{};
  ASSERT_EQ(stat("/dev/shm/ebtest_small", &st), 0);
  EXPECT_EQ(st.st_size, 1024);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  static_cast<char*>(p)[1000] = 'k';
  // Disconnecting drops only this mapping. The object keeps its name and contents, which is why
  // the 'k' is found again below.
  eb::disconnect_shared_memory("/ebtest_small", p, 1);

  // A wider object keeps its length and contents when attached smaller.
  void* big = eb::create_shared_memory("/ebtest_small", nullptr, 5000);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(static_cast<char*>(big)[1000], 'k');
  void* again = eb::create_shared_memory("/ebtest_small", nullptr, 10);
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(stat("/dev/shm/ebtest_small", &st), 0);
  EXPECT_EQ(st.st_size, 5120);
  // The object is mapped twice at this point, and each mapping is released through its own
  // pointer. Only the delete call removes the name.
  eb::disconnect_shared_memory("/ebtest_small", again, 10);
  eb::delete_shared_memory("/ebtest_small", big, 5000);
  EXPECT_NE(stat("/dev/shm/ebtest_small", &st), 0);
}

TEST(SharedMemory, AgreedAddressIsNeverMappedOver) {
  void* want = reinterpret_cast<void*>(EB_LAYOUT_BASE + 0x70000000);
  // MAP_FIXED_NOREPLACE fails instead of replacing an existing mapping. Kernels that do not know
  // the flag may choose another address, hence the check that the result equals the wanted one.
  void* taken = mmap(want, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(taken, want);
  static_cast<char*>(taken)[0] = 'a';
  std::string out;
  void* p = nullptr;
  out = ebtest::capture_stdout([&] { p = eb::create_shared_memory("/ebtest_fixed", want, 4096); });
  EXPECT_EQ(p, nullptr);
  EXPECT_NE(out.find("Couldn't find shared memory for /ebtest_fixed\n"), std::string::npos) << out;
  EXPECT_EQ(static_cast<char*>(taken)[0], 'a');
  munmap(taken, 4096);
  // The same request succeeds once the range is free, so the refusal above was due to the occupied
  // address.
  p = eb::create_shared_memory("/ebtest_fixed", want, 4096);
  EXPECT_EQ(p, want);
  eb::delete_shared_memory("/ebtest_fixed", p, 4096);
}

TEST(SharedMemory, ObjectOfAnotherUserIsRefused) {
  int fd = shm_open("/ebtest_foreign", O_RDWR | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  // Giving a file away needs privilege, so an ordinary user ends up in the skip. The object is
  // unlinked first, because it would otherwise outlive the test process.
  if (fchown(fd, 4242, 4242) != 0) {
    close(fd);
    shm_unlink("/ebtest_foreign");
    GTEST_SKIP() << "cannot give the object away (not root)";
  }
  close(fd);
  void* p = nullptr;
  std::string out = ebtest::capture_stdout([&] { p = eb::create_shared_memory("/ebtest_foreign", nullptr, 4096); });
  EXPECT_EQ(p, nullptr);
  EXPECT_NE(out.find("Unable to create memory /ebtest_foreign"), std::string::npos) << out;
  shm_unlink("/ebtest_foreign");
}

TEST(SharedMemory, DebugLinesOfDisconnectAndDelete) {
  // The attached block itself, with debug set in it: both lines appear even
  // though the block is gone by the time the removal is reported.
  void* p = eb::create_shared_memory("/ebtest_debug", nullptr, sizeof(EBshared));
  ASSERT_NE(p, nullptr);
  // The library now reads its debug flag from the very memory that the delete call unmaps, so the
  // flag has to be fetched before the unmapping.
  eb::ebsh = static_cast<EBshared*>(p);
  eb::ebsh->debug = 1;
  int ret = -1;
  std::string out = ebtest::capture_stdout(
      [&] { ret = eb::delete_shared_memory("/ebtest_debug", p, sizeof(EBshared)); });
  EXPECT_EQ(ret, 0);
  // The global pointer is cleared with the mapping, because it would otherwise point at unmapped
  // memory.
  EXPECT_EQ(eb::ebsh, nullptr);
  char disconnect[128];
  std::snprintf(disconnect, sizeof disconnect, "Disconnect: Control shm segment %p ret 0\n", p);
  EXPECT_EQ(out, std::string(disconnect) + "Delete: Control shm segment /ebtest_debug ret 0\n");

  // Debug clear: nothing is printed.
  LocalBlock local;
  p = eb::create_shared_memory("/ebtest_debug", nullptr, 4096);
  ASSERT_NE(p, nullptr);
  out = ebtest::capture_stdout([&] { eb::delete_shared_memory("/ebtest_debug", p, 4096); });
  EXPECT_EQ(out, "");
}

// A shared-memory name may hold no slash after the leading one, so opening fails whatever the
// user's rights. The reason in brackets is system text and is not compared.
TEST(SharedMemory, OpenFailureMessages) {
  void* p = nullptr;
  std::string out = ebtest::capture_stdout([&] { p = eb::create_shared_memory("/no/such", nullptr, 10); });
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(out.rfind("Unable to create memory /no/such (", 0), 0u) << out;
  EXPECT_NE(out.find("Couldn't find shared memory for /no/such\n"), std::string::npos);
}

}  // namespace
