// The trusted load and run (trusted_files.h): which files and directories
// are refused and why, that the very file checked is the one loaded (also
// when descriptor numbers come round again), and what a started program
// gets.  Runs as root in a private /tmp: it gives files to the other test
// account.
#include "trusted_files.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport.h"

using plosk::files::create_file;
using plosk::files::load_trusted;
using plosk::files::open_trusted;
using plosk::files::Replacement;
using plosk::files::replace_file;
using plosk::files::run_trusted;
using plosk::files::RunOptions;
using plosk::files::TrustedFile;
using plosk::files::unload_trusted;
using plosk::files::write_new_file;
using plosk::test::kOtherUid;
using plosk::test::kPlantedMark;
using plosk::test::plant;
using plosk::test::planted_library;
using plosk::test::read_file;
using plosk::test::TempDir;
using plosk::test::write_file;
namespace fs = std::filesystem;

namespace {

bool marked() { return access(kPlantedMark, F_OK) == 0; }

class Trusted : public ::testing::Test {
 protected:
  TempDir dir;
  void SetUp() override {
    unlink(kPlantedMark);
    chmod(dir.path().c_str(), 0755);
  }
  std::string file(const std::string& name, mode_t mode = 0644) {
    fs::create_directories(fs::path(dir.file(name)).parent_path());
    write_file(dir.file(name), "x");
    chmod(dir.file(name).c_str(), mode);
    return dir.file(name);
  }
  void directory(const std::string& name, mode_t mode, uid_t uid = 0) {
    fs::create_directories(dir.file(name));
    ASSERT_EQ(chown(dir.file(name).c_str(), uid, uid), 0);
    ASSERT_EQ(chmod(dir.file(name).c_str(), mode), 0);
  }
};

TEST_F(Trusted, WhatIsRefusedAndWhy) {
  const std::string d = dir.path();
  file("root.so");
  file("group.so", 0664);
  file("others.so", 0646);
  file("theirs.so");
  ASSERT_EQ(chown(dir.file("theirs.so").c_str(), kOtherUid, kOtherUid), 0);
  file("odir/x.so");
  directory("odir", 0755, kOtherUid);
  file("wdir/x.so");
  directory("wdir", 0777);
  file("gdir/x.so");
  directory("gdir", 0775);
  file("sticky/x.so");
  directory("sticky", 01777);
  file("theirsticky/x.so");
  directory("theirsticky", 01777, kOtherUid);
  fs::create_symlink(dir.file("root.so"), dir.file("link.so"));
  fs::create_directory(dir.file("real"));
  file("real/x.so");
  fs::create_directory_symlink(dir.file("real"), dir.file("ldir"));
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
  struct Case {
    std::string path;
    std::string why;  // empty: trusted
    int err;
  } cases[] = {
      {d + "/root.so", "", 0},
      {d + "/sticky/x.so", "", 0},  // root's sticky directory, as /tmp
      {d + "/real/../root.so", "", 0},
      {d + "/group.so", d + "/group.so: writable by group", EPERM},
      {d + "/others.so", d + "/others.so: writable by others", EPERM},
      {d + "/theirs.so", d + "/theirs.so: owned by uid 2002", EPERM},
      {d + "/odir/x.so", d + "/odir/x.so: directory " + d + "/odir owned by uid 2002", EPERM},
      {d + "/wdir/x.so", d + "/wdir/x.so: directory " + d + "/wdir writable by others", EPERM},
      {d + "/gdir/x.so", d + "/gdir/x.so: directory " + d + "/gdir writable by group", EPERM},
      {d + "/theirsticky/x.so", d + "/theirsticky/x.so: directory " + d + "/theirsticky owned by uid 2002", EPERM},
      {d + "/link.so", d + "/link.so: a symbolic link", ELOOP},
      {d + "/ldir/x.so", d + "/ldir/x.so: " + d + "/ldir is a symbolic link", ELOOP},
      {d + "/ldir/../root.so", d + "/ldir/../root.so: " + d + "/ldir is a symbolic link", ELOOP},
      {d + "/root.so/x.so", d + "/root.so/x.so: " + d + "/root.so is not a directory", ENOTDIR},
      {d + "/fifo", d + "/fifo: not a regular file", EACCES},
      {d + "/real", d + "/real: not a regular file", EACCES},
      {d + "/missing.so", d + "/missing.so: No such file or directory", ENOENT},
      {d + "/nodir/x.so", d + "/nodir/x.so: No such file or directory", ENOENT},
      {"", "no file name", ENOENT},
  };
  for (const Case& c : cases) {
    TrustedFile f;
    std::string why;
    errno = 0;
    const bool ok = open_trusted(c.path.c_str(), f, why);
    EXPECT_EQ(ok, c.why.empty()) << c.path << ": " << why;
    if (ok) {
      EXPECT_GE(f.fd, 0) << c.path;
      EXPECT_GE(f.dir, 0) << c.path;
    } else {
      EXPECT_EQ(why, c.why);
      EXPECT_EQ(errno, c.err) << c.path;
      EXPECT_EQ(f.fd, -1) << c.path;
    }
  }
  // A relative name is checked from / through the working directory.
  const std::string cwd = fs::current_path();
  fs::current_path(dir.file("wdir"));
  TrustedFile f;
  std::string why;
  EXPECT_FALSE(open_trusted("x.so", f, why));
  EXPECT_EQ(why, "x.so: directory " + d + "/wdir writable by others");
  fs::current_path(dir.path());
  EXPECT_TRUE(open_trusted("real/x.so", f, why)) << why;
  fs::current_path(cwd);
}

// Each load is of the file checked: a second file is never taken for the
// first because its descriptor got the number the first one had.
TEST_F(Trusted, LoadsTheFileCheckedAndOnlyThat) {
  plant(dir.file("a"), "lib.so", planted_library(), 0);
  plant(dir.file("b"), "lib.so", planted_library(), 0);
  plant(dir.file("theirs"), "lib.so", planted_library());
  std::string why;
  EXPECT_EQ(load_trusted(dir.file("theirs/lib.so").c_str(), RTLD_NOW, why), nullptr);
  EXPECT_EQ(why, dir.file("theirs/lib.so") + ": directory " + dir.file("theirs") + " owned by uid 2002");
  EXPECT_FALSE(marked());
  EXPECT_EQ(load_trusted(dir.file("none.so").c_str(), RTLD_NOW, why), nullptr);
  EXPECT_EQ(why, dir.file("none.so") + ": No such file or directory");

  void* a = load_trusted(dir.file("a/lib.so").c_str(), RTLD_NOW, why);
  ASSERT_NE(a, nullptr) << why;
  EXPECT_EQ(read_file(kPlantedMark), "trusted_files_t\n");  // its constructor ran, here
  void* b = load_trusted(dir.file("b/lib.so").c_str(), RTLD_NOW, why);
  ASSERT_NE(b, nullptr) << why;
  EXPECT_NE(a, b);
  EXPECT_EQ(read_file(kPlantedMark), "trusted_files_t\ntrusted_files_t\n");
  // The same file again: the same object, as dlopen gives.
  EXPECT_EQ(load_trusted(dir.file("a/lib.so").c_str(), RTLD_NOW, why), a);
  EXPECT_EQ(unload_trusted(a), 0);
  EXPECT_EQ(unload_trusted(a), 0);
  EXPECT_EQ(unload_trusted(b), 0);
  // Unloaded, loaded again: its constructor runs again.
  for (int i = 0; i < 2; ++i) {
    void* again = load_trusted(dir.file(i == 0 ? "b/lib.so" : "a/lib.so").c_str(), RTLD_NOW, why);
    ASSERT_NE(again, nullptr) << why;
    EXPECT_EQ(unload_trusted(again), 0);
  }
  std::string lines = read_file(kPlantedMark);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 4);
  // What dlopen refuses names the file, not a descriptor.
  write_file(dir.file("a/text.so"), "not an object");
  EXPECT_EQ(load_trusted(dir.file("a/text.so").c_str(), RTLD_NOW, why), nullptr);
  EXPECT_EQ(why.rfind(dir.file("a/text.so") + ": ", 0), 0u) << why;
  EXPECT_EQ(why.find("/proc/self/fd"), std::string::npos) << why;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(Trusted, RunsTheFileCheckedWithItsNameAndArguments) {
  // A script sees its own name as $0 and its arguments; it gets no
  // descriptor of this process beyond the standard streams, even one
  // without close-on-exec.
  const int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GT(leaked, 2);
  const std::string out = dir.file("out");
  plosk::test::plant_text(dir.file("bin"), "show",
                          "#!/bin/sh\necho \"${0##*/} $*\" > " + out + "\n[ -e /proc/$$/fd/" + std::to_string(leaked) +
                              " ] && echo leaked >> " + out + "\nexit 0\n",
                          0);
  std::string why;
  std::vector<std::string> args = {"show", "one", "two words"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = run_trusted(dir.file("bin/show").c_str(), argv.data(), {}, why);
  close(leaked);
  ASSERT_GT(pid, 0) << why;
  EXPECT_EQ(wait_for(pid), 0);
  EXPECT_EQ(read_file(out), "show one two words\n");

  // In a directory of `options`, with a file on standard input, found on
  // PATH.
  RunOptions options;
  options.search = true;
  options.directory = dir.path().c_str();
  options.input = "in";
  write_file(dir.file("in"), "from the file\n");
  const std::string saved = getenv("PATH");
  setenv("PATH", (dir.file("none") + ":" + dir.file("bin") + ":/usr/bin").c_str(), 1);
  plosk::test::plant_text(dir.file("bin"), "copy", "#!/bin/sh\ncat > copied\n", 0);
  args = {"copy"};
  argv = {args[0].data(), nullptr};
  pid = run_trusted("copy", argv.data(), options, why);
  setenv("PATH", saved.c_str(), 1);
  ASSERT_GT(pid, 0) << why;
  EXPECT_EQ(wait_for(pid), 0);
  EXPECT_EQ(read_file(dir.file("copied")), "from the file\n");

  // A program (not a script) runs from its descriptor.
  args = {"true"};
  argv = {args[0].data(), nullptr};
  pid = run_trusted("/usr/bin/true", argv.data(), {}, why);
  ASSERT_GT(pid, 0) << why;
  EXPECT_EQ(wait_for(pid), 0);

  struct Case {
    std::string program;
    RunOptions options;
    std::string why;
  };
  const std::string none = dir.file("none");  // outlives the cases, which point into it
  const Case refused[] = {
      {dir.file("theirs/show"), {}, dir.file("theirs/show") + ": directory " + dir.file("theirs") + " owned by uid 2002"},
      {"nowhere-on-path", {.search = true}, "nowhere-on-path: not found on PATH"},
      {dir.file("in"), {}, dir.file("in") + ": Permission denied"},  // not executable
      {dir.file("bin/show"), {.directory = none.c_str()}, dir.file("bin/show") + ": No such file or directory"},
  };
  plosk::test::plant_text(dir.file("theirs"), "show", plosk::test::kPlantedScript);
  for (const Case& c : refused) {
    argv = {const_cast<char*>(c.program.c_str()), nullptr};
    EXPECT_EQ(run_trusted(c.program.c_str(), argv.data(), c.options, why), 0) << c.program;
    EXPECT_EQ(why, c.why);
  }
  EXPECT_FALSE(marked());
}

// What is written by a name in a directory others may write: never
// through a link, never into another user's file or a file with another
// name, never a FIFO left to block; an own file is emptied only once
// checked.
TEST_F(Trusted, FilesAreCreatedNeverThroughALinkNorIntoAnotherUsersFile) {
  const std::string d = dir.path(), victim = dir.file("victim");
  write_file(victim, "precious");
  fs::create_symlink(victim, dir.file("link"));
  file("theirs");
  ASSERT_EQ(chown(dir.file("theirs").c_str(), kOtherUid, kOtherUid), 0);
  ASSERT_EQ(link(victim.c_str(), dir.file("hard").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
  fs::create_directory(dir.file("sub"));
  write_file(dir.file("mine"), "old contents");
  struct Case {
    std::string name;
    int flags;
    std::string why;  // empty: opened
    int err;
  } cases[] = {
      {"link", O_WRONLY | O_TRUNC, d + "/link: a symbolic link", ELOOP},
      {"theirs", O_WRONLY | O_APPEND, d + "/theirs: owned by uid 2002", EEXIST},
      {"hard", O_WRONLY | O_TRUNC, d + "/hard: has another name", EEXIST},
      {"fifo", O_WRONLY, d + "/fifo: No such device or address", ENXIO},  // no reader: not waited for
      {"sub", O_WRONLY, d + "/sub: Is a directory", EISDIR},
      {"mine", O_WRONLY | O_EXCL, d + "/mine: File exists", EEXIST},
      {"mine", O_WRONLY | O_TRUNC, "", 0},
      {"new", O_WRONLY | O_EXCL, "", 0},
  };
  for (const Case& c : cases) {
    std::string why;
    errno = 0;
    const int fd = create_file(dir.file(c.name).c_str(), c.flags, 0644, why);
    EXPECT_EQ(fd >= 0, c.why.empty()) << c.name << ": " << why;
    if (fd >= 0) {
      EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      EXPECT_EQ(write(fd, "x", 1), 1);
      close(fd);
    } else {
      EXPECT_EQ(why, c.why);
      EXPECT_EQ(errno, c.err) << c.name;
    }
  }
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(read_file(dir.file("mine")), "x");
  EXPECT_EQ(read_file(dir.file("theirs")), "x");  // as file() left it

  // A new file only: not even over a link.
  std::string why;
  EXPECT_FALSE(write_new_file(dir.file("link").c_str(), "pid", 0644, why));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_TRUE(write_new_file(dir.file("pid").c_str(), "42\n", 0644, why)) << why;
  EXPECT_EQ(read_file(dir.file("pid")), "42\n");

  // A replacement takes the name of a link of ours (the link goes, its
  // target stays), never one of another user's, and only a free name when
  // told not to replace.
  EXPECT_TRUE(replace_file(dir.file("link"), "whole", 0644, why)) << why;
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.file("link"))));
  EXPECT_EQ(read_file(dir.file("link")), "whole");
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_FALSE(replace_file(dir.file("theirs"), "whole", 0644, why));
  EXPECT_EQ(why, d + "/theirs: owned by uid 2002");
  EXPECT_EQ(read_file(dir.file("theirs")), "x");
  Replacement r;
  ASSERT_TRUE(r.open(dir.file("pid"), 0644, why)) << why;
  ASSERT_NE(r.stream(), nullptr);
  std::fputs("43\n", r.stream());
  EXPECT_FALSE(r.commit(why, false));
  EXPECT_EQ(why, d + "/pid: File exists");
  EXPECT_EQ(read_file(dir.file("pid")), "42\n");
  // Nothing of the new files is left beside the names.
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".new"), std::string::npos) << e.path();
}

}  // namespace
