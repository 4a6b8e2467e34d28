// The merge program: a worker task of the data-acquisition master.  It takes
// link buffers from its task segment into one queue per link, merges the
// items of all links in time order (merge_engine.h), packs them into output
// blocks (merge_output.h) and sends them on the data link.  The master
// drives it through network variables and SIGUSR1/SIGUSR2; the link tasks
// wake it with SIGIO.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "merge_engine.h"
#include "merge_hist.h"
#include "merge_histogram.h"
#include "merge_output.h"
#include "merge_segment.h"

namespace plosk::merge {

constexpr int kStatsCounters = 4160;  // "MRGE_Stats" and "MRGE_Stats1".."MRGE_Stats64", 64 each
constexpr int kDefaultQueueItems = 491520;
constexpr int kUserEventWords = 256;
constexpr uint32_t kInspectMarker = 0xAA5555AA;

// The build's time stamp in a strftime format.
std::string build_stamp(const char* format);

class MergeProgram : public GroupSink {
 public:
  MergeProgram();
  ~MergeProgram() override;

  // Start-up after the framework's common steps: the segment, the network
  // variables, the output set-up and the statistics.
  void startup();
  // The main loop; never returns.
  [[noreturn]] void merge_server();

  // GroupSink: a group from the engine.
  void hand_on(const uint32_t* words, int nwords) override;

 private:
  // --- start-up and set-up (control) --------------------------------------
  void attach_segment();
  void create_netvars();
  void setup_output();
  void connect_sequence();
  void DACQ_exec();
  void Merge_setup();
  bool Merge_initialise();
  void Merge_zero_counters();
  void DACQ_handle_signal(int sig);
  void usr1_action(int action);
  void usr2_action(int action);
  void inspect_buffer();

  // --- merge state commands --------------------------------------------------
  void Merge_go();
  void Merge_start();
  void Merge_pause();
  void Merge_restart();
  void Merge_stop();
  void Merge_reset();
  void Merge_interrupt();
  void run_merge_once();
  void write_open_group();
  int64_t start_timestamp();

  // --- intake ----------------------------------------------------------------
  void check_for_data();
  mergeseg::link_table* link_table_of(int link);
  bool offer_buffer(int qi, int link, int buffer, bool pending, bool* bad);
  void release(int link, int buffer, bool pending);
  void refill_alive(int link);
  void start_link_alive_thread();
  static void* Merge_LinkPulseThread(void* self);

  bool tracing() const { return DACQ_Trace && *DACQ_Trace == 1; }
  std::string parameter() const;
  int* stat_array(int j);

  Engine engine_;
  OutputWriter writer_;
  std::unique_ptr<BlockSender> sender_;
  std::unique_ptr<MergeHistogrammer> hist_;

  // Task segment and buffer area.
  unsigned char* segment_ = nullptr;
  unsigned char* buffers_ = nullptr;
  int buffer_bytes_ = 0;
  int links_ = 0;
  mergeseg::buffer_table* buffer_table_ = nullptr;

  // Kept network variables.
  int* EXEC_Action = nullptr;
  int* EXEC_Signal = nullptr;
  char* EXEC_Parameter = nullptr;
  uint32_t* EXEC_Response = nullptr;
  int* DACQ_TxEnable = nullptr;
  int* DACQ_Tx2Enable = nullptr;
  int* DACQ_IgnoreNullEvents = nullptr;
  int* DACQ_HistEnable = nullptr;
  int* DACQ_Trace = nullptr;
  int* DACQ_Alive = nullptr;
  int* DACQ_State_var = nullptr;
  int* MRGE_data_State = nullptr;
  int* DACQ_DelayTicks = nullptr;
  int* DACQ_PollTicks = nullptr;
  int* Merge_IsPaused = nullptr;
  int* Merge_RepeatAlive = nullptr;
  int* Merge_DumpIt = nullptr;
  int* Merge_EventCurrent = nullptr;
  int* Merge_LinkAlive[mergeseg::kMaxLinks] = {};
  int* stats_[kStatsCounters / 64] = {};
  // Settings, kept at set-up.
  int* v_PloskWordOrder = nullptr;
  int* v_DontUseSyncs = nullptr;
  int* v_StartFromZero = nullptr;
  int* v_HistogramUseThreads = nullptr;
  int* v_OutputTrace = nullptr;
  int* v_DontLogOlderThan = nullptr;
  int* v_KeepNonMonotonic = nullptr;
  int* v_TimeOrderWindow = nullptr;
  int* v_DontCheckTrigSeq = nullptr;
  int* v_KeepInitialData = nullptr;
  int* v_OutputAll = nullptr;
  int* v_Debug = nullptr;

  // Copies made by Merge_zero_counters.
  int StartFromZero = 0;
  int HistogramUseThreads = 1;  // "Merge_HistogramUseThreads" defaults to 1
  int OutputAll = 0;
  int DumpIt = 0;
  int debug = 0;

  // Output and transfer set-up.
  int block_size_ = 65536;
  int XferMode = 3;
  int format_ = 3;

  // Run state.
  int DACQ_State = 0;
  int PauseState = 0;
  bool has_been_setup_ = false;
  bool event_buffer_made_ = false;

  // Active links (queue index -> link) and inactive ones.
  std::vector<int> aspNums;
  std::vector<int> inactive_;
  int queue_items_ = kDefaultQueueItems;
  std::vector<std::unique_ptr<Item[]>> queue_blocks_;  // by link number
  std::vector<int> queue_block_items_;

  // Intake state by link number.
  int pending_[mergeseg::kMaxLinks] = {};
  int buf_index_[mergeseg::kMaxLinks] = {};
  uint32_t lastseq_[mergeseg::kMaxLinks] = {};
  int no_table_reports_ = 0;
  bool link_reported_[mergeseg::kMaxLinks] = {};
  bool intake_progress_ = false;
  bool intake_left_ = false;
  int refill_ = 5;

  // User event (SIGUSR2 10-12).
  uint32_t user_event_[kUserEventWords] = {};
  int user_event_len_ = 0;
  FILE* raw_storage_ = nullptr;
};

}  // namespace plosk::merge
