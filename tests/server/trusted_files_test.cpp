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
#include <future>
#include <string>
#include <thread>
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
  // Links: Debian's /bin -> usr/bin, a versioned folder, links to what is
  // refused, a link of another user, a loop, a link in a folder of theirs.
  file("sys/usr/bin/prog");
  fs::create_directory_symlink("usr/bin", dir.file("sys/bin"));
  file("opt/x/1.2/lib.so");
  fs::create_directory_symlink("1.2", dir.file("opt/x/current"));
  fs::create_symlink("../../../real/x.so", dir.file("opt/x/1.2/up.so"));
  fs::create_symlink("odir/x.so", dir.file("totheirs.so"));
  fs::create_symlink("sticky/x.so", dir.file("tosticky.so"));
  fs::create_symlink("theirs.so", dir.file("theirlink.so"));
  ASSERT_EQ(lchown(dir.file("theirlink.so").c_str(), kOtherUid, kOtherUid), 0);
  fs::create_symlink("loop2", dir.file("loop1"));
  fs::create_symlink("loop1", dir.file("loop2"));
  fs::create_symlink(dir.file("root.so"), dir.file("odir/l.so"));
  fs::create_symlink("/", dir.file("toroot"));
  // A file in /tmp of root's, a hard link of a root file there: /tmp,
  // writable by all, vouches for neither.
  const std::string in_tmp = "/tmp/plosk-trusted-" + std::to_string(getpid());
  write_file(in_tmp + ".so", "x");
  ASSERT_EQ(link((in_tmp + ".so").c_str(), (in_tmp + ".hard.so").c_str()), 0);
  // A directory of root's in a sticky directory all may write (a clone
  // below /tmp): nobody else may move it there or change what it holds,
  // so it vouches for its files.  A link, a sticky directory, a directory
  // of another user in it do not.
  file("sticky/root/x.so");
  directory("sticky/root", 0755);
  file("sticky/theirs/x.so");
  directory("sticky/theirs", 0755, kOtherUid);
  file("sticky/inner/deep/x.so");
  directory("sticky/inner", 01777);
  fs::create_directory_symlink("root", dir.file("sticky/lroot"));
  // Descriptor names under /proc are followed as the text they hold.
  const int theirs_fd = open(dir.file("theirs.so").c_str(), O_RDONLY | O_CLOEXEC);
  write_file(dir.file("gone.so"), "x");
  const int gone_fd = open(dir.file("gone.so").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(unlink(dir.file("gone.so").c_str()), 0);
  const std::string self_fd = "/proc/self/fd/";
  struct Case {
    std::string path;
    std::string why;  // empty: trusted
    int err;
  } cases[] = {
      {d + "/root.so", "", 0},
      {d + "/real/../root.so", "", 0},
      {d + "/link.so", "", 0},
      {d + "/ldir/x.so", "", 0},
      {d + "/ldir/../root.so", "", 0},  // the link's target's parent
      {d + "/sys/bin/prog", "", 0},
      {d + "/opt/x/current/lib.so", "", 0},
      {d + "/opt/x/current/up.so", "", 0},
      {d + "/toroot" + d + "/root.so", "", 0},
      {d + "/group.so", d + "/group.so: writable by group", EPERM},
      {d + "/others.so", d + "/others.so: writable by others", EPERM},
      {d + "/theirs.so", d + "/theirs.so: owned by uid 2002", EPERM},
      {d + "/odir/x.so", d + "/odir/x.so: directory " + d + "/odir owned by uid 2002", EPERM},
      {d + "/wdir/x.so", d + "/wdir/x.so: directory " + d + "/wdir writable by others", EPERM},
      {d + "/gdir/x.so", d + "/gdir/x.so: directory " + d + "/gdir writable by group", EPERM},
      {d + "/sticky/x.so", d + "/sticky/x.so: directory " + d + "/sticky writable by others", EPERM},
      {d + "/sticky/root/x.so", "", 0},
      {d + "/sticky/root/../x.so", d + "/sticky/root/../x.so: directory " + d + "/sticky writable by others", EPERM},
      {d + "/sticky/theirs/x.so", d + "/sticky/theirs/x.so: directory " + d + "/sticky/theirs owned by uid 2002", EPERM},
      {d + "/sticky/inner/deep/x.so", d + "/sticky/inner/deep/x.so: directory " + d + "/sticky writable by others", EPERM},
      {d + "/sticky/lroot/x.so", d + "/sticky/lroot/x.so: directory " + d + "/sticky writable by others", EPERM},
      {d + "/theirsticky/x.so", d + "/theirsticky/x.so: directory " + d + "/theirsticky owned by uid 2002", EPERM},
      {in_tmp + ".so", in_tmp + ".so: directory /tmp writable by others", EPERM},
      {in_tmp + ".hard.so", in_tmp + ".hard.so: directory /tmp writable by others", EPERM},
      {d + "/totheirs.so", d + "/totheirs.so: directory " + d + "/odir owned by uid 2002", EPERM},
      {d + "/tosticky.so", d + "/tosticky.so: directory " + d + "/sticky writable by others", EPERM},
      {d + "/theirlink.so", d + "/theirlink.so: link " + d + "/theirlink.so owned by uid 2002", EPERM},
      {d + "/odir/l.so", d + "/odir/l.so: directory " + d + "/odir owned by uid 2002", EPERM},
      {d + "/loop1", d + "/loop1: too many symbolic links", ELOOP},
      {self_fd + std::to_string(theirs_fd), self_fd + std::to_string(theirs_fd) + ": owned by uid 2002", EPERM},
      {self_fd + std::to_string(gone_fd), self_fd + std::to_string(gone_fd) + ": No such file or directory", ENOENT},
      {d + "/root.so/x.so", d + "/root.so/x.so: " + d + "/root.so is not a directory", ENOTDIR},
      {d + "/fifo", d + "/fifo: not a regular file", EACCES},
      {d + "/real", d + "/real: not a regular file", EACCES},
      {d + "/ldir", d + "/ldir: not a regular file", EACCES},
      {d + "/real/..", d + "/real/..: not a regular file", EACCES},
      {d + "/toroot", d + "/toroot: not a regular file", EACCES},
      {d + "/missing.so", d + "/missing.so: No such file or directory", ENOENT},
      {d + "/nodir/x.so", d + "/nodir/x.so: No such file or directory", ENOENT},
      {d + "/" + std::string(3000, 'n') + ".so", d + "/" + std::string(3000, 'n') + ".so: File name too long",
       ENAMETOOLONG},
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
  close(theirs_fd);
  close(gone_fd);
  unlink((in_tmp + ".so").c_str());
  unlink((in_tmp + ".hard.so").c_str());
  // A followed link gives the real file and its real directory.
  {
    TrustedFile f;
    std::string why;
    ASSERT_TRUE(open_trusted((d + "/opt/x/current/lib.so").c_str(), f, why)) << why;
    EXPECT_EQ(f.name, "lib.so");
    struct stat a {}, b {};
    ASSERT_EQ(fstat(f.dir, &a), 0);
    ASSERT_EQ(stat(dir.file("opt/x/1.2").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
  }
  // A relative name is checked from / through the working directory, also
  // when it comes through /proc/self/cwd.
  const std::string cwd = fs::current_path();
  fs::current_path(dir.file("wdir"));
  TrustedFile f;
  std::string why;
  EXPECT_FALSE(open_trusted("x.so", f, why));
  EXPECT_EQ(why, "x.so: directory " + d + "/wdir writable by others");
  EXPECT_FALSE(open_trusted("/proc/self/cwd/x.so", f, why));
  EXPECT_EQ(why, "/proc/self/cwd/x.so: directory " + d + "/wdir writable by others");
  fs::current_path(dir.path());
  EXPECT_TRUE(open_trusted("real/x.so", f, why)) << why;
  fs::current_path(cwd);

  // Directories, and a file in a directory the caller holds.
  std::string whyd;
  const int good = plosk::files::open_trusted_directory((d + "/ldir").c_str(), whyd);
  EXPECT_GE(good, 0) << whyd;
  EXPECT_EQ(plosk::files::open_trusted_directory((d + "/sticky").c_str(), whyd), -1);
  EXPECT_EQ(whyd, d + "/sticky: directory " + d + "/sticky writable by others");
  const int in_sticky = plosk::files::open_trusted_directory((d + "/sticky/root").c_str(), whyd);
  EXPECT_GE(in_sticky, 0) << whyd;
  EXPECT_TRUE(plosk::files::open_trusted_at(in_sticky, "x.so", "shown", f, why)) << why;
  if (in_sticky >= 0) close(in_sticky);
  EXPECT_EQ(plosk::files::open_trusted_directory((d + "/root.so").c_str(), whyd), -1);
  EXPECT_EQ(whyd, d + "/root.so: " + d + "/root.so is not a directory");
  EXPECT_TRUE(plosk::files::open_trusted_at(good, "x.so", "shown", f, why)) << why;
  EXPECT_FALSE(plosk::files::open_trusted_at(good, "../root.so", "shown", f, why));
  EXPECT_EQ(why, "shown: not a plain name");
  close(good);
  const int sticky = open(dir.file("sticky").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  EXPECT_FALSE(plosk::files::open_trusted_at(sticky, "x.so", "shown", f, why));
  EXPECT_EQ(why, "shown: its directory writable by others");
  close(sticky);
  const int top = open(d.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (const char* name : {"link.so", "theirs.so", "fifo"}) EXPECT_FALSE(plosk::files::open_trusted_at(top, name, name, f, why)) << name;
  close(top);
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

// A root server writing at another user's word: in the scope the calling
// thread creates and opens only where that user could, and what it makes
// is theirs; other threads and the time after keep root's rights.
TEST_F(Trusted, FilesOpenedWithAUsersRightsInOneThreadOnly) {
  using plosk::files::FileRights;
  directory("rootonly", 0755);
  directory("theirs", 0755, kOtherUid);
  write_file(dir.file("rootonly/victim"), "precious");
  // A thread of the process that runs on meanwhile (a thread made inside
  // the scope would start with its identity, as the kernel copies it).
  std::promise<void> scoped, done;
  std::thread other([&] {
    scoped.get_future().wait();
    EXPECT_EQ(plosk::files::file_uid(), 0u);
    std::string w;
    const int f = create_file(dir.file("rootonly/byroot").c_str(), O_WRONLY, 0644, w);
    EXPECT_GE(f, 0) << w;
    if (f >= 0) close(f);
    done.set_value();
  });
  std::string why;
  {
    FileRights rights(kOtherUid);
    ASSERT_TRUE(rights.ok());
    EXPECT_EQ(plosk::files::file_uid(), kOtherUid);
    scoped.set_value();
    EXPECT_EQ(create_file(dir.file("rootonly/new").c_str(), O_WRONLY, 0644, why), -1);
    EXPECT_EQ(why, dir.file("rootonly/new") + ": Permission denied");
    EXPECT_EQ(create_file(dir.file("rootonly/victim").c_str(), O_WRONLY | O_TRUNC, 0644, why), -1);
    EXPECT_TRUE(replace_file(dir.file("theirs/out"), "theirs", 0644, why)) << why;
    const int fd = create_file(dir.file("theirs/out").c_str(), O_WRONLY | O_APPEND, 0644, why);
    EXPECT_GE(fd, 0) << why;  // a file of theirs is theirs to write
    if (fd >= 0) close(fd);
    done.get_future().wait();
  }
  other.join();
  EXPECT_EQ(plosk::files::file_uid(), 0u);
  EXPECT_EQ(read_file(dir.file("rootonly/victim")), "precious");
  struct stat st {};
  ASSERT_EQ(stat(dir.file("theirs/out").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOtherUid);
  ASSERT_EQ(stat(dir.file("rootonly/byroot").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_FALSE(fs::exists(dir.file("rootonly/new")));
  // Root's own identity changes nothing.
  FileRights none(0);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(plosk::files::file_uid(), 0u);
}

}  // namespace
