// Named file mappings: shared between holders, "already exists" for the
// second creator, removed with the last handle, stale objects taken over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "win.h"

using namespace plosk::win;

namespace {
bool shm_exists(const char* name) {
  struct stat st;
  return stat((std::string("/dev/shm/") + name).c_str(), &st) == 0;
}
}  // namespace

TEST(WinMapping, SecondCreatorSeesExistingObjectAndSharedBytes) {
  HANDLE a = CreateFileMapping("TestMapA", 64);
  ASSERT_NE(a, nullptr);
  // Both a new and an existing mapping give a valid handle; only the last error tells them apart,
  // so it is read before any other call can change it.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  auto* pa = static_cast<char*>(MapViewOfFile(a));
  ASSERT_NE(pa, nullptr);
  EXPECT_EQ(pa[0], 0);
  std::strcpy(pa, "shared");

  HANDLE b = CreateFileMapping("TestMapA", 64);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  auto* pb = static_cast<char*>(MapViewOfFile(b));
  ASSERT_NE(pb, nullptr);
  EXPECT_STREQ(pb, "shared");

  // The name lives as long as one handle is open, whichever handle created it.
  EXPECT_TRUE(CloseHandle(a));
  EXPECT_TRUE(shm_exists("TestMapA"));  // b still holds it
  EXPECT_TRUE(CloseHandle(b));
  EXPECT_FALSE(shm_exists("TestMapA"));
}

TEST(WinMapping, HolderInAnotherProcessMakesItExist) {
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  if (child == 0) {
    HANDLE h = CreateFileMapping("TestMapB", 8);
    char c = h ? 'y' : 'n';
    // The byte tells the parent that the child's handle is open. Without it the parent might
    // create the object first and see no earlier holder.
    if (write(go[1], &c, 1) != 1) _exit(2);
    // Keeps the handle open until the kill, so the child never gets to close it.
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(go[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  HANDLE h = CreateFileMapping("TestMapB", 8);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // The child still holds the object, so this close does not remove it.
  CloseHandle(h);

  // Killed holder: its object is left behind but taken over as new.
  kill(child, SIGKILL);
  // Waits until the child is really gone; before that it could still count as a holder, and the
  // next create would report an existing object.
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(shm_exists("TestMapB"));
  h = CreateFileMapping("TestMapB", 8);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(h);
  EXPECT_FALSE(shm_exists("TestMapB"));
}

TEST(WinMapping, StaleContentsAreClearedAndOpenNeedsAnObject) {
  // Made by hand with no holder, so the create below must treat it as left behind, clear the "old"
  // bytes and report a new object.
  int fd = shm_open("/TestMapC", O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "old", 3), 3);
  close(fd);
  HANDLE h = CreateFileMapping("TestMapC", 16);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  auto* p = static_cast<char*>(MapViewOfFile(h));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::memcmp(p, "\0\0\0", 3), 0);

  HANDLE o = OpenFileMapping("TestMapC");
  ASSERT_NE(o, nullptr);
  CloseHandle(o);
  CloseHandle(h);

  // Both handles are closed by now, so the name is gone; opening does not create it.
  EXPECT_EQ(OpenFileMapping("TestMapC"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(CreateFileMapping("", 4), nullptr);
  EXPECT_EQ(CreateFileMapping("TestMapD", 0), nullptr);
}
