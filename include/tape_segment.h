// The tape driver's task segment: the shared-memory object "/SHM_<key>" of
// 1331104 bytes that the outside tape-server master creates and lays out.
// It holds the status table, one device-names entry per device, one
// driver-table entry per driver process (request, state, condition value,
// information text, counters and the data block of a write request) and the
// master's stream table.  Every word is a 32-bit signed integer in host
// byte order; texts are NUL-terminated.  Bytes the records below do not
// name belong to the master.
#pragma once

#include <semaphore.h>

#include <cstddef>
#include <cstdint>

namespace plosk::tapeseg {

constexpr int kDefaultKey = 10205;
constexpr uint32_t kSegmentSize = 1331104;
constexpr int kDevices = 16;   // device-names and driver-table entries
constexpr int kStreams = 4;    // stream-table entries
constexpr int kMaxData = 65540;  // bytes of the data block of a write request

// Bit of spoolwright_options: the file device writes gzip-compressed files.
constexpr int32_t kOptionGzip = 2;
// file_size_kib meaning "no numbered files".
constexpr int32_t kNoNumbering = 2147483647;

// Request codes the master writes into driver_entry::state.
enum Request : int32_t {
  kMountVolume = 2,
  kOpenFile = 4,
  kCloseFile = 6,
  kExecuteCommand = 7,
  kInitialiseVolume = 8,
  kIdentifyVolume = 9,
  kWriteBlock = 10,
  kDeallocateDrive = 32,
  kAllocateDrive = 33,
  kDismountVolume = 65,
};

// States the driver writes back.
enum State : int32_t {
  kFree = 0,          // not allocated
  kAllocated = 1,     // no volume mounted
  kMounted = 3,       // volume mounted, no file open
  kFileOpen = 5,
  kError = 16,
};

struct status_table {
  int32_t unused0[3];
  int32_t logging_mask;
  int32_t reporting_mask;
  int32_t spoolwright_options;
  int32_t default_record_length;  // record length of an open request that gives 0
  int32_t file_size_kib;          // KiB per numbered file; kNoNumbering: none
};
static_assert(sizeof(status_table) == 32);
static_assert(offsetof(status_table, logging_mask) == 12);
static_assert(offsetof(status_table, reporting_mask) == 16);
static_assert(offsetof(status_table, spoolwright_options) == 20);
static_assert(offsetof(status_table, default_record_length) == 24);
static_assert(offsetof(status_table, file_size_kib) == 28);

constexpr int kDeviceNameChars = 23;  // longest device path and type
constexpr int kDeviceInfoChars = 99;  // longest device information

struct device_names_entry {
  char unused0[12];
  char device_name[28];   // path of the tape device
  char device_type[128];  // "dlt", "exabyte", "scsitape", "sink" or "file"
  char device_info[100];  // the file device's base directory
};
static_assert(sizeof(device_names_entry) == 268);
static_assert(offsetof(device_names_entry, device_name) == 12);
static_assert(offsetof(device_names_entry, device_type) == 40);
static_assert(offsetof(device_names_entry, device_info) == 168);

constexpr int kInfoText = 100;
constexpr int kVolumeName = 8;  // at most 7 characters
constexpr int kFileName = 28;   // at most 27 characters
constexpr int kSenseData = 29;
constexpr int kModeSenseData = 12;
constexpr int kInquiryData = 56;

struct driver_entry {
  int32_t state;           // request code from the master, result state from the driver
  int32_t previous_state;  // the state after the previous request
  int32_t master0[3];
  int32_t status;          // condition value of the last request (0 while working)
  int32_t master1;
  int32_t open_mode;       // 16-bit value
  int32_t label_type;      // 16-bit value: 2 ANSI labels, 8 unlabelled
  int32_t record_length;
  int32_t block_length;
  int32_t tape_info_word;
  int32_t density;         // 16-bit value
  int32_t file_counter;    // next number of the numbered run files
  int32_t blocks_written;
  int32_t bytes_written;   // modulo 2^32
  int32_t kbytes_written;  // sum over blocks of (length + 512) / 1024
  int32_t data_info_word;
  int32_t master2[2];
  int32_t tape_length;
  int32_t tape_remaining;
  int32_t tape_status_3;
  int32_t tape_status_4;
  int32_t info_length;
  char info_text[kInfoText];  // information text; the expected volume of an initialise
  int32_t volume_length;
  char volume_name[kVolumeName];
  int32_t file_name_length;
  char file_name[kFileName];
  int32_t sense_length;
  unsigned char sense_data[kSenseData];
  unsigned char pad0[3];
  int32_t mode_sense_length;
  unsigned char mode_sense_data[kModeSenseData];
  int32_t inquiry_length;
  unsigned char inquiry_data[kInquiryData];
  unsigned char pad1[12];
  sem_t data_lock;         // hands the data block between master and driver
  int32_t data_length;
  unsigned char data[kMaxData];
};
static_assert(sizeof(sem_t) == 32);
static_assert(sizeof(driver_entry) == 65944);
static_assert(offsetof(driver_entry, previous_state) == 4);
static_assert(offsetof(driver_entry, status) == 20);
static_assert(offsetof(driver_entry, open_mode) == 28);
static_assert(offsetof(driver_entry, label_type) == 32);
static_assert(offsetof(driver_entry, record_length) == 36);
static_assert(offsetof(driver_entry, block_length) == 40);
static_assert(offsetof(driver_entry, tape_info_word) == 44);
static_assert(offsetof(driver_entry, density) == 48);
static_assert(offsetof(driver_entry, file_counter) == 52);
static_assert(offsetof(driver_entry, blocks_written) == 56);
static_assert(offsetof(driver_entry, bytes_written) == 60);
static_assert(offsetof(driver_entry, kbytes_written) == 64);
static_assert(offsetof(driver_entry, data_info_word) == 68);
static_assert(offsetof(driver_entry, tape_length) == 80);
static_assert(offsetof(driver_entry, tape_remaining) == 84);
static_assert(offsetof(driver_entry, tape_status_3) == 88);
static_assert(offsetof(driver_entry, tape_status_4) == 92);
static_assert(offsetof(driver_entry, info_length) == 96);
static_assert(offsetof(driver_entry, info_text) == 100);
static_assert(offsetof(driver_entry, volume_length) == 200);
static_assert(offsetof(driver_entry, volume_name) == 204);
static_assert(offsetof(driver_entry, file_name_length) == 212);
static_assert(offsetof(driver_entry, file_name) == 216);
static_assert(offsetof(driver_entry, sense_length) == 244);
static_assert(offsetof(driver_entry, sense_data) == 248);
static_assert(offsetof(driver_entry, mode_sense_length) == 280);
static_assert(offsetof(driver_entry, mode_sense_data) == 284);
static_assert(offsetof(driver_entry, inquiry_length) == 296);
static_assert(offsetof(driver_entry, inquiry_data) == 300);
static_assert(offsetof(driver_entry, data_lock) == 368);
static_assert(offsetof(driver_entry, data_length) == 400);
static_assert(offsetof(driver_entry, data) == 404);

// The master's stream table; the driver uses only stream_lock (stream 0).
struct stream_entry {
  unsigned char master0[296];
  sem_t stream_lock;
  unsigned char master1[65872 - 296 - 32];
};
static_assert(sizeof(stream_entry) == 65872);
static_assert(offsetof(stream_entry, stream_lock) == 296);

struct segment {
  status_table status;
  device_names_entry device_names[kDevices];
  driver_entry driver_table[kDevices];
  stream_entry stream_table[kStreams];
  unsigned char master[8192];
};
static_assert(sizeof(segment) == kSegmentSize);
static_assert(offsetof(segment, device_names) == 32);
static_assert(offsetof(segment, driver_table) == 4320);
static_assert(offsetof(segment, stream_table) == 1059424);
static_assert(offsetof(segment, master) == 1322912);

}  // namespace plosk::tapeseg
