// ZQsortMapDelete: every spectrum of a server directory deleted (more than
// one listing page of them), local directories keeping what is not a
// spectrum, and the failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "qx.h"
#include "sort_server.h"
#include "testsupport.h"

using namespace plosk::test;

namespace {

// Runs the tool through env with TRACE and EXPERIMENTDIR removed, so values inherited by the test
// process cannot change the result. The entries of env come after the -u options, which lets a
// test set either variable again for a single run. PWD is inherited unless env replaces it.
RunResult mapdelete(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {"/usr/bin/env", "-u", "TRACE", "-u", "EXPERIMENTDIR"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(bin_path("ZQsortMapDelete"));
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

// Drives the two inquiry calls through one shared name buffer until the returned kind is no longer
// positive. The final value must be QX_NO_MORE, so a listing that breaks off with an error fails
// the test instead of passing for a short or empty directory.
std::set<std::string> listed(const std::string& dir, std::set<int> kinds = {QX_SPECTRUM}) {
  std::set<std::string> names;
  char name[QX_MAX_NAME];
  int kind = QXinquireDirectory(dir.c_str(), name);
  for (; kind > 0; kind = QXinquireDirectoryMore(name))
    if (kinds.count(kind)) names.insert(name);
  EXPECT_EQ(kind, QX_NO_MORE) << std::hex << QXerrno;
  return names;
}

TEST(ZQsortMapDelete, ServerDirectory) {
  const std::string work = "/tmp/mdwork", maps = work + "/maps", other = work + "/other", exp = work + "/exp";
  SortServer server;
  // A fatal assertion inside a helper only returns from that helper; the macro makes the test stop
  // here as well if the server did not start.
  ASSERT_NO_FATAL_FAILURE(server.start(work, exp, exp, {work, maps, other, exp}));
  const int kSpectra = 150;
  for (int i = 0; i < kSpectra; ++i) {
    const std::string path = "/sort" + maps + "/map" + std::to_string(i);
    ASSERT_EQ(QXcreate1dSpectrum(path.c_str(), 0, 16, 0, 4), 0) << std::hex << QXerrno;
  }
  // A spectrum in a sibling directory, checked at the end to show that deletion stays within the
  // directory given by -d.
  ASSERT_EQ(QXcreate1dSpectrum(("/sort" + other + "/keep").c_str(), 0, 16, 0, 4), 0);
  // This entry does not count as a spectrum: the listing that follows must still find exactly 150
  // names.
  ASSERT_EQ(QXcreateSpectrum(("/sort" + maps + "/CreateAll").c_str(), 0, nullptr, nullptr, 0, 0), 0);
  ASSERT_EQ(listed("/sort" + maps).size(), static_cast<size_t>(kSpectra));

  // Runs the tool as uid and gid 2001 without supplementary groups, so the test itself needs the
  // right to change ids. The extra option is appended only when there is one, because an empty
  // string would reach the tool as an argument of its own.
  auto as_user = [&](const std::string& extra) {
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=2001", "--regid=2001", "--clear-groups", "--",
                                     "/usr/bin/env", "-u", "TRACE", "EXPERIMENTDIR=" + exp,
                                     bin_path("ZQsortMapDelete"), "-d/sort" + maps, "-sassort"};
    if (!extra.empty()) argv.push_back(extra);
    return run(argv);
  };
  // A mistyped option deletes nothing (it would otherwise leave the
  // directory to PWD).
  RunResult r = as_user("-xignored");
  EXPECT_EQ(r.status, 8);
  // With position 0, rfind can match only at the start, so this is a prefix test and more text may
  // follow the message.
  EXPECT_EQ(r.err.rfind("ZQsortMapDelete: unknown option -xignored\n", 0), 0u) << r.err;
  EXPECT_FALSE(listed("/sort" + maps).empty());
  r = as_user("");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "ZQsort spectrum deletion version 3.0 ...\n");
  EXPECT_TRUE(listed("/sort" + maps).empty());
  EXPECT_EQ(listed("/sort" + other), (std::set<std::string>{"keep"}));

  // An empty directory is done at once.
  r = run({"/usr/bin/setpriv", "--reuid=2001", "--regid=2001", "--clear-groups", "--", "/usr/bin/env",
           "EXPERIMENTDIR=" + exp, "TRACE=2", bin_path("ZQsortMapDelete"), "-d/sort" + maps, "-sassort"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The option has no trailing slash but the traced name does: the tool adds it before asking for
  // the listing.
  EXPECT_NE(r.out.find("QXinquireDirectory(/sort" + maps + "/,..):\n"), std::string::npos) << r.out;
  server.stop();
}

TEST(ZQsortMapDelete, LocalDirectoryKeepsOtherEntries) {
  TempDir dir;
  for (const char* s : {"a", "b", "c"})
    ASSERT_EQ(run({bin_path("specfile"), "create", dir.file(s), "--dim", "1", "--range", "8", "--type", "4"}).status,
              0);
  mkdir(dir.file("sub").c_str(), 0755);
  write_file(dir.file("notes"), "not a spectrum\n");
  // Without -d the directory comes from PWD.
  const RunResult r = mapdelete({}, {"PWD=" + dir.path(), "TRACE=2"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The whole of stderr is compared, so skipping notes and sub must not raise a complaint.
  EXPECT_EQ(r.err, "setting trace=2\n");
  EXPECT_NE(r.out.find("QXdeleteSpectrum(" + dir.path() + "/a)\n"), std::string::npos) << r.out;
  // Asks for all three kinds, so a surviving spectrum would show up in the set next to the two
  // entries that must stay.
  EXPECT_EQ(listed(dir.path(), {QX_SPECTRUM, QX_DIRECTORY, QX_OTHER}), (std::set<std::string>{"notes", "sub"}));
}

TEST(ZQsortMapDelete, Failures) {
  TempDir dir;
  RunResult r = run({"/usr/bin/env", "-u", "PWD", bin_path("ZQsortMapDelete")});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err, "\a>>>error: unable to determine current directory\n");

  // With -s the tool needs an experiment, and the helper has removed EXPERIMENTDIR. The later run
  // without -s gets past this point and fails on the spectrum directory instead.
  r = mapdelete({"-d" + dir.path(), "-sassort"});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err.rfind("\a>>>error @1001A: can't access experiment directory\n\a>>>experiment directory = ", 0), 0u)
      << r.err;

  r = mapdelete({"-d" + dir.path(), "-sassort"}, {"EXPERIMENTDIR=" + dir.file("none")});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err, "\a>>>error @1001A: can't connect to experiment\n");

  r = mapdelete({"-d" + dir.file("missing")});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err, ">>>error: unable to access spectrum directory: " + dir.file("missing") + "/\n");

  // A spectrum that cannot be deleted.
  const std::string locked = dir.file("locked");
  // The tool runs below as uid 2001, which needs search permission on the parent directory to
  // reach the locked one.
  chmod(dir.path().c_str(), 0755);
  mkdir(locked.c_str(), 0755);
  ASSERT_EQ(run({bin_path("specfile"), "create", locked + "/s", "--dim", "1", "--range", "8", "--type", "4"}).status,
            0);
  // Removing a file needs write permission on its directory, not on the file. Mode 0555 therefore
  // still allows listing but makes the deletion fail, provided the caller is not root, hence the
  // change of user.
  chmod(locked.c_str(), 0555);
  r = run({"/usr/bin/setpriv", "--reuid=2001", "--regid=2001", "--clear-groups", "--", bin_path("ZQsortMapDelete"),
           "-d" + locked});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err, "unable to delete old spectrum: " + locked + "/s\n");
  chmod(locked.c_str(), 0755);
}

}  // namespace
