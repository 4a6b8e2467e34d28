// The spectrum server of a master's INITIALISE in the tests: Pellorin run as
// root in the private namespaces, and the master run as the test account
// sasuser, which Pellorin trusts from this host's address.  In the default
// experiment ("VKNeb" in the runtime directory) the master claims the apparatus
// "vkneb.localhost" (resource "vkneb" on this host's Pellorin) as that user.
// The test program must run with the test accounts (ACCOUNTS) and mount the
// hosts file that makes the server trust them (plosk::test::mount_hosts).
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testsupport.h"

namespace ebtest {

inline constexpr uid_t kSasUser = 2001;  // sasuser of the test accounts

// Pellorin in the foreground, its output in `logdir`, once its port is bound.
inline std::unique_ptr<plosk::test::Background> start_pellorin(const std::string& logdir,
                                                               const std::vector<std::string>& options = {}) {
  std::vector<std::string> argv = {plosk::test::bin_path("Pellorin"), "-f"};
  argv.insert(argv.end(), options.begin(), options.end());
  auto p = std::make_unique<plosk::test::Background>(argv, logdir);
  EXPECT_TRUE(plosk::test::wait_udp_bound(10235));
  return p;
}

// `argv` run as sasuser.
inline std::vector<std::string> as_sasuser(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=2001", "--regid=2001", "--clear-groups"});
  return argv;
}

// Gives `dir` and everything below it to sasuser.
inline void give_to_sasuser(const std::string& dir) {
  ASSERT_EQ(chown(dir.c_str(), kSasUser, kSasUser), 0) << dir;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    ASSERT_EQ(lchown(e.path().c_str(), kSasUser, kSasUser), 0) << e.path();
}

}  // namespace ebtest
