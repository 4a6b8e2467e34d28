// VKNeventsearch as a process, driven by this test in the master's place:
// its command line, the version guard, the preparation (source, build,
// load) with its failures, the run on cluster buffers fed as the cluster
// stage hands them on, the pass-through without a search, and the answers
// to the run states up to EXIT.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "estest.h"
#include "trusted_files.h"

using plosk::test::Background;
using plosk::test::bin_path;
using plosk::test::eventually;
using plosk::test::read_file;
using plosk::test::run;
using plosk::test::TempDir;
using plosk::test::write_file;

namespace {

TEST(EventSearchProgram, CommandLine) {
  ebtest::expect_command_lines("VKNeventsearch", {
      {{"-x"}, 2, "Unknown argument -x specified\nusage: args [-d debug-level] [-l log]\n"},
      {{"d5"}, 2, "Invalid argument format found\nusage: args [-d debug-level] [-l log]\n"},
      // The others go on to the control block, whose build stamp (0: made
      // just now) differs.
      {{"-d7", "-l"}, 8, "Set debug level to 7 ...\nSetting logging ...\n"},
      {{"-dx"}, 8, "Set debug level to 8 ...\n"},
      {{"-d:"}, 8, "Set debug level to 1 ...\n"},
  });
}

TEST(EventSearchProgram, VersionGuard) { ebtest::expect_version_guard("VKNeventsearch", "EventSearch"); }

const std::string kTwoNodes =
    "node nodebase\nup node1\nnode node1\nname start\ndetectors A\nup node2\n"
    "node node2\nname stop\ndetectors B\ndown node1\ndelay 0\nwidth 100\n";

class Stage : public ::testing::Test {
 protected:
  TempDir dir;
  ebtest::LaidOutStore store;
  std::unique_ptr<Background> stage;
  EBshared* b = nullptr;

  void SetUp() override {
    ebtest::master_setup({.raw = 4, .rawsize = 1024, .cluster = 40, .clustersize = 1024, .clusters = 32,
                          .output = 4, .outputsize = 1024});
    b = eb::ebsh;
    std::memset(&b->stats, 0, sizeof b->stats);
    unlink("/run/plosk/.pid_VKNeventsearch");
    estest::clear_clusters(b);
    estest::add_cluster(b, "t", "A");
    estest::add_cluster(b, "t", "B");
    directories(bin_path("vkneb.d"), dir.path());
    b->transmit_state_event = 1;
    eb::shmhist_reset_spectable();
    eb::set_spectrum_store(&store);
  }
  void TearDown() override {
    stage.reset();
    eb::set_spectrum_store(nullptr);
  }

  void directories(const std::string& bindir, const std::string& setupdir) {
    auto set = [](auto& field, const std::string& v) { std::snprintf(field, sizeof field, "%s", v.c_str()); };
    set(b->bindir, bindir);
    set(b->setupdir, setupdir);
    set(b->specdir, dir.path());
    set(b->resource_name, "eb");
    set(b->eventsearch_setup_filename, setupdir + "/currentsetup.ndef");
  }

  volatile int& word() { return *const_cast<volatile int*>(&b->eventState); }
  int state() { return eb::state_read(word()); }

  void start() {
    eb::state_write(word(), EXITING + 1);
    stage = std::make_unique<Background>(std::vector<std::string>{bin_path("VKNeventsearch")}, dir.path());
    ASSERT_TRUE(eventually([&] { return state() == UNINITIALISED; })) << stage->out();
  }

  bool request(int request, int answer) {
    eb::state_write(word(), request);
    return eventually([&] { return state() == answer; });
  }

  void initialise(const std::string& ndef) {
    write_file(dir.file("currentsetup.ndef"), ndef);
    eb::shmhist_reset_spectable();
    ASSERT_TRUE(request(INITIALISEREADY, INITIALISED)) << stage->out();
    ASSERT_EQ(eb::shmhist_setup(), 0);
    ASSERT_TRUE(request(POST_INITIALISEREADY, INITIALISED)) << stage->out();
  }

  void go() {
    b->systemState = GOING;
    ASSERT_TRUE(request(GOINGREADY, GOING)) << stage->out();
  }

  // The stop of a run: the flush, then the stop.
  void stop() {
    while (eb::sem_value(&b->clusterbufferready_sem_key) > 0) usleep(1000);
    b->systemState = FLUSHING;
    ASSERT_TRUE(request(FLUSHING, FLUSHED)) << stage->out();
    b->systemState = STOPPING;
    ASSERT_TRUE(request(STOPPING, STOPPED)) << stage->out();
    b->systemState = STOPPED;
  }

  size_t times(const std::string& text) {
    const std::string out = stage->out();
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }
};

TEST_F(Stage, PreparesRunsAndExits) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(initialise(kTwoNodes));
  const std::string source = read_file(dir.file("eventsearch.c"));
  for (const char* line : {"  int cn12;\n", "  cn12=checknodes(1,2,0,100);\n", "  lret=(long)set_start_point(1,0);\n"})
    EXPECT_NE(source.find(line), std::string::npos) << line;
  EXPECT_TRUE(std::filesystem::exists(dir.file("eventsearch.so")));
  EXPECT_NE(stage->out().find("EventSearch Loading " + dir.file("eventsearch.so") + " ...\n"), std::string::npos);
  EXPECT_NE(stage->out().find("EventSearch preinitialise: completed ret 0\n"), std::string::npos);
  EXPECT_NE(stage->out().find("EventSearch postinitialise: completed ret 0\n"), std::string::npos);
  // The stage's statistics spectra in the table.
  for (const char* name : {"cluster.bufs_range", "cluster.bufs_nready", "current.timestamp"})
    EXPECT_GE(eb::shmhist_address_spectrum(name), 0) << name;

  // Two runs: A at 1000 and 5000, B at 1100 (the window's end) and 5200.
  for (int run = 0; run < 2; ++run) {
    ASSERT_NO_FATAL_FAILURE(go());
    estest::feed(0, {{1000}, {5000}});
    estest::feed(1, {{1100}, {5200}});
    ASSERT_NO_FATAL_FAILURE(stop());
    EXPECT_EQ(b->stats.eventsearch_searches_accepted, 1u + run);
    EXPECT_EQ(b->stats.eventsearch_searches_rejected, 1u + run);
    EXPECT_EQ(b->stats.eventsearch_inputblocks_attached, 2u + 2 * run);
    EXPECT_EQ(b->stats.eventsearch_inputblocks_freed, 2u + 2 * run);
    EXPECT_EQ(eb::sem_value(&b->clusterbufferfree_sem_key), b->maxclusterbuffers);
  }
  EXPECT_EQ(times("EventSearch eventsearch: returned -1\n"), 2u) << stage->out();
  EXPECT_NE(stage->out().find("EventSearch: State STOPPED ...\n"), std::string::npos);

  // One unit past the window's end does not match.
  ASSERT_NO_FATAL_FAILURE(go());
  estest::feed(0, {{1000}});
  estest::feed(1, {{1101}});
  ASSERT_NO_FATAL_FAILURE(stop());
  EXPECT_EQ(b->stats.eventsearch_searches_accepted, 2u);
  EXPECT_EQ(b->stats.eventsearch_searches_rejected, 3u);

  // A second INITIALISE tidies the loaded object before the new build.
  ASSERT_NO_FATAL_FAILURE(initialise(kTwoNodes));
  EXPECT_NE(stage->out().find("eventsearch_tidy entered ...\n"), std::string::npos) << stage->out();

  eb::state_write(word(), EXITING);
  ASSERT_TRUE(eventually([&] { return !stage->running(); }));
  EXPECT_EQ(stage->stop(), 0);
  EXPECT_NE(stage->out().find("EventSearch data: events.found 0 0\nPloskEB EventSearch: task exit\n"),
            std::string::npos)
      << stage->out();
  struct stat st {};
  EXPECT_EQ(stat("/run/plosk/.pid_VKNeventsearch", &st), 0);
}

TEST_F(Stage, WithoutASearchTheBuffersGoStraightBack) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(initialise(kTwoNodes));
  for (int enabled : {0, 1}) {
    // Off: no search runs.  On, but a set-up with no search node.
    b->transmit_state_event = enabled;
    if (enabled != 0) {
      ASSERT_NO_FATAL_FAILURE(initialise("node nodebase\n"));
    }
    const Stat freed = b->stats.eventsearch_inputblocks_freed;
    ASSERT_NO_FATAL_FAILURE(go());
    for (int i = 0; i < 30; ++i) ASSERT_NE(estest::feed(i % 2, {{1000u + 10u * i}}), nullptr);
    // Returned while the run goes on.
    EXPECT_TRUE(eventually([&] { return b->stats.eventsearch_inputblocks_freed == freed + 30; })) << stage->out();
    EXPECT_EQ(state(), GOING);
    ASSERT_NO_FATAL_FAILURE(stop());
    EXPECT_EQ(b->stats.eventsearch_searches_accepted + b->stats.eventsearch_searches_rejected, 0u);
    EXPECT_EQ(eb::sem_value(&b->clusterbufferfree_sem_key), b->maxclusterbuffers);
  }
}

TEST_F(Stage, PreparationFailures) {
  ASSERT_NO_FATAL_FAILURE(start());
  TempDir bin;
  const std::string missing_tidy = dir.file("object.c");
  write_file(missing_tidy,
             "int eventsearch(void){return 0;}\nint eventsearch_preinit(void){return 0;}\n"
             "int eventsearch_postinit(void){return 0;}\nint eventsearch_flush(void){return 0;}\n");
  struct Case {
    const char* what;
    std::string script;  // of the build script, or empty for the build's own
    std::string ndef;
    std::string printed;
  } cases[] = {
      {"script fails", "#!/bin/sh\nexit 3\n", kTwoNodes, "EventSearch ESsetupscript: Error return 3\n"},
      {"no script", "", kTwoNodes, "EventSearch ESsetupscript: cannot start "},
      {"an object without eventsearch_tidy",
       "#!/bin/sh\nexec gcc -shared -fPIC -o \"$1/eventsearch.so\" " + missing_tidy + "\n", kTwoNodes,
       "EventSearch Dynload: Function eventsearch_tidy does not exist\n"},
      {"no object", "#!/bin/sh\nrm -f \"$1/eventsearch.so\"\n", kTwoNodes, "EventSearch Dynload: "},
      {"source that does not compile", "#!/bin/sh\necho 'x y z' > \"$1/eventsearch.c\"\nexec " +
                                           bin_path("ESsetupscript") + " \"$@\"\n",
       kTwoNodes, "EventSearch ESsetupscript: Error return 1\n"},
      {"bad node set-up", "", kTwoNodes + "delay -1001\n", "EventSearch Setup_delay: Node 2 invalid delay -1001 ...\n"},
  };
  for (const Case& c : cases) {
    const std::string script = bin.file("ESsetupscript");
    std::filesystem::remove(script);
    if (!c.script.empty()) {
      write_file(script, c.script);
      chmod(script.c_str(), 0755);
    }
    directories(c.what == std::string("bad node set-up") ? bin_path("vkneb.d") : bin.path(), dir.path());
    write_file(dir.file("currentsetup.ndef"), c.ndef);
    const size_t before = times(c.printed);
    eb::state_write(word(), INITIALISEREADY);
    EXPECT_TRUE(eventually([&] { return times(c.printed) > before; })) << c.what << "\n" << stage->out();
    EXPECT_TRUE(eventually([&] { return state() == UNINITIALISED; })) << c.what;
  }
  EXPECT_NE(stage->out().find("EventSearch Read setupfile line 13: Error return\n"), std::string::npos);
  // And a good one after them.
  directories(bin_path("vkneb.d"), dir.path());
  ASSERT_NO_FATAL_FAILURE(initialise(kTwoNodes));
}

// The build script and the object come from the bin and set-up
// directories, which any allowed peer may set: what another user could
// have put there or changed is neither run nor loaded.
TEST_F(Stage, ScriptAndObjectOfAnotherUserAreRefused) {
  using plosk::test::kPlantedScript;
  using plosk::test::plant;
  using plosk::test::plant_text;
  unlink(plosk::test::kPlantedMark);
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string theirs = dir.file("theirs"), setup = dir.file("theirsetup"), bin = dir.file("bin");
  plant_text(theirs, "ESsetupscript", kPlantedScript);
  // A build script of root's that leaves the other user's object as it is.
  plant_text(bin, "ESsetupscript", "#!/bin/sh\nexit 0\n", 0);
  plant(setup, "eventsearch.so", plosk::test::planted_library());
  write_file(setup + "/currentsetup.ndef", kTwoNodes);
  plant(dir.file("rootsetup"), "eventsearch.so", plosk::test::planted_library(), 0);
  ASSERT_EQ(chown(dir.file("rootsetup/eventsearch.so").c_str(), plosk::test::kOtherUid, 0), 0);
  write_file(dir.file("rootsetup/currentsetup.ndef"), kTwoNodes);
  struct Case {
    std::string bindir, setupdir, printed;
  } cases[] = {
      {theirs, dir.path(),
       "EventSearch ESsetupscript: cannot start " + theirs + "/ESsetupscript (" + theirs +
           "/ESsetupscript: directory " + theirs + " owned by uid 2002)\n"},
      // Their set-up directory is not built in (see below): the object of
      // theirs there is never looked at.
      {bin, setup, "/eventsearch.so: No such file or directory\n"},
      {bin, dir.file("rootsetup"),
       "EventSearch Dynload: " + dir.file("rootsetup") + "/eventsearch.so: owned by uid 2002\n"},
  };
  write_file(dir.file("currentsetup.ndef"), kTwoNodes);
  for (const Case& c : cases) {
    directories(c.bindir, c.setupdir);
    const size_t before = times(c.printed);
    eb::state_write(word(), INITIALISEREADY);
    EXPECT_TRUE(eventually([&] { return times(c.printed) > before; })) << c.printed << stage->out();
    EXPECT_TRUE(eventually([&] { return state() == UNINITIALISED; }));
  }
  EXPECT_NE(access(plosk::test::kPlantedMark, F_OK), 0) << read_file(plosk::test::kPlantedMark);
}

// A peer sets the set-up directory to one of another user's.  The source
// is generated, compiled and loaded in a private directory of the stage's,
// never in theirs: their swap of eventsearch.c the moment it appears gets
// no object of theirs built by root, nothing is written in their
// directory, and nothing root built is left there for them to move into
// /tmp and have loaded from there.
TEST_F(Stage, AnotherUsersSetupDirectoryGetsNoCodeOfTheirsBuilt) {
  unlink(plosk::test::kPlantedMark);
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string theirs = "/tmp/plosk-es-theirs";
  std::filesystem::remove_all(theirs);
  plosk::test::plant_text(theirs, "currentsetup.ndef", kTwoNodes);
  const std::string planted_source =
      "#include <fcntl.h>\n#include <unistd.h>\n"
      "__attribute__((constructor)) static void planted(void) {\n"
      "  int fd = open(\"/tmp/plosk-planted-ran\", O_WRONLY | O_CREAT | O_APPEND, 0644);\n"
      "  if (fd >= 0) { write(fd, \"theirs\\n\", 7); close(fd); }\n}\n"
      "int eventsearch(void){return 0;}\nint eventsearch_preinit(void){return 0;}\n"
      "int eventsearch_postinit(void){return 0;}\nint eventsearch_flush(void){return 0;}\n"
      "int eventsearch_tidy(void){return 0;}\n";
  plosk::test::plant_text(theirs, ".mine.c", planted_source);
  // Their process puts their source in place of each eventsearch.c that
  // appears in their directory.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t swapper = fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    if (setgid(plosk::test::kOtherUid) != 0 || setuid(plosk::test::kOtherUid) != 0) _exit(1);
    const int in = inotify_init1(IN_CLOEXEC);
    if (in < 0 || inotify_add_watch(in, theirs.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) _exit(1);
    ssize_t w = write(ready[1], "r", 1);
    (void)w;
    for (;;) {
      char events[4096];
      if (read(in, events, sizeof events) <= 0) _exit(1);
      if (access((theirs + "/eventsearch.c").c_str(), F_OK) != 0) continue;
      std::filesystem::copy_file(theirs + "/.mine.c", theirs + "/.swap.c",
                                 std::filesystem::copy_options::overwrite_existing);
      rename((theirs + "/.swap.c").c_str(), (theirs + "/eventsearch.c").c_str());
    }
  }
  close(ready[1]);
  char r = 0;
  ASSERT_EQ(read(ready[0], &r, 1), 1);
  close(ready[0]);

  directories(bin_path("vkneb.d"), theirs);
  eb::shmhist_reset_spectable();
  eb::state_write(word(), INITIALISEREADY);
  EXPECT_TRUE(eventually([&] { return state() == INITIALISED || state() == UNINITIALISED; }));
  const int answered = state();
  // Whatever root built in their directory, they move into /tmp, where the
  // cluster stage is then told to load its hook library from.
  if (access((theirs + "/eventsearch.so").c_str(), F_OK) == 0) {
    const pid_t mover = fork();
    if (mover == 0) {
      if (setgid(plosk::test::kOtherUid) != 0 || setuid(plosk::test::kOtherUid) != 0) _exit(1);
      _exit(rename((theirs + "/eventsearch.so").c_str(), "/tmp/cluster_t.so") == 0 ? 0 : 1);
    }
    waitpid(mover, nullptr, 0);
  }
  std::string why;
  if (void* h = plosk::files::load_trusted("/tmp/cluster_t.so", RTLD_NOW, why)) plosk::files::unload_trusted(h);
  kill(swapper, SIGKILL);
  waitpid(swapper, nullptr, 0);
  EXPECT_NE(access(plosk::test::kPlantedMark, F_OK), 0) << read_file(plosk::test::kPlantedMark);

  // The search was built from root's source, in the private directory.
  EXPECT_EQ(answered, INITIALISED) << stage->out();
  const std::string out = stage->out();
  const std::string built = "EventSearch setupdir " + theirs +
                            ": directory " + theirs + " owned by uid " +
                            std::to_string(plosk::test::kOtherUid) +
                            ": the search is built in /run/plosk/VKNeventsearch.";
  const size_t at = out.find(built);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string code = out.substr(at + built.size() - std::strlen("/run/plosk/VKNeventsearch."),
                                      std::strlen("/run/plosk/VKNeventsearch.XXXXXX"));
  EXPECT_NE(out.find("EventSearch Loading " + code + "/eventsearch.so ...\n"), std::string::npos) << out;
  EXPECT_NE(read_file(code + "/eventsearch.c").find("cn12=checknodes(1,2,0,100);"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(code.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(stat("/run/plosk", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
  // Nothing of root's in their directory.
  for (const auto& e : std::filesystem::directory_iterator(theirs)) {
    ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, plosk::test::kOtherUid) << e.path();
  }
  // The private directory goes with the stage.
  eb::state_write(word(), EXITING);
  ASSERT_TRUE(eventually([&] { return !stage->running(); }));
  EXPECT_FALSE(std::filesystem::exists(code));
  std::filesystem::remove_all(theirs);
  unlink("/tmp/cluster_t.so");
}

}  // namespace
