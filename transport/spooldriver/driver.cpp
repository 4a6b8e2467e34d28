/*
 * Carries out one request at a time from a driver-table entry shared with the master. do_work
 * reads the requested state, calls the matching operation of the device in qeb_handle, and writes
 * back status, text and the follow-on state, which doubles as the answer. The globals have to be
 * set up first: MyDriver_table is used without a null test, while a missing device or status table
 * is tolerated. open_device and create_device choose the device class from the names in the
 * segment.
 */
#include "driver.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "file_device.h"
#include "tape.h"
#include "taskfw.h"

namespace plosk::spool {

namespace fw = plosk::taskfw;

int currentDriver = 0;
tapeseg::driver_entry* MyDriver_table = nullptr;
tapeseg::status_table* MyStatus_table = nullptr;
char mydevice_name[24] = "";
char mydevice_type[24] = "";
char mydevice_info[100] = "";
int spoolwright_options = 0;
qeb* qeb_handle = nullptr;
condition last_status = 0;
char DriverInformation[100] = "";
char Driver_Info[100] = "";
int driver_info_len = 0;

namespace {

// Gives atomic access to a plain field of the shared segment, which another process may read or
// write at the same moment.
template <class T>
std::atomic_ref<T> shared(T& v) {
  return std::atomic_ref<T>(v);
}

// A device that failed to be made: every operation fails as unsupported.
condition no_device() { return kUnsupported; }

}  // namespace

// The field is searched no further than size - 1 characters, so a missing NUL does no harm. size
// must be at least 1 and no more than one above the length of the field; with 24, at most 23
// characters and the NUL are written.
void copy_field(char* out, const char* field, int size) {
  size_t n = strnlen(field, static_cast<size_t>(size - 1));
  std::memcpy(out, field, n);
  out[n] = 0;
}

// The value is loaded afresh on each call, so a change in the status table takes effect at the
// next block or open. The warning flag is static and is not reset, which keeps a bad value from
// being reported per block.
int32_t numbered_file_kib() {
  static bool reported = false;
  if (!MyStatus_table) return 0;
  int32_t kib = shared(MyStatus_table->file_size_kib).load(std::memory_order_relaxed);
  if (kib == tapeseg::kNoNumbering) return 0;
  if (kib <= 0) {
    if (!reported)
      fw::report(fw::kWarning, "File size of %d KiB for numbered run files is not positive: no numbering", kib);
    reported = true;
    return 0;
  }
  return kib;
}

int32_t default_record_length() {
  return MyStatus_table ? shared(MyStatus_table->default_record_length).load(std::memory_order_relaxed) : 0;
}

void driver_setinfo(condition c) {
  std::snprintf(DriverInformation, sizeof DriverInformation, "%s", condition_text(c));
}

// The caller gets a new object to own. "file" is the one type built from the info text, which it
// takes as its base directory; the others get the device name.
qeb* create_device(const char* type, const char* name, const char* info) {
  if (std::strcmp(type, "dlt") == 0) return new DLT_c(name);
  if (std::strcmp(type, "exabyte") == 0) return new EXABYTE_c(name);
  if (std::strcmp(type, "scsitape") == 0) return new tape(name);
  if (std::strcmp(type, "sink") == 0) return new sink(name);
  if (std::strcmp(type, "file") == 0) return new file(info);
  fw::report(fw::kWarning, "Device type %s is not known", type);
  return nullptr;
}

qeb* open_device(const tapeseg::device_names_entry& dev) {
  // The globals are filled before the length is tested, so after a refusal mydevice_name still
  // holds the cut name. The message therefore prints from the entry itself, with a precision
  // because the field may lack its NUL.
  copy_field(mydevice_name, dev.device_name, sizeof mydevice_name);
  copy_field(mydevice_type, dev.device_type, sizeof mydevice_type);
  copy_field(mydevice_info, dev.device_info, sizeof mydevice_info);
  const size_t name_chars = strnlen(dev.device_name, sizeof dev.device_name);
  if (name_chars > static_cast<size_t>(tapeseg::kDeviceNameChars)) {
    fw::report(fw::kError, "Device name %.*s is longer than %d characters", static_cast<int>(name_chars),
               dev.device_name, tapeseg::kDeviceNameChars);
    return nullptr;
  }
  fw::report(fw::kInformation, "Using device %s of type %s.", mydevice_name, mydevice_type);
  return create_device(mydevice_type, mydevice_name, mydevice_info);
}

void do_work() {
  tapeseg::driver_entry& e = *MyDriver_table;
  // The acquire load comes before any other field is read, so that what was stored ahead of a
  // release store of the state is visible here.
  const int32_t request = shared(e.state).load(std::memory_order_acquire);
  fw::report(fw::kTrace, "do_work procedure found state %d", request);
  condition result = 0;
  last_status = 0;
  shared(e.status).store(0, std::memory_order_relaxed);
  // A state that asks for no work stays as it is, because the default branch leaves this value
  // alone.
  int32_t new_state = request;
  qeb* dev = qeb_handle;

  // The names the master left in the entry, as bounded texts of their own
  // (the device writes the entry's fields while it works).
  char volume[tapeseg::kVolumeName];
  char file_name[tapeseg::kFileName];
  char expected[tapeseg::kInfoText];
  copy_field(volume, e.volume_name, sizeof volume);
  copy_field(file_name, e.file_name, sizeof file_name);
  copy_field(expected, e.info_text, sizeof expected);

  auto ok = [&](condition c) { return succeeded(c); };
  bool wake_master = false;
  switch (request) {
    case tapeseg::kMountVolume:
      fw::trace("mount_volume procedure started");
      result = dev ? dev->qeb_mount(volume) : no_device();
      new_state = ok(result) ? tapeseg::kMounted : tapeseg::kAllocated;
      break;
    case tapeseg::kOpenFile: {
      fw::trace("open_file procedure started");
      // Both lengths are completed in the entry itself, so the master can read what was used. With
      // a default of 80, a request of record 0 and block 0 opens with 80 and 80; a block length
      // below the record length is raised to it.
      if (e.record_length == 0) e.record_length = default_record_length();
      if (e.block_length < e.record_length) e.block_length = e.record_length;
      result = dev ? dev->qeb_openfile(static_cast<short>(e.open_mode), static_cast<short>(e.label_type),
                                       e.record_length, e.block_length, file_name)
                   : no_device();
      new_state = ok(result) ? tapeseg::kFileOpen : tapeseg::kMounted;
      break;
    }
    case tapeseg::kCloseFile:
      fw::trace("close_file procedure started");
      result = dev ? dev->qeb_closefile() : no_device();
      new_state = ok(result) ? tapeseg::kMounted : tapeseg::kError;
      break;
    case tapeseg::kExecuteCommand:
      fw::trace("execute_command procedure started");
      new_state = tapeseg::kFileOpen;
      break;
    case tapeseg::kInitialiseVolume:
      fw::trace("initialise procedure started");
      result = dev ? dev->qeb_init(volume, static_cast<short>(e.label_type), static_cast<short>(e.density), expected)
                   : no_device();
      // The name is cleared and the state goes back to kAllocated whether or not the labelling
      // worked; the outcome shows in the status alone. The device worked from the local copy of
      // the name.
      std::memset(e.volume_name, 0, sizeof e.volume_name);
      e.volume_length = 0;
      new_state = tapeseg::kAllocated;
      break;
    case tapeseg::kIdentifyVolume:
      fw::trace("identify_volume procedure started");
      result = dev ? dev->qeb_identify() : no_device();
      new_state = ok(result) ? tapeseg::kMounted : tapeseg::kAllocated;
      break;
    case tapeseg::kWriteBlock: {
      int32_t length = e.data_length;
      // The length comes from shared memory and is copied once, so the value tested is the value
      // used. It must be tested before the device reads that many bytes from the entry's data
      // area.
      if (length < 0 || length > tapeseg::kMaxData) {
        fw::report(fw::kDeviceFailure, "Block of %d bytes refused: a block holds 0 to %d bytes", length,
                   tapeseg::kMaxData);
        result = kInvalidBlockLength;
      } else {
        result = dev ? dev->qeb_write(reinterpret_cast<char*>(e.data), length) : no_device();
      }
      new_state = ok(result) ? tapeseg::kFileOpen : tapeseg::kError;
      break;
    }
    case tapeseg::kDeallocateDrive:
      fw::trace("deallocate drive procedure started");
      result = dev ? dev->qeb_deallocate() : no_device();
      new_state = tapeseg::kFree;
      break;
    case tapeseg::kAllocateDrive:
      fw::trace("allocate drive procedure started");
      result = dev ? dev->qeb_allocate() : no_device();
      // An offline drive still counts as allocated, since a medium may be made ready later. A
      // missing device gives kUnsupported, which is neither success nor kOffline, so dev is not
      // null in this branch.
      if (ok(result) || result == kOffline) {
        new_state = tapeseg::kAllocated;
        // The result of the load replaces that of the allocation, but the state remains kAllocated
        // even when the load fails.
        result = dev->qeb_load();
      } else {
        new_state = tapeseg::kFree;
      }
      break;
    case tapeseg::kDismountVolume:
      fw::trace("dismount_volume procedure started");
      result = dev ? dev->qeb_unload() : no_device();
      new_state = tapeseg::kAllocated;
      break;
    default:
      fw::report(fw::kWarning, "do_work found state %d which does not require work.", request);
      wake_master = true;
      break;
  }

  last_status = result;
  driver_setinfo(last_status);
  // The text with the SCSI detail, cut to the 99 characters of the field.
  std::string info = DriverInformation;
  if (Driver_Info[0]) info = info + "  (" + Driver_Info + ")";
  size_t n = std::min(info.size(), sizeof e.info_text - 1);
  std::memcpy(e.info_text, info.data(), n);
  // The rest of the field is zeroed, so no tail of the previous or expected text remains and the
  // text ends in a NUL.
  std::memset(e.info_text + n, 0, sizeof e.info_text - n);
  e.info_length = static_cast<int32_t>(n);
  shared(e.status).store(static_cast<int32_t>(last_status), std::memory_order_relaxed);

  // The release store must follow the writes of status, text and length: whoever loads the new
  // state with acquire then sees them complete. Moved up, it would let the master read the results
  // of the request before.
  shared(e.state).store(new_state, std::memory_order_release);
  // The data lock is given back after a refused or failed block as well, and after the new state
  // is in place; otherwise a writer waiting for it would be stuck.
  if (request == tapeseg::kWriteBlock) fw::release_data_semaphore(currentDriver, &e.data_lock);
  // The master hears of a request that needed no work once its results
  // (the unchanged state, status 0 and its text) are in the entry.
  if (wake_master) fw::wakeup_master();

  // The operator is called on the step into kError, not again while the entry stays there: a
  // second failed block finds previous_state already at kError.
  if (new_state == tapeseg::kError && e.previous_state != tapeseg::kError)
    fw::report(fw::kOperatorAction, "#message#Tape Error#action#execute TapeError %s", DriverInformation);
  e.previous_state = new_state;
  fw::trace("do_work procedure returning.");
}

}  // namespace plosk::spool
