// Fuzz entry point of what the tape classes read from a tape and a drive:
// label blocks (the ANSI label readers), sense data (both decoders), and
// whole tapes of labels, blocks and tape marks, on which a drive mounts,
// opens a file for reading, closes it and appends a file.  Checked: names
// taken from labels fit their buffers, the detail text fits its field, the
// tape image stays whole, and the drive answers every operation.
//
// Input: byte 0 chooses the class (bits 0-1: tape, DLT_c, EXABYTE_c) and
// whether the sense goes through the legacy decoder (bit 2); then items of
// [kind][length][bytes]: kind bit 0 a tape mark, else a block of `length`
// bytes (0: an 80-byte label) taken from the input, padded with blanks.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver.h"
#include "fuzz_support.h"
#include "tape_driver_fuzz.h"
#include "taskfw.h"
#include "tape.h"
#include "tapesim.h"

namespace sp = plosk::spool;
namespace ts = plosk::tapeseg;
namespace fw = plosk::taskfw;

namespace {

int g_err = 2;

void check_at(bool ok, int line) {
  if (ok) return;
  dprintf(g_err, "tape_label_fuzz: check at line %d failed\n", line);
  __builtin_trap();
}
#define check(ok) check_at((ok), __LINE__)

void read_labels(const std::vector<uint8_t>& block, bool legacy) {
  static plosk::fuzz::GuardedBuffer guard;
  sp::ansi_label l;
  if (block.size() >= 80) {
    unsigned char* b = guard.get(80);
    std::memcpy(b, block.data(), 80);
    const char* c = reinterpret_cast<const char*>(b);
    char name[8];
    std::memset(name, 'z', sizeof name);
    l.al_is_VOL1(c, name);
    check(std::memchr(name, 0, 7) != nullptr);
    check(l.al_what_is(c) >= 0 && l.al_what_is(c) <= 5);
    std::unique_ptr<char[]> f(l.al_fname(c, nullptr));
    check(std::strlen(f.get()) <= 17);
    const int seq = sp::al_sequence_number(c);
    check(seq >= -1 && seq <= 9999);
  }
  if (block.size() >= 29) {
    unsigned char* s = guard.get(29);
    std::memcpy(s, block.data(), 29);
    sp::linux_sc_scsi_check(legacy ? 2 : 0, s);
    check(std::memchr(sp::Driver_Info, 0, sizeof sp::Driver_Info) != nullptr);
    check(sp::driver_info_len == static_cast<int>(std::strlen(sp::Driver_Info)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<ts::driver_entry> entry;
  static std::string folder;
  if (!entry) {
    g_err = spoolfuzz::quiet_tape_driver();
    entry = std::make_unique<ts::driver_entry>();
    std::memset(entry.get(), 0, sizeof *entry);
    sp::MyDriver_table = entry.get();
    folder = plosk::fuzz::scratch_dir();
    setenv("PLOSK_TAPESIM", folder.c_str(), 1);
  }
  if (size < 1) return 0;
  const int cls = data[0] & 3;
  const bool legacy = (data[0] & 4) != 0;

  std::vector<tapesim::Item> items;
  for (size_t i = 1; i + 2 <= size && items.size() < 64;) {
    const uint8_t kind = data[i], len = data[i + 1];
    i += 2;
    if (kind & 1) {
      items.push_back(tapesim::Item::tape_mark());
      continue;
    }
    const size_t n = len ? len : 80;
    std::vector<uint8_t> b(n, ' ');
    const size_t take = std::min(n, size - i);
    std::memcpy(b.data(), data + i, take);
    i += take;
    read_labels(b, legacy);
    items.push_back(tapesim::Item::block(b.data(), b.size()));
  }
  const std::string image = tapesim::image_path(folder, "nst0");
  check(tapesim::write_image(image, items));
  std::remove(tapesim::journal_path(folder, "nst0").c_str());

  std::unique_ptr<sp::tape> drive;
  if (cls == 1)
    drive = std::make_unique<sp::DLT_c>("/dev/nst0");
  else if (cls == 2)
    drive = std::make_unique<sp::EXABYTE_c>("/dev/nst0");
  else
    drive = std::make_unique<sp::tape>("/dev/nst0");
  drive->qeb_allocate();
  drive->qeb_identify();
  char volume[ts::kVolumeName];
  drive->get_tape_name(volume);
  check(std::strlen(volume) <= 6);
  drive->qeb_mount(volume);
  if (sp::succeeded(drive->qeb_openfile(1, 2, 80, 80, "RUN1"))) {
    char block[256];
    drive->qeb_read(block, sizeof block);
    drive->qeb_closefile();
  }
  drive->qeb_mount(volume);
  if (sp::succeeded(drive->qeb_openfile(2, 2, 80, 80, "RUNX"))) {
    char block[80];
    std::memset(block, 'd', sizeof block);
    drive->qeb_write(block, sizeof block);
    drive->qeb_closefile();
  }
  drive->qeb_close();
  check(std::memchr(sp::Driver_Info, 0, sizeof sp::Driver_Info) != nullptr);
  tapesim::Parsed p;
  check(tapesim::read_image(image, p) && !p.damaged);
  return 0;
}
