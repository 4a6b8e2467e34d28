// The tape class frame: construction and the accessors of the process's
// driver-table entry.
#include "tape.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "driver.h"
#include "taskfw.h"

namespace plosk::spool {

namespace fw = plosk::taskfw;

namespace {

// MyDriver_table is looked up at each call, so a tape object built before the entry is set writes
// to the scratch entry and later calls reach the real one. Nothing is carried over between them.
tapeseg::driver_entry& entry() {
  // Tests build device objects before they have an entry: those write here.
  static tapeseg::driver_entry scratch;
  return MyDriver_table ? *MyDriver_table : scratch;
}

// Stores a text into a field of `size` bytes (at most size - 1 characters
// and the NUL); returns the stored length.
int store_text(char* field, int size, const char* text) {
  // A null text counts as empty. The rest of the field is zeroed, so no tail of a longer earlier
  // text remains: "ABCDEFGHIJ" in an 8-byte field becomes "ABCDEFG" and a NUL, and 7 is returned.
  size_t n = text ? strnlen(text, static_cast<size_t>(size - 1)) : 0;
  std::memcpy(field, text ? text : "", n);
  std::memset(field + n, 0, static_cast<size_t>(size) - n);
  return static_cast<int>(n);
}

}  // namespace

// Clears the entry's groups except the tape status, which keeps its values until
// clear_tape_status. The name calls at the end also wipe the volume bytes that clear_tape_info
// leaves in place.
tape::tape(const char* device) : device_path_(device ? device : "") {
  fw::trace("Entering tape class constructor");
  tape::clear_scsi_data();
  tape::clear_tape_info();
  tape::clear_file_info();
  tape::clear_driver_info();
  tape::clear_data_info();
  tape::clear_tape_name();
  tape::clear_file_name();
  fw::trace("Exiting tape class constructor");
}

void tape::set_file_name(const char* name) {
  entry().file_name_length = store_text(entry().file_name, tapeseg::kFileName, name);
}

void tape::get_file_name(char* out) { copy_field(out, entry().file_name, tapeseg::kFileName); }

void tape::clear_file_name() { set_file_name(""); }

// Publishes the buffers the object holds; a missing one leaves its part of the entry unchanged.
// Each copy takes the full size of the field, not the stored length, so a buffer must be at least
// that large.
void tape::set_scsi_data() {
  auto& e = entry();
  if (sense_) {
    std::memcpy(e.sense_data, sense_.get(), tapeseg::kSenseData);
    e.sense_length = sense_length_;
  }
  if (mode_sense_) {
    std::memcpy(e.mode_sense_data, mode_sense_.get(), tapeseg::kModeSenseData);
    e.mode_sense_length = mode_sense_length_;
  }
  if (inquiry_) {
    std::memcpy(e.inquiry_data, inquiry_.get(), tapeseg::kInquiryData);
    e.inquiry_length = inquiry_length_;
  }
}

// Only the lengths are reset; the data bytes stay in the entry.
void tape::clear_scsi_data() {
  auto& e = entry();
  e.sense_length = 0;
  e.mode_sense_length = 0;
  e.inquiry_length = 0;
}

void tape::set_tape_name(const char* name) {
  entry().volume_length = store_text(entry().volume_name, tapeseg::kVolumeName, name);
}

void tape::get_tape_name(char* out) { copy_field(out, entry().volume_name, tapeseg::kVolumeName); }

void tape::clear_tape_name() { set_tape_name(""); }

// Both names pass through the same local buffer, so the first has to be stored before the second
// is copied. The lengths are worked out again from what was stored.
void tape::set_tape_info(const s_tape_info& info) {
  auto& e = entry();
  char text[32];
  copy_field(text, info.volume_name, sizeof text);
  e.volume_length = store_text(e.volume_name, tapeseg::kVolumeName, text);
  copy_field(text, info.file_name, sizeof text);
  e.file_name_length = store_text(e.file_name, tapeseg::kFileName, text);
  e.open_mode = info.open_mode;
  e.label_type = info.label_type;
  e.block_length = info.block_length;
  e.record_length = info.record_length;
  e.tape_info_word = info.tape_info_word;
  e.file_counter = info.file_counter;
}

void tape::get_tape_info(s_tape_info& info) {
  auto& e = entry();
  std::memset(&info, 0, sizeof info);
  copy_field(info.volume_name, e.volume_name, tapeseg::kVolumeName);
  copy_field(info.file_name, e.file_name, tapeseg::kFileName);
  info.open_mode = static_cast<short>(e.open_mode);
  info.label_type = static_cast<short>(e.label_type);
  info.block_length = e.block_length;
  info.record_length = e.record_length;
  info.tape_info_word = e.tape_info_word;
  info.file_counter = e.file_counter;
}

void tape::clear_tape_info() {
  // The texts keep their bytes; only their lengths go.
  auto& e = entry();
  e.volume_length = 0;
  e.file_name_length = 0;
  e.open_mode = 0;
  e.label_type = 0;
  e.block_length = 0;
  e.record_length = 0;
  e.tape_info_word = 0;
  e.file_counter = 0;
}

// Driver_Info holds the text of the latest sense check, so this has to run before another SCSI
// command replaces it.
void tape::set_driver_info() {
  entry().info_length = store_text(entry().info_text, tapeseg::kInfoText, Driver_Info);
}

void tape::clear_driver_info() { entry().info_length = 0; }

void tape::get_tape_status(s_tape_status& status) {
  auto& e = entry();
  status.tape_length = e.tape_length;
  status.remaining = e.tape_remaining;
  status.status_3 = e.tape_status_3;
  status.status_4 = e.tape_status_4;
}

// The tape length in `status` is not stored: store_tape_length sets it, while get_tape_status
// returns all four values.
void tape::set_tape_status(const s_tape_status& status) {
  auto& e = entry();
  e.tape_remaining = status.remaining;
  e.tape_status_3 = status.status_3;
  e.tape_status_4 = status.status_4;
}

void tape::clear_tape_status() {
  auto& e = entry();
  e.tape_length = 0;
  e.tape_remaining = 0;
  e.tape_status_3 = 0;
  e.tape_status_4 = 0;
}

void tape::get_data_info(s_data_info& info) {
  auto& e = entry();
  info.blocks = e.blocks_written;
  info.bytes = e.bytes_written;
  info.kilobytes = e.kbytes_written;
  // The entry has no such counter, so the field reads as zero, and set_data_info ignores it.
  info.not_copied = 0;
  info.data_info_word = e.data_info_word;
}

void tape::set_data_info(const s_data_info& info) {
  auto& e = entry();
  e.blocks_written = info.blocks;
  e.bytes_written = info.bytes;
  e.kbytes_written = info.kilobytes;
  e.data_info_word = info.data_info_word;
}

void tape::clear_data_info() {
  auto& e = entry();
  e.blocks_written = 0;
  e.bytes_written = 0;
  e.kbytes_written = 0;
  e.data_info_word = 0;
}

// Leaves file_counter and tape_info_word alone; clear_file_info resets the counter itself.
void tape::set_file_info(const char* name, short label_type, short mode, int block_length, int record_length) {
  auto& e = entry();
  e.file_name_length = store_text(e.file_name, tapeseg::kFileName, name);
  e.label_type = label_type;
  e.open_mode = mode;
  e.block_length = block_length;
  e.record_length = record_length;
}

void tape::clear_file_info() {
  set_file_info("", 0, 0, 0, 0);
  entry().file_counter = 0;
}

void tape::store_tape_length(int length) { entry().tape_length = length; }

// Works by reading the counters, adding and writing them back, so data_info_word passes through
// unchanged.
void tape::count_block(int length) {
  // The counters are 32-bit words of the shared entry: they wrap (the bytes
  // after 4 GiB of one file), computed without signed overflow.
  s_data_info d{};
  get_data_info(d);
  uint32_t len = static_cast<uint32_t>(length);
  d.blocks = static_cast<int>(static_cast<uint32_t>(d.blocks) + 1u);
  d.bytes = static_cast<int>(static_cast<uint32_t>(d.bytes) + len);
  // Each block is rounded to the nearest 1024 bytes by itself: 32760 counts as 32, 512 as 1 and 80
  // as 0. The sum can therefore differ from the byte counter divided by 1024.
  d.kilobytes = static_cast<int>(static_cast<uint32_t>(d.kilobytes) + (len + 512u) / 1024u);
  set_data_info(d);
}

}  // namespace plosk::spool
