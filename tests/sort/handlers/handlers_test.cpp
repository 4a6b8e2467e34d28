// The sort's handler processes ZQsortInput, ZQsortEvent and ZQsortOutput as
// programs, started and driven by a real ZQsortSchedule: start-up and its
// refusals, plug-in and user-code loads, the command answers and the state
// guards, the user variables, the output write loop (the test plays the
// event process's side of the output rings), faults in loaded code, and
// close-down.  The test plug-ins and user code are those of
// tests/support/zqplugins.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "sort_plugin.h"
#include "testsupport.h"
#include "zqcommon.h"
#include "zqsort_fixture.h"

using plosk::test::bin_path;
using plosk::test::eventually;
using plosk::test::lib_path;
using plosk::test::read_file;
using plosk::test::run;
using plosk::test::write_file;
using zqtest::exists;
using zqtest::kPort;
using zqtest::no_sort_objects;
using zqtest::zq;

namespace {

const char* const kPrograms[] = {"ZQsortInput", "ZQsortEvent", "ZQsortOutput"};

std::string plugins() { return lib_path("zqtest"); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class Handlers : public zqtest::SortTest {
 protected:
  Handlers() { handlers = bin_path(""); }
  ~Handlers() override { detach(); }

  // The sort running with its three handler processes and the test
  // plug-ins' directory as libpath; `dir_reply` is the answer to "s dir"
  // (empty: the one without a run file).
  void start_sort(const std::string& dir_reply = "") {
    ASSERT_NO_FATAL_FAILURE(start({"ZQSORT_WAIT_DIVISOR=10"}));
    ASSERT_EQ(zq("s specdir sp"), "OK");
    ASSERT_NO_FATAL_FAILURE(ready_handlers(dir_reply));
    ASSERT_EQ(zq("s libpath " + plugins()), "OK");
  }

  // The control segment, attached in the test process as a handler does.
  void attach() {
    if (sort_cntl != nullptr) return;
    key_template = kPort;
    ASSERT_EQ(connect_control_table(), 0);
  }
  void detach() {
    if (sort_cntl != nullptr) disconnect_control_table();
  }

  std::string sortlog() { return read_file(base.file("sortlog")); }

  // Waits until the scheduler's output shows `text`.
  bool shows(const std::string& text) {
    return eventually([&] { return contains(out(), text); }, std::chrono::seconds(20));
  }
  bool logs_line(const std::string& text) {
    return eventually([&] { return contains(sortlog(), text); }, std::chrono::seconds(20));
  }

  // A numeric command written straight into a handler's command word, as
  // the scheduler sends it; the answer, or INT_MIN when none comes in
  // `wait_ms`.
  int direct(int kind, int code, int stream = 1, int data = 0, int wait_ms = 5000) {
    int32_t *word, *stream_word, *data_word;
    int command, answer;
    switch (kind) {
      case INPUTHANDLER:
        word = &sort_cntl->input_command, stream_word = &sort_cntl->input_command_stream;
        data_word = &sort_cntl->input_command_data, command = SYSSEM_INPUT_COMMAND, answer = SYSSEM_INPUT_ANSWER;
        break;
      case EVENTHANDLER:
        word = &sort_cntl->event_command, stream_word = &sort_cntl->event_command_stream;
        data_word = &sort_cntl->event_command_data, command = SYSSEM_EVENT_COMMAND, answer = SYSSEM_EVENT_ANSWER;
        break;
      default:
        word = &sort_cntl->output_command, stream_word = &sort_cntl->output_command_stream;
        data_word = &sort_cntl->output_command_data, command = SYSSEM_OUTPUT_COMMAND, answer = SYSSEM_OUTPUT_ANSWER;
        break;
    }
    const int key = sort_cntl->zqsort_syssemkey;
    sema_setval(key, answer, 0);
    __atomic_store_n(stream_word, stream, __ATOMIC_RELEASE);
    __atomic_store_n(data_word, data, __ATOMIC_RELEASE);
    __atomic_store_n(word, code, __ATOMIC_RELEASE);
    sema_post(key, command);
    if (sema_timedwait(key, answer, wait_ms) != 0) return INT_MIN;
    return __atomic_load_n(word, __ATOMIC_ACQUIRE);
  }

  // The output record of stream `s`.
  void output_record(int s, const char* volume, const char* file, int start_block, int end_block) {
    datarec& d = sort_cntl->output[s - 1].data_record;
    std::memset(&d, 0, sizeof d);
    std::snprintf(d.vol_name, sizeof d.vol_name, "%s", volume);
    std::snprintf(d.file_name, sizeof d.file_name, "%s", file);
    d.start_block = start_block;
    d.end_block = end_block;
  }

  // The k-th handler message `text` (as ZQlog shows it at log level 1) has
  // been handled: the reply logged after it.
  bool handled(const std::string& text, int k) {
    return eventually([&] {
      const std::string log = read_file(base.file("ZQlog"));
      size_t at = 0;
      for (int i = 0; i < k; ++i) {
        at = log.find("  " + text + "\n", at);
        if (at == std::string::npos) return false;
        ++at;
      }
      return log.find("  OK\n", at) != std::string::npos;
    }, std::chrono::seconds(20));
  }

  // The next output record of stream 1 and "o go": the process is stopped
  // first (after an end of file the scheduler may still see it going), so
  // that its thread never reads a record half written.
  bool go_with(const char* volume, const char* file, int start_block, int end_block) {
    zq("o stop");
    output_record(1, volume, file, start_block, end_block);
    return zq("o go") == "OK";
  }

  // A started sort writing stream 1 with the test output plug-in into
  // "file" (blocks 1 to end): the record given, "o go" answered, the file
  // opened.
  void start_output_file(const std::string& file, int end_block) {
    ASSERT_NO_FATAL_FAILURE(start_sort());
    ASSERT_NO_FATAL_FAILURE(attach());
    EXPECT_EQ(zq("s log 1"), "OK");
    output_rings(1);
    EXPECT_EQ(zq("o load 1 testout"), "OK");
    output_record(1, "DISC", file.c_str(), 1, end_block);
    EXPECT_EQ(zq("o go"), "OK");
    ASSERT_TRUE(logs_line("Output stream 1: file (DISC) " + file + " opened, start 1 end " +
                          std::to_string(end_block)));
  }

  // The event process's side of stream s's output rings: its four buffers
  // free, none filled.
  void output_rings(int s) {
    for (int j = 0; j < SORT_OUTPUT_BUFFERS_PER_STREAM; ++j)
      sort_cntl->output_buffer_free[s - 1][j] =
          static_cast<sort_addr>(reinterpret_cast<uintptr_t>(output_buffer_address[4 * (s - 1) + j]));
    sort_cntl->output_buffer_free_start[s - 1] = 0;
    sort_cntl->output_buffer_free_end[s - 1] = SORT_OUTPUT_BUFFERS_PER_STREAM;
    sort_cntl->output_buffer_ready_start[s - 1] = sort_cntl->output_buffer_ready_end[s - 1] = 0;
    sema_setval(sort_cntl->zqsort_iosemkey, BUFSEM_OUTPUT_FREE1 - 1 + s, SORT_OUTPUT_BUFFERS_PER_STREAM);
    sema_setval(sort_cntl->zqsort_iosemkey, BUFSEM_OUTPUT_FILLED1 - 1 + s, 0);
  }

  // Hands stream s a filled block of `n` data bytes of value `fill`, as
  // the event process's put_block does.
  void put_block(int s, int n, char fill) {
    const int key = sort_cntl->zqsort_iosemkey;
    ASSERT_EQ(sema_timedwait(key, BUFSEM_OUTPUT_FREE1 - 1 + s, 10000), 0) << "no free output buffer";
    int32_t& start = sort_cntl->output_buffer_free_start[s - 1];
    const sort_addr b = sort_cntl->output_buffer_free[s - 1][start];
    __atomic_store_n(&start, (start + 1) % SORT_OUTPUT_RING_SLOTS, __ATOMIC_RELEASE);
    char* buffer = reinterpret_cast<char*>(static_cast<uintptr_t>(b));
    ts_block_header h{};
    std::memcpy(h.name, TS_BLOCK_DATA_NAME, sizeof h.name);
    h.QXdatastreamno = h.streamno = h.TSEndian = h.DataEndian = 1;
    h.nbytes = n;
    std::memcpy(buffer, &h, sizeof h);
    std::memset(buffer + sizeof h, fill, static_cast<size_t>(n));
    int32_t& end = sort_cntl->output_buffer_ready_end[s - 1];
    sort_cntl->output_buffer_ready[s - 1][end] = b;
    sort_cntl->output_data_length[s - 1][end] = n;
    __atomic_store_n(&end, (end + 1) % SORT_OUTPUT_RING_SLOTS, __ATOMIC_RELEASE);
    sema_post(key, BUFSEM_OUTPUT_FILLED1 - 1 + s);
  }

  int buffer_sem(int n) { return sema_val(sort_cntl->zqsort_iosemkey, n); }
};

// ---- start, loads, guards, close-down -------------------------------------------------

TEST_F(Handlers, StartLoadAnswerAndCloseDown) {
  ASSERT_NO_FATAL_FAILURE(start_sort());
  const int pids[3] = {pid_of("ZQsortInput"), pid_of("ZQsortEvent"), pid_of("ZQsortOutput")};
  for (int p : pids) EXPECT_GT(p, 1);
  EXPECT_EQ(zq("s pids"), "OK Pids Input=" + std::to_string(pids[0]) + " Event=" + std::to_string(pids[1]) +
                              " Output=" + std::to_string(pids[2]));
  // Only the scheduler's commands and SIGKILL end a handler.
  for (int p : pids) {
    kill(p, SIGTERM);
    kill(p, SIGINT);
  }
  ASSERT_NO_FATAL_FAILURE(attach());
  EXPECT_EQ(sort_cntl->event[0].stream_state, HS_STOPPED);
  // A record the output plug-in can open, so that "o go" keeps it going.
  output_record(1, "DISC", "out1", 1, 3);
  const std::vector<std::pair<std::string, std::string>> table = {
      {"i null", "OK Stopped"},
      {"i load testin", "OK"},
      {"i load testin", "OK Input handler already loaded!"},
      {"i handlerstats", "OK \"Input Blocks\" 0"},
      {"o load 1 testout", "OK"},
      {"o load 2 testout_noflush", "Load Output Handler"},
      {"e load " + plugins() + "/ZQsortEvent_noinit", "Load Event Handler"},
      {"e load " + plugins() + "/ZQsortEvent", "OK"},
      {"i pause", "Command invalid when stopped!"},
      {"i resume", "Command invalid when not paused!"},
      {"i go", "OK"},
      {"i null", "OK Going"},
      {"i load testin_noinit", "Command invalid when going!"},
      {"i pause", "OK"},
      {"i null", "OK Paused"},
      {"i resume", "OK"},
      {"i stop", "OK"},
      {"o go", "OK"},
      {"o load 1 x", "Command invalid when going!"},
      {"o null", "OK Going"},
      {"o stop", "OK"},
      {"e go", "OK"},
      {"e null", "OK Going"},
      {"e pause", "OK"},
      {"e null", "OK Paused"},
      {"e resume", "OK"},
      {"e null", "OK Going"},
      {"e stop", "OK"},
      {"e setpass 3", "OK"},
      {"e setpass ?", "OK 3"},
      {"i command 1 hello", "OK"},
      {"o command 1 1 hi", "OK"},
  };
  for (const auto& [command, reply] : table) EXPECT_EQ(zq(command), reply) << command;
  EXPECT_STREQ(sort_cntl->input_command_message, "testin hello");
  const std::string o = out();
  EXPECT_TRUE(contains(o, "Test input handler loaded: base " + base.path() + ", bailout 1, swap 0201, hwm 2048"));
  EXPECT_TRUE(contains(o, "Start_handler: output handler type = 2"));
  EXPECT_TRUE(contains(o, "Dynload: Function output_handler_flush does not exist"));
  EXPECT_TRUE(contains(o, "Dynload: Function event_init does not exist"));
  EXPECT_TRUE(contains(o, "Test sort code set up"));
  EXPECT_TRUE(contains(o, "testout: command 1 hi"));
  EXPECT_TRUE(logs_line("Output stream 1: file (DISC) out1 opened, start 1 end 3"));
  EXPECT_TRUE(contains(sortlog(), "lies outside the plug-in directory " + plugins()));
  detach();
  EXPECT_EQ(exit_sort(), 0);
  for (int p : pids) EXPECT_TRUE(eventually([&] { return kill(p, 0) != 0; })) << p;
  for (const char* program : kPrograms) EXPECT_FALSE(exists(base.file(std::string(".pid_") + program)));
  EXPECT_TRUE(contains(sortlog(), "Sort exited"));
  EXPECT_TRUE(no_sort_objects(kPort));
}

TEST_F(Handlers, ASortRunsToItsEndWithItsDefaults) {
  // A run file of one record, and the user code where the sort looks for it.
  ASSERT_EQ(run({bin_path("zqrundata"), "make", base.file("rundata")}, "DISC run1 0 0\n").status, 0);
  std::filesystem::copy_file(plugins() + "/ZQsortEvent.so", base.file("ZQsortEvent.so"));
  ASSERT_NO_FATAL_FAILURE(start_sort("OK"));
  const std::vector<std::pair<std::string, std::string>> table = {
      {"i handler testin", "OK"},
      {"o handler 1 " + lib_path("ZQsortOutputNull"), "OK"},
      {"s run", "OK"},
      {"i null", "OK Stopped"},
      {"e null", "OK Stopped"},
      {"o null", "OK Stopped"},
      {"s go", "OK"},
  };
  for (const auto& [command, reply] : table) EXPECT_EQ(zq(command), reply) << command;
  // The test plug-in's record has nothing to read: the sort's input ends at
  // once and the sort is flushed to its end.
  EXPECT_TRUE(eventually([&] { return zq("s state") == "OK Flushing"; }));
  EXPECT_TRUE(logs_line("Sort finished"));
  const std::string o = out();
  EXPECT_TRUE(contains(o, "Start_handler: output handler type = 0"));
  EXPECT_TRUE(contains(o, "Test input handler loaded"));
  EXPECT_TRUE(contains(o, "Test sort code set up"));
  for (const char* line : {"Sort started", "Sort going on"}) EXPECT_TRUE(logs_line(line)) << line;
  EXPECT_TRUE(logs_line("Output stream 1: file (NULL)      opened"));
  EXPECT_EQ(exit_sort(), 0);
  EXPECT_TRUE(no_sort_objects(kPort));
}

TEST_F(Handlers, AKilledHandlerDoesNotHoldUpTheCloseDown) {
  ASSERT_NO_FATAL_FAILURE(start_sort());
  const int event = pid_of("ZQsortEvent");
  ASSERT_EQ(kill(event, SIGKILL), 0);
  EXPECT_EQ(exit_sort(), 0);
  for (const char* program : kPrograms) {
    EXPECT_FALSE(exists(base.file(std::string(".pid_") + program))) << program;
  }
  EXPECT_TRUE(contains(sortlog(), "Sort exited"));
  EXPECT_TRUE(no_sort_objects(kPort));
}

TEST_F(Handlers, StartUpRefusalsAndCommandLines) {
  ASSERT_NO_FATAL_FAILURE(start({"ZQSORT_WAIT_DIVISOR=10"}));
  // Started before the sort directory is named, the handlers look for the
  // key in the scheduler's working directory, find none and stop.
  EXPECT_EQ(zq("s ready"), "OK");
  for (const char* program : kPrograms)
    EXPECT_TRUE(shows(std::string(program) + ": Error creating/connecting shm control segment")) << program;
  EXPECT_FALSE(contains(out(), "ZQsort processes ready for Use"));
  // The version word of the segment says 4.6.
  const int fd = open(("/dev/shm/control" + std::to_string(kPort)).c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  const int32_t old_version = 0x00040006, version = SORT_VERSION;
  ASSERT_EQ(pwrite(fd, &old_version, sizeof old_version, 0), 4);
  for (const char* program : kPrograms) {
    const auto r = run({bin_path(program), "-d0", base.path()});
    EXPECT_EQ(r.status, 8) << program;
    const std::string line = std::string(program) + " version 4.7 MISMATCH with Scheduler version 4.6";
    EXPECT_TRUE(contains(r.out, line)) << r.out;
    EXPECT_TRUE(contains(sortlog(), line)) << program;
    EXPECT_FALSE(exists(base.file(std::string(".pid_") + program))) << program;
  }
  ASSERT_EQ(pwrite(fd, &version, sizeof version, 0), 4);
  close(fd);
  const std::string level_names[] = {"Input", "Event", "Output"};
  for (int i = 0; i < 3; ++i) {
    const std::string program = kPrograms[i];
    auto r = run({bin_path(program), "-x", base.path()});
    EXPECT_EQ(r.status, 8) << program;
    EXPECT_TRUE(contains(r.out, program + " process decode arg failure")) << r.out;
    EXPECT_EQ(r.err.rfind("Unknown argument -x specified\nusage: args [-psoap_port] [-dtrace-level] sortdir\n", 0),
              0u)
        << r.err;
    // A directory without the sort's key.
    r = run({bin_path(program), "-d5", "-p", "99", logs.path()});
    EXPECT_EQ(r.status, 8) << program;
    EXPECT_TRUE(contains(r.out, "Setting " + level_names[i] + " trace level to 5 ...")) << r.out;
    EXPECT_TRUE(contains(r.out, program + " process base dir: " + logs.path())) << r.out;
    EXPECT_TRUE(contains(r.out, program + ": Error creating/connecting shm control segment")) << r.out;
    EXPECT_TRUE(contains(r.out, program + ": no sort runs in " + logs.path() + " (it has no key file .key)")) << r.out;
  }
  // With the version right, a second process of a running program stops.
  ASSERT_NO_FATAL_FAILURE(ready_handlers());
  for (const char* program : kPrograms) {
    const int pid = pid_of(program);
    const auto r = run({bin_path(program), base.path()});
    EXPECT_EQ(r.status, 8) << program;
    EXPECT_TRUE(contains(r.out, "another " + std::string(program) + " may run")) << r.out;
    EXPECT_EQ(pid_of(program), pid);
  }
  EXPECT_EQ(exit_sort(), 0);
  EXPECT_TRUE(no_sort_objects(kPort));
}

// ---- the answers of each process ----------------------------------------------------------

TEST_F(Handlers, ProcessesAnswerEachCommandCode) {
  ASSERT_NO_FATAL_FAILURE(start_sort());
  ASSERT_NO_FATAL_FAILURE(attach());
  struct Case {
    int kind, code, stream, data, answer;
    int data_after;  // the data word after the answer (INT_MIN: not looked at)
  };
  const int none = INT_MIN, user1 = HC_USER_BASE + 1;
  const Case cases[] = {
      // input, no plug-in loaded
      {INPUTHANDLER, HC_STATUS, 1, 0, 1, HS_STOPPED},
      {INPUTHANDLER, user1, 1, 0, -1, none},
      {INPUTHANDLER, HC_PAUSE, 1, 0, -1, none},
      {INPUTHANDLER, HC_RESUME, 1, 0, -1, none},
      {INPUTHANDLER, HC_SETPOS, 1, 5, -1, none},  // no file open
      {INPUTHANDLER, HC_FLUSH, 1, 0, 1, none},    // no stream still flushing
      {INPUTHANDLER, HC_RESTART, 1, 0, 1, none},  // no stream thread to reset
      {INPUTHANDLER, HC_GO, 1, 0, 1, none},
      {INPUTHANDLER, HC_LOAD, 1, 0, -1, none},    // refused while going
      {INPUTHANDLER, HC_RESUME, 1, 0, -1, none},
      {INPUTHANDLER, HC_PAUSE, 1, 0, 1, none},
      {INPUTHANDLER, HC_STATUS, 1, 0, 1, HS_PAUSED},
      {INPUTHANDLER, HC_RESUME, 1, 0, 1, none},
      {INPUTHANDLER, HC_STOP, 1, 0, 1, none},
      {INPUTHANDLER, HC_NEWRECORD, 2, 0, -1, none},  // a stream it does not serve
      {INPUTHANDLER, HC_STATISTICS, 1, 0, 1, none},
      // event, no user code loaded
      {EVENTHANDLER, HC_STATUS, 1, 0, 1, HS_STOPPED},
      {EVENTHANDLER, HC_DEVICE, 1, -1, 1, 0},  // pass-through query
      {EVENTHANDLER, HC_DEVICE, 1, 4, 1, none},
      {EVENTHANDLER, HC_DEVICE, 1, -1, 1, 4},
      {EVENTHANDLER, HC_PAUSE, 1, 0, -1, none},
      {EVENTHANDLER, HC_RESUME, 1, 0, -1, none},
      {EVENTHANDLER, HC_SETPOS, 1, 0, -1, none},
      {EVENTHANDLER, HC_INITIALISE, 1, 0, 1, none},  // nothing to set up
      {EVENTHANDLER, HC_REVOKE, 1, 0, -1, none},     // codes 5, 7, 11 and user codes beyond 2
      {EVENTHANDLER, HC_RESTART, 1, 0, -1, none},
      {EVENTHANDLER, HC_STATISTICS, 1, 0, -1, none},
      {EVENTHANDLER, HC_USER_BASE + 3, 1, 0, -1, none},
      {EVENTHANDLER, HC_USER_BASE + 1, 1, 0, -1, none},  // no localdata
      {EVENTHANDLER, HC_GO, 1, 0, 1, none},
      {EVENTHANDLER, HC_RESUME, 1, 0, -1, none},
      {EVENTHANDLER, HC_LOAD, 1, 0, -1, none},  // refused while going
      {EVENTHANDLER, HC_PAUSE, 1, 0, 1, none},
      {EVENTHANDLER, HC_STATUS, 1, 0, 1, HS_PAUSED},
      {EVENTHANDLER, HC_RESUME, 1, 0, 1, none},
      {EVENTHANDLER, HC_FLUSH, 1, 0, 1, none},
      {EVENTHANDLER, HC_STATUS, 1, 0, 1, HS_STOPPED},
      // output, no plug-in loaded
      {OUTPUTHANDLER, HC_SETPOS, 3, 0, -1, none},
      {OUTPUTHANDLER, user1, 3, 0, -1, none},
      {OUTPUTHANDLER, HC_RESTART, 3, 0, -1, none},
      {OUTPUTHANDLER, HC_PAUSE, 1, 0, -1, none},
      {OUTPUTHANDLER, HC_GO, 1, 0, 1, none},
      {OUTPUTHANDLER, HC_REVOKE, 1, 0, -1, none},
      {OUTPUTHANDLER, HC_DEVICE, 1, 0, -1, none},
      {OUTPUTHANDLER, HC_LOAD, 1, 0, -1, none},
      {OUTPUTHANDLER, HC_PAUSE, 1, 0, 1, none},
      {OUTPUTHANDLER, HC_RESUME, 1, 0, 1, none},
      {OUTPUTHANDLER, HC_STOP, 1, 0, 1, none},
      {OUTPUTHANDLER, HC_REVOKE, 1, 0, 1, none},
      {OUTPUTHANDLER, HC_DEVICE, 2, 0, 1, none},
      {OUTPUTHANDLER, HC_NEWRECORD, 2, 0, 1, none},
      {OUTPUTHANDLER, HC_FLUSH, 1, 0, 1, none},
      {OUTPUTHANDLER, HC_STATUS, 1, 0, 1, HS_FLUSHING},
      {OUTPUTHANDLER, HC_LOAD, 5, 0, -1, none},  // no such stream
  };
  const char* const names[] = {"", "input", "event", "output"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(names[c.kind]) + " code " + std::to_string(c.code) + " stream " +
                 std::to_string(c.stream) + " data " + std::to_string(c.data));
    EXPECT_EQ(direct(c.kind, c.code, c.stream, c.data), c.answer);
    if (c.data_after != none) {
      const int32_t* data = c.kind == INPUTHANDLER   ? &sort_cntl->input_command_data
                            : c.kind == EVENTHANDLER ? &sort_cntl->event_command_data
                                                     : &sort_cntl->output_command_data;
      EXPECT_EQ(*data, c.data_after);
    }
  }
  EXPECT_STREQ(sort_cntl->input_command_message, "OK \"Input Blocks\" 0");
  EXPECT_TRUE(contains(out(), "Event Load command returned -1 state 5"));
  EXPECT_TRUE(contains(out(), "Output command: 15 unknown ..."));
  // Exit while going is answered -1, and the process still ends.
  const int event = pid_of("ZQsortEvent");
  EXPECT_EQ(direct(EVENTHANDLER, HC_GO), 1);
  EXPECT_EQ(direct(EVENTHANDLER, HC_EXIT), -1);
  EXPECT_TRUE(eventually([&] { return kill(event, 0) != 0; }));
  const int input = pid_of("ZQsortInput");
  EXPECT_EQ(direct(INPUTHANDLER, HC_EXIT), 1);
  EXPECT_TRUE(eventually([&] { return kill(input, 0) != 0; }));
  EXPECT_FALSE(exists(base.file(".pid_ZQsortEvent")));
  EXPECT_FALSE(exists(base.file(".pid_ZQsortInput")));
  EXPECT_EQ(sort_cntl->event_static_handler_loaded, 0);
  EXPECT_EQ(sort_cntl->input_static_handler_loaded, 0);
  detach();
  EXPECT_EQ(exit_sort(), 0);
  EXPECT_TRUE(no_sort_objects(kPort));
}

// ---- loads -----------------------------------------------------------------------------------

TEST_F(Handlers, InputLoadsRefusedAndReloaded) {
  ASSERT_NO_FATAL_FAILURE(start_sort());
  ASSERT_NO_FATAL_FAILURE(attach());
  // A copy every user may write, a link to it (followed, and its target
  // checked), and a copy of it only root may change.
  std::filesystem::create_directory(base.file("ww"));
  std::filesystem::copy_file(plugins() + "/testin.so", base.file("ww/testin.so"));
  chmod(base.file("ww/testin.so").c_str(), 0666);
  std::filesystem::create_directory(base.file("link"));
  std::filesystem::create_symlink(base.file("ww/testin.so"), base.file("link/testin.so"));
  std::filesystem::create_directory(base.file("copy"));
  std::filesystem::copy_file(plugins() + "/testin.so", base.file("copy/testin.so"));
  std::vector<std::pair<std::string, std::string>> refused = {
      {"i load nothere", "Dynload: dlopen " + plugins() + "/nothere.so => error "},
      {"i load testin_noinit", "Dynload: Function input_handler_init does not exist"},
      {"i load " + base.file("ww/testin"), base.file("ww/testin.so") + ": writable by others"},
      {"i load " + base.file("link/testin"), base.file("link/testin.so") + ": writable by others"},
  };
  // Neither the translator entries nor the older contract's read.
  refused.push_back({"i load testin_noread", "Load_handler: " + plugins() +
                                                 "/testin_noread.so follows neither input plug-in contract: no "
                                                 "translator entries, and no input_handler_read of the older one; "
                                                 "not loaded"});
  for (const auto& [command, line] : refused) {
    EXPECT_EQ(zq(command), "Load Input Handler") << command;
    EXPECT_TRUE(shows(line)) << command;
    EXPECT_EQ(sort_cntl->input_handler_loaded, 0) << command;
  }
  // The plug-ins without translator entries load for the older contract.
  for (const char* older : {"ZQsortInputTarquenLEOnline", "ZQsortInputTarquenOnlineLE", "ZQsortInputEuroballMixedTape"}) {
    EXPECT_EQ(zq("i load " + lib_path(older)), "OK") << older;
    EXPECT_TRUE(shows("Load_handler: " + lib_path(older) + ".so follows the older plug-in contract")) << older;
    EXPECT_EQ(sort_cntl->input_handler_loaded, 1) << older;
  }
  EXPECT_EQ(zq("i load ../zqtest/testin"), "Invalid input load filename!");
  EXPECT_EQ(zq("i load testin"), "OK");
  const int32_t input_tid = sort_cntl->input[0].in_tid, translator_tid = sort_cntl->input[0].tr_tid;
  EXPECT_NE(input_tid, 0);
  EXPECT_NE(translator_tid, 0);
  // A reload: both threads of the stream leave before the object is
  // closed, and one new pair serves the stream.
  EXPECT_EQ(zq("i load " + base.file("copy/testin")), "OK");
  EXPECT_NE(sort_cntl->input[0].in_tid, input_tid);
  EXPECT_NE(sort_cntl->input[0].tr_tid, translator_tid);
  const std::string task = "/proc/" + std::to_string(pid_of("ZQsortInput")) + "/task/";
  EXPECT_FALSE(exists(task + std::to_string(input_tid)));
  EXPECT_FALSE(exists(task + std::to_string(translator_tid)));
  EXPECT_TRUE(exists(task + std::to_string(sort_cntl->input[0].tr_tid)));
  EXPECT_EQ(sort_cntl->input_handler_loaded, 1);
  detach();
  EXPECT_EQ(exit_sort(), 0);
}

// Another user swaps a directory of theirs, holding their own library
// under the plug-in's name, with a link to the plug-ins' folder, over and
// over (renameat2 RENAME_EXCHANGE), while the sort is asked to load through
// it: their library is never loaded, whatever the timing.
TEST_F(Handlers, ASwappedDirectoryNeverLoadsAnotherUsersPlugIn) {
  unlink(plosk::test::kPlantedMark);
  ASSERT_NO_FATAL_FAILURE(start_sort());
  const std::string att = base.file("att");
  plosk::test::plant(att + "/x", "testin.so", plosk::test::planted_library());
  ASSERT_EQ(chown(att.c_str(), plosk::test::kOtherUid, plosk::test::kOtherUid), 0);
  std::filesystem::create_directory_symlink(plugins(), att + "/y");
  // The swapper counts its swaps in a word shared with this process.
  auto* swaps = static_cast<std::atomic<long>*>(
      mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(swaps, MAP_FAILED);
  const int att_fd = open(att.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(att_fd, 0);
  const pid_t swapper = fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    if (setgid(plosk::test::kOtherUid) != 0 || setuid(plosk::test::kOtherUid) != 0) _exit(1);
    for (;;)
      if (renameat2(att_fd, "x", att_fd, "y", RENAME_EXCHANGE) == 0) swaps->fetch_add(1);
  }
  close(att_fd);
  // Each load through the swapped directory follows one of the real
  // plug-in, so that each is a load of its own.
  std::map<std::string, int> replies;
  for (int i = 0; i < 200; ++i) {
    ++replies[zq("i load testin")];
    ++replies[zq("i load " + att + "/x/testin")];
  }
  kill(swapper, SIGKILL);
  waitpid(swapper, nullptr, 0);
  EXPECT_GT(swaps->load(), 200);
  munmap(swaps, sizeof(std::atomic<long>));
  EXPECT_EQ(replies, (std::map<std::string, int>{{"OK", 200}, {"Load Input Handler", 200}}));
  EXPECT_TRUE(shows("Dynload: dlopen " + att + "/x/testin.so => error " + att + "/x/testin.so: directory " + att +
                    " owned by uid 2002"));
  EXPECT_NE(access(plosk::test::kPlantedMark, F_OK), 0) << read_file(plosk::test::kPlantedMark);
  EXPECT_EQ(exit_sort(), 0);
}

TEST_F(Handlers, UserVariablesAndTheUserCodesReload) {
  ASSERT_NO_FATAL_FAILURE(start_sort());
  EXPECT_EQ(zq("e variable 1 gain 2 16"), "Handler not loaded");
  EXPECT_EQ(zq("e load " + plugins() + "/ZQsortEvent"), "OK");
  const std::string long_name(35, 'n');
  const std::vector<std::pair<std::string, std::string>> table = {
      {"e variable 2 gain 2 16 7", "OK gain"},
      {"e variable 1 gain 2 16", "OK 7"},
      {"e variable 2 lo 2 8 5", "OK lo"},
      {"e variable 2 hi 2 12 1", "OK hi"},
      {"e variable 1 both 4 8", "OK 4294967301"},
      {"e variable 1 gain 2 4096", "Invalid format"},
      {"e variable 1 gain 2 61", "Invalid format"},
      // The same variables through the event process's user commands.
      {"e command 1 gain 2 16", "OK 7"},
      {"e command 2 half 1 16 9", "OK half 1 16 9"},
      {"e variable 1 half 1 16", "OK 9"},
      {"e variable 1 gain 2 16", "OK 589831"},
      {"e command 2 f 3 20 1.5", "OK f 3 20 1.5"},
      {"e command 1 f 3 20", "OK 1.500000"},
      {"e variable 1 f 3 20", "OK 1.500000"},
      {"e command 1 gain 2 4096", "Event command 1 retcode=-1"},
      {"e command 1 gain 2 61", "Event command 1 retcode=-1"},
      {"e command 1 gain 4 16", "Event command 1 retcode=-1"},
      {"e command 1 gain 2 x", "Event command 1 retcode=-1"},
      {"e command 2 gain 1 16 70000", "Event command 2 retcode=-1"},
      {"e command 1 " + long_name + " 2 16", "Event command 1 retcode=-1"},
      {"e command 3 gain", "Event command 3 retcode=-1"},
  };
  for (const auto& [command, reply] : table) EXPECT_EQ(zq(command), reply) << command;
  // A load while the user code runs: its get_block returns 0, the code
  // returns, and the load is answered once, by the command loop.
  EXPECT_EQ(zq("e load " + plugins() + "/ZQsortEvent"), "OK");
  EXPECT_TRUE(contains(out(), "Test sort code: event_exec returns"));
  // The new code has a segment of its own.
  EXPECT_EQ(zq("e variable 1 gain 2 16"), "OK 0");
  EXPECT_EQ(exit_sort(), 0);
  EXPECT_TRUE(no_sort_objects(kPort));
}

// A user-variable segment another user made first under the sort's name
// is not used: the user code's set-up fails, the refusal names the owner,
// their values are never read and cutting their object short harms
// nothing (the scheduler never mapped it).
TEST_F(Handlers, ALocaldataSegmentOfAnotherUserIsRefused) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  int cut[2];
  ASSERT_EQ(pipe(cut), 0);
  const pid_t planter = fork();
  ASSERT_GE(planter, 0);
  if (planter == 0) {
    close(ready[0]);
    close(cut[1]);
    if (setgid(plosk::test::kOtherUid) != 0 || setuid(plosk::test::kOtherUid) != 0) _exit(1);
    const int fd = shm_open("/localdata15011", O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd < 0 || fchmod(fd, 0666) != 0 || ftruncate(fd, 64) != 0) _exit(1);
    const uint16_t theirs = 4321;
    if (pwrite(fd, &theirs, sizeof theirs, 16) != 2) _exit(1);
    ssize_t w = write(ready[1], "r", 1);
    char c;
    if (read(cut[0], &c, 1) == 1) w = ftruncate(fd, 0);  // under the sort
    (void)w;
    _exit(0);
  }
  close(ready[1]);
  close(cut[0]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  ASSERT_NO_FATAL_FAILURE(start_sort());
  EXPECT_EQ(zq("e load " + plugins() + "/ZQsortEvent"), "Event handler: Setup failure 7");
  EXPECT_TRUE(shows("Unable to create memory /localdata15011 (/dev/shm/localdata15011: belongs to user sasother "
                    "(uid 2002))"));
  EXPECT_NE(zq("e variable 1 gain 2 16"), "OK 4321");
  ASSERT_EQ(write(cut[1], "c", 1), 1);
  close(cut[1]);
  waitpid(planter, nullptr, 0);
  EXPECT_NE(zq("e variable 1 gain 2 16"), "OK 4321");
  EXPECT_TRUE(sched->running());
  EXPECT_EQ(zq("s state"), "OK Uninitialised");
  struct stat st {};
  ASSERT_EQ(stat("/dev/shm/localdata15011", &st), 0);
  EXPECT_EQ(st.st_uid, plosk::test::kOtherUid);
  EXPECT_EQ(exit_sort(), 0);
  EXPECT_TRUE(exists("/dev/shm/localdata15011"));  // theirs, left alone
  shm_unlink("/localdata15011");
}

TEST_F(Handlers, AFailedSetUpRefusesGo) {
  ASSERT_NO_FATAL_FAILURE(start_sort());
  const std::string load = "e load " + plugins() + "/ZQsortEvent";
  const std::vector<std::pair<std::string, std::string>> failures = {{"3", "3"}, {"1", "-1"}};
  for (const auto& [code, answer] : failures) {
    write_file(base.file("zqtest_user_init"), code + "\n");
    EXPECT_EQ(zq(load), "Event handler: Setup failure " + answer) << code;
    const std::string refusal = "Event handler not set up (event_init answer " + answer +
                                "): correct the sort code and load it again";
    EXPECT_EQ(zq("e go"), refusal);
    EXPECT_EQ(zq("s go"), refusal);
    EXPECT_EQ(zq("e null"), "OK Stopped");
  }
  EXPECT_TRUE(contains(sortlog(), "Event handler: Setup failure"));
  unlink(base.file("zqtest_user_init").c_str());
  EXPECT_EQ(zq(load), "OK");
  EXPECT_EQ(zq("e go"), "OK");
  EXPECT_EQ(zq("e null"), "OK Going");
  EXPECT_EQ(exit_sort(), 0);
}

// ---- the output write loop -----------------------------------------------------------------

TEST_F(Handlers, OutputWritesUntilTheFileIsFullOrAWriteFails) {
  // Blocks 1 to 3 fill the file: closed, flushed, "<o eof 1".
  ASSERT_NO_FATAL_FAILURE(start_output_file("out1", 3));
  for (int n : {100, 200, 300}) ASSERT_NO_FATAL_FAILURE(put_block(1, n, static_cast<char>('a' + n / 100)));
  ASSERT_TRUE(logs_line("Output stream 1 file (DISC) out1 completed: upto block 3"));
  ASSERT_TRUE(handled("o eof 1", 1));
  const std::string file = read_file(base.file("out1"));
  ASSERT_EQ(file.size(), 124u + 224u + 324u);
  EXPECT_EQ(file.substr(0, 8), "WUXADATA");
  EXPECT_EQ(file.substr(124 + 224 + 24, 300), std::string(300, 'd'));
  EXPECT_TRUE(eventually([&] { return buffer_sem(BUFSEM_OUTPUT_FREE1) == 4; }));
  EXPECT_EQ(sort_cntl->output[0].blocks_processed, 3);
  // After the last write: closed, then flushed.
  const std::string o = out();
  const size_t last = o.find("testout: write stream 1 bytes 324");
  ASSERT_NE(last, std::string::npos);
  const size_t closed = o.find("testout: close stream 1", last), flushed = o.find("testout: flush stream 1", last);
  EXPECT_NE(closed, std::string::npos);
  EXPECT_NE(flushed, std::string::npos);
  EXPECT_LT(closed, flushed);

  // A full disc after two blocks: stream state 28, the third block stays
  // queued and goes first into the next file.
  EXPECT_TRUE(go_with("DISC", "full1", 1, 10));
  ASSERT_TRUE(logs_line("Output stream 1: file (DISC) full1 opened, start 1 end 10"));
  for (char fill : {'x', 'y', 'z'}) ASSERT_NO_FATAL_FAILURE(put_block(1, 50, fill));
  ASSERT_TRUE(logs_line("Output stream 1 file (DISC) full1 completed: upto block 2"));
  ASSERT_TRUE(handled("o eof 1", 2));
  EXPECT_TRUE(eventually([&] { return sort_cntl->output[0].stream_state == ENOSPC; }));
  EXPECT_TRUE(contains(sched->err(), "OutputHandler Write: No space left on device"));
  EXPECT_EQ(buffer_sem(BUFSEM_OUTPUT_FILLED1), 1);
  EXPECT_EQ(read_file(base.file("full1")).size(), 2u * 74u);
  EXPECT_TRUE(go_with("DISC", "out2", 1, 1));
  ASSERT_TRUE(logs_line("Output stream 1 file (DISC) out2 completed: upto block 1"));
  ASSERT_TRUE(handled("o eof 1", 3));
  EXPECT_EQ(read_file(base.file("out2")).substr(24), std::string(50, 'z'));

  // A write of nothing: stream state 27, the file flushed.
  EXPECT_TRUE(go_with("DISC", "zero1", 1, 5));
  ASSERT_NO_FATAL_FAILURE(put_block(1, 10, 'q'));
  EXPECT_TRUE(eventually([&] { return sort_cntl->output[0].stream_state == EFBIG; }));
  ASSERT_TRUE(logs_line("Output stream 1 file (DISC) zero1 completed: upto block 0"));
  ASSERT_TRUE(handled("o eof 1", 4));
  EXPECT_TRUE(go_with("DISC", "out3", 1, 1));
  ASSERT_TRUE(logs_line("Output stream 1 file (DISC) out3 completed: upto block 1"));
  ASSERT_TRUE(handled("o eof 1", 5));

  // A block in the ready ring that is not one of the stream's buffers is
  // dropped, not written.
  const int64_t errors = sort_cntl->event_statistics.internal_error;
  EXPECT_TRUE(go_with("DISC", "out4", 1, 1));
  ASSERT_TRUE(logs_line("file (DISC) out4 opened"));
  int32_t& end = sort_cntl->output_buffer_ready_end[0];
  sort_cntl->output_buffer_ready[0][end] = static_cast<sort_addr>(reinterpret_cast<uintptr_t>(input_buffer_address[0]));
  sort_cntl->output_data_length[0][end] = 100;
  end = (end + 1) % SORT_OUTPUT_RING_SLOTS;
  sema_post(sort_cntl->zqsort_iosemkey, BUFSEM_OUTPUT_FILLED1);
  EXPECT_TRUE(shows("in the ready ring is not the stream's, dropped"));
  EXPECT_EQ(sort_cntl->event_statistics.internal_error, errors + 1);
  ASSERT_NO_FATAL_FAILURE(put_block(1, 8, 'k'));
  ASSERT_TRUE(logs_line("Output stream 1 file (DISC) out4 completed: upto block 1"));
  ASSERT_TRUE(handled("o eof 1", 6));
  EXPECT_EQ(read_file(base.file("out4")).size(), 32u);

  // A record that cannot be opened; a record for another medium.
  const std::vector<std::pair<std::pair<const char*, const char*>, std::string>> refusals = {
      {{"DISC", "openfail"}, "OutputHandler Open for stream 1 returned -1: No such file or directory"},
      {{"TAPE01", "t1"}, "Output stream 1: Open for wrong handler type TAPE01"},
  };
  int refused = 0;
  for (const auto& [record, line] : refusals) {
    EXPECT_TRUE(go_with(record.first, record.second, 1, 1));
    EXPECT_TRUE(handled("o error 1 open", ++refused));
    EXPECT_TRUE(contains(out() + sched->err(), line)) << line;
    EXPECT_EQ(zq("o null"), "OK Stopped");
  }
  EXPECT_TRUE(contains(out(), "Output file error: Correct run-info and restart"));

  // The null plug-in takes every block; its file name is not shown.
  EXPECT_EQ(zq("o load 1 " + lib_path("ZQsortOutputNull")), "OK");
  EXPECT_TRUE(contains(out(), "Start_handler: output handler type = 0"));
  EXPECT_TRUE(go_with("NULL", "NULL", 1, 2));
  ASSERT_TRUE(logs_line("Output stream 1: file (NULL)      opened, start 1 end 2"));
  for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(put_block(1, 64, 'n'));
  ASSERT_TRUE(logs_line("Output stream 1 file (NULL) NULL completed: upto block 2"));
  detach();
  EXPECT_EQ(exit_sort(), 0);
  EXPECT_TRUE(no_sort_objects(kPort));
}

// A stream thread still inside its plug-in when the process closes down is
// given 5 s to leave; one that does not is left alone (its file, its
// flags): the close-down answers and the process ends without it.
TEST_F(Handlers, AStreamThreadThatDoesNotLeaveIsLeftAloneAtCloseDown) {
  ASSERT_NO_FATAL_FAILURE(start_output_file("hang1", 3));
  ASSERT_NO_FATAL_FAILURE(put_block(1, 100, 'h'));
  ASSERT_TRUE(shows("testout: write stream 1 bytes 124"));
  // The exit command straight to the output process, while the write sleeps.
  EXPECT_EQ(direct(OUTPUTHANDLER, HC_EXIT, 1, 0, 20000), 1);
  EXPECT_TRUE(shows("did not leave")) << out();
  EXPECT_FALSE(contains(sortlog(), "hang1 completed")) << sortlog();
  detach();
  EXPECT_EQ(exit_sort(), 0);
  EXPECT_TRUE(no_sort_objects(kPort));
}

// A flush that takes long (the output's waits for a stream whose write is
// slow): the close-down sends the exit only once the flush is answered, so
// the answer cannot overwrite the exit; the process ends by itself and the
// stream's file is complete.  When the slow write is the record's last
// block, the stream's thread sends "<o eof" during the close-down: it is
// replied to, so the thread leaves.
TEST_F(Handlers, TheCloseDownWaitsForAFlushThatTakesLong) {
  for (const int end : {3, 1}) {
    SCOPED_TRACE(end);
    const std::string file = "slow" + std::to_string(end);
    ASSERT_NO_FATAL_FAILURE(start_output_file(file, end));
    ASSERT_NO_FATAL_FAILURE(put_block(1, 100, 's'));
    ASSERT_TRUE(shows("testout: write stream 1 bytes 124"));
    detach();
    EXPECT_EQ(exit_sort(), 0);
    const std::string o = out();
    EXPECT_FALSE(contains(o, "killed")) << o;
    EXPECT_FALSE(contains(o, "did not leave")) << o;
    for (const char* line : {"Closed input handler", "Closed event handler", "Closed output handler"})
      EXPECT_TRUE(contains(o, line)) << line;
    EXPECT_TRUE(contains(sortlog(), "Output stream 1 file (DISC) " + file + " completed: upto block 1")) << sortlog();
    EXPECT_EQ(read_file(base.file(file)).size(), 124u);
    EXPECT_TRUE(no_sort_objects(kPort));
  }
}

// ---- faults in loaded code --------------------------------------------------------------------

TEST_F(Handlers, AFaultInAPlugInTakesOnlyItsHandlerDown) {
  ASSERT_NO_FATAL_FAILURE(start_sort());
  ASSERT_NO_FATAL_FAILURE(attach());
  EXPECT_EQ(zq("i load testin"), "OK");
  const std::string reply = zq("i command 1 crash");
  EXPECT_TRUE(contains(reply, "Input command 1 retcode=-2")) << reply;
  for (const char* line : {"InputHandler 0: SEGV signal received", "testin: flush stream 1 mode 1",
                           "InputHandler 0: SEGV terminating", "Scheduler: Input handler has crashed and exited ..."})
    EXPECT_TRUE(shows(line)) << line;
  EXPECT_TRUE(eventually([&] { return zq("i state") == "OK Exited"; }));
  EXPECT_TRUE(shows("Scheduler: ZQsortInput ended with status 8"));
  EXPECT_FALSE(exists(base.file(".pid_ZQsortInput")));
  EXPECT_EQ(zq("e null"), "OK Stopped");
  EXPECT_EQ(zq("o null"), "OK Stopped");
  // Started again, it serves as before.
  EXPECT_EQ(zq("s ready"), "OK");
  EXPECT_TRUE(eventually([&] { return zq("i null") == "OK Stopped"; }));
  EXPECT_EQ(zq("i load testin"), "OK");

  // A fault in an output stream's thread.
  output_rings(1);
  output_record(1, "DISC", "crash1", 1, 5);
  EXPECT_EQ(zq("o load 1 testout"), "OK");
  EXPECT_EQ(zq("o go"), "OK");
  ASSERT_TRUE(logs_line("file (DISC) crash1 opened"));
  ASSERT_NO_FATAL_FAILURE(put_block(1, 40, 'c'));
  for (const char* line : {"Output SEGV stream 1: Handler has crashed ...", "testout: flush stream 1",
                           "Scheduler: Output handler has crashed and exited ..."})
    EXPECT_TRUE(shows(line)) << line;
  EXPECT_TRUE(logs_line("Output stream 1 file (DISC) crash1 completed: upto block 0"));
  EXPECT_TRUE(eventually([&] { return zq("o state") == "OK Exited"; }));
  EXPECT_TRUE(shows("Scheduler: ZQsortOutput ended with status 8"));
  EXPECT_EQ(zq("i null"), "OK Stopped");
  detach();
  EXPECT_EQ(exit_sort(), 0);
  EXPECT_TRUE(no_sort_objects(kPort));
}

TEST_F(Handlers, AFaultInTheUserCodeClosesTheSortDown) {
  const std::vector<std::pair<std::string, std::string>> faults = {{"segv", "SEGV signal received"},
                                                                   {"fpe", "FPE (Arithmetic exception) signal received"}};
  for (const auto& [fault, line] : faults) {
    SCOPED_TRACE(fault);
    write_file(base.file("zqtest_user_init"), fault + "\n");
    ASSERT_NO_FATAL_FAILURE(start_sort());
    const std::string reply = zq("e load " + plugins() + "/ZQsortEvent");
    EXPECT_TRUE(contains(reply, "Event handler: Setup failure")) << reply;
    ASSERT_TRUE(eventually([&] { return !sched->running(); }, std::chrono::seconds(60)));
    EXPECT_EQ(sched->stop(), 0);
    const std::string o = out();
    EXPECT_TRUE(contains(o, "\nEventHandler: " + line));
    EXPECT_TRUE(contains(o, "EventHandler: File sortfile line number 42"));
    EXPECT_TRUE(contains(o, "Scheduler: Exiting due to Event Handler ..."));
    for (const char* program : kPrograms) EXPECT_FALSE(exists(base.file(std::string(".pid_") + program)));
    EXPECT_TRUE(no_sort_objects(kPort));
  }
}

}  // namespace
