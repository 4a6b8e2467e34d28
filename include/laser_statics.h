// The control block "SHM_Statics" shared by the Lumenctl Tcl package and
// the laser DAQ driver process (little-endian, 324 bytes used of a 325-byte
// mapping), the run requests and states, the command codes the package
// posts to the driver, and the names of the shared objects.  Fields marked
// "driver" belong to the driver; the package leaves them alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plosk::laser {

// Names of the shared objects: file mappings "SHM_" + name, events and
// semaphores under their own names.
constexpr const char* kStaticsName = "Statics";
constexpr const char* kQueueName = "Queue";
constexpr const char* kRunSem = "/Run_Sem";      // event, auto-reset
constexpr const char* kDataSem = "/Data_Sem";    // event, auto-reset
constexpr const char* kCmndSem = "/Cmnd_Sem";    // semaphore 0 of 1: one release per command code
constexpr const char* kCtrlSem = "/Ctrl_Sem";    // semaphore 1 of 1: one LaserControl command at a time
constexpr const char* kStateSem = "/State_Sem";  // semaphore 1 of 1: guards run request and state

constexpr size_t kStaticsUsed = 324;
constexpr size_t kStaticsSize = kStaticsUsed + 1;
constexpr size_t kQueueUsed = 0xC000;
constexpr size_t kQueueSize = kQueueUsed + 1;

// Run requests.
enum RunRequest : int32_t {
  RUN_NO_REQUEST = 0,
  RUN_START = 1,
  RUN_RESUME = 2,
  RUN_STOP_NOW = 3,
  RUN_STOP_AT_END = 4,
  RUN_PAUSE_NOW = 5,
  RUN_PAUSE_AT_END = 6,
  RUN_WAKE_UP = 7,
  RUN_FORCE_STATE = 100,
};

// Run states.
enum RunState : int32_t {
  RUN_HALTED = 0,
  RUN_GOING = 1,
  RUN_PAUSED = 2,
};

// Command codes posted to the driver (field `command`, then one release of
// "/Cmnd_Sem").
enum DriverCommand : int32_t {
  CMD_RUN_STARTED = 0,
  CMD_RUN_RESUMED = 1,  // also: queue reset
  CMD_RUN_STOPPED = 2,
  CMD_DAC_CHANGED = 3,  // DAC or channel changed
  CMD_STATE_FORCED = 4,  // also: wake-up
  CMD_STOP_BOARD = 5,
  CMD_START_EDGE = 6,
  CMD_EXIT_DRIVER = 7,
};

// Per-input settings, one 20-byte record for each of the four inputs.
struct LaserInput {
  int32_t scaler_enable;
  int32_t driver[3];
  int32_t tdc_addback;
};

struct LaserStatics {
  int32_t debug_level;        // 0
  int32_t sync_ready;         // 4: 1 when the synchronisation objects exist
  int32_t command;            // 8: command code posted to the driver
  int32_t driver_12;          // 12
  int32_t queue_pos[3];       // 16, 20, 24
  int32_t queue_length;       // 28
  int32_t queue_reset;        // 32
  int32_t driver_36[8];       // 36
  int32_t channel_request;    // 68
  int32_t current_channel;    // 72
  int32_t active[3];          // 76, 80, 84: active settings
  int32_t scans;              // 88
  int32_t run_request;        // 92
  int32_t saved_request;      // 96: run request saved by a pause
  int32_t run_state;          // 100
  int32_t force_state;        // 104
  int32_t num_channels;       // 108
  int32_t dwell_time;         // 112
  int32_t settle_time;        // 116
  uint16_t dac_step;          // 120
  uint16_t dac_span;          // 122: dac_step * (num_channels - 1)
  float dac_span_volts;       // 124
  LaserInput input[4];        // 128
  int32_t driver_208[4];      // 208
  int32_t start_edge;         // 224: 1 = negative
  int32_t driver_228[2];      // 228
  int32_t adc_enable;         // 236
  int32_t driver_240[6];      // 240
  int32_t tdc_enable;         // 264
  int32_t driver_268[9];      // 268
  uint16_t previous_dac;      // 304
  uint16_t dac;               // 306
  uint16_t driver_308;        // 308
  uint16_t active_dac_step;   // 310
  uint16_t dac_maximum;       // 312
  uint16_t driver_314;        // 314
  float active_span_volts;    // 316
  int32_t ramp_dac;           // 320
};

static_assert(sizeof(LaserInput) == 20);
static_assert(sizeof(LaserStatics) == kStaticsUsed);
static_assert(offsetof(LaserStatics, sync_ready) == 4);
static_assert(offsetof(LaserStatics, command) == 8);
static_assert(offsetof(LaserStatics, queue_pos) == 16);
static_assert(offsetof(LaserStatics, queue_length) == 28);
static_assert(offsetof(LaserStatics, queue_reset) == 32);
static_assert(offsetof(LaserStatics, channel_request) == 68);
static_assert(offsetof(LaserStatics, current_channel) == 72);
static_assert(offsetof(LaserStatics, active) == 76);
static_assert(offsetof(LaserStatics, scans) == 88);
static_assert(offsetof(LaserStatics, run_request) == 92);
static_assert(offsetof(LaserStatics, saved_request) == 96);
static_assert(offsetof(LaserStatics, run_state) == 100);
static_assert(offsetof(LaserStatics, force_state) == 104);
static_assert(offsetof(LaserStatics, num_channels) == 108);
static_assert(offsetof(LaserStatics, dwell_time) == 112);
static_assert(offsetof(LaserStatics, settle_time) == 116);
static_assert(offsetof(LaserStatics, dac_step) == 120);
static_assert(offsetof(LaserStatics, dac_span) == 122);
static_assert(offsetof(LaserStatics, dac_span_volts) == 124);
static_assert(offsetof(LaserStatics, input) == 128);
static_assert(offsetof(LaserStatics, input[0].tdc_addback) == 144);
static_assert(offsetof(LaserStatics, input[3].scaler_enable) == 188);
static_assert(offsetof(LaserStatics, input[3].tdc_addback) == 204);
static_assert(offsetof(LaserStatics, start_edge) == 224);
static_assert(offsetof(LaserStatics, adc_enable) == 236);
static_assert(offsetof(LaserStatics, tdc_enable) == 264);
static_assert(offsetof(LaserStatics, previous_dac) == 304);
static_assert(offsetof(LaserStatics, dac) == 306);
static_assert(offsetof(LaserStatics, active_dac_step) == 310);
static_assert(offsetof(LaserStatics, dac_maximum) == 312);
static_assert(offsetof(LaserStatics, active_span_volts) == 316);
static_assert(offsetof(LaserStatics, ramp_dac) == 320);

// The voltage figure of a 16-bit DAC value: v * 10000 / 32768, less 20000
// when that is 10000 or more.
inline float dac_volts(uint16_t v) {
  float f = static_cast<float>(v) * 10000.0f / 32768.0f;
  return f >= 10000.0f ? f - 20000.0f : f;
}

}  // namespace plosk::laser
