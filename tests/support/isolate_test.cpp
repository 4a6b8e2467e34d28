// The isolation helper must give each test its own network, shared memory
// and /tmp, and must not leave processes behind.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testsupport.h"

using namespace plosk::test;

namespace {

// Binds a UDP socket on loopback (port 0: any free one); gives the socket
// and sets *port to the port it holds.
int bind_udp_loopback(int* port) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(*port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(s);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return s;
}

}  // namespace

TEST(Isolate, ServerInsideDoesNotMeetOneOutside) {
  // A port held on the host (any free one, so that runs beside each other
  // do not meet here); the same port must be free inside.
  int port = 0;
  int outside = bind_udp_loopback(&port);
  ASSERT_GE(outside, 0);
  const std::string shm_name = "/plosk-isolate-probe." + std::to_string(getpid());
  const char* shm = shm_name.c_str();
  int fd = shm_open(shm, O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);

  TempDir tmp;
  write_file(tmp.file("marker"), "outside");
  std::string tag = "plosk-isolate-" + std::to_string(getpid());
  // The build tree may itself lie below /tmp: keep it reachable inside.
  auto r = run({source_path("tests/support/isolate"), "--keep", tmp.path(), "--keep",
                bin_path(""), "--",
                "/bin/sh", "-c",
                bin_path("probe_hold") + " " + std::to_string(port) + " " + shm + " " + tag +
                    " && cat " + tmp.file("marker") + " && ls -A /dev/shm"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("bound and created"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("outside"), std::string::npos) << "kept directory not reachable";

  // The object made inside is gone with the namespace; ours is untouched.
  struct stat st;
  EXPECT_EQ(fstat(fd, &st), 0);
  close(fd);
  EXPECT_EQ(shm_unlink(shm), 0);
  close(outside);

  // The child it left behind was ended with the namespace.
  auto p = run({"/usr/bin/pgrep", "-f", tag});
  EXPECT_NE(p.status, 0) << "left behind: " << p.out;
}

// /tmp and /var/tmp are private inside, yet a clone or build kept below
// either stays reachable at its own path.
TEST(Isolate, TmpAndVarTmpArePrivateButKeepWhatLiesBelowThem) {
  for (const std::string root : {"/tmp", "/var/tmp"}) {
    SCOPED_TRACE(root);
    std::string tmpl = root + "/plosk-isolate-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const std::string kept = tmpl;
    write_file(kept + "/marker", "outside");
    const std::string left = root + "/plosk-isolate-left." + std::to_string(getpid());
    auto r = run({source_path("tests/support/isolate"), "--keep", kept, "--", "/bin/sh", "-c",
                  "cat " + kept + "/marker && echo inside > " + kept + "/back && touch " + left +
                      " && echo && ls -A " + root + " | LC_ALL=C sort"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string names[] = {kept.substr(root.size() + 1), left.substr(root.size() + 1)};
    if (names[1] < names[0]) std::swap(names[0], names[1]);
    EXPECT_EQ(r.out, "outside\n" + names[0] + "\n" + names[1] + "\n")
        << "the private " << root << " holds only the kept directory and the file made inside";
    EXPECT_EQ(read_file(kept + "/back"), "inside\n");
    EXPECT_NE(access(left.c_str(), F_OK), 0) << left << " made inside is seen outside";
    unlink(left.c_str());
    std::filesystem::remove_all(kept);
  }
}

TEST(Isolate, PassesExitStatus) {
  auto r = run({source_path("tests/support/isolate"), "--", "/bin/sh", "-c", "exit 7"});
  EXPECT_EQ(r.status, 7);
}

TEST(Isolate, KeptDirectoryBehindClosedParentReachesOtherUsers) {
  // A clone in root's home or in a directory of mode 700: the tests run
  // programs as other users, who must still reach the kept directories.
  std::string closed = bin_path("../isolate-closed.XXXXXX");
  ASSERT_NE(mkdtemp(closed.data()), nullptr);
  ASSERT_EQ(chmod(closed.c_str(), 0700), 0);
  const std::string kept = closed + "/clone/build";
  ASSERT_EQ(system(("mkdir -p " + kept).c_str()), 0);
  write_file(kept + "/marker", "reached");
  chmod((kept + "/marker").c_str(), 0644);
  write_file(closed + "/beside", "beside");

  auto r = run({source_path("tests/support/isolate"), "--keep", kept, "--keep", bin_path(""),
                "--", "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                "/bin/cat", kept + "/marker"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "reached");
  // Outside the namespace nothing changed.
  struct stat st;
  ASSERT_EQ(stat(closed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(read_file(closed + "/beside"), "beside");
  EXPECT_EQ(system(("rm -rf " + closed).c_str()), 0);
}
