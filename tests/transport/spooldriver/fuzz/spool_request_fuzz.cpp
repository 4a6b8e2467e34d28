// Fuzz entry point of what the tape driver takes from its master: series of
// requests in its driver-table entry (request codes, open modes, label
// types, lengths, block lengths and names, texts without their NUL), carried
// out by the dispatcher on a file device in a scratch directory (or on no
// device).  Checked after every request: the state is a driver state or the
// request code left alone, the information text fits its field and its
// length, a write hands the data lock back, and the working directory never
// leaves the base directory.
//
// Input: byte 0 chooses the settings (bit 0 gzip, bits 1-3 the numbered-file
// size, bit 4 no device, bit 5 the file device made from a segment entry
// whose device path is the first record's name: none for a path too long);
// then records of 9 bytes and a name:
// [request][arg][mode][label][data length, 4 bytes LE][name length][name].
#include <semaphore.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "driver.h"
#include "fuzz_support.h"
#include "tape_driver_fuzz.h"
#include "taskfw.h"

namespace sp = plosk::spool;
namespace ts = plosk::tapeseg;
namespace fw = plosk::taskfw;

namespace {

int g_err = 2;  // the standard error stream as it was before the devices were quietened

void check_at(bool ok, int line) {
  if (ok) return;
  dprintf(g_err, "spool_request_fuzz: check at line %d failed\n", line);
  __builtin_trap();
}
#define check(ok) check_at((ok), __LINE__)

void put_name(char* field, size_t size, const uint8_t* name, size_t n) {
  std::memset(field, 0, size);
  std::memcpy(field, name, n < size ? n : size);  // a full field has no NUL
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<ts::driver_entry> entry;
  static ts::status_table status{};
  static std::string base;
  if (!entry) {
    g_err = spoolfuzz::quiet_tape_driver();
    entry = std::make_unique<ts::driver_entry>();
    std::memset(entry.get(), 0, sizeof *entry);
    sem_init(&entry->data_lock, 0, 0);
    sp::MyDriver_table = entry.get();
    sp::MyStatus_table = &status;
    base = plosk::fuzz::scratch_dir() + "/base";
  }
  if (size < 1) return 0;
  static const int32_t kib[8] = {ts::kNoNumbering, 0, -5, 1, 16, 32, 64, ts::kNoNumbering};
  status.file_size_kib = kib[(data[0] >> 1) & 7];
  status.default_record_length = 16384;
  sp::spoolwright_options = (data[0] & 1) ? ts::kOptionGzip : 0;
  std::unique_ptr<sp::qeb> device;
  if (data[0] & 0x20) {
    ts::device_names_entry names{};
    const size_t n = size >= 10 ? std::min<size_t>(data[9], size - 10) : 0;
    put_name(names.device_name, sizeof names.device_name, data + 10, n);
    std::strcpy(names.device_type, "file");
    std::snprintf(names.device_info, sizeof names.device_info, "%s", base.c_str());
    device.reset(sp::open_device(names));
    check((device == nullptr) == (strnlen(names.device_name, sizeof names.device_name) > ts::kDeviceNameChars));
  } else if (!(data[0] & 0x10)) {
    device.reset(sp::create_device("file", "disc", base.c_str()));
  }
  sp::qeb_handle = device.get();
  chdir(plosk::fuzz::scratch_dir().c_str());

  static const int32_t codes[10] = {2, 4, 6, 7, 8, 9, 10, 32, 33, 65};
  size_t pos = 1;
  for (int records = 0; records < 64 && pos + 9 <= size; ++records) {
    const uint8_t* r = data + pos;
    size_t n = r[8];
    if (pos + 9 + n > size) n = size - pos - 9;
    pos += 9 + n;
    int32_t code = r[0] % 12 < 10 ? codes[r[0] % 12] : r[0] % 12 == 10 ? static_cast<int8_t>(r[1]) : 3;
    ts::driver_entry& e = *entry;
    e.open_mode = static_cast<int8_t>(r[2]);
    e.label_type = r[3];
    e.density = static_cast<int8_t>(r[1]);
    e.record_length = static_cast<int8_t>(r[1]) * 1024;
    e.block_length = static_cast<int8_t>(r[3]) * 1024;
    std::memcpy(&e.data_length, r + 4, 4);
    put_name(e.volume_name, sizeof e.volume_name, r + 9, n);
    put_name(e.file_name, sizeof e.file_name, r + 9, n);
    put_name(e.info_text, sizeof e.info_text, r + 9, n);
    for (size_t i = 0; i < sizeof e.data; i += 64) e.data[i] = static_cast<unsigned char>(i + records);
    e.state = code;

    sp::do_work();

    int32_t st = e.state;
    check(st == code || st == 0 || st == 1 || st == 3 || st == 5 || st == 16);
    check(e.info_length >= 0 && e.info_length < ts::kInfoText);
    check(std::strlen(e.info_text) == static_cast<size_t>(e.info_length));
    if (code == ts::kWriteBlock) {
      int v = -1;
      sem_getvalue(&e.data_lock, &v);
      check(v == 1);
      sem_wait(&e.data_lock);
    }
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    check(cwd.rfind(plosk::fuzz::scratch_dir(), 0) == 0);
    if (cwd != plosk::fuzz::scratch_dir()) check(cwd.rfind(base, 0) == 0);
  }
  sp::qeb_handle = nullptr;
  return 0;
}
