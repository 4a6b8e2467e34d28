// A running Pellorin with a claimed sort server, for tests of programs that
// reach the shared-memory store through libqx (the test target links qx and
// runs with the test accounts, plosk_isolated_gtest ACCOUNTS).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "qx.h"
#include "testsupport.h"

namespace plosk::test {

// The test account the claims are made for.
inline constexpr uid_t kSasUid = 2001;
inline constexpr gid_t kSasGid = 2001;
inline constexpr const char* kSasUser = "sasuser";
inline constexpr const char* kSasPassword = "spectra1";

class SortServer {
 public:
  // Makes `dirs` (owned by the test account), starts Pellorin in `work`,
  // then, with the test account's effective ids, makes the experiment in
  // `exp` (apparatus files in `apparatus`) and claims this host's sort
  // server.  `options` go to Pellorin after -f.  Use ASSERT_NO_FATAL_FAILURE
  // around it.
  void start(const std::string& work, const std::string& exp, const std::string& apparatus,
             const std::vector<std::string>& dirs, const std::vector<std::string>& options = {}) {
    setenv("QXTIMEOUT", "2", 1);
    for (const std::string& d : dirs) {
      mkdir(d.c_str(), 0755);
      ASSERT_EQ(chown(d.c_str(), kSasUid, kSasGid), 0) << d;
    }
    std::vector<std::string> argv = {bin_path("Pellorin"), "-f"};
    argv.insert(argv.end(), options.begin(), options.end());
    server_ = std::make_unique<Background>(argv, work);
    ASSERT_TRUE(wait_udp_bound(10235));
    ASSERT_EQ(setegid(kSasGid), 0);
    ASSERT_EQ(seteuid(kSasUid), 0);
    ASSERT_EQ(QXsetExperimentPath(exp.c_str()), 0);
    ASSERT_EQ(QXcreateExperiment("capabilities"), 0);
    ASSERT_EQ(QXconnectExperiment("capabilities"), 0);
    ASSERT_EQ(QXsetApparatusPath(apparatus.c_str()), 0);
    ASSERT_EQ(QXattachApparatus("sort.localhost"), 0);
    ASSERT_EQ(QXauthorise(kSasUser, kSasPassword), 0);
    ASSERT_EQ(QXclaimApparatus("sort.localhost"), 0) << std::hex << QXerrno;
  }
  // Back to root, and the server stopped.
  void stop() {
    EXPECT_EQ(seteuid(0), 0);
    EXPECT_EQ(setegid(0), 0);
    server_.reset();
  }
  // The server's standard output so far (its trace, with -d options).
  std::string log() const { return server_ ? server_->out() : ""; }

 private:
  std::unique_ptr<Background> server_;
};

}  // namespace plosk::test
