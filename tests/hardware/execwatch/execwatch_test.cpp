// execwatch driven the way a front-end drives it: network variables, the
// named events "Sig<pid>_*", and the message logger receiving its lines.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "harlix.h"
#include "testsupport.h"
#include "win.h"

using namespace plosk::test;
namespace win = plosk::win;

namespace {

const std::vector<std::string> kEnv = {"LC_ALL=C", "TZ=UTC"};
constexpr const char* kReady =
    "\nExecutive Program Release 1\nCreating Signal Events\nDone\nExecutive task now ready for work\n";

int int_var(const char* name) {
  int v = -1;
  readNetInt(name, 0, 1, &v);
  return v;
}

std::string string_var(const char* name) {
  char text[NETVAR_STRING_SIZE] = "";
  readNetString(name, 0, 1, text);
  return text;
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

class Execwatch : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"Executive_ID", "Executive_Action", "Executive_Parameter", "Executive_Trace",
                          "Executive_State", "PID_Executive"})
      freeNetVar(v);
  }

  void start(const std::vector<std::string>& env = kEnv) {
    watch_ = std::make_unique<Background>(std::vector<std::string>{bin_path("execwatch")}, out_.path(), env);
    ASSERT_TRUE(eventually([&] { return out().find("ready for work\n") != std::string::npos; })) << out();
  }

  std::string out() const { return watch_->out(); }

  // Raises "Sig<pid>_<kind>" as Eventset does.
  void raise(const char* kind) {
    const std::string name = "Sig" + std::to_string(watch_->pid()) + "_" + kind;
    win::HANDLE e = win::OpenEvent(name.c_str());
    ASSERT_NE(e, nullptr) << name;
    ASSERT_TRUE(win::SetEvent(e));
    win::CloseHandle(e);
  }

  // Sets the parameter and action, raises USR1, waits for the action to be
  // cleared.
  void act(int action, const std::string& parameter) {
    ASSERT_EQ(assignNetString("Executive_Parameter", 0, 1, parameter.c_str()), 0);
    ASSERT_EQ(assignNetInt("Executive_Action", 0, 1, action), 0);
    raise("USR1");
    ASSERT_TRUE(eventually([] { return int_var("Executive_Action") == 0; }));
  }

  void wait_out(const std::string& part) {
    ASSERT_TRUE(eventually([&] { return out().find(part) != std::string::npos; })) << out();
  }

  TempDir out_, dir_;
  std::unique_ptr<Background> watch_;
};

}  // namespace

TEST_F(Execwatch, AnnouncesItselfInVariablesAndToTheLogger) {
  TempDir logdir;
  Background logger({bin_path("logserver"), logdir.path()}, "", kEnv);
  ASSERT_TRUE(wait_udp_bound(10240));
  start();
  EXPECT_EQ(out(), kReady);
  EXPECT_EQ(int_var("PID_Executive"), watch_->pid());
  EXPECT_EQ(int_var("Executive_State"), 1);
  EXPECT_EQ(int_var("Executive_Action"), 0);
  EXPECT_EQ(int_var("Executive_Trace"), 0);
  EXPECT_EQ(string_var("Executive_ID"), "WIN32 Executive 1 ");
  // What it created is this user's alone.
  struct stat st {};
  ASSERT_EQ(stat("/dev/shm/netvar.Executive_Parameter", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(("/dev/shm/event.Sig" + std::to_string(watch_->pid()) + "_USR1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  act(1, "touch " + dir_.file("ew_ok"));
  EXPECT_TRUE(exists(dir_.file("ew_ok")));
  act(1, "exit 3");

  std::string log;
  ASSERT_TRUE(eventually([&] {
    log = read_file(plosk::test::logger_file_today(logdir.path()));
    return log.find("status 3") != std::string::npos;
  })) << log;
  std::regex want(
      "\\d\\d:\\d\\d:\\d\\d  9 5 execwatch        Executive task now ready for work\n"
      "\\d\\d:\\d\\d:\\d\\d  9 3 execwatch        Running command: touch " + dir_.file("ew_ok") + "\n"
      "\\d\\d:\\d\\d:\\d\\d  9 3 execwatch        Running command: exit 3\n"
      "\\d\\d:\\d\\d:\\d\\d  9 3 execwatch        Command ended with status 3\n");
  EXPECT_TRUE(std::regex_match(log, want)) << log;
}

// Action 1 holds the program until the command has ended; signals raised
// meanwhile wait in their events.
TEST_F(Execwatch, CommandLineRunsToItsEndBeforeTheActionClears) {
  start();
  const std::string started = dir_.file("started"), go_on = dir_.file("go_on");
  ASSERT_EQ(assignNetString("Executive_Parameter", 0, 1,
                            ("touch " + started + "; while [ ! -e " + go_on + " ]; do sleep 0.01; done").c_str()),
            0);
  ASSERT_EQ(assignNetInt("Executive_Action", 0, 1, 1), 0);
  raise("USR1");
  ASSERT_TRUE(eventually([&] { return exists(started); }));
  raise("USR2");
  usleep(50000);
  EXPECT_EQ(int_var("Executive_Action"), 1);
  EXPECT_EQ(out(), kReady);

  write_file(go_on, "");
  ASSERT_TRUE(eventually([] { return int_var("Executive_Action") == 0; }));
  wait_out("Unexpected signal received (3)\n");
  EXPECT_EQ(out(), std::string(kReady) + "Unexpected signal received (3)\n");
}

TEST_F(Execwatch, OtherActionsAndSignals) {
  // The opener gets the document as one argument; nothing in it reaches a
  // shell.
  const std::string opener = dir_.file("opener"), opened = dir_.file("opened");
  write_file(opener, "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > " + opened + ".tmp && mv " + opened + ".tmp " + opened + "\n");
  chmod(opener.c_str(), 0755);
  std::vector<std::string> env = kEnv;
  env.push_back("EXECWATCH_OPENER=" + opener);
  start(env);

  const std::string injected = dir_.file("injected");
  act(2, "report.pdf; touch " + injected);
  ASSERT_TRUE(eventually([&] { return exists(opened); })) << out();
  EXPECT_EQ(read_file(opened), "1|report.pdf; touch " + injected + "|");
  EXPECT_FALSE(exists(injected));

  act(3, "");
  wait_out("Undefined action requested SIGUSR1 (3)\n");

  // INT and USR2 leave the action as it is.
  ASSERT_EQ(assignNetInt("Executive_Action", 0, 1, 5), 0);
  raise("USR2");
  wait_out("Unexpected signal received (3)\n");
  raise("INT");
  wait_out("Unexpected signal received (1)\n");
  EXPECT_EQ(int_var("Executive_Action"), 5);

  // Trace 1 shows the signal and the action.
  ASSERT_EQ(assignNetInt("Executive_Trace", 0, 1, 1), 0);
  wait_out("waiting for signal\n");
  act(0, "");
  wait_out("received signal 2.\nreceived SIGUSR1 - action 0\n");
  ASSERT_EQ(assignNetInt("Executive_Trace", 0, 1, 0), 0);

  // A missing opener is reported, and the program goes on.
  watch_.reset();
  env.back() = "EXECWATCH_OPENER=" + dir_.file("no-such-opener");
  start(env);
  act(2, "x");
  wait_out("Opening the document failed with error 2: No such file or directory\n");
  act(1, "true");
}

TEST_F(Execwatch, OneCopyPerMachineAndRestartAfterKill) {
  start();
  auto second = run({bin_path("execwatch")}, "", std::chrono::seconds(10), kEnv);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out,
            "\nExecutive Program Release 1\n"
            "Executive memory object already exists - is another copy of the program already running?\n");
  const pid_t first = watch_->pid();
  EXPECT_EQ(int_var("PID_Executive"), first);

  // A killed copy leaves its objects behind; the next one starts anyway.
  EXPECT_EQ(watch_->stop(SIGKILL), 128 + SIGKILL);
  start();
  EXPECT_EQ(int_var("PID_Executive"), watch_->pid());
  act(1, "true");

  // A stop from outside ends it with its objects.
  const std::string events = "/dev/shm/event.Sig" + std::to_string(watch_->pid()) + "_";
  EXPECT_TRUE(exists(events + "USR1"));
  EXPECT_NE(watch_->stop(SIGTERM), 0);
  for (const char* k : {"INT", "USR1", "USR2"}) EXPECT_FALSE(exists(events + k)) << k;
  EXPECT_FALSE(exists("/dev/shm/Executive"));
}

// Whoever can write the parameter or the action runs commands as this
// user: execwatch does not start on variables that others may write.
TEST_F(Execwatch, RefusesVariablesOthersMayWrite) {
  for (const char* v : {"Executive_Parameter", "Executive_Action"}) {
    SCOPED_TRACE(v);
    SetUp();
    const mode_t old = umask(0);
    if (std::string(v) == "Executive_Parameter")
      ASSERT_EQ(assignNetString(v, 0, 1, ""), 0);
    else
      ASSERT_EQ(assignNetInt(v, 0, 1, 0), 0);
    umask(old);
    auto r = run({bin_path("execwatch")}, "", std::chrono::seconds(10), kEnv);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string("\nExecutive Program Release 1\nNetwork variable ") + v +
                         " can be written by other users - exiting.\n");
  }
  // Made owner-only, they are accepted.
  SetUp();
  ASSERT_EQ(assignNetString("Executive_Parameter", 0, 1, ""), 0);
  start();
}
