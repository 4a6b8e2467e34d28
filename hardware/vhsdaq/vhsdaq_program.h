// vhsdaq: runs the DOV-OVE boards of one crate as a data-acquisition task.
// The state every part of the program shares: the network variables it
// keeps, the run and pause states, the boards with their read state and
// output buffers, the spectrum table and the statistics.
//
// Threads: the control thread (actions), the statistics and heartbeat
// threads, one acquisition thread per board (or one for all) and the
// transfer client's sender threads.  Words that several threads touch are
// atomic; network-variable memory is read and written through atomic views.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dovove.h"
#include "signal_events.h"
#include "vhsdaq_decode.h"
#include "vhsdaq_spectra.h"
#include "vhsdaq_stats.h"

namespace plosk::vhsdaq {

constexpr const char* kName = "VHSADC";
constexpr const char* kRelease = "5";
constexpr const char* kBuild = "121009(RTDEX_ADP_4.0)";
constexpr const char* kPlatform = "WIN32";
constexpr int kLogClass = 9;
constexpr int kInformation = 3, kError = 5;

constexpr int kOutputWords = 16384;  // one 64 KiB output buffer
constexpr int kEventWords = 16384;
constexpr int kHistoryWords = 110;
constexpr int kStartBlockBytes = 1024;  // the smallest output block taken

enum RunState : int { kInitial = 0, kStopped = 1, kGoing = 2 };
enum PauseState : int { kRunning = 0, kPauseRequested = 1, kPaused = 2 };

// A network variable's integer kept live: every use reads its memory.
class LiveInt {
 public:
  void bind(int* p) { p_ = p; }
  int get() const { return std::atomic_ref<int>(*p_).load(std::memory_order_relaxed); }
  void set(int v) const { std::atomic_ref<int>(*p_).store(v, std::memory_order_relaxed); }
  void add(int v) const { std::atomic_ref<int>(*p_).fetch_add(v, std::memory_order_relaxed); }
  int* address() const { return p_; }

 private:
  int* p_ = nullptr;
};

struct Board {
  int number = 0;  // 1-8
  dovove::HANDLE handle = dovove::kInvalidHandle;
  bool present() const { return handle != dovove::kInvalidHandle; }

  // Read state (the acquisition thread's, set up by the control thread
  // before the thread runs).
  BlockReader reader;
  int channels = 16;
  int control = 0;  // last value written to FPGA register 0x39
  int fpga_trace = 0;
  bool length_warned = false;

  // The items of the current read.
  uint32_t events[kEventWords] = {};
  int event_words = 0;
  int items = 0;
  uint64_t extended = 0;  // last extended timestamp seen by the histogrammer

  // Output: two buffers, the one being filled, its fill (32-bit words
  // after the header reserve) and its events.
  uint32_t output[2][kOutputWords] = {};
  int current = 0;
  int fill = 0;
  int events_in_buffer = 0;
  std::atomic<bool> xfer_running{false};
  int pending_bytes = -1;  // a shipment still with the sender (overlap)
  std::chrono::steady_clock::time_point last_connect_failure{};
  bool connect_failed = false;

  std::atomic<bool> thread_running{false}, thread_ready{false}, started{false}, data_ready{false}, push{false};

  uint32_t history[kHistoryWords] = {};
  int history_at = 0;
};

struct Program {
  // ---- network variables kept live ----
  LiveInt EXEC_Action, EXEC_Signal, DACQ_TxEnable, DACQ_EBTxEnable, DACQ_IgnoreNullEvents, DACQ_HistEnable,
      DACQ_Trace, DACQ_DebugMode3, DACQ_Alive, DACQ_State, DACQ_RunControl, DACQ_MultFactor, DACQ_DelayTicks,
      DACQ_PollTicks, DACQ_StatsTime;
  char* EXEC_Parameter = nullptr;
  uint32_t* EXEC_Response = nullptr;
  int* DACQ_Stats = nullptr;
  int* DACQ_Rates = nullptr;

  // ---- settings ----
  int block_bytes = 65536;  // output block size
  int format_option = 3;
  int transfer_mode = 3;
  int eb_transfer_mode = 3;
  int xfer_priority = 0, xfer_overlap = 0;
  int max_boards = 8;
  int group_base = 1;
  int sync_group_base = 128;
  std::atomic<int> push_enable{60};
  std::atomic<int> scan_table{0};
  bool readout_threads = false;
  DecodeOptions decode;  // read at each go
  int permit_raw = 0, data_option = 0, suppress_trace = 0;

  int reserve_words() const { return transfer_mode == 4 ? 0 : 8; }
  int usable_bytes() const { return block_bytes - 4 * reserve_words(); }

  // The data receiver; the acquisition threads take a copy at each use.
  std::string server() {
    std::lock_guard<std::mutex> g(server_lock);
    return ts_server;
  }
  std::mutex server_lock;
  std::string ts_server;
  std::atomic<int> ts_port{10305};

  // ---- run ----
  std::atomic<int> run_state{kInitial};
  std::atomic<int> pause_state{kRunning};
  std::atomic<bool> go_released{false};
  std::vector<std::thread> readout;
  int raw_file = -1;

  Board boards[kBoards + 1];  // [1] .. [8]
  SpectrumTable spectra;
  Statistics stats;
};

Program& program();
inline Board& board(int b) { return program().boards[b]; }
inline bool tracing(int level = 1) { return program().DACQ_Trace.get() >= level; }

// ---- start-up and control (dacq_control.cpp) ----
[[noreturn]] void dacq_main();
[[noreturn]] void dacq_control_loop();
int dacq_wait_signal();
void dacq_handle_signal(int signal);
using sigevents::error_report;
void log_line(int severity, const char* text);
// Prints and flushes (the acquisition threads print too).
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- boards (dacq_boards.cpp) ----
uint32_t fpga_read(Board& bd, uint32_t reg);
void fpga_write(Board& bd, uint32_t reg, uint32_t value, int times);
void dacq_setup_boards();
void dacq_configure_boards();
void dacq_start_board(int b);
void dacq_stop_boards();
int dacq_board_data_ready(int b);
int dacq_read_event(int b);
void dacq_release_buffer(int b);
void dacq_dump_registers(int b);

// ---- acquisition and output (dacq_acquire.cpp) ----
void dacq_acquisition_loop(int b);
void dacq_start_readout_threads();
void dacq_join_readout_threads();
void xfer_event(int b, int unused);
void xfer_block(int b);
void dacq_connect_transfer(int b);

// ---- spectra (dacq_spectra.cpp) ----
void dacq_define_spectrum(const char* text);
void dacq_read_spectrum_definitions(const char* path);
void dacq_release_spectrum(const char* name);
void dacq_release_all_spectra();
void dacq_clear_spectra_table();

// ---- statistics (dacq_stats.cpp) ----
void dacq_clear_statistics();
void dacq_publish_statistics();
void dacq_statistics_thread();
void dacq_heartbeat_thread();

}  // namespace plosk::vhsdaq
