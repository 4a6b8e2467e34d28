/*
 * Runs the merge under the orders of the acquisition master. startup maps the shared segment,
 * creates the network variables and wires their addresses into the engine, the output writer and
 * the histogrammer, so its steps depend on their order. DACQ_handle_signal turns SIGUSR1 and
 * SIGUSR2 into numbered actions and SIGIO into a pass of the engine, whose groups come back
 * through hand_on. Two states run side by side: DACQ_State (1 stopped, 2 going) and the engine's
 * data_State, which the Merge_ methods move and publish in MRGE_data_State. A run needs set-up, go
 * and then Merge_start, in this order.
 */
#include "merge_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "merge_input.h"
#include "taskfw.h"
#include "transfer.h"
#include "trelm.h"
#include "versiondate.h"
#include "trusted_files.h"

namespace plosk::merge {

namespace fw = plosk::taskfw;

namespace {

constexpr const char* kName = "MERGE";

// readNetInt that creates the variable and gives its value.
int net_int(const char* name, int index = 0) {
  int v = 0;
  if (readNetInt(name, index, 1, &v) != 0) {
    fw::report(fw::kError, "Network variable %s: %s", name, std::strerror(errno));
    // To the caller a failed read looks like a variable that holds 0, which setup_output, for one,
    // turns into its defaults.
    return 0;
  }
  return v;
}

// Gives the address of the variable itself, not its value: what the master writes later is seen
// through the pointer without another read.
int* kept_int(const char* name, int index = 0) {
  int* p = index == 0 ? getNetIntMem(name) : getNetIntArrayMem(name, index);
  if (!p) {
    // Without it the program cannot follow its master: a start-up failure.
    fw::report(fw::kError, "Network variable %s cannot be had: %s - exiting.", name, std::strerror(errno));
    std::exit(1);
  }
  return p;
}

int* kept_int_set(const char* name, int value) {
  int* p = kept_int(name);
  *p = value;
  return p;
}

std::string net_string(const char* name) {
  // Each call overwrites the static buffer, so the text is returned as a copy. Two threads calling
  // at once would share the buffer.
  static char buf[NETVAR_STRING_SIZE];
  if (readNetString(name, 0, 1, buf) != 0) return "";
  return buf;
}

}  // namespace

std::string build_stamp(const char* format) {
  std::time_t t = versiondate;
  std::tm tm{};
  // UTC, so the stamp does not depend on the time zone of the machine. The text has to fit 47
  // characters and a terminator.
  gmtime_r(&t, &tm);
  char b[48];
  std::strftime(b, sizeof b, format, &tm);
  return b;
}

MergeProgram::MergeProgram()
    : sender_(transfer_library_sender()), hist_(std::make_unique<MergeHistogrammer>()),
      queue_blocks_(mergeseg::kMaxLinks), queue_block_items_(mergeseg::kMaxLinks, 0) {
  // The engine passes finished groups to its sink, which brings them to hand_on.
  engine_.sink = this;
  // The writer only borrows the sender; sender_ owns it and has to outlive the writer's last send.
  writer_.sender = sender_.get();
}

MergeProgram::~MergeProgram() {
  if (raw_storage_) std::fclose(raw_storage_);
}

// Gives the start of the 64-counter array that holds counter j, not the counter itself: j = 130
// gives stats_[2], where the counter is element 130 % 64 = 2. There is no range check, so j has to
// lie in 0 to kStatsCounters - 1.
int* MergeProgram::stat_array(int j) { return stats_[j / 64]; }

// "EXEC_Parameter" as a text of this process: the variable's element may
// lack its terminator when another process wrote it.
std::string MergeProgram::parameter() const {
  return std::string(EXEC_Parameter, strnlen(EXEC_Parameter, NETVAR_STRING_SIZE));
}

// --- start-up ----------------------------------------------------------------

void MergeProgram::attach_segment() {
  using namespace mergeseg;
  segment_ = static_cast<unsigned char*>(fw::alloc_data_area(fw::shmkey, kSegmentSize));
  // The segment begins with the status table, read as 32-bit words at the indices mergeseg names.
  const int32_t* status = reinterpret_cast<const int32_t*>(segment_);
  int kib = status[kBufferKiB];
  int links = status[kLinksConfigured];
  // The master's status table describes the buffer area; values that
  // describe none are refused before anything is mapped or indexed.
  if (kib <= 0 || kib > 65536 || links <= 0 || links > kMaxLinks) {
    fw::report(fw::kError, "Status table: link buffers of %d KiB on %d links describe no buffer area", kib, links);
    fw::simple_message(fw::kError, "mmap failed - This must be fixed - exiting.");
    std::exit(1);
  }
  int32_t bt = status[kBufferTableOffset];
  // The offset has to lie past the status words, on a word boundary, with the whole table inside
  // the segment. The lower bound is tested first, so a negative offset never reaches the
  // conversion to unsigned.
  if (bt < kStatusWords * 4 || bt % 4 != 0 || uint64_t(bt) + sizeof(buffer_table) > kSegmentSize) {
    fw::report(fw::kError, "Status table: buffer table offset %d lies outside the segment - exiting.", bt);
    std::exit(1);
  }
  buffer_table_ = reinterpret_cast<buffer_table*>(segment_ + bt);
  // Cannot overflow: kib is at most 65536 here, which gives 67108864 bytes.
  buffer_bytes_ = kib * 1024;
  links_ = links;
  // The link buffers are an area of their own under the next key, 11001 for a segment key of
  // 11000.
  buffers_ = static_cast<unsigned char*>(fw::alloc_data_area(fw::shmkey + 1, buffer_area_size(kib, links)));
  fw::set_buffer_table(buffer_table_, links * kBuffersPerLink);
  // The two message masks are copied once; a later change in the status table does not reach these
  // variables from here.
  fw::msg_logging_level = static_cast<uint32_t>(status[kLoggingMask]);
  fw::msg_reporting_level = static_cast<uint32_t>(status[kReportingMask]);
}

void MergeProgram::create_netvars() {
  fw::simple_message(fw::kInformation, "Creating NetVars #2");
  // Publishes the process number for the master; the terminate action of usr2_action sets it back
  // to 0.
  assignNetInt("PID_EXEC", 0, 1, fw::mypid);
  assignNetString("EXEC_ID", 0, 1, "");
  // Both are cleared so that an order left from an earlier process is not taken as a new one.
  EXEC_Action = kept_int_set("EXEC_Action", 0);
  EXEC_Signal = kept_int_set("EXEC_Signal", 0);
  EXEC_Parameter = getNetStringMem("EXEC_Parameter");
  assignNetBlock("EXEC_Response", 0, 4000, 0);
  EXEC_Response = static_cast<uint32_t*>(getNetBlockMem("EXEC_Response"));
  if (!EXEC_Parameter || !EXEC_Response) {
    fw::report(fw::kError, "Network variables EXEC_Parameter/EXEC_Response cannot be had: %s - exiting.",
               std::strerror(errno));
    std::exit(1);
  }
  // The values of this and the similar bare calls below are dropped: the calls are made so that
  // the variables exist for others to set.
  net_string("TS_Server");
  net_int("TS_Port");
  net_string("TS2_Server");
  net_int("TS2_Port");
  DACQ_TxEnable = kept_int("DACQ_TxEnable");
  DACQ_Tx2Enable = kept_int("DACQ_Tx2Enable");
  DACQ_IgnoreNullEvents = kept_int("DACQ_IgnoreNullEvents");
  DACQ_HistEnable = kept_int("DACQ_HistEnable");
  assignNetInt("DACQ_SpectraMapped", 0, 1, 0);
  DACQ_Trace = kept_int("DACQ_Trace");
  DACQ_Alive = kept_int("DACQ_Alive");
  *DACQ_Alive += 1;
  DACQ_State_var = kept_int_set("DACQ_State", 0);
  MRGE_data_State = kept_int("MRGE_data_State");
  DACQ_DelayTicks = kept_int("DACQ_DelayTicks");
  // Zero counts as not set and gets a default; a value already there is kept.
  if (*DACQ_DelayTicks == 0) *DACQ_DelayTicks = 200;
  DACQ_PollTicks = kept_int("DACQ_PollTicks");
  if (*DACQ_PollTicks == 0) *DACQ_PollTicks = 10;
  net_int("Output_BufferSize");
  net_int("Format_Option");
  net_int("Xfer_Option");
  net_int("Xfer_Priority");
  net_int("Xfer_Overlap");
  if (net_int("MRGE_StatsTime") == 0) assignNetInt("MRGE_StatsTime", 0, 1, 1);
  net_int("Merge_RepeatAlive");
  net_int("Merge_LinksAvailable");
  net_int("Merge_DumpIt");
  net_int("Merge_Buffer_Length");
  net_int("Merge_Debug");
  Merge_IsPaused = kept_int("Merge_IsPaused");
  net_int("Merge_HasBeenSetup");
  unsigned long ul = 0;
  readNetULong("Merge_InitialTimeStamp", 0, 1, &ul);
  net_string("RawDataStorage");
  net_string("DACQ_SpectraNames");
  for (const char* n : {"DACQ_TxInit", "DACQ_HistMode", "DACQ_UseGroup", "DACQ_RawMode", "DACQ_RdOutEnable",
                        "DACQ_TestMode", "DACQ_DebugMode1", "DACQ_DebugMode2", "DACQ_DebugMode3", "DACQ_DebugMode4",
                        "DACQ_ReadOutOption", "DACQ_FlushEnable", "DACQ_PushEnable", "Xfer_BlockMode", "PrintIt"})
    net_int(n);
}

void MergeProgram::setup_output() {
  int requested = net_int("Output_BufferSize");
  int size;
  // A request of 1 to 1024 is in KiB and a larger one in bytes: 16 gives 16384, and 16384 gives
  // the same. 65 KiB would be 66560 bytes, more than a buffer holds, and falls back to 65536
  // below.
  if (requested == 0) size = 65536;
  else if (requested >= 1 && requested <= 1024) size = requested * 1024;
  else size = requested;
  // The output buffers hold 64 KiB each: a larger block would be sent from
  // beyond its buffer.
  if (size < 0 || size > kOutputBufferBytes) {
    fw::report(fw::kWarning, "Output_BufferSize %d gives no block the output buffers can hold: blocks of %d bytes used",
               requested, kOutputBufferBytes);
    size = kOutputBufferBytes;
  }
  int format = net_int("Format_Option");
  if (format == 0) format = 3;
  if (format < 1 || format > 4) {
    fw::report(fw::kWarning, "Format_Option %d is no output format: format 3 used", format);
    format = 3;
  }
  int option = net_int("Xfer_Option");
  OutputConfig c;
  // Options 0 and 3 both give mode 3, and 4, 5 and 6 stand for themselves. Anything else gives
  // mode 1.
  switch (option) {
    case 0:
    case 3: XferMode = 3; break;
    case 4: XferMode = 4; break;
    case 5: XferMode = 5; break;
    case 6: XferMode = 6; break;
    default: XferMode = 1; break;
  }
  // Mode 5 has a fixed block size, whatever was requested; this has to come before the lengths are
  // worked out from size.
  if (XferMode == 5) size = 16384;
  c.format = format;
  c.xfer_mode = XferMode;
  c.buffer_offset = XferMode == 4 ? 0 : 32;
  // The 32 bytes kept in front of the data come out of the block size, so offset and data together
  // stay within the buffer: 16384 leaves 16352 usable bytes. Mode 4 keeps no room in front and
  // uses the whole size.
  c.data_length = XferMode == 4 ? size : size - 32;
  block_size_ = size;
  format_ = format;
  writer_.configure(c);
  writer_.shared.tx_enable = DACQ_TxEnable;
  writer_.shared.tx2_enable = DACQ_Tx2Enable;
  writer_.shared.ignore_null = DACQ_IgnoreNullEvents;
  writer_.shared.trace = DACQ_Trace;
  std::printf("Output buffer length = %d; format option = %d; transfer option = %d\n", c.data_length, format, XferMode);
  // Written back so that the variables show the format and mode in use, not what was asked for.
  assignNetInt("Format_Option", 0, 1, format);
  assignNetInt("Xfer_Option", 0, 1, XferMode);
}

void MergeProgram::startup() {
  // attach_segment comes first because it sets the message levels, and create_netvars precedes
  // setup_output, which copies the variable pointers into the writer.
  attach_segment();
  create_netvars();
  setup_output();
  fw::simple_message(fw::kInformation, "NetVars created and initialised");
  stats_[0] = getNetIntArrayMem("MRGE_Stats", 63) - 63;
  for (int a = 1; a < kStatsCounters / 64; ++a) {
    char name[32];
    std::snprintf(name, sizeof name, "MRGE_Stats%d", a);
    // Asks for the last element and steps back 63, so that the result is the start of an array
    // with all 64 elements present.
    int* last = getNetIntArrayMem(name, 63);
    stats_[a] = last ? last - 63 : nullptr;
  }
  for (int a = 0; a < kStatsCounters / 64; ++a) {
    if (!stats_[a]) {
      fw::report(fw::kError, "Statistics counters cannot be had: %s - exiting.", std::strerror(errno));
      std::exit(1);
    }
    // The counters start from 0 with each process, whatever an earlier one left in the variables.
    for (int i = 0; i < 64; ++i) stats_[a][i] = 0;
  }
  // Engine, writer and histogrammer count in the same first array, so their counter numbers share
  // one range of 0 to 63.
  engine_.shared.stats = stats_[0];
  writer_.shared.stats = stats_[0];
  engine_.shared.run_state = DACQ_State_var;
  hist_->shared.hist_enable = DACQ_HistEnable;
  hist_->shared.trace = DACQ_Trace;
  hist_->shared.stats = stats_[0];
  // These two point at settings of this process. When Merge_zero_counters changes them, the
  // histogrammer sees the new value without being told.
  hist_->shared.use_threads = &HistogramUseThreads;
  hist_->shared.word_order = &engine_.settings.PloskWordOrder;
  fw::simple_message(fw::kInformation, "MRGE Stats created and initialised");
}

void MergeProgram::connect_sequence() {
  std::string server = net_string("TS_Server");
  int port = net_int("TS_Port");
  if (port < 0 || port > 65535) {
    fw::report(fw::kWarning, "TS_Port %d is no port: the transfer library's default is used", port);
    port = 0;
  }
  // The library calls act on the selected slot, so slot 0 is chosen before its settings are made.
  // All settings come before transferInit.
  transferSetUser(0);
  transferBlockSize(block_size_);
  transferMode(XferMode);
  // Port 0 means no choice was made and leaves the library's own port in place.
  if (port != 0) transferPort(port);
  transferUseOverlap(net_int("Xfer_Overlap"));
  transferNice(net_int("Xfer_Priority"));
  int r = transferInit(server.c_str());
  // Only in mode 4 does a failed start switch the output off; in the other modes DACQ_TxEnable
  // keeps its value and later sends report their own failures.
  if (r != 0 && XferMode == 4) *DACQ_TxEnable = 0;
}

void MergeProgram::DACQ_exec() {
  std::fprintf(stderr, "%s Program Release %s (%s) starting\n", kName, "V3/x86_64",
               build_stamp("%b %e %Y %H:%M:%S").c_str());
  Merge_EventCurrent = nullptr;
  event_buffer_made_ = false;
  // A failed set-up does not end the program: the master can mend the variables and order set-up
  // again with SIGUSR1 action 3.
  Merge_setup();
  DACQ_State = 0;
  *DACQ_State_var = 0;
  // Mode 4 makes no connection here; the connection is then left to SIGUSR2 action 3.
  if (XferMode != 4) {
    std::string server = net_string("TS_Server");
    if (!server.empty()) {
      std::printf("Data Acquisition using tape server %s on port %d\n", server.c_str(), net_int("TS_Port"));
      std::printf("Initialising communication with tape server\n");
      connect_sequence();
    } else {
      std::printf("Data Acquisition without tape server\n");
      *DACQ_TxEnable = 0;
    }
  }
  std::printf("%s now ready to be initialised and started\n", kName);
  std::fflush(stdout);
}

// --- set-up ---------------------------------------------------------------------

bool MergeProgram::Merge_initialise() {
  using mergeseg::kMaxLinks;
  hist_->Merge_HistogramThread_Init();
  net_int("PrintIt");
  // Every link starts as empty and not full. The engine gets the address of each flag below and so
  // can update it directly.
  assignNetInt("Merge_Full", 0, kMaxLinks, 0);
  assignNetInt("Merge_Empty", 0, kMaxLinks, 1);
  for (int i = 0; i < kMaxLinks; ++i) {
    engine_.shared.full[i] = getNetIntArrayMem("Merge_Full", i);
    engine_.shared.empty[i] = getNetIntArrayMem("Merge_Empty", i);
  }
  int units = net_int("Merge_Buffer_Length");
  // Each queue holds at most 2^28 items (2 GiB).
  if (units < 0 || units > (1 << 18)) {
    fw::report(fw::kWarning, "Merge_Buffer_Length %d is out of range: %d items per queue used", units, kDefaultQueueItems);
    units = 0;
  }
  // The variable counts in units of 1024 items, so 4 gives queues of 4096 items; 0 selects the
  // default.
  queue_items_ = units == 0 ? kDefaultQueueItems : units * 1024;
  int dbg = net_int("Merge_Debug");
  // Debugging stays on if either the variable or an earlier set-up had it on, and the variable is
  // brought into line. Switching it off is left to Merge_zero_counters.
  if (dbg || debug) {
    debug = 1;
    assignNetInt("Merge_Debug", 0, 1, 1);
  }
  std::printf("Merge: debugging initialised: %s.\n", debug ? "on" : "off");
  // Set-up puts these four back to their defaults, so the master's own choices have to be written
  // after set-up. They are then taken over by Merge_zero_counters at the next reset.
  assignNetInt("DACQ_PloskWordOrder", 0, 1, 0);
  assignNetInt("Merge_DontUseSyncs", 0, 1, 0);
  assignNetInt("Merge_StartFromZero", 0, 1, 0);
  assignNetInt("Merge_HistogramUseThreads", 0, 1, 1);
  v_PloskWordOrder = kept_int("DACQ_PloskWordOrder");
  v_DontUseSyncs = kept_int("Merge_DontUseSyncs");
  v_StartFromZero = kept_int("Merge_StartFromZero");
  v_HistogramUseThreads = kept_int("Merge_HistogramUseThreads");
  v_OutputTrace = kept_int("Merge_OutputTrace");
  v_DontLogOlderThan = kept_int("Merge_DontLogOlderThan");
  v_KeepNonMonotonic = kept_int("Merge_KeepNonMonotonic");
  v_TimeOrderWindow = kept_int("Merge_TimeOrderWindow");
  v_DontCheckTrigSeq = kept_int("Merge_DontCheckTrigSeq");
  v_KeepInitialData = kept_int("Merge_KeepInitialData");
  v_OutputAll = kept_int("Merge_OutputAll");
  v_Debug = kept_int("Merge_Debug");
  // Passed as an address, so unlike the settings copied in Merge_zero_counters a change counts at
  // once.
  engine_.shared.keep_initial_data = v_KeepInitialData;

  Merge_EventCurrent = getNetIntMem("Merge_EventCurrent");
  if (!Merge_EventCurrent) {
    std::fprintf(stderr, "Could not get \"Event Buffer Current\" netint %s: %s\n", "Merge_EventCurrent",
                 std::strerror(errno));
    return false;
  }
  if (!getNetIntMem("Merge_EventBuffer")) {
    std::fprintf(stderr, "Could not get \"Event Buffer\" netint %s: %s\n", "Merge_EventBuffer", std::strerror(errno));
    return false;
  }
  engine_.shared.event_current = Merge_EventCurrent;
  if (!event_buffer_made_) {
    // The event buffer is memory of this process; it is made once and kept.
    std::fprintf(stderr, "%s: opening buffer for %s, size 0x%x\r\n", "Merge", "Merge_EventBuffer", 2 * kEventSlots * 4);
    std::fprintf(stderr, "%s: returning merge memory at virtual %p\r\n", "Merge",
                 static_cast<const void*>(engine_.event_buffer()));
    event_buffer_made_ = true;
  }
  std::printf("Event Buffer virtual address: %p\n", static_cast<const void*>(engine_.event_buffer()));

  // Both lists are rebuilt from the variables at each set-up. The links come out in ascending
  // order, and a link's place in aspNums is its queue number in the engine.
  aspNums.clear();
  inactive_.clear();
  for (int i = 0; i < kMaxLinks; ++i) {
    if (net_int("Merge_AspsInUse", i) != 0) aspNums.push_back(i);
    else inactive_.push_back(i);
  }
  if (static_cast<int>(aspNums.size()) > links_) {
    std::printf("Attempt to initialise too many asps (%d link%s available)\n", links_, links_ == 1 ? "" : "s");
    aspNums.clear();
    inactive_.clear();
    // Hands the engine an empty set of queues, so that it does not go on with those of an earlier
    // set-up. The other failures below do the same.
    engine_.Merge_initialiseQueues(nullptr, nullptr, 0, 1);
    return false;
  }
  if (aspNums.empty()) {
    std::printf("No asps to initialise\n");
    inactive_.clear();
    engine_.Merge_initialiseQueues(nullptr, nullptr, 0, 1);
    return false;
  }
  std::string line = "Merge: initialising for " + std::to_string(aspNums.size()) + " asp" +
                     (aspNums.size() == 1 ? "" : "s") + ": ";
  for (int l : aspNums) line += std::to_string(l) + " ";
  std::printf("%s\n", line.c_str());
  std::vector<Item*> blocks;
  for (int l : aspNums) {
    char name[32];
    std::snprintf(name, sizeof name, "asp%d_Data", l);
    size_t bytes = static_cast<size_t>(queue_items_) * sizeof(Item);
    // A link's block is kept from one set-up to the next as long as the queue length is unchanged;
    // only a new link or a new length costs an allocation.
    if (!queue_blocks_[l] || queue_block_items_[l] != queue_items_) {
      std::fprintf(stderr, "%s: opening buffer for %s, size 0x%zx\r\n", "Merge", name, bytes);
      // With nothrow a failed allocation gives null and is reported, where a plain new would
      // throw. The new block is allocated before reset frees the old one, so for a moment both
      // take up memory.
      queue_blocks_[l].reset(new (std::nothrow) Item[static_cast<size_t>(queue_items_)]);
      if (!queue_blocks_[l]) {
        queue_block_items_[l] = 0;
        std::fprintf(stderr, "%s: could not get ASP Data buffer (%s%d)\n", "Merge", "asp", l);
        engine_.Merge_initialiseQueues(nullptr, nullptr, 0, 1);
        return false;
      }
      queue_block_items_[l] = queue_items_;
      queue_blocks_[l][0].w0 = 0x12345678;
      std::fprintf(stderr, "%s: returning merge memory at virtual %p\r\n", "Merge", static_cast<void*>(queue_blocks_[l].get()));
    }
    Item* b = queue_blocks_[l].get();
    std::fprintf(stderr, "ASP Data buffer %d (asp%d), length %lu (0x%lx) bytes mapped at: %p - %p\n", l, l,
                 static_cast<unsigned long>(bytes), static_cast<unsigned long>(bytes), static_cast<void*>(b),
                 static_cast<void*>(reinterpret_cast<char*>(b) + bytes));
    blocks.push_back(b);
  }
  // Passes blocks and link numbers in the same order. The engine works on these blocks without
  // owning them, so they have to stay in queue_blocks_ while it uses them.
  if (engine_.Merge_initialiseQueues(blocks.data(), aspNums.data(), static_cast<int>(aspNums.size()), queue_items_) != 0) {
    std::fprintf(stderr, "%s: could not initialise Queues\n", "Merge");
    return false;
  }
  for (size_t i = 0; i < aspNums.size(); ++i)
    std::printf("Queue %zu (asp%d) starts at %p\n", i, aspNums[i], static_cast<void*>(engine_.queue(int(i)).start));
  for (int l = 0; l < kMaxLinks; ++l) pending_[l] = 0;
  return true;
}

// Besides resetting the link flags, this is where the master's settings are taken over. They are
// copied at set-up and reset only, so a change made during a run does not alter the run.
void MergeProgram::Merge_zero_counters() {
  for (int i = 0; i < mergeseg::kMaxLinks; ++i) {
    if (engine_.shared.full[i]) *engine_.shared.full[i] = 0;
    if (engine_.shared.empty[i]) *engine_.shared.empty[i] = 1;
  }
  Settings& s = engine_.settings;
  // Copies and prints only when the value differs, so the log shows changes alone. A null pointer,
  // for a variable not yet had, leaves the setting as it is.
  auto copy = [](int* from, int& to, const char* text) {
    if (from && *from != to) {
      to = *from;
      std::printf(text, to);
      std::printf("\n");
    }
  };
  copy(v_PloskWordOrder, s.PloskWordOrder, "Merge: PloskWordOrder set to %d");
  copy(v_KeepNonMonotonic, s.KeepNonMonotonic, "Merge: KeepNonMonotonic set to %d");
  copy(v_StartFromZero, StartFromZero, "Merge: StartFromZero set to %d");
  copy(v_DontUseSyncs, s.DontUseSyncs, "Merge: DontUseSyncs set to %d");
  copy(v_DontLogOlderThan, s.DontLogOlderThan, "Merge: DontLogOlderThan set to %d");
  copy(v_OutputTrace, s.OutputTrace, "Merge: OutputTrace set to %d");
  if (v_HistogramUseThreads && *v_HistogramUseThreads != HistogramUseThreads) {
    HistogramUseThreads = *v_HistogramUseThreads;
    std::printf("Merge: Histogramming%s using threads\n", HistogramUseThreads ? "" : " not");
  }
  if (v_OutputAll && *v_OutputAll != OutputAll) {
    OutputAll = *v_OutputAll;
    std::printf("Merge: OutputAll set to %d\n", OutputAll);
  }
  copy(v_TimeOrderWindow, s.TimeOrderWindow, "Merge: TimeOrderWindow set to %d");
  copy(v_DontCheckTrigSeq, s.DontCheckTrigSeq, "Merge: DontCheckTrigSeq set to %d");
  copy(Merge_DumpIt, DumpIt, "Merge: DumpIt set to %d");
  if (v_Debug && *v_Debug != debug) {
    debug = *v_Debug;
    std::printf("Merge: debugging now %s.\n", debug ? "on" : "off");
  }
  std::fflush(stdout);
}

void MergeProgram::Merge_setup() {
  // On failure the engine's state is not touched, and Merge_HasBeenSetup tells the master that
  // there is nothing to run.
  has_been_setup_ = Merge_initialise();
  if (!has_been_setup_) {
    std::fprintf(stderr, "************ Merge input buffers not yet set up ************\n");
  } else {
    Merge_zero_counters();
    engine_.data_State = OUTPUT_HALTED;
    *MRGE_data_State = OUTPUT_HALTED;
    *Merge_IsPaused = 0;
    std::printf("%s Merge setup complete\n", kName);
  }
  assignNetInt("Merge_HasBeenSetup", 0, 1, has_been_setup_ ? 1 : 0);
  std::fflush(stdout);
}

// --- merge state commands -----------------------------------------------------------

int64_t MergeProgram::start_timestamp() {
  if (StartFromZero) return 0;
  unsigned long ul = 0;
  readNetULong("Merge_InitialTimeStamp", 0, 1, &ul);
  // The variable holds the upper part of the time stamp, without its lowest 16 bits: 0x12 becomes
  // 0x120000. Only 32 bits of it are used, so the result stays below 2^48.
  return static_cast<int64_t>(static_cast<uint32_t>(ul)) * 65536;
}

void MergeProgram::run_merge_once() {
  // The engine takes the current state and returns the next one, which is published at once for
  // the master.
  engine_.data_State = engine_.Merge_mergeStreams(engine_.data_State);
  *MRGE_data_State = engine_.data_State;
}

void MergeProgram::write_open_group() {
  // An empty group is no event: a run without items leaves its block unsent.
  if (engine_.items_in_group() > 0) engine_.hand_on_group();
}

void MergeProgram::Merge_go() {
  // Go only arms the merge: no time stamp is looked for until Merge_start moves the state on from
  // WANT_INITIAL_TIMESTAMP.
  if (engine_.data_State != OUTPUT_HALTED) return;
  net_int("Verbose1");
  net_int("Verbose2");
  net_int("Verbose3");
  engine_.data_State = WANT_INITIAL_TIMESTAMP;
  *MRGE_data_State = engine_.data_State;
  *Merge_IsPaused = 0;
  std::printf("Merge state now Going\n");
}

void MergeProgram::Merge_start() {
  if (engine_.data_State != WANT_INITIAL_TIMESTAMP) return;
  engine_.StartTime = start_timestamp();
  // LastTime starts level with StartTime, so that a pause and resume before any item is merged
  // continues from the start of this run and not from an earlier one.
  engine_.LastTime = engine_.StartTime;
  std::printf("Merge: Searching for timestamp %llx or greater\n", static_cast<unsigned long long>(engine_.StartTime));
  // Words left from an earlier run must not get into the first group.
  engine_.empty_event_buffer();
  if (Merge_EventCurrent) *Merge_EventCurrent = 0;
  engine_.data_State = WANT_FIRST_SYNC;
  *MRGE_data_State = engine_.data_State;
  *Merge_IsPaused = 0;
  engine_.logStart = 1;
}

void MergeProgram::Merge_pause() {
  int st = engine_.data_State;
  // Relies on the order of the state values: those from WANT_FIRST_SYNC to READY_FOR_DATA have to
  // stay contiguous. The same order calls pause and resume, told apart by the state.
  if (st >= WANT_FIRST_SYNC && st <= READY_FOR_DATA) {
    // First merge what is queued, then write the open group, then send the block; in any other
    // order the last items would miss the block sent at the pause.
    run_merge_once();
    write_open_group();
    writer_.xfer_block(0);
    engine_.data_State = OUTPUT_PAUSED;
    *MRGE_data_State = engine_.data_State;
    *Merge_IsPaused = 1;
    std::printf("Merge state now Paused\n");
  } else if (st == OUTPUT_PAUSED) {
    // Resuming drops what was queued during the pause. The search starts one past the last time
    // handled, for example at 0x1001 after 0x1000, so that no time is written twice.
    engine_.empty_queues();
    engine_.StartTime = engine_.LastTime + 1;
    std::printf("Merge: Restarting from timestamp %llx or greater\n", static_cast<unsigned long long>(engine_.StartTime));
    engine_.empty_event_buffer();
    engine_.data_State = WANT_FIRST_SYNC;
    *MRGE_data_State = engine_.data_State;
    *Merge_IsPaused = 0;
  }
}

void MergeProgram::Merge_restart() {
  int st = engine_.data_State;
  // Accepts a paused merge as well as a running one, but not one that is halted or still waiting
  // for Merge_start.
  if (st < WANT_FIRST_SYNC || st > OUTPUT_PAUSED) return;
  run_merge_once();
  write_open_group();
  writer_.xfer_block(0);
  engine_.empty_queues();
  // Goes back to the configured start time, where a resume in Merge_pause continues after
  // LastTime.
  engine_.StartTime = engine_.LastTime = start_timestamp();
  std::printf("Merge: Restarting from timestamp %llx or greater\n", static_cast<unsigned long long>(engine_.StartTime));
  engine_.empty_event_buffer();
  engine_.data_State = WANT_FIRST_SYNC;
  *MRGE_data_State = engine_.data_State;
  *Merge_IsPaused = 0;
}

void MergeProgram::Merge_stop() {
  // In the other states no group is being built, so there is nothing to finish. The block is not
  // sent here: usr1_action does that after adding the stop marker.
  if (engine_.data_State == READY_FOR_DATA) {
    run_merge_once();
    write_open_group();
  }
  engine_.data_State = OUTPUT_HALTED;
  *MRGE_data_State = engine_.data_State;
  *Merge_IsPaused = 0;
  std::printf("Merge state now Stopped\n");
}

void MergeProgram::Merge_reset() {
  if (!has_been_setup_) {
    std::fprintf(stderr, "************ Merge input buffers not yet set up ************\n");
    return;
  }
  // Queued items are thrown away, not merged, and the open group is not written.
  engine_.empty_queues();
  Merge_zero_counters();
  engine_.data_State = OUTPUT_HALTED;
  *MRGE_data_State = engine_.data_State;
  *Merge_IsPaused = 0;
  std::printf("%s Merge reset complete\n", kName);
}

void MergeProgram::Merge_interrupt() {
  // Data signals count only while the run is going; in any other state the items stay queued.
  if (*DACQ_State_var != 2) return;
  run_merge_once();
}

void MergeProgram::hand_on(const uint32_t* words, int nwords) {
  // The spectra are filled first, and independently of the output: a group is histogrammed even
  // when transmission is off.
  if (*DACQ_HistEnable) hist_->Mergehistogram_data(words, nwords);
  // Code 0 means stream 0 and an ordinary group, not a marker.
  writer_.xfer_event(0, words, nwords);
}

// --- commands -------------------------------------------------------------------------

void MergeProgram::DACQ_handle_signal(int sig) {
  if (sig == SIGUSR1 || sig == SIGUSR2) {
    // The acquire load keeps later reads, such as that of EXEC_Parameter, from being done before
    // the action number is read.
    int action = std::atomic_ref<int>(*EXEC_Action).load(std::memory_order_acquire);
    if (tracing()) std::printf("received %s - action %d\n", sig == SIGUSR1 ? "SIGUSR1" : "SIGUSR2", action);
    if (sig == SIGUSR1) usr1_action(action);
    else usr2_action(action);
    std::fflush(stdout);
    // Cleared only after the action is done, and EXEC_Action last. With the release stores, a
    // master that sees the zero with an acquire load also sees the results, such as EXEC_Response.
    std::atomic_ref<int>(*EXEC_Signal).store(0, std::memory_order_release);
    std::atomic_ref<int>(*EXEC_Action).store(0, std::memory_order_release);
    return;
  }
  if (sig == SIGIO) {
    // While PauseState is set the merge is skipped, but the signal is still acknowledged.
    if (!PauseState) Merge_interrupt();
    // Only its own number is cleared, so that a SIGUSR1 or SIGUSR2 order still waiting in
    // EXEC_Signal is not lost.
    if (*EXEC_Signal == SIGIO) *EXEC_Signal = 0;
    return;
  }
  std::printf("Unexpected signal received (%d)\n", sig);
  std::fflush(stdout);
}

void MergeProgram::usr1_action(int action) {
  switch (action) {
    case 1: {  // stop
      // Noted before the state changes, since only a stop that ends a run has data to finish.
      bool was_going = DACQ_State == 2;
      DACQ_State = 1;
      *DACQ_State_var = 1;
      PauseState = 0;
      if (was_going) {
        Merge_stop();
        // The run's spectra are complete when the stop is acknowledged.
        hist_->Mergehistogram_flush();
        // The stop marker has to follow the group written by Merge_stop and come before
        // xfer_block, which sends the partly filled block.
        writer_.xfer_event(1, nullptr, 0);
        writer_.xfer_block(0);
        // Collects children that have ended, such as the one forked by SIGUSR2 action 5, without
        // waiting for those still running.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
      }
      break;
    }
    case 2:  // go
      PauseState = 0;
      // Go is accepted only when stopped; a second go during a run changes nothing but PauseState.
      if (DACQ_State == 1) {
        Merge_go();
        DACQ_State = 2;
        *DACQ_State_var = 2;
        // Begins the new block before the go marker is written; the other way round, the marker
        // would be wiped out.
        writer_.start_run();
        writer_.xfer_event(2, nullptr, 0);
      }
      break;
    case 3:  // set-up
      // No set-up during a run, because it replaces the queues. The state becomes 1 whether or not
      // the set-up succeeds; Merge_HasBeenSetup gives the outcome.
      if (DACQ_State != 2) {
        Merge_setup();
        *DACQ_State_var = 1;
      }
      break;
    case 4: hist_->Merge_Get_spectra(parameter().c_str()); break;
    case 8: hist_->Merge_UnGet_spectra(); break;
    case 9:  // reset
      // Unlike stop, reset sends no block and no stop marker, even when a run was going.
      DACQ_State = 1;
      *DACQ_State_var = 1;
      Merge_reset();
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      break;
    case 10: hist_->Merge_Get_spectrum(parameter().c_str()); break;
    case 11: hist_->Merge_UnGet_spectrum(parameter().c_str()); break;
    case 12:
      // Only values below 100 are raised: the default poll time of 10 becomes 20000, while the
      // default delay of 200 is kept.
      if (*DACQ_PollTicks < 100) *DACQ_PollTicks = 20000;
      if (*DACQ_DelayTicks < 100) *DACQ_DelayTicks = 2000;
      std::printf("Hardware configuration cleared\n");
      break;
    case 16: hist_->Merge_Forget_spectra(); break;
    // Accepted without effect and without the message for unknown actions.
    case 0: case 5: case 6: case 7: case 13: case 17: case 18: break;
    default: std::printf("Undefined action requested SIGUSR1 (%d)\n", action); break;
  }
}

void MergeProgram::usr2_action(int action) {
  const bool going = DACQ_State == 2;
  switch (action) {
    case 1:
      transferSetUser(0);
      transferClose();
      if (XferMode == 4) *DACQ_TxEnable = 0;
      break;
    case 2:
      transferSetUser(1);
      transferClose();
      // Slot 0 is selected again, as the other calls here leave it.
      transferSetUser(0);
      break;
    case 3: {
      std::string server = net_string("TS_Server");
      std::printf("Initialising communication with tape server %s on port %d\n", server.c_str(), net_int("TS_Port"));
      std::fflush(stdout);
      connect_sequence();
      break;
    }
    case 4: std::printf("End of configuration\n"); break;
    case 5: {
      pid_t p = fork();
      // _exit ends the child without flushing its copy of the parent's output buffers, which would
      // print text twice. The child is collected at the next stop or reset.
      if (p == 0) _exit(16);
      break;
    }
    // A toggle; stop and go both clear it again.
    case 7: PauseState = !PauseState; break;
    case 8: {
      std::string path = net_string("RawDataStorage");
      if (raw_storage_) {
        std::fclose(raw_storage_);
        raw_storage_ = nullptr;
      }
      // Nothing is ever written to this file, so an existing non-empty file
      // (of whatever name a variable gives) is left as it is; never through
      // a link, never a file of another user.
      std::string why;
      int fd = plosk::files::create_file(path.c_str(), O_WRONLY, 0644, why);
      struct stat st {};
      // The test is made on the open descriptor, so it concerns the very file that was opened,
      // whatever the path names by then.
      if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size > 0) {
        close(fd);
        std::printf("Raw data storage %s exists and is not empty: not opened\n", path.c_str());
        break;
      }
      // From here on the stream owns the descriptor and fclose closes it; if fdopen fails, the
      // descriptor is closed separately below.
      if (fd >= 0) raw_storage_ = fdopen(fd, "w");
      if (!raw_storage_) {
        if (fd >= 0) close(fd);
        std::printf("Raw data storage on %s cannot be opened: %s\n", path.c_str(),
                    why.empty() ? std::strerror(errno) : why.c_str());
        break;
      }
      std::printf("Raw data storage on %s (%p)\n", path.c_str(), static_cast<void*>(raw_storage_));
      break;
    }
    case 9:
      if (raw_storage_) {
        std::fclose(raw_storage_);
        raw_storage_ = nullptr;
      }
      break;
    case 10:
      if (going) user_event_len_ = 0;
      break;
    case 11:
      // The words replace the earlier user event and are limited to kUserEventWords. Action 10
      // empties the event, 11 fills it and 12 sends it, each only during a run.
      if (going) parse_hex_words(parameter().c_str(), user_event_, &user_event_len_, kUserEventWords);
      break;
    case 12:
      // The user event goes out as a group of its own; the group the merge
      // is filling stays as it is.
      if (going) hand_on(user_event_, user_event_len_);
      break;
    case 13: transferSetVerbose(1); break;
    case 14: transferSetVerbose(0); break;
    case 16: Merge_start(); break;
    case 17: Merge_pause(); break;
    case 18: Merge_restart(); break;
    case 19: inspect_buffer(); break;
    case 20:
    case 21: {
      transferSetUser(action == 20 ? 0 : 1);
      int s = transferStatus();
      transferSetUser(0);
      // The status goes back to the master as decimal text in EXEC_Parameter, overwriting the
      // request's parameter.
      std::snprintf(EXEC_Parameter, NETVAR_STRING_SIZE, "%d", s);
      if (XferMode == 4 && s == 0) *DACQ_TxEnable = 0;
      break;
    }
    case 22:
      std::printf("Terminated at your request\n");
      std::printf("%s Data Acquisition will now terminate\n", kName);
      assignNetInt("PID_EXEC", 0, 1, 0);
      // The link-alive thread still runs: end without running the
      // destructors of what it uses.
      std::fflush(stdout);
      // _exit does not flush the standard streams, so the last messages have to be written out
      // first.
      std::fflush(stderr);
      _exit(16);
    case 0: case 6: break;
    default: std::printf("Undefined action requested SIGUSR2 (%d)\n", action); break;
  }
}

void MergeProgram::inspect_buffer() {
  uint32_t* r = EXEC_Response;
  // The marker is set before the request is read, so a request that is refused still finds the
  // answer changed.
  r[0] = kInspectMarker;
  std::vector<long> n = parse_numbers(parameter().c_str());
  if (n.empty() || n[0] != 13) return;  // 16 answers the marker alone; others change nothing
  // Fills 68 words: the byte offset, the length, 64 data words, the number of them that are real,
  // and the marker. A position outside the buffer shows the marker; offset 256 shows words 64 to
  // 127.
  auto answer = [&](long first, long length, auto word_at) {
    r[0] = static_cast<uint32_t>(first);
    r[1] = static_cast<uint32_t>(length);
    int shown = 0;
    for (int i = 0; i < 64; ++i) {
      long pos = first / 4 + i;
      bool have = false;
      uint32_t w = word_at(pos, &have);
      r[2 + i] = have ? w : kInspectMarker;
      if (have) ++shown;
    }
    r[66] = static_cast<uint32_t>(shown);
    r[67] = kInspectMarker;
  };
  if (n.size() >= 2 && n[1] != 0) {
    // The event buffer: 16384 words nominally, 512 of them real.
    long off = n.size() >= 3 ? n[2] : 0;
    // A negative offset asks for the 64 words just before the write position: position 100 gives
    // byte 144, which is word 36. Below position 64 the view starts at 0.
    if (off < 0) off = std::max(0L, 4L * (engine_.event_write_position() - 64));
    if (off / 4 > 16383) off = 0;
    const uint32_t* ev = engine_.event_buffer();
    // The buffer holds its pairs of words in output word order already.
    answer(off, 16384, [&](long pos, bool* have) -> uint32_t {
      if (pos < 0 || pos >= 2 * kEventSlots) return 0;
      *have = true;
      return ev[pos];
    });
    return;
  }
  if (n.size() < 4) return;
  long off = n[2];
  long link = n[3];
  // The request names a link, but the engine numbers its queues by place in aspNums, so the link
  // has to be looked up.
  int qi = -1;
  for (size_t i = 0; i < aspNums.size(); ++i)
    if (aspNums[i] == link) qi = static_cast<int>(i);
  if (qi < 0 || qi >= engine_.queue_count()) return;  // a link that is not merged: no answer
  MergeQueue& q = engine_.queue(qi);
  // Offsets count in words, two to each item, so a queue of 1024 items has 2048.
  long ring_words = 2L * q.length;
  const uint32_t* base = reinterpret_cast<const uint32_t*>(q.start);
  // -1 shows the 64 words before front, wrapped round the ring: with 2048 words and front at item
  // 10, (20 - 64 + 2048) % 2048 gives word 2004. -2 starts at back, and an offset outside the ring
  // starts at 0.
  if (off == -1) off = 4 * (((q.front - q.start) * 2 - 64 + ring_words) % ring_words);
  else if (off == -2) off = 4 * ((q.back - q.start) * 2);
  else if (off < 0 || off / 4 >= ring_words) off = 0;
  answer(off, ring_words, [&](long pos, bool* have) -> uint32_t {
    // The view itself does not wrap: starting at word 2004 of 2048 it shows 44 words and fills the
    // rest with the marker.
    if (pos < 0 || pos >= ring_words) return 0;
    *have = true;
    return base[pos];
  });
}

}  // namespace plosk::merge
