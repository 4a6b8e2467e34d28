// The named-object layer: events and semaphores between processes, their
// counts and resets, waits on several objects, and the lifetime of names
// (the last handle removes an object; one left by a killed process is taken
// over as new).  Runs in a private /dev/shm (isolated test).
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "win.h"
#include "win_sync_object.h"

namespace {

namespace win = plosk::win;

bool shm_exists(const std::string& obj) {
  struct stat st {};
  return ::stat(("/dev/shm" + obj).c_str(), &st) == 0;
}

// Runs `body` in a child process; its return value is the exit status.
pid_t start_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) _exit(body());
  return pid;
}

int finish_child(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int in_child(const std::function<int()>& body) { return finish_child(start_child(body)); }

struct Handle {
  win::HANDLE h;
  explicit Handle(win::HANDLE x) : h(x) {}
  ~Handle() {
    if (h) win::CloseHandle(h);
  }
  operator win::HANDLE() const { return h; }
};

}  // namespace

TEST(WinEvents, SetInAnotherProcessWakesTheWaiterAndResetsOnce) {
  Handle ev(win::CreateEvent(false, false, "Sig42_USR1"));
  ASSERT_NE(ev.h, nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_SUCCESS);
  EXPECT_TRUE(shm_exists("/event.Sig42_USR1"));
  EXPECT_EQ(win::WaitForSingleObject(ev, 0), win::WAIT_TIMEOUT);

  // Another process sets it while this one waits.
  pid_t child = start_child([] {
    win::HANDLE e = win::OpenEvent("Sig42_USR1");
    if (!e) return 1;
    usleep(20000);
    bool ok = win::SetEvent(e);
    win::CloseHandle(e);
    return ok ? 0 : 2;
  });
  EXPECT_EQ(win::WaitForSingleObject(ev, win::INFINITE), win::WAIT_OBJECT_0);
  EXPECT_EQ(finish_child(child), 0);
  EXPECT_EQ(win::WaitForSingleObject(ev, 0), win::WAIT_TIMEOUT);

  // Set twice before anyone waits: an auto-reset event keeps one signal,
  // not a count.
  EXPECT_EQ(in_child([] {
              win::HANDLE e = win::OpenEvent("Sig42_USR1");
              bool ok = e && win::SetEvent(e) && win::SetEvent(e);
              if (e) win::CloseHandle(e);
              return ok ? 0 : 1;
            }),
            0);
  EXPECT_EQ(win::WaitForSingleObject(ev, 0), win::WAIT_OBJECT_0);
  EXPECT_EQ(win::WaitForSingleObject(ev, 5), win::WAIT_TIMEOUT);
  EXPECT_EQ(win::GetLastError(), win::WAIT_TIMEOUT);

  // A second create opens the same event and leaves its state alone.
  ASSERT_TRUE(win::SetEvent(ev));
  Handle again(win::CreateEvent(false, false, "Sig42_USR1"));
  EXPECT_EQ(win::GetLastError(), win::ERROR_ALREADY_EXISTS);
  EXPECT_EQ(win::WaitForSingleObject(again, 0), win::WAIT_OBJECT_0);

  Handle manual(win::CreateEvent(true, true, "Manual"));
  EXPECT_EQ(win::WaitForSingleObject(manual, 0), win::WAIT_OBJECT_0);
  EXPECT_EQ(win::WaitForSingleObject(manual, 0), win::WAIT_OBJECT_0);
  ASSERT_TRUE(win::ResetEvent(manual));
  EXPECT_EQ(win::WaitForSingleObject(manual, 0), win::WAIT_TIMEOUT);
}

TEST(WinEvents, UnknownNamesAndOtherKindsAreRefused) {
  EXPECT_EQ(win::OpenEvent("NoSuchEvent"), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(win::OpenEvent(""), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(win::OpenEvent(nullptr), nullptr);

  // Kinds keep apart: a semaphore is no event, and a mapping's handle is
  // refused by the event and wait calls.
  Handle sem(win::CreateSemaphore(1, 1, "Both"));
  EXPECT_EQ(win::OpenEvent("Both"), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(win::SetEvent(sem));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
  Handle map(win::CreateFileMapping("Both", 8));
  ASSERT_NE(map.h, nullptr);
  EXPECT_EQ(win::WaitForSingleObject(map, 0), win::WAIT_FAILED);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
  win::HANDLE two[2] = {sem, map};
  EXPECT_EQ(win::WaitForMultipleObjects(2, two, false, 0), win::WAIT_FAILED);

  // Whatever else sits under an event's object name is not taken for one.
  int fd = ::shm_open("/event.Foreign", O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 64), 0);
  ASSERT_EQ(::pwrite(fd, "not an event", 12, 0), 12);
  // Held open (with a lock, as a live holder would) so it is not stale.
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_len = 1;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
  EXPECT_EQ(win::OpenEvent("Foreign"), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
  ::close(fd);
  ::shm_unlink("/event.Foreign");
}

TEST(WinSemaphores, CountStopsAtItsLargestValue) {
  Handle sem(win::CreateSemaphore(0, 1, "/Cmnd_Sem"));
  ASSERT_NE(sem.h, nullptr);
  EXPECT_TRUE(shm_exists("/semaphore._Cmnd_Sem"));
  EXPECT_EQ(win::WaitForSingleObject(sem, 0), win::WAIT_TIMEOUT);
  long previous = -1;
  ASSERT_TRUE(win::ReleaseSemaphore(sem, 1, &previous));
  EXPECT_EQ(previous, 0);
  EXPECT_FALSE(win::ReleaseSemaphore(sem, 1, &previous));
  EXPECT_EQ(win::GetLastError(), win::ERROR_TOO_MANY_POSTS);
  EXPECT_EQ(win::WaitForSingleObject(sem, 0), win::WAIT_OBJECT_0);
  EXPECT_EQ(win::WaitForSingleObject(sem, 0), win::WAIT_TIMEOUT);

  Handle five(win::CreateSemaphore(2, 5, "Five"));
  ASSERT_TRUE(win::ReleaseSemaphore(five, 3, &previous));
  EXPECT_EQ(previous, 2);
  EXPECT_FALSE(win::ReleaseSemaphore(five, 1, nullptr));
  EXPECT_FALSE(win::ReleaseSemaphore(five, 0, nullptr));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(win::WaitForSingleObject(five, 0), win::WAIT_OBJECT_0);
  EXPECT_EQ(win::WaitForSingleObject(five, 0), win::WAIT_TIMEOUT);

  EXPECT_EQ(win::CreateSemaphore(2, 1, "Bad"), nullptr);
  EXPECT_EQ(win::CreateSemaphore(0, 0, "Bad"), nullptr);
  EXPECT_EQ(win::OpenSemaphore("NoSuchSemaphore"), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);
}

// Processes that take a semaphore of one around an unguarded
// read-modify-write of shared memory lose no increment.
TEST(WinSemaphores, ExcludeEachOtherAcrossProcesses) {
  Handle lock(win::CreateSemaphore(1, 1, "/Ctrl_Sem"));
  Handle map(win::CreateFileMapping("Counter", sizeof(long)));
  auto* counter = static_cast<volatile long*>(win::MapViewOfFile(map));
  ASSERT_NE(counter, nullptr);
  constexpr int kProcs = 4, kRounds = 2000;
  pid_t kids[kProcs];
  for (pid_t& k : kids) {
    k = start_child([] {
      win::HANDLE l = win::OpenSemaphore("/Ctrl_Sem");
      win::HANDLE m = win::OpenFileMapping("Counter");
      auto* c = static_cast<volatile long*>(m ? win::MapViewOfFile(m) : nullptr);
      if (!l || !c) return 1;
      for (int i = 0; i < kRounds; ++i) {
        if (win::WaitForSingleObject(l, win::INFINITE) != win::WAIT_OBJECT_0) return 2;
        long v = *c;
        if (i % 97 == 0) sched_yield();
        *c = v + 1;
        if (!win::ReleaseSemaphore(l, 1, nullptr)) return 3;
      }
      win::CloseHandle(m);
      win::CloseHandle(l);
      return 0;
    });
  }
  for (pid_t k : kids) EXPECT_EQ(finish_child(k), 0);
  EXPECT_EQ(*counter, long{kProcs} * kRounds);
}

TEST(WinWaits, SeveralObjectsGiveTheLowestReadyIndex) {
  Handle a(win::CreateEvent(false, false, "A"));
  Handle b(win::CreateEvent(false, false, "B"));
  Handle c(win::CreateSemaphore(0, 3, "C"));
  win::HANDLE all[3] = {a, b, c};
  EXPECT_EQ(win::WaitForMultipleObjects(3, all, false, 1), win::WAIT_TIMEOUT);
  ASSERT_TRUE(win::ReleaseSemaphore(c, 2, nullptr));
  ASSERT_TRUE(win::SetEvent(b));
  EXPECT_EQ(win::WaitForMultipleObjects(3, all, false, 0), win::WAIT_OBJECT_0 + 1);
  EXPECT_EQ(win::WaitForMultipleObjects(3, all, false, 0), win::WAIT_OBJECT_0 + 2);
  EXPECT_EQ(win::WaitForMultipleObjects(3, all, false, 0), win::WAIT_OBJECT_0 + 2);
  EXPECT_EQ(win::WaitForMultipleObjects(3, all, false, 0), win::WAIT_TIMEOUT);
  EXPECT_EQ(win::WaitForMultipleObjects(3, all, true, 0), win::WAIT_FAILED);

  // Another process sets the last one while this one waits on all three.
  pid_t child = start_child([] {
    win::HANDLE s = win::OpenSemaphore("C");
    usleep(20000);
    return s && win::ReleaseSemaphore(s, 1, nullptr) ? 0 : 1;
  });
  EXPECT_EQ(win::WaitForMultipleObjects(3, all, false, win::INFINITE), win::WAIT_OBJECT_0 + 2);
  EXPECT_EQ(finish_child(child), 0);
}

TEST(WinLifetime, LastHandleRemovesAndStaleObjectsAreTakenOver) {
  {
    Handle e(win::CreateEvent(false, false, "Gone"));
    Handle e2(win::OpenEvent("Gone"));
    ASSERT_NE(e2.h, nullptr);
  }
  EXPECT_FALSE(shm_exists("/event.Gone"));
  EXPECT_EQ(win::OpenEvent("Gone"), nullptr);

  // A killed holder leaves its objects behind; they are new again for the
  // next creator (state and count as created), and unknown to an opener.
  EXPECT_EQ(in_child([] {
              win::CreateEvent(false, true, "Stale");
              win::HANDLE s = win::CreateSemaphore(1, 1, "StaleSem");
              win::WaitForSingleObject(s, 0);
              raise(SIGKILL);
              return 0;
            }),
            128 + SIGKILL);
  EXPECT_TRUE(shm_exists("/event.Stale"));
  EXPECT_EQ(win::OpenEvent("Stale"), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(shm_exists("/event.Stale"));
  Handle sem(win::CreateSemaphore(1, 1, "StaleSem"));
  EXPECT_EQ(win::GetLastError(), win::ERROR_SUCCESS);
  EXPECT_EQ(win::WaitForSingleObject(sem, 0), win::WAIT_OBJECT_0);

  // Objects are the owner's alone.
  struct stat st {};
  ASSERT_EQ(::stat("/dev/shm/semaphore.StaleSem", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
