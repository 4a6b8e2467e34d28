// vhsdaq's control side: start-up, the network variables, the named events
// that stand for the signals INT, USR1 and USR2, the action codes carried in
// EXEC_Action, the run and pause states, and the program's end.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "plosk_cli.h"
#include "harlix.h"
#include "transfer_multi.h"
#include "vhsdaq_program.h"
#include "vhsdaq_timing.h"
#include "vorsk.h"
#include "trusted_files.h"

namespace plosk::vhsdaq {

namespace {

using sigevents::kInt;
using sigevents::kUsr1;
using sigevents::kUsr2;

// Created by dacq_control_loop, waited on in dacq_wait_signal and closed by end_program, so the
// control thread is the one that takes events from it here.
sigevents::SignalEvents g_events;
// Points into the PID_EXEC variable itself. It is null until create_variables binds it; the
// program's ends by signal or by request store 0 there first.
int* g_pid_exec = nullptr;
// Set by the handler on whichever thread takes the signal.
std::atomic<int> g_stop_signal{0};
// A signal handler may touch only lock-free atomics: one built on a lock could deadlock against
// the very thread it interrupted.
static_assert(std::atomic<int>::is_always_lock_free);

// Only records the number. Printing, closing the events and clearing PID_EXEC are not allowed in a
// handler, so dacq_control_loop does them when it next looks at the flag.
void on_stop(int sig) { g_stop_signal.store(sig); }

// Called with errno still set by the failed library call. The read helpers also serve the actions,
// so a variable that cannot be read later, during go for instance, ends the program too.
[[noreturn]] void variable_failed(const char* name) {
  std::printf("Network variable %s could not be created: %s - exiting.\n", name, std::strerror(errno));
  std::fflush(stdout);
  std::exit(1);
}

// Turns a null result into the program's end, so the callers store the pointer without a test of
// their own.
template <class T>
T* need(T* p, const char* name) {
  if (p == nullptr) variable_failed(name);
  return p;
}

int* int_var(const char* name) { return need(getNetIntMem(name), name); }

void bind(LiveInt& v, const char* name) { v.bind(int_var(name)); }

int read_int(const char* name) {
  int v = 0;
  if (readNetInt(name, 0, 1, &v) != 0) variable_failed(name);
  return v;
}

void write_int(const char* name, int v) {
  if (assignNetInt(name, 0, 1, v) != 0) variable_failed(name);
}

std::string read_text(const char* name) {
  // The copy is limited to the array less one byte, so the result stays in bounds even if the text
  // came back without a terminator.
  char text[NETVAR_STRING_SIZE] = "";
  if (readNetString(name, 0, 1, text) != 0) variable_failed(name);
  return std::string(text, strnlen(text, sizeof text - 1));
}

// The live text of EXEC_Parameter as it is now.
std::string parameter() {
  // EXEC_Parameter is memory others can write at any time, so the length is bounded here and the
  // actions work on a private copy.
  const Program& p = program();
  return std::string(p.EXEC_Parameter, strnlen(p.EXEC_Parameter, NETVAR_STRING_SIZE - 1));
}

void set_parameter(const char* text) { std::snprintf(program().EXEC_Parameter, NETVAR_STRING_SIZE, "%s", text); }

// The output block size: 0 is 64 KiB, 1 to 64 that many KiB, anything
// else bytes.  The output buffers hold 64 KiB, and a block must take a
// Restart's worth and the largest event.
int block_size_of(int value) {
  // For example 0 gives 65536, 16 gives 16384 and 32768 stays 32768 bytes. 70000 is cut to 65536,
  // and a negative value is raised to kStartBlockBytes, each with a message.
  int bytes = value == 0 ? 65536 : (value >= 1 && value <= 64) ? value * 1024 : value;
  if (bytes > 65536 || bytes < kStartBlockBytes) {
    const int taken = bytes > 65536 ? 65536 : kStartBlockBytes;
    say("Output_BufferSize %d out of range, using %d bytes\n", value, taken);
    bytes = taken;
  }
  return bytes;
}

// 0 selects mode 3, and 3 to 6 stand as given. Any other value, 2 and negative ones included,
// falls back to mode 1.
int transfer_mode_of(int value) {
  if (value == 0) return 3;
  return (value == 3 || value == 4 || value == 5 || value == 6) ? value : 1;
}

// The second link follows the main mode unless the requested pair is accepted: 1 with 3, 3 with 1
// or 5, and 5 with 3. Main mode 3 with request 5 gives 5, while main mode 4 stays 4 whatever is
// asked.
int eb_mode_of(int mode, int value) {
  switch (mode) {
    case 1: return value == 3 ? 3 : mode;
    case 3: return (value == 1 || value == 5) ? value : mode;
    case 5: return (value == 3 || value == 5) ? value : mode;
    case 6: return mode;
    default: return mode;
  }
}

// Must finish before a thread is started, since the threads use the pointers bound here. Every
// lookup that fails ends the program, so after the return all of the bound variables can be used.
void create_variables() {
  Program& p = program();
  say("Creating NetVars\n");
  g_pid_exec = int_var("PID_EXEC");
  std::atomic_ref<int>(*g_pid_exec).store(static_cast<int>(getpid()));
  char identity[128];
  std::snprintf(identity, sizeof identity, "%s %s %s %s ", kPlatform, kName, kRelease, kBuild);
  if (assignNetString("EXEC_ID", 0, 1, identity) != 0) variable_failed("EXEC_ID");
  {
    // ts_server is a string and cannot be replaced atomically, hence the lock. USR2 action 3
    // replaces it in the same way while other threads are running.
    std::lock_guard<std::mutex> g(p.server_lock);
    p.ts_server = read_text("TS_Server");
  }
  p.ts_port.store(read_int("TS_Port"));
  // The values of these two are dropped. The reads only make sure that the variables exist, as
  // read_text and read_int do not return otherwise.
  read_text("EB_Server");
  read_int("EB_Port");
  bind(p.EXEC_Action, "EXEC_Action");
  // Clears a code left in the variable from before, so the program starts with no command pending.
  p.EXEC_Action.set(0);
  bind(p.EXEC_Signal, "EXEC_Signal");
  p.EXEC_Signal.set(0);
  p.EXEC_Parameter = need(getNetStringMem("EXEC_Parameter"), "EXEC_Parameter");
  p.EXEC_Response = static_cast<uint32_t*>(need(getNetBlockMem("EXEC_Response"), "EXEC_Response"));
  bind(p.DACQ_TxEnable, "DACQ_TxEnable");
  bind(p.DACQ_EBTxEnable, "DACQ_EBTxEnable");
  bind(p.DACQ_IgnoreNullEvents, "DACQ_IgnoreNullEvents");
  bind(p.DACQ_HistEnable, "DACQ_HistEnable");
  // These too are read for their existence alone; nothing is kept from them here.
  for (const char* name : {"DACQ_HistMode", "DACQ_RawMode", "DACQ_RdOutEnable", "DACQ_TestMode", "DACQ_DebugMode1",
                           "DACQ_DebugMode2", "DACQ_DebugMode4", "DACQ_ReadOutOption", "DACQ_DataOption",
                           "DACQ_UseGroup"})
    read_int(name);
  write_int("DACQ_SpectraMapped", 0);
  bind(p.DACQ_Trace, "DACQ_Trace");
  bind(p.DACQ_DebugMode3, "DACQ_DebugMode3");

  p.block_bytes = block_size_of(read_int("Output_BufferSize"));
  int format = read_int("Format_Option");
  p.format_option = format == 0 ? 3 : format;
  p.transfer_mode = transfer_mode_of(read_int("Xfer_Option"));
  // Mode 5 fixes the block at 16384 bytes whatever Output_BufferSize asked for. It has to follow
  // the choice of mode and come before the sizes are written back below.
  if (p.transfer_mode == 5) p.block_bytes = 16384;
  p.eb_transfer_mode = eb_mode_of(p.transfer_mode, read_int("EBXfer_Option"));
  if (p.eb_transfer_mode != p.transfer_mode) say("EB transfer option = %d\n", p.eb_transfer_mode);

  bind(p.DACQ_Alive, "DACQ_Alive");
  bind(p.DACQ_State, "DACQ_State");
  p.DACQ_State.set(0);
  p.readout_threads = read_int("DACQ_UseReadOutThreads") != 0;
  bind(p.DACQ_RunControl, "DACQ_RunControl");
  bind(p.DACQ_MultFactor, "DACQ_MultFactor");
  // 0 counts as not set for this and the next variables. The default goes into the variable
  // itself, so the front-end reads the value in force.
  if (p.DACQ_MultFactor.get() == 0) p.DACQ_MultFactor.set(1);
  bind(p.DACQ_DelayTicks, "DACQ_DelayTicks");
  if (p.DACQ_DelayTicks.get() == 0) p.DACQ_DelayTicks.set(200);
  bind(p.DACQ_PollTicks, "DACQ_PollTicks");
  if (p.DACQ_PollTicks.get() == 0) p.DACQ_PollTicks.set(10);
  const int push = read_int("DACQ_PushEnable");
  // 0 becomes 60, but a negative value is kept: dacq_heartbeat_thread takes it as pushing switched
  // off.
  p.push_enable.store(push == 0 ? 60 : push);
  p.xfer_priority = read_int("Xfer_Priority");
  p.xfer_overlap = read_int("Xfer_Overlap");
  bind(p.DACQ_StatsTime, "DACQ_StatsTime");
  if (p.DACQ_StatsTime.get() == 0) p.DACQ_StatsTime.set(1);
  for (const char* name : {"DACQ_Stats", "DACQ_Rates"}) {
    if (assignNetInt(name, 0, kCounters, 0) != 0) variable_failed(name);
  }
  p.DACQ_Stats = int_var("DACQ_Stats");
  p.DACQ_Rates = int_var("DACQ_Rates");

  say("Output buffer length = %d; format option = %d; transfer option = %d\n", p.usable_bytes(), p.format_option,
      p.transfer_mode);
  // Publishes what is in force instead of what was asked for. The written values map to themselves
  // when read again: a size of 16 is written back as 16384, which block_size_of then takes as
  // bytes.
  write_int("Output_BufferSize", p.block_bytes);
  write_int("Format_Option", p.format_option);
  write_int("Xfer_Option", p.transfer_mode);
  write_int("EBXfer_Option", p.eb_transfer_mode);
  say("NetVars created and initialised\n");
}

// The named events are this process's objects: they go when it ends.
[[noreturn]] void end_program(int status) {
  // _exit runs no destructors and flushes no streams, so the events are closed and both outputs
  // flushed by hand.
  g_events.close();
  std::fflush(stdout);
  std::fflush(stderr);
  // Threads are not stopped first: the process ends with them.
  _exit(status);
}

// ---- priorities ----

// Windows priority classes and levels as nice values of the thread.
void set_nice(int nice) { setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice); }

// The thread is detached and nobody joins it, so body is expected to run until the process ends. A
// thread that cannot be created ends the program.
void start_thread(void (*body)(), const char* what) {
  try {
    std::thread([body] {
      set_nice(-2);  // highest thread priority, where the system allows it
      body();
    }).detach();
  } catch (const std::system_error& e) {
    error_report(what, e.code().value(), e.code().message(), false);
    end_program(1);
  }
}

// ---- actions ----

void go() {
  // Only kStopped lets a run begin. In the initial state set by dacq_control_loop a go is ignored;
  // a stop (action 1) or a reset (action 9) sets kStopped.
  Program& p = program();
  if (p.run_state.load() != kStopped) return;
  p.pause_state.store(kRunning);
  dacq_clear_statistics();
  const int push = read_int("DACQ_PushEnable");
  p.push_enable.store(push == 0 ? 60 : push);
  // The heartbeat thread goes on marking idle boards between runs. Those marks are dropped so that
  // they do not carry over into this one.
  for (int b = 1; b <= kBoards; ++b) board(b).push.store(false);
  // Threads of a run that a reset ended are gathered first.
  dacq_join_readout_threads();
  p.readout_threads = read_int("DACQ_UseReadOutThreads") != 0;
  // Stays false while the readout threads start and the boards are configured, and turns true only
  // when both states read kGoing. Raising it earlier would release the run before its set-up is
  // complete.
  p.go_released.store(false);
  dacq_start_readout_threads();
  dacq_configure_boards();
  p.DACQ_State.set(kGoing);
  p.run_state.store(kGoing);
  p.go_released.store(true);
}

void stop() {
  Program& p = program();
  p.DACQ_State.set(kStopped);
  // The exchange sets the new state and yields the old one in a single step, so the boards are
  // stopped only if a run was going. A second stop still gathers threads but leaves the boards
  // alone.
  const bool was_going = p.run_state.exchange(kStopped) == kGoing;
  // Pause and release are both opened before the join, so that no thread is left held in either of
  // them while the join waits for it to end.
  p.pause_state.store(kRunning);
  p.go_released.store(true);
  // Threads of a run that a reset ended are gathered as well.
  dacq_join_readout_threads();
  if (was_going) dacq_stop_boards();
}

// Runs on the control thread, so a slow action holds up the commands after it. EXEC_Action is
// zeroed by dacq_handle_signal once this returns.
void usr1_action(int action) {
  Program& p = program();
  switch (action) {
    case 1: stop(); break;
    case 2: go(); break;
    case 3:
      // Set-up is ignored during a run, because it would change boards and spectra that the
      // acquisition threads are using.
      if (p.run_state.load() == kGoing) break;
      dacq_join_readout_threads();  // what a reset left ending
      dacq_setup_boards();
      dacq_clear_spectra_table();
      p.DACQ_State.set(kStopped);
      break;
    case 4: dacq_read_spectrum_definitions(parameter().c_str()); break;
    case 7: dacq_clear_statistics(); break;
    case 8: dacq_release_all_spectra(); break;
    // A reset changes only the states and waits for nothing. Threads still ending are joined by
    // the next go, stop or set-up.
    case 9:
      p.DACQ_State.set(kStopped);
      p.run_state.store(kStopped);
      say("VHSADC state now Reset\n");
      break;
    case 10: dacq_define_spectrum(parameter().c_str()); break;
    case 11: dacq_release_spectrum(parameter().c_str()); break;
    case 12:
      // Raises short intervals: the default poll of 10 becomes 100, while the default delay of 200
      // is left as it is.
      if (p.DACQ_PollTicks.get() < 100) p.DACQ_PollTicks.set(100);
      if (p.DACQ_DelayTicks.get() < 100) p.DACQ_DelayTicks.set(2000);
      say("Hardware configuration cleared\n");
      break;
    // Accepted without effect, so that they are not reported as undefined.
    case 0:
    case 5:
    case 6:
    case 13: break;
    default: say("Undefined action requested SIGUSR1 (%d)\n", action);
  }
}

// A pause request waits until an acquisition thread takes it up; with no
// thread to take it (no boards, or the threads have ended) the request is
// withdrawn after a while, so that later commands are not lost.
void toggle_pause() {
  Program& p = program();
  if (p.run_state.load() != kGoing) return;
  if (p.pause_state.load() == kPaused) {
    p.pause_state.store(kRunning);
    return;
  }
  p.pause_state.store(kPauseRequested);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::microseconds(scaled_us(5000));
  while (p.pause_state.load() == kPauseRequested) {
    if (std::chrono::steady_clock::now() > limit) {
      // A thread may take up the request between the loop's test and this point. The exchange
      // withdraws it only if it is still kPauseRequested, so a pause just reached is neither
      // undone nor reported as withdrawn.
      int requested = kPauseRequested;
      if (p.pause_state.compare_exchange_strong(requested, kRunning))
        say("No acquisition thread paused - pause request withdrawn\n");
      break;
    }
    std::this_thread::yield();
  }
}

void raw_data_storage() {
  Program& p = program();
  const std::string name = read_text("RawDataStorage");
  // The old file is closed before the new one is tried. If the new one is refused, raw_file is
  // left negative, which stands for no storage.
  if (p.raw_file >= 0) close(p.raw_file);
  // An existing file is opened as it is, never emptied, and never through
  // a link or into another user's file: the name comes from a variable
  // anybody with access to them can set.
  std::string why;
  p.raw_file = plosk::files::create_file(name.c_str(), O_WRONLY | O_APPEND, 0644, why);
  say("Raw data storage on %s (%d)\n", name.c_str(), p.raw_file < 0 ? 0 : p.raw_file);
  if (p.raw_file < 0) say("Raw data storage refused: %s\n", why.c_str());
}

void scan_table() {
  int state = 0, pos[5] = {0, 0, 0, 0, 0};
  // Only the state is required, and positions not given stay 0: "3 10 20" yields state 3 with
  // positions 10 20 0 0 0.
  if (std::sscanf(parameter().c_str(), "%d %d %d %d %d %d", &state, &pos[0], &pos[1], &pos[2], &pos[3], &pos[4]) < 1)
    return;
  program().scan_table.store(state);
  switch (state) {
    case 0: say("No Scanning Table\n"); break;
    case 1: say("Scanning Table present\n"); break;
    case 2: say("Scanning Table control has disabled output\n"); break;
    case 3:
      say("Scanning Table control has enabled output with position information %d %d %d %d %d\n", pos[0], pos[1],
          pos[2], pos[3], pos[4]);
      break;
    default: break;
  }
}

void diagnostic_dump() {
  Program& p = program();
  uint32_t* r = p.EXEC_Response;
  // The first word is marked even when no history follows. A full answer is this mark,
  // kHistoryWords words of history and the same mark again.
  std::atomic_ref<uint32_t>(r[0]).store(0xAA5555AA);
  if (p.run_state.load() != kGoing) return;
  int what = 0, b = 0;
  if (std::sscanf(parameter().c_str(), "%d %d", &what, &b) != 2) return;
  if (what != 14 || b < 1 || b > kBoards || !board(b).present()) return;
  const Board& bd = board(b);
  // Copies the ring from history_at onward, wrapping at its end. With history_at 5, r[1] takes
  // history[5], and history[4] comes last.
  for (int i = 0; i < kHistoryWords; ++i) r[1 + i] = bd.history[(bd.history_at + i) % kHistoryWords];
  r[1 + kHistoryWords] = 0xAA5555AA;
}

void socket_answer(bool second) {
  Program& p = program();
  const int sock = transferMultiStatus(1);
  char text[32];
  std::snprintf(text, sizeof text, "%d", sock);
  set_parameter(text);
  // In mode 4 a missing connection also switches off the matching enable variable; in the other
  // modes it stays as set.
  if (sock == 0 && (second ? p.eb_transfer_mode : p.transfer_mode) == 4)
    (second ? p.DACQ_EBTxEnable : p.DACQ_TxEnable).set(0);
}

[[noreturn]] void terminate_program() {
  Program& p = program();
  // dacq_handle_signal clears these after an action returns, but this one never does, so it clears
  // them itself before ending.
  p.EXEC_Signal.set(0);
  p.EXEC_Action.set(0);
  char line[128];
  say("Terminated at your request\n");
  log_line(kError, "Terminated at your request");
  std::snprintf(line, sizeof line, "%s Data Acquisition will now terminate", kName);
  say("%s\n", line);
  log_line(kError, line);
  std::atomic_ref<int>(*g_pid_exec).store(0);
  end_program(16);
}

void usr2_action(int action) {
  Program& p = program();
  switch (action) {
    case 3: {
      std::lock_guard<std::mutex> g(p.server_lock);
      p.ts_server = read_text("TS_Server");
      const int port = read_int("TS_Port");
      // The same default port as at start-up. The new address is only stored here; no connection
      // is opened or closed.
      p.ts_port.store(port == 0 ? 10305 : port);
      break;
    }
    case 4: say("End of configuration\n"); break;
    case 7: toggle_pause(); break;
    case 8: raw_data_storage(); break;
    case 9:
      if (p.raw_file >= 0) close(p.raw_file);
      p.raw_file = -1;
      break;
    case 13: transferMultiSetVerbose(1); break;
    case 14: transferMultiSetVerbose(0); break;
    case 16: scan_table(); break;
    case 19: diagnostic_dump(); break;
    case 20: socket_answer(false); break;
    case 21: socket_answer(true); break;
    // Needs no break, since terminate_program does not return.
    case 22: terminate_program();
    case 23: {
      if (p.run_state.load() != kGoing) break;
      // Sets the pause outright, without the request and the wait for a thread that toggle_pause
      // goes through.
      if (p.pause_state.load() != kPaused) p.pause_state.store(kPaused);
      break;
    }
    case 24:
      if (p.run_state.load() == kGoing) p.pause_state.store(kRunning);
      break;
    case 0:
    case 1:
    case 2:
    case 17:
    case 18: break;
    default: say("Undefined action requested SIGUSR2 (%d)\n", action);
  }
}

}  // namespace

// ---- shared helpers ----

Program& program() {
  // A local static is initialised once even if several threads call first. The object is never
  // deleted, so detached threads can use it right up to _exit.
  static Program* const p = [] {
    auto* made = new Program;  // lives until the process ends
    for (int b = 0; b <= kBoards; ++b) made->boards[b].number = b;
    return made;
  }();
  return *p;
}

void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

void log_line(int severity, const char* text) { msgDefineMessage(0, kLogClass, severity, 0, text); }

// ---- signals ----

int dacq_wait_signal() { return g_events.wait(); }

void dacq_handle_signal(int signal) {
  Program& p = program();
  switch (signal) {
    case kInt:
      dacq_publish_statistics();
      // Only the value 1 is cleared, and EXEC_Action is left alone, so a command posted meanwhile
      // is not lost.
      if (p.EXEC_Signal.get() == 1) p.EXEC_Signal.set(0);
      break;
    case kUsr1:
    case kUsr2: {
      // Read once, so the trace and the dispatch see the same code even if the variable changes in
      // between.
      const int action = p.EXEC_Action.get();
      if (tracing()) say("received SIGUSR%d - action %d\n", signal == kUsr1 ? 1 : 2, action);
      if (signal == kUsr1) usr1_action(action);
      else usr2_action(action);
      // Zeroed only after the action has returned, so a front-end that watches EXEC_Signal can
      // take 0 as the command being finished.
      p.EXEC_Signal.set(0);
      p.EXEC_Action.set(0);
      break;
    }
    default: break;
  }
}

// ---- start-up and the control loop ----

void dacq_main() {
  Program& p = program();
  char line[160];
  say("\n");
  std::snprintf(line, sizeof line, "%s Data Acquisition Program Release %s.%s starting", kName, kRelease, kBuild);
  say("%s\n", line);
  log_line(kInformation, line);

  struct sigaction sa {};
  sa.sa_handler = on_stop;
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &sa, nullptr);
  // With SIGPIPE ignored, a write to a connection the peer has closed fails with EPIPE, which the
  // sender can report, instead of killing the process.
  signal(SIGPIPE, SIG_IGN);

  create_variables();
  for (int b = 0; b <= kBoards; ++b) {
    Board& bd = p.boards[b];
    bd.current = 0;
    bd.fill = 0;
    bd.events_in_buffer = 0;
  }

  // Both threads start before this one lowers its priority. A new thread inherits the nice value,
  // and an unprivileged one cannot lower it again, so started later they could be stuck at 5.
  start_thread(dacq_statistics_thread, "CreateThread for Stats");
  say("Statistics thread created\n");
  start_thread(dacq_heartbeat_thread, "CreateThread for Heartbeat");
  say("Heartbeat thread created\n");
  // Below normal for this thread and the acquisition threads it starts.
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 5) != 0)
    error_report("SetPriorityClass", errno, std::strerror(errno), false);
  dacq_control_loop();
}

void dacq_control_loop() {
  Program& p = program();
  g_events.create();
  dacq_setup_boards();
  p.DACQ_State.set(kInitial);
  p.run_state.store(kInitial);
  if (p.server().empty()) {
    say("Data Acquisition without transport stream server\n");
    p.DACQ_TxEnable.set(0);
  }
  if (p.ts_port.load() == 0) p.ts_port.store(10305);
  char line[128];
  std::snprintf(line, sizeof line, "%s Data Acquisition now all ready to start", kName);
  say("%s\n", line);
  log_line(kInformation, line);

  for (;;) {
    // Looked at between two waits, so an action in progress is completed first. The exit status is
    // 1 here and 16 for an end by request.
    if (const int sig = g_stop_signal.load()) {
      say("%s Data Acquisition ended by signal %d\n", kName, sig);
      std::atomic_ref<int>(*g_pid_exec).store(0);
      end_program(1);
    }
    // Counts passes of this loop, not time.
    p.DACQ_Alive.add(1);
    if (tracing(2)) say("waiting for signal\n");
    const int signal = dacq_wait_signal();
    dacq_handle_signal(signal);
    if (tracing(2)) say("received signal %d.\n", signal);
    std::this_thread::yield();
  }
}

}  // namespace plosk::vhsdaq

int main(int argc, char** argv) {
  plosk::cli::usage(argc, argv,
                    "usage: vhsdaq   (no arguments)\n"
                    "The VHSADC acquisition program: driven through its network variables (EXEC_Action,\n"
                    "DACQ_State, ...) by the control front-end.\n");
  if (argc > 1) plosk::cli::refuse(1, "takes no arguments: %s", argv[1]);
  // The buffering mode has to be set before the stream is used. Line buffering lets output sent to
  // a file or pipe appear line by line.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  plosk::vhsdaq::dacq_main();
}
