// The user table: slots, reuse, release, which user's files go when
// address space runs out (with the test accounts, as root), and the trust
// files' words.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "shm_store.h"
#include "testsupport.h"
#include "users.h"
#include "users_internal.h"

namespace {

// Exercises the user table from password check to release. sasAuthorise fills a slot and hands
// back a capability, sasValidate finds the slot again by that capability, makes its user current
// and switches the effective ids, and sasUnauthorise empties the slot. The table is process-wide,
// so the fixture clears it after each test, which lets the tests expect slots 0 and 1. The trust
// file cases need none of this and run without the fixture.
class Users : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(initShmSystem(), 0);
    mkdir("/tmp/ua", 0777);
    mkdir("/tmp/ub", 0777);
    // mkdir's mode is cut by the umask. Both test accounts must be able to create files here once
    // the effective ids have changed.
    chmod("/tmp/ua", 0777);
    chmod("/tmp/ub", 0777);
  }
  void TearDown() override {
    for (int i = 0; i < 255; ++i) {
      if (!(userTable[i].flags & plosk::caps::kInUse)) continue;
      sasUnauthorise(&userTable[i].cap);
    }
    // A successful validation leaves the process with the user's effective ids, and the next test
    // has to start as root again.
    pellorin::become_root();
  }
  CAP authorise(const char* who, const char* pass, unsigned mode = 1) {
    CAP cap{};
    // The two -1 arguments stand for a caller without a trusted credential, so the password
    // decides. ASSERT_EQ cannot be used in a function that returns a value.
    EXPECT_EQ(sasAuthorise(who, pass, mode, -1, -1, &cap), 0) << who << ": " << errmsg;
    return cap;
  }
};

TEST_F(Users, SlotsAreReusedAndReleased) {
  const CAP a = authorise("sasuser", "spectra1", 0);
  EXPECT_EQ(a.index, 0);
  EXPECT_EQ(*pUsertotal, 1u);
  const CAP again = authorise("sasuser", "spectra1", 1);
  // A second login gets the same capability, byte for byte, and no new slot. A release therefore
  // ends it for both holders.
  EXPECT_EQ(memcmp(&a, &again, sizeof a), 0);
  EXPECT_FALSE(userTable[0].flags & plosk::caps::kWriteAccess) << "the first write bit stays";
  EXPECT_EQ(*pUsertotal, 1u);
  const CAP b = authorise("sasother", "other2");
  EXPECT_EQ(b.index, 1);
  EXPECT_EQ(userTable[1].uid, 2002);
  EXPECT_EQ(userTable[1].gid, 2002);
  EXPECT_NE(memcmp(a.time, b.time, 4), 0) << "stamps are not the clock";

  EXPECT_EQ(sasValidate(&b, nullptr, 1), 0);
  EXPECT_EQ(geteuid(), 2002u);
  EXPECT_EQ(getegid(), 2002u);
  // Slot 0 was first authorised with mode 0, and the later request with mode 1 did not raise it,
  // so asking for write access fails.
  EXPECT_EQ(sasValidate(&a, nullptr, 1), -1);
  EXPECT_STREQ(errmsg,
               "Validate error - No Write Access (the capability is read-only; unauthorise it, then "
               "authorise with write access, mode 1, for a writable one)");
  EXPECT_EQ(SASerrno, 0x01010008);

  EXPECT_EQ(sasUnauthorise(&b), 0);
  EXPECT_EQ(*pUsertotal, 1u);
  // The slot is empty now, so the old capability no longer matches although its index is in range.
  EXPECT_EQ(sasValidate(&b, nullptr, 0), -1);
  EXPECT_STREQ(errmsg, "Validate error - Capability unknown");
  CAP none = a;
  // Slots run from 0 to 254, so 255 can belong to none and gets a text of its own.
  none.index = 255;
  EXPECT_EQ(sasValidate(&none, nullptr, 0), -1);
  EXPECT_STREQ(errmsg, "Validate error - Capability unknown (server not claimed?)");
  // A failed validation also clears the current user, so no later call runs on behalf of the
  // previous one.
  EXPECT_EQ(user, nullptr);
}

TEST_F(Users, PasswordChecks) {
  CAP cap{};
  EXPECT_EQ(sasAuthorise("sasuser", "spectra", 1, -1, -1, &cap), -1);
  EXPECT_STREQ(errmsg, "Password incorrect");
  EXPECT_EQ(sasAuthorise("nobody_here", "x", 1, -1, -1, &cap), -1);
  EXPECT_STREQ(errmsg, "Username incorrect");
  EXPECT_EQ(sasAuthorise("sasnoshadow", "x", 1, -1, -1, &cap), -1);
  EXPECT_STREQ(errmsg, "Shadow username incorrect");
  // Trust spares the password only for the credential's own, non-root uid.
  EXPECT_EQ(sasAuthorise("sasuser", "", 1, 0, 2001, &cap), 0);
  // The credential says 2001 but sasother is 2002, so the empty password is checked and fails.
  EXPECT_EQ(sasAuthorise("sasother", "", 1, 0, 2001, &cap), -1);
  // Here the uids do match, and root is still asked for its password.
  EXPECT_EQ(sasAuthorise("root", "", 1, 0, 0, &cap), -1);
  EXPECT_EQ(sasAuthorise("root", "rootpw", 1, -1, -1, &cap), 0);
}

TEST_F(Users, AddressSpaceReleaseSparesTheCurrentUser) {
  const CAP a = authorise("sasuser", "spectra1");
  const CAP b = authorise("sasother", "other2");
  ASSERT_EQ(sasValidate(&a, "/tmp/ua/x", 0), 0) << errmsg;
  SAS_DESC* da = pellorin::current_descriptor();
  ASSERT_NE(da, nullptr);
  // Only the current user has files: nothing can be released.
  EXPECT_EQ(sasFreeLRUDesc(da), -1);
  ASSERT_EQ(sasValidate(&b, "/tmp/ub/y", 0), 0) << errmsg;
  SAS_DESC* db = pellorin::current_descriptor();
  EXPECT_NE(db, da);
  EXPECT_NE(userTable[0].time, 0u);
  // Fixed stamps make slot 0 the older one, however quickly the two validations followed each
  // other.
  userTable[0].time = 100;
  userTable[1].time = 200;
  EXPECT_EQ(sasFreeLRUDesc(db), 0) << "the other (older) user's files go";
  EXPECT_EQ(userTable[0].time, 0u);
  // Slot 0 has nothing left and the current user's files are never taken, so there is no
  // candidate.
  EXPECT_EQ(sasFreeLRUDesc(db), -1);
  EXPECT_EQ(pellorin::current_descriptor(), db);
}

TEST_F(Users, ErrorTextPerUser) {
  const CAP a = authorise("sasuser", "spectra1");
  ASSERT_EQ(sasValidate(&a, nullptr, 0), 0);
  EXPECT_STREQ(sasGetErrmsg(), "OK");
  errmsg = "Something failed";
  sasSetErrmsg(std::string(300, 'p').c_str());
  // The stored text is cut at 255 characters, here before the message is even reached. A short
  // prefix is joined to errmsg with a colon.
  EXPECT_EQ(strlen(sasGetErrmsg()), 255u);
  sasSetErrmsg("/x");
  EXPECT_STREQ(sasGetErrmsg(), "/x: Something failed");
}

// Only whole words name a trusted host, however long the file: a word that
// runs past what is read of a long file is no word of it.
TEST(TrustFiles, WholeWordsOnly) {
  plosk::test::TempDir dir;
  const std::string path = dir.file("hosts.sas");
  // With mib - 5 line ends in front, "alpha" fills the last five bytes of the first MiB and the
  // "bet" after it goes unread, so the cut must not pass for a word end. With mib - 6 the blank
  // after the word is still read, and the word counts.
  const size_t mib = size_t{1} << 20;
  const struct {
    std::string text;
    bool trusted;
  } cases[] = {
      {"beta\nalpha gamma\n", true},
      {"alphabet xalpha alpha.x\n", false},
      {"\talpha", true},
      {std::string(mib - 5, '\n') + "alphabet\n", false},  // "alpha" ends where 1 MiB does
      {std::string(mib - 6, '\n') + "alpha beta\n", true},
      {std::string(mib - 300, ' ') + "alpha\n", true},
  };
  for (const auto& c : cases) {
    plosk::test::write_file(path, c.text);
    // The owner check refuses a file its group may write, so the mode is fixed here and not left
    // to the umask.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    EXPECT_EQ(pellorin::users::trust_file_holds(path, "alpha", true, geteuid()), c.trusted)
        << c.text.size() << " bytes ending " << c.text.substr(c.text.size() > 20 ? c.text.size() - 20 : 0);
  }
  // A file others may write is no trust file of a user's.
  plosk::test::write_file(path, "alpha\n");
  ASSERT_EQ(chmod(path.c_str(), 0664), 0);
  EXPECT_FALSE(pellorin::users::trust_file_holds(path, "alpha", true, geteuid()));
  // Without the owner check the group's write permission does not matter.
  EXPECT_TRUE(pellorin::users::trust_file_holds(path, "alpha", false, geteuid()));
}

}  // namespace
