// The Lumenctl package: `LaserControl "KEYWORD args..."` reads and sets the
// control block shared with the laser DAQ driver process, applies run
// requests to its run state and posts command codes to the driver.
//
// The text is one keyword, matched without regard to case, and its
// blank-separated arguments (numbers in C notation).  Reads answer their
// values, each after a blank; settings answer an empty text.  A failure
// prints "Error %d - %s" with the last system error and leaves its error
// code: the command as given when it fails before running, otherwise the
// answer so far.
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "laser_link.h"
#include "tclhw.h"

namespace {

namespace win = plosk::win;
using namespace plosk::laser;

// Longest command text a caller may give, and the working buffer it is
// parsed in (its last character is the terminator).
constexpr size_t kTextMax = 1023;
constexpr size_t kWorkBuffer = 256;
// Waits for "/Ctrl_Sem" and "/State_Sem"; LUMENCTL_WAIT_DIVISOR (read at
// the first command) divides them for tests.
constexpr uint32_t kLockWaitMs = 10000;

Link g_link;
bool g_attached = false;
uint32_t g_lock_wait_ms = kLockWaitMs;

void print_last_error() {
  const uint32_t e = win::GetLastError();
  tclhw::say("Error %d - %s\n", static_cast<int>(e), win::ErrorText(e).c_str());
}

// Without its shared objects the driver link cannot work at all: the
// package ends the hosting process, as the driver's own tools do.
[[noreturn]] void attach_failed(const char* message) {
  const uint32_t e = win::GetLastError();
  print_last_error();
  char line[160];
  std::snprintf(line, sizeof line, message, static_cast<int>(e));
  tclhw::say("%s\n", line);
  tclhw::say("%s Data Acquisition Driver will %s terminate.\n", "USB-2527 Laser", "now");
  tclhw::say("Please press Enter to %s.\n", "exit");
  std::getchar();
  std::exit(16);
}

void attach_once() {
  if (g_attached) return;
  if (const char* d = std::getenv("LUMENCTL_WAIT_DIVISOR")) {
    const long n = std::strtol(d, nullptr, 10);
    if (n > 1) g_lock_wait_ms = static_cast<uint32_t>(kLockWaitMs / n);
  }
  switch (attach(g_link)) {
    case AttachStep::done: break;
    case AttachStep::create_mapping:
      attach_failed("CreateFileMapping failed %d - This must be fixed - exiting.");
    case AttachStep::map_view:
      attach_failed("MapViewOfFile failed %d - This must be fixed - exiting.");
    case AttachStep::sync_objects:
      attach_failed("Could not access synchronisation variables - This must be fixed - exiting.");
  }
  g_attached = true;
}

LaserStatics& cb() { return *g_link.statics; }

// Hands a command code to the driver.  A code posted before the driver took
// the previous one replaces it; the second release then fails (the
// semaphore's largest count is 1) and says so.
void post(DriverCommand code) {
  cb().command = code;
  if (!win::ReleaseSemaphore(g_link.command, 1, nullptr)) print_last_error();
}

// ---- names ----------------------------------------------------------------

struct Named {
  const char* name;
  int32_t value;
};

constexpr Named kRequests[] = {
    {"RUN_NO_REQUEST", RUN_NO_REQUEST},   {"RUN_START", RUN_START},
    {"RUN_RESUME", RUN_RESUME},           {"RUN_STOP_NOW", RUN_STOP_NOW},
    {"RUN_STOP_AT_END", RUN_STOP_AT_END}, {"RUN_PAUSE_NOW", RUN_PAUSE_NOW},
    {"RUN_PAUSE_AT_END", RUN_PAUSE_AT_END}, {"RUN_WAKE_UP", RUN_WAKE_UP},
    {"RUN_FORCE_STATE", RUN_FORCE_STATE},
};

constexpr Named kStates[] = {{"RUN_HALTED", RUN_HALTED}, {"RUN_GOING", RUN_GOING}, {"RUN_PAUSED", RUN_PAUSED}};

template <size_t N>
const char* name_of(const Named (&table)[N], int32_t value, const char* unknown) {
  for (const Named& n : table)
    if (n.value == value) return n.name;
  return unknown;
}

template <size_t N>
bool value_of(const Named (&table)[N], std::string_view name, int32_t& value) {
  for (const Named& n : table) {
    if (name == n.name) {
      value = n.value;
      return true;
    }
  }
  return false;
}

// ---- keywords ---------------------------------------------------------------

enum Keyword {
  READ_STATUS = 64, READ_DEBUG_STATUS = 65, READ_ACTIVE_SETTINGS = 66, READ_NEW_SETTINGS = 67,
  READ_SCANS = 68,
  READ_DEBUG = 80, READ_NUM_CHANS = 81, READ_DAC_STEP = 82, READ_DAC = 83, READ_RAMP_DAC = 84,
  READ_ENABLE_SCALER = 85, READ_ENABLE_ADC = 86, READ_ENABLE_TDC = 87, READ_DWELL_TIME = 88,
  READ_SETTLE_TIME = 89, READ_RUN_REQUEST = 90, READ_RUN_STATE = 91, READ_QUEUE_LEN = 92,
  READ_CHANNEL = 93, READ_START_EDGE = 94, READ_TDC_ADDBACK = 95,
  DEBUG = 112, NUM_CHANS = 113, DAC_STEP = 114, SET_DAC = 115, RAMP_DAC = 116,
  ENABLE_SCALER = 117, ENABLE_ADC = 118, ENABLE_TDC = 119, DWELL_TIME = 120, SETTLE_TIME = 121,
  RUN_REQUEST = 122, RUN_STATE = 123, RESET_QUEUE = 124, CHANNEL = 125, START_EDGE = 126,
  TDC_ADDBACK = 127,
  STOP_DAQ_BOARD = 144, EXIT_DRIVER = 145,
};

#define KW(k) {#k, k}
constexpr Named kKeywords[] = {
    KW(READ_STATUS), KW(READ_DEBUG_STATUS), KW(READ_ACTIVE_SETTINGS), KW(READ_NEW_SETTINGS),
    KW(READ_SCANS), KW(READ_DEBUG), KW(READ_NUM_CHANS), KW(READ_DAC_STEP), KW(READ_DAC),
    KW(READ_RAMP_DAC), KW(READ_ENABLE_SCALER), KW(READ_ENABLE_ADC), KW(READ_ENABLE_TDC),
    KW(READ_DWELL_TIME), KW(READ_SETTLE_TIME), KW(READ_RUN_REQUEST), KW(READ_RUN_STATE),
    KW(READ_QUEUE_LEN), KW(READ_CHANNEL), KW(READ_START_EDGE), KW(READ_TDC_ADDBACK),
    KW(DEBUG), KW(NUM_CHANS), KW(DAC_STEP), KW(SET_DAC), KW(RAMP_DAC), KW(ENABLE_SCALER),
    KW(ENABLE_ADC), KW(ENABLE_TDC), KW(DWELL_TIME), KW(SETTLE_TIME), KW(RUN_REQUEST),
    KW(RUN_STATE), KW(RESET_QUEUE), KW(CHANNEL), KW(START_EDGE), KW(TDC_ADDBACK),
    KW(STOP_DAQ_BOARD), KW(EXIT_DRIVER),
};
#undef KW
static_assert(std::size(kKeywords) == 39);

// The words of the upper-cased text.
std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
    if (j > i) words.push_back(text.substr(i, j - i));
    i = j;
  }
  return words;
}

// One command's arguments and answer.
struct Run {
  std::vector<std::string_view> words;  // words[0] is the keyword
  std::string answer;

  // Argument `i` (1 = the first after the keyword) as a number in C
  // notation within [lo, hi]; false when missing, not a number or outside.
  bool number(size_t i, long long lo, long long hi, int32_t& v) const {
    if (i >= words.size()) return false;
    const std::string word(words[i]);
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(word.c_str(), &end, 0);
    if (end == word.c_str() || errno == ERANGE || n < lo || n > hi) return false;
    v = static_cast<int32_t>(n);
    return true;
  }
  bool any_int(size_t i, int32_t& v) const { return number(i, INT_MIN, INT_MAX, v); }

  void add(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

void Run::add(const char* format, ...) {
  char piece[128];
  va_list args;
  va_start(args, format);
  std::vsnprintf(piece, sizeof piece, format, args);
  va_end(args);
  answer += piece;
}

// ---- run requests ---------------------------------------------------------------

// Holds "/State_Sem" for one change of the run request or state.
class StateLock {
 public:
  StateLock() : held_(win::WaitForSingleObject(g_link.state, g_lock_wait_ms) == win::WAIT_OBJECT_0) {}
  ~StateLock() {
    if (held_) win::ReleaseSemaphore(g_link.state, 1, nullptr);
  }
  bool held() const { return held_; }

 private:
  bool held_;
};

bool request(int32_t r) {
  StateLock lock;
  if (!lock.held()) return false;
  cb().saved_request = r == RUN_PAUSE_NOW ? cb().run_request : 0;
  cb().run_request = r;
  return true;
}

bool start_allowed() {
  const LaserStatics& s = cb();
  bool scaler = false;
  for (const LaserInput& in : s.input) scaler = scaler || in.scaler_enable != 0;
  return (scaler || s.tdc_enable != 0) && !(s.dac_span & 0x8000) && s.dwell_time != 0 && s.num_channels != 0;
}

// Applies the pending request to the run state; false when a start is
// refused or the state lock cannot be had.
bool apply() {
  StateLock lock;
  if (!lock.held()) return false;
  LaserStatics& s = cb();
  const int32_t state = s.run_state;
  switch (s.run_request) {
    case RUN_START:
      if (state != RUN_HALTED) {
        s.run_request = RUN_NO_REQUEST;
        return true;
      }
      s.run_request = RUN_NO_REQUEST;
      if (!start_allowed()) {
        s.run_state = RUN_HALTED;
        return false;
      }
      s.run_state = RUN_GOING;
      post(CMD_RUN_STARTED);
      return true;
    case RUN_RESUME:
      if (state == RUN_PAUSED) {
        s.run_state = RUN_GOING;
        s.run_request = s.saved_request;
        post(CMD_RUN_RESUMED);
      } else {
        s.run_request = RUN_NO_REQUEST;
      }
      return true;
    case RUN_STOP_NOW:
      if (state == RUN_GOING || state == RUN_PAUSED) {
        s.run_state = RUN_HALTED;
        post(CMD_RUN_STOPPED);
      }
      s.run_request = RUN_NO_REQUEST;
      return true;
    case RUN_PAUSE_NOW:
      if (state == RUN_GOING) s.run_state = RUN_PAUSED;
      s.run_request = RUN_NO_REQUEST;
      return true;
    case RUN_STOP_AT_END:
    case RUN_PAUSE_AT_END:
      return true;  // the driver acts at the end of the scan
    case RUN_WAKE_UP:
      s.run_request = RUN_NO_REQUEST;
      post(CMD_STATE_FORCED);
      return true;
    case RUN_FORCE_STATE:
      s.run_state = s.force_state;
      s.run_request = RUN_NO_REQUEST;
      post(CMD_STATE_FORCED);
      return true;
    default:
      s.run_request = RUN_NO_REQUEST;
      return true;
  }
}

// ---- settings -------------------------------------------------------------------

// span := step * (channels - 1), kept only when it fits in 15 bits.
void recompute_span() {
  LaserStatics& s = cb();
  const long long span = static_cast<long long>(s.dac_step) * (static_cast<long long>(s.num_channels) - 1);
  if (span < 0 || span > 0x7FFF) return;
  s.dac_span = static_cast<uint16_t>(span);
  s.dac_span_volts = dac_volts(s.dac_span);
}

bool halted() { return cb().run_state == RUN_HALTED; }

// Input number i (1-4) as argument 1.
bool input_arg(const Run& r, LaserInput*& in) {
  int32_t i;
  if (!r.number(1, 1, 4, i)) return false;
  in = &cb().input[i - 1];
  return true;
}

// Runs the keyword; false when the command fails.
bool execute(int keyword, Run& r) {
  LaserStatics& s = cb();
  int32_t v;
  LaserInput* in;
  switch (keyword) {
    case READ_STATUS:
      r.add(" %d %d %d", s.run_state, s.run_request, s.current_channel);
      r.add(" %g", dac_volts(s.dac));
      r.add(" %d %d %d", s.dac, s.queue_pos[2], s.scans);
      return true;
    case READ_DEBUG_STATUS:
    case READ_DEBUG: r.add(" %d", s.debug_level); return true;
    case READ_ACTIVE_SETTINGS:
      r.add(" %d %d %d %d", s.active[0], 0, s.active_dac_step, s.dac_maximum);
      r.add(" %g", s.active_span_volts);
      r.add(" %d %d %d", s.active[1], s.active[2], s.ramp_dac);
      return true;
    case READ_NEW_SETTINGS:
      r.add(" %d %d %d %d", s.num_channels, 0, s.dac_step, s.dac_span);
      r.add(" %g", s.dac_span_volts);
      r.add(" %d %d %d", s.dwell_time, s.settle_time, s.ramp_dac);
      return true;
    case READ_SCANS: r.add(" %d", s.scans); return true;
    case READ_NUM_CHANS: r.add(" %d", s.num_channels); return true;
    case READ_DAC_STEP: r.add(" %d", s.dac_step); return true;
    case READ_DAC: r.add(" %d", s.dac); return true;
    case READ_RAMP_DAC: r.add(" %d", s.ramp_dac); return true;
    case READ_ENABLE_SCALER:
      if (!input_arg(r, in)) return false;
      r.add(" %d", in->scaler_enable);
      return true;
    case READ_ENABLE_ADC: r.add(" %d", s.adc_enable); return true;
    case READ_ENABLE_TDC: r.add(" %d", s.tdc_enable); return true;
    case READ_DWELL_TIME: r.add(" %d", s.dwell_time); return true;
    case READ_SETTLE_TIME: r.add(" %d", s.settle_time); return true;
    case READ_RUN_REQUEST: r.add(" %s", name_of(kRequests, s.run_request, "Unknown Run Request")); return true;
    case READ_RUN_STATE: r.add(" %s", name_of(kStates, s.run_state, "Unknown Run State")); return true;
    case READ_QUEUE_LEN: r.add(" %d", s.queue_length); return true;
    case READ_CHANNEL: r.add(" %d", s.current_channel); return true;
    case READ_START_EDGE: r.add(" %d", s.start_edge == 1 ? -1 : 1); return true;
    case READ_TDC_ADDBACK:
      if (!input_arg(r, in)) return false;
      r.add(" %d", in->tdc_addback);
      return true;

    case DEBUG:
      if (!r.any_int(1, v)) return false;
      s.debug_level = v;
      return true;
    case NUM_CHANS:
      if (!r.number(1, 2, 32768, v)) return false;
      s.num_channels = v;
      recompute_span();
      return true;
    case DAC_STEP:
      if (!r.number(1, 0, 32767, v)) return false;
      s.dac_step = static_cast<uint16_t>(v);
      recompute_span();
      return true;
    case SET_DAC:
      if (!r.any_int(1, v) || !halted()) return false;
      s.previous_dac = s.dac;
      s.dac = static_cast<uint16_t>(v);
      post(CMD_DAC_CHANGED);
      return true;
    case RAMP_DAC:
      if (!r.any_int(1, v)) return false;
      s.ramp_dac = v;
      return true;
    case ENABLE_SCALER:
      if (!input_arg(r, in) || !r.any_int(2, v)) return false;
      in->scaler_enable = v;
      return true;
    case ENABLE_ADC:
      if (!r.any_int(1, v)) return false;
      s.adc_enable = v != 0;
      return true;
    case ENABLE_TDC:
      if (!r.any_int(1, v)) return false;
      s.tdc_enable = v != 0;
      return true;
    case START_EDGE:
      if (!r.any_int(1, v)) return false;
      s.start_edge = v < 0;
      post(CMD_START_EDGE);
      return true;
    case DWELL_TIME:
      if (!r.number(1, 1, 1000000, v)) return false;
      s.dwell_time = v;
      return true;
    case SETTLE_TIME:
      if (!r.number(1, 0, 99999, v)) return false;
      s.settle_time = v;
      return true;
    case RUN_REQUEST:
      if (r.words.size() < 2 || !value_of(kRequests, r.words[1], v)) return false;
      return request(v) && apply();
    case RUN_STATE:
      if (r.words.size() < 2 || !value_of(kStates, r.words[1], v)) return false;
      s.force_state = v;
      return request(RUN_FORCE_STATE) && apply();
    case RESET_QUEUE:
      s.queue_pos[0] = s.queue_pos[1] = s.queue_pos[2] = 0;
      s.queue_length = 0;
      s.queue_reset = 1;
      post(CMD_RUN_RESUMED);
      return true;
    case CHANNEL: {
      if (!r.number(1, 0, INT_MAX, v) || !halted()) return false;
      s.channel_request = v;
      s.current_channel = v;
      s.previous_dac = s.dac;
      // The product in full width, limited to the maximum, then stored.
      long long dac = static_cast<long long>(s.active_dac_step) * v;
      if (dac > s.dac_maximum) dac = s.dac_maximum;
      s.dac = static_cast<uint16_t>(dac);
      post(CMD_DAC_CHANGED);
      return true;
    }
    case TDC_ADDBACK:
      if (!input_arg(r, in) || !r.any_int(2, v)) return false;
      in->tdc_addback = v;
      return true;
    case STOP_DAQ_BOARD: post(CMD_STOP_BOARD); return true;
    case EXIT_DRIVER: post(CMD_EXIT_DRIVER); return true;
  }
  return false;
}

int failed(Tcl_Interp* interp, const std::string& code) {
  print_last_error();
  return tclhw::fail(interp, "%s", code.c_str());
}

}  // namespace

extern "C" int Laser_Control(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  attach_once();
  std::string given;
  for (int i = 1; i < argc; ++i) given += (i > 1 ? " " : "") + std::string(argv[i]);
  // One text word; an empty one, or one too long for the working buffer,
  // fails before it runs.
  if (argc != 2 || given.empty() || given.size() > kTextMax || given.size() >= kWorkBuffer)
    return failed(interp, given.substr(0, kTextMax));
  std::string work = given;
  for (char& c : work) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  Run run;
  run.words = split(work);
  int32_t keyword;
  if (run.words.empty() || !value_of(kKeywords, run.words[0], keyword)) return failed(interp, given);

  if (win::WaitForSingleObject(g_link.control, g_lock_wait_ms) != win::WAIT_OBJECT_0) {
    // Not held: it is not released either.
    return failed(interp, given);
  }
  const bool ok = execute(keyword, run);
  win::ReleaseSemaphore(g_link.control, 1, nullptr);
  if (!ok) return failed(interp, run.answer);
  Tcl_SetResult(interp, const_cast<char*>(run.answer.c_str()), TCL_VOLATILE);
  return TCL_OK;
}

namespace {

constexpr tclhw::Command kCommands[] = {{"LaserControl", Laser_Control}};

tclhw::Package package{"Lumenctl", nullptr, kCommands, nullptr};

}  // namespace

extern "C" int Lumenctl_Init(Tcl_Interp* interp) { return tclhw::load(interp, package); }
