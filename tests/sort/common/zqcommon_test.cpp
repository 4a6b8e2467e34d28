// The sort's common library: semaphores by key, the handler message
// channel, the sort log, pid files, the key file, the control and localdata
// segments, and the small utilities.  Runs in private namespaces (SysV keys,
// /dev/shm, the agreed address).
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testsupport.h"
#include "zqcommon.h"

using plosk::test::read_file;
using plosk::test::TempDir;
using plosk::test::write_file;

extern "C" int sort_table_size_from_c(void);
extern "C" int sort_event_statistics_offset_from_c(void);
extern "C" int tsspy_age_offset_from_c(int i);

namespace {

constexpr int kKey = 0x1234;

TEST(Records, CAndCxxSeeOneLayout) {
  EXPECT_EQ(sort_table_size_from_c(), 8120);
  EXPECT_EQ(sort_event_statistics_offset_from_c(), 7208);
  EXPECT_EQ(tsspy_age_offset_from_c(3), 64);  // the TSspy ring's ages follow its 40-byte header
}

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}


// A table in ordinary memory, for the routines that only read its fields.
struct FakeTable {
  sort_cntl_struct table{};
  TempDir dir;
  FakeTable() {
    sema_init(SORT_SYSTEM_SEM_KEY(kKey), SORT_SYSTEM_SEMS);
    sema_setval(SORT_SYSTEM_SEM_KEY(kKey), SYSSEM_LOG_LOCK, 1);
    sema_setval(SORT_SYSTEM_SEM_KEY(kKey), SYSSEM_CHANNEL_FREE, 1);
    table.zqsort_syssemkey = SORT_SYSTEM_SEM_KEY(kKey);
    std::snprintf(table.basedir, sizeof table.basedir, "%s", dir.path().c_str());
    std::snprintf(table.sortlog_file, sizeof table.sortlog_file, "%s/sortlog", dir.path().c_str());
    sort_cntl = &table;
    sortlog_OK = 1;
  }
  ~FakeTable() {
    sort_cntl = nullptr;
    sema_delete(SORT_SYSTEM_SEM_KEY(kKey));
  }
};

TEST(Utilities, ByteswapSwapsTwoFourAndEightByteItemsOnly) {
  struct Case {
    int count, size;
    std::vector<unsigned char> in, out;
  } cases[] = {
      {3, 2, {1, 2, 3, 4, 5, 6}, {2, 1, 4, 3, 6, 5}},
      {1, 4, {1, 2, 3, 4}, {4, 3, 2, 1}},
      {2, 4, {1, 2, 3, 4, 5, 6, 7, 8}, {4, 3, 2, 1, 8, 7, 6, 5}},
      {1, 8, {1, 2, 3, 4, 5, 6, 7, 8}, {8, 7, 6, 5, 4, 3, 2, 1}},
      {1, 16, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {2, 3, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
      {0, 2, {1, 2}, {1, 2}},
  };
  for (auto& c : cases) {
    std::vector<unsigned char> data = c.in;
    byteswap(data.data(), c.count, c.size);
    EXPECT_EQ(data, c.out) << "count " << c.count << " size " << c.size;
  }
}

TEST(Utilities, WildcardsAndDump) {
  EXPECT_TRUE(is_wildcard("run*"));
  EXPECT_TRUE(is_wildcard("r?n"));
  EXPECT_FALSE(is_wildcard("run[1-3]"));
  unsigned char bytes[64];
  for (int i = 0; i < 64; ++i) bytes[i] = static_cast<unsigned char>(i);
  void* end = nullptr;
  std::string out = plosk::test::capture_stdout([&] { end = print_lines(bytes, 33); });
  EXPECT_EQ(end, bytes + 64);
  ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_NE(out.find(": 00010203 04050607 08090a0b 0c0d0e0f 10111213 14151617 18191a1b 1c1d1e1f\n"),
            std::string::npos);
  EXPECT_EQ(plosk::test::capture_stdout([&] { print_lines(bytes, 0); }), "");
}

TEST(Semaphores, TryWaitPostedAndValues) {
  const int key = SORT_BUFFER_SEM_KEY(kKey);
  ASSERT_EQ(sema_init(key, SORT_BUFFER_SEMS), 0);
  EXPECT_EQ(sema_val(key, 3), 0);
  EXPECT_EQ(sema_trywait(key, 1, 3), -1);
  EXPECT_EQ(sema_posted(key, 1, 3), -1);
  ASSERT_EQ(sema_post(key, 3), 0);
  EXPECT_EQ(sema_posted(key, 1, 3), 1);
  EXPECT_EQ(sema_trywait(key, 1, 3), 0);
  EXPECT_EQ(sema_getvalue(key, 3), 0);
  EXPECT_EQ(sema_timedwait(key, 3, 20), 1);
  sema_setval(key, 3, 2);
  EXPECT_EQ(sema_timedwait(key, 3, 20), 0);
  EXPECT_EQ(sema_val(key, 3), 1);
  ASSERT_EQ(sema_delete(key), 0);
  // A removed set: every operation fails at once, nothing blocks.
  EXPECT_EQ(sema_wait(key, 3), -1);
  EXPECT_EQ(sema_post(key, 3), -1);
  EXPECT_EQ(sema_trywait(key, 1, 3), -1);
  EXPECT_EQ(sema_val(key, 3), -1);
  EXPECT_EQ(sema_delete(key), -1);
}

// Another process removes the set and makes a new one under the same key
// (a sort started again): the operations find the new set, whatever this
// process knew of the old one.
TEST(Semaphores, ASetMadeAgainUnderItsKeyIsFound) {
  const int key = SORT_BUFFER_SEM_KEY(kKey);
  ASSERT_EQ(sema_init(key, SORT_BUFFER_SEMS), 0);
  ASSERT_EQ(sema_post(key, 3), 0);
  const int old_id = semget(key, 0, 0);
  ASSERT_GE(old_id, 0);
  for (int round = 0; round < 3; ++round) {
    const pid_t child = fork();
    if (child == 0) {
      const int id = semget(key, 0, 0);
      semctl(id, 0, IPC_RMID);
      _exit(semget(key, SORT_BUFFER_SEMS, IPC_CREAT | 0600) >= 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(status, 0);
    const int id = semget(key, 0, 0);
    ASSERT_NE(id, old_id);
    EXPECT_EQ(sema_val(key, 3), 0) << "round " << round;
    ASSERT_EQ(sema_post(key, 3), 0);
    EXPECT_EQ(semctl(id, 3, GETVAL), 1);
    EXPECT_EQ(sema_timedwait(key, 3, 20), 0);
    EXPECT_EQ(sema_trywait(key, 1, 3), -1);
    ASSERT_EQ(sema_setval(key, 4, 2), 0);
    EXPECT_EQ(semctl(id, 4, GETVAL), 2);
    ASSERT_EQ(sema_lock(key, 4), 0);
    EXPECT_EQ(sema_unlock(key, 4), 0);
    EXPECT_EQ(semctl(id, 4, GETVAL), 2);
    ASSERT_EQ(sema_post(key, 3), 0);  // the next round's set starts again at 0
  }
  ASSERT_EQ(sema_delete(key), 0);
  EXPECT_EQ(semget(key, 0, 0), -1);
}

TEST(Semaphores, ALockHeldByADeadProcessIsGivenBack) {
  const int key = SORT_SYSTEM_SEM_KEY(kKey);
  ASSERT_EQ(sema_init(key, SORT_SYSTEM_SEMS), 0);
  sema_setval(key, SYSSEM_LOG_LOCK, 1);
  pid_t child = fork();
  if (child == 0) {
    sema_lock(key, SYSSEM_LOG_LOCK);
    _exit(0);  // dies holding the lock
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(sema_val(key, SYSSEM_LOG_LOCK), 1);
  EXPECT_EQ(sema_lock(key, SYSSEM_LOG_LOCK), 0);
  EXPECT_EQ(sema_val(key, SYSSEM_LOG_LOCK), 0);
  EXPECT_EQ(sema_unlock(key, SYSSEM_LOG_LOCK), 0);
  sema_delete(key);
}

// The ring hand-offs: a count is taken with the lock and only when both can
// be had; a waiter asking for several counts sleeps until that many are
// there and takes one; the lock goes back with the post; a lock held by a
// process that died with it is given back as for sema_lock.
TEST(Semaphores, CountTakenWithTheLockAndPostedWithTheUnlock) {
  const int key = SORT_BUFFER_SEM_KEY(kKey);
  constexpr int kCount = 7;
  ASSERT_EQ(sema_init(key, SORT_BUFFER_SEMS), 0);
  ASSERT_EQ(sema_setval(key, BUFSEM_RING_LOCK, 1), 0);
  // Nothing to take: timed out, lock and count as they were.
  EXPECT_EQ(sema_timedwait_lock(key, kCount, 1, BUFSEM_RING_LOCK, 20), 1);
  EXPECT_EQ(sema_val(key, BUFSEM_RING_LOCK), 1);
  // A count, but the lock is held: nothing is taken until it is free.
  ASSERT_EQ(sema_post(key, kCount), 0);
  ASSERT_EQ(sema_lock(key, BUFSEM_RING_LOCK), 0);
  EXPECT_EQ(sema_timedwait_lock(key, kCount, 1, BUFSEM_RING_LOCK, 20), 1);
  EXPECT_EQ(sema_val(key, kCount), 1);
  ASSERT_EQ(sema_unlock_post(key, BUFSEM_RING_LOCK, kCount), 0);
  EXPECT_EQ(sema_val(key, BUFSEM_RING_LOCK), 1);
  EXPECT_EQ(sema_val(key, kCount), 2);
  // Both free: one count and the lock taken in one call.
  EXPECT_EQ(sema_timedwait_lock(key, kCount, 1, BUFSEM_RING_LOCK, 20), 0);
  EXPECT_EQ(sema_val(key, kCount), 1);
  EXPECT_EQ(sema_val(key, BUFSEM_RING_LOCK), 0);
  ASSERT_EQ(sema_unlock(key, BUFSEM_RING_LOCK), 0);
  // A waiter for three counts is not woken by the second post, takes one
  // at the third and leaves two.
  ASSERT_EQ(sema_setval(key, kCount, 1), 0);
  int got = -2;
  std::thread waiter([&] { got = sema_timedwait_lock(key, kCount, 3, BUFSEM_RING_LOCK, 5000); });
  ASSERT_EQ(sema_post(key, kCount), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sema_val(key, kCount), 2);
  EXPECT_EQ(sema_val(key, BUFSEM_RING_LOCK), 1);
  ASSERT_EQ(sema_post(key, kCount), 0);
  waiter.join();
  EXPECT_EQ(got, 0);
  EXPECT_EQ(sema_val(key, kCount), 2);
  EXPECT_EQ(sema_val(key, BUFSEM_RING_LOCK), 0);
  ASSERT_EQ(sema_unlock_post(key, BUFSEM_RING_LOCK, kCount), 0);
  EXPECT_EQ(sema_val(key, kCount), 3);
  // A process that dies holding the lock it took with a count gives the
  // lock back, not the count.
  const pid_t child = fork();
  if (child == 0) _exit(sema_timedwait_lock(key, kCount, 1, BUFSEM_RING_LOCK, 1000) == 0 ? 0 : 1);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(sema_val(key, BUFSEM_RING_LOCK), 1);
  EXPECT_EQ(sema_val(key, kCount), 2);
  ASSERT_EQ(sema_delete(key), 0);
  EXPECT_EQ(sema_timedwait_lock(key, kCount, 1, BUFSEM_RING_LOCK, 20), -1);
  EXPECT_EQ(sema_unlock_post(key, BUFSEM_RING_LOCK, kCount), -1);
}

TEST(MessageChannel, SendCommandHandsTheTextOverAndTakesTheReply) {
  FakeTable t;
  const int key = t.table.zqsort_syssemkey;
  std::string seen;
  std::thread scheduler([&] {
    sema_wait(key, SYSSEM_MESSAGE_WAITING);
    seen = t.table.scheduler_command_message;
    EXPECT_EQ(t.table.scheduler_command_source, 1);
    std::snprintf(t.table.scheduler_response_message, 256, "OK");
    sema_post(key, SYSSEM_REPLY_READY);
    sema_wait(key, SYSSEM_REPLY_TAKEN);
    sema_post(key, SYSSEM_CHANNEL_FREE);
  });
  char buffer[256] = "<i eof 1 0";
  EXPECT_EQ(send_command(buffer), 0);
  scheduler.join();
  EXPECT_EQ(seen, "i eof 1 0");
  EXPECT_STREQ(buffer, "<OK");
  EXPECT_EQ(sema_val(key, SYSSEM_CHANNEL_FREE), 1);
  // Without waiting: the message is posted, the channel stays taken.
  char quick[256] = "<o exit";
  EXPECT_EQ(send_command_nowait(quick), 0);
  EXPECT_STREQ(t.table.scheduler_command_message, "o exit");
  EXPECT_EQ(sema_val(key, SYSSEM_MESSAGE_WAITING), 1);
  EXPECT_EQ(sema_val(key, SYSSEM_CHANNEL_FREE), 0);
}

TEST(SortLog, LinesAreTimedOrRaw) {
  FakeTable t;
  std::string out = plosk::test::capture_stdout([] {
    sort_message("first line\n", 0);
    sort_message("raw line\n", 1);
  });
  EXPECT_EQ(out.substr(24), "  first line\nraw line\n");
  std::string log = read_file(t.table.sortlog_file);
  ASSERT_EQ(log, out);
  EXPECT_EQ(log[24], ' ');
  EXPECT_EQ(log[25], ' ');
  EXPECT_EQ(log.substr(0, 3).size(), 3u);
  // A log that cannot be opened: standard output only, and no more tries.
  std::snprintf(t.table.sortlog_file, sizeof t.table.sortlog_file, "%s/no/such/dir/sortlog", t.dir.path().c_str());
  plosk::test::capture_stdout([] { sort_message("lost\n", 1); });
  EXPECT_EQ(sortlog_OK, 0);
  sortlog_OK = 1;
}

TEST(PidFiles, ALiveProgramKeepsItsFileAStaleOneIsReplaced) {
  FakeTable t;
  const std::string path = t.dir.file(".pid_ZQsortInput");
  // This test program is not ZQsortInput, so its pid names a stale file...
  write_file(path, std::to_string(getpid()) + "\n");
  EXPECT_EQ(setup_pid("ZQsortInput"), 0);
  EXPECT_EQ(read_file(path), std::to_string(getpid()) + "\n");
  // ... while a live process of the named program keeps its file.
  pid_t sleeper = fork();
  if (sleeper == 0) {
    execl("/bin/sleep", "sleep", "30", nullptr);
    _exit(127);
  }
  plosk::test::eventually([&] { return read_file("/proc/" + std::to_string(sleeper) + "/comm") == "sleep\n"; });
  const std::string sleep_pid = t.dir.file(".pid_sleep");
  write_file(sleep_pid, std::to_string(sleeper) + "\n");
  EXPECT_EQ(setup_pid("sleep"), -1);
  EXPECT_EQ(read_file(sleep_pid), std::to_string(sleeper) + "\n");
  // zap_pid signals only the named program, never 0, 1 or another program.
  for (const char* text : {"0\n", "1\n", "-1\n", "junk\n"}) {
    write_file(t.dir.file(".pid_ZQsortEvent"), text);
    zap_pid("ZQsortEvent");
    EXPECT_FALSE(exists(t.dir.file(".pid_ZQsortEvent"))) << text;
  }
  write_file(t.dir.file(".pid_ZQsortEvent"), std::to_string(sleeper) + "\n");
  zap_pid("ZQsortEvent");
  EXPECT_EQ(kill(sleeper, 0), 0) << "another program's process was signalled";
  zap_pid("sleep");
  int status = 0;
  waitpid(sleeper, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_FALSE(exists(sleep_pid));
  remove_pidfile("ZQsortInput");
  EXPECT_FALSE(exists(path));
}

TEST(KeyFile, HexadecimalWordWithOrWithoutPrefix) {
  TempDir d;
  struct Case {
    const char* text;
    int key;
  } cases[] = {{"3aa3\n", 0x3aa3}, {"0x3aa3\n", 0x3aa3}, {"abcdef1\n", 0xabcdef1}, {"FFFFFFF\n", 0xfffffff},
               {"123456789\n", 0x12345678}, {"zz\n", 0}, {"", 0}};
  for (const Case& c : cases) {
    write_file(d.file(".key"), c.text);
    EXPECT_EQ(read_user_key(d.path().c_str()), c.key) << c.text;
  }
  unlink(d.file(".key").c_str());
  EXPECT_EQ(read_user_key(d.path().c_str()), 0);
}

// ---- the control segment --------------------------------------------------------

class Segment : public ::testing::Test {
 protected:
  void TearDown() override {
    if (sort_cntl != nullptr) delete_control_table();
    char name[64];
    control_object_name(kKey, name, sizeof name);
    shm_unlink(name);
    rmdir(("/dev/shm" + std::string(name)).c_str());
    int id = shmget(SORT_CONTROL_SHM_KEY(kKey), 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
  }
};

TEST_F(Segment, CreatedAtTheAgreedAddressAndAttachedWithTheSameBuffers) {
  key_template = kKey;
  ASSERT_EQ(create_control_table(), 0);
  ASSERT_EQ(reinterpret_cast<uintptr_t>(sort_cntl), SORT_CONTROL_ADDRESS);
  EXPECT_EQ(control_using_memory, 1);
  struct stat st {};
  ASSERT_EQ(stat("/dev/shm/control4660", &st), 0);
  EXPECT_EQ(st.st_size, 0x30e000);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (int i = 0; i < 16; ++i) {
    sort_cntl->input_buffer_offset[i] = SORT_BUFFERS_START + i * SORT_BUFFER_SIZE;
    sort_cntl->event_buffer_offset[i] = SORT_BUFFERS_START + (16 + i) * SORT_BUFFER_SIZE;
    sort_cntl->output_buffer_offset[i] = SORT_BUFFERS_START + (32 + i) * SORT_BUFFER_SIZE;
  }
  sort_cntl->event_buffer_offset[3] = SORT_CONTROL_SIZE;  // outside: no address
  set_buffer_addresses();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(output_buffer_address[15]) + SORT_BUFFER_SIZE,
            SORT_CONTROL_ADDRESS + SORT_CONTROL_SIZE);
  EXPECT_EQ(event_buffer_address[3], nullptr);
  sort_cntl->scheduler_pid = 4242;
  EXPECT_EQ(control_table_scheduler_pid(kKey), 4242);
  // A handler process attaches the same object and computes the same addresses.
  pid_t child = fork();
  if (child == 0) {
    disconnect_control_table();
    if (connect_control_table() != 0) _exit(1);
    if (reinterpret_cast<uintptr_t>(input_buffer_address[5]) != SORT_CONTROL_ADDRESS + 8192 + 5 * 0x10400) _exit(2);
    if (sort_cntl->scheduler_pid != 4242) _exit(3);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(delete_control_table(), 0);
  EXPECT_FALSE(exists("/dev/shm/control4660"));
}

TEST_F(Segment, OnlyTheSchedulerCreatesOrResizes) {
  key_template = kKey;
  EXPECT_EQ(connect_control_table(), -1);
  EXPECT_FALSE(exists("/dev/shm/control4660"));
  EXPECT_EQ(control_table_scheduler_pid(kKey), 0);
  // A short object of another layout is neither attached nor resized.
  int fd = shm_open("/control4660", O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 0x188000), 0);
  close(fd);
  EXPECT_EQ(connect_control_table(), -1);
  struct stat st {};
  stat("/dev/shm/control4660", &st);
  EXPECT_EQ(st.st_size, 0x188000);
}

TEST_F(Segment, NothingIsMappedOverATakenAddress) {
  void* taken = mmap(reinterpret_cast<void*>(SORT_CONTROL_ADDRESS + 0x1000), 4096, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_NE(taken, MAP_FAILED);
  static_cast<char*>(taken)[0] = 'x';
  key_template = kKey;
  EXPECT_EQ(create_control_table(), -1);
  EXPECT_EQ(static_cast<char*>(taken)[0], 'x');
  munmap(taken, 4096);
}

TEST_F(Segment, SysVSegmentWhenThePosixObjectCannotBeHad) {
  // A directory in the object's place makes the POSIX method fail.
  ASSERT_EQ(mkdir("/dev/shm/control4660", 0700), 0);
  key_template = kKey;
  ASSERT_EQ(create_control_table(), 0);
  EXPECT_EQ(control_using_memory, 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(sort_cntl), SORT_CONTROL_ADDRESS);
  int id = shmget(SORT_CONTROL_SHM_KEY(kKey), 0, 0);
  ASSERT_GE(id, 0);
  shmid_ds ds{};
  shmctl(id, IPC_STAT, &ds);
  EXPECT_EQ(ds.shm_segsz, SORT_CONTROL_SIZE);
  sort_cntl->scheduler_pid = 77;
  EXPECT_EQ(control_table_scheduler_pid(kKey), 77);
  EXPECT_EQ(delete_control_table(), 0);
  EXPECT_LT(shmget(SORT_CONTROL_SHM_KEY(kKey), 0, 0), 0);
}

TEST_F(Segment, VersionMismatchIsReportedWithBothVersions) {
  FakeTable t;
  t.table.version = 0x00040006;
  int32_t trace_field = 9;
  std::string out = plosk::test::capture_stdout([&] { EXPECT_EQ(check_control_version("ZQsortInput", &trace_field, 3), -1); });
  EXPECT_EQ(trace_field, 3);
  EXPECT_EQ(out, "ZQsortInput version 4.7 MISMATCH with Scheduler version 4.6\n");
  EXPECT_EQ(read_file(t.table.sortlog_file), out);
  t.table.version = SORT_VERSION;
  EXPECT_EQ(check_control_version("ZQsortEvent", &trace_field, 0), 0);
}

TEST(Localdata, CreatedByTheEventProcessAttachedByTheScheduler) {
  FakeTable t;
  key_template = kKey;
  ASSERT_EQ(create_localdata_segment(100), 0);
  EXPECT_EQ(t.table.localdata_using_memory, 1);
  EXPECT_EQ(t.table.localdata_shmid, 100);
  EXPECT_TRUE(exists("/dev/shm/localdata4660"));
  static_cast<int32_t*>(localdata)[4] = 1234;
  pid_t child = fork();
  if (child == 0) {
    localdata = nullptr;  // a new process: attach what the table records
    if (connect_localdata_segment() != 0 || localdata_length != 100) _exit(1);
    _exit(static_cast<int32_t*>(localdata)[4] == 1234 ? 0 : 2);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(disconnect_localdata_segment(), 0);
  EXPECT_FALSE(exists("/dev/shm/localdata4660"));
  EXPECT_EQ(remove_localdata_segment(kKey), 0);
}

TEST(Mapping, WholeFileReadWriteShared) {
  TempDir d;
  write_file(d.file("f"), "abcdef");
  PDESC desc{nullptr, open(d.file("f").c_str(), O_RDWR), nullptr};
  ASSERT_EQ(mapfile(&desc), 0);
  desc.mapping[0] = 'X';
  EXPECT_EQ(unmapfile(&desc), 0);
  EXPECT_EQ(desc.mapping, nullptr);
  close(desc.fd);
  EXPECT_EQ(read_file(d.file("f")), "Xbcdef");
  PDESC bad{nullptr, -1, nullptr};
  EXPECT_EQ(mapfile(&bad), -1);
  EXPECT_STREQ(errmessage, "Cannot fstat file");
}

}  // namespace
