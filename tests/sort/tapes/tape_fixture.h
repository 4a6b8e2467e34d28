// Fixtures of the tape tests: a simulation folder for the tape device layer
// (PLOSK_TAPESIM), tape images made and read back, the drive's journal, and
// a loaded plug-in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tapesim.h"

namespace tapetest {

using Bytes = std::vector<uint8_t>;

// A fresh simulation folder, set as PLOSK_TAPESIM while it lives.
class SimFolder {
 public:
  SimFolder();
  ~SimFolder();
  SimFolder(const SimFolder&) = delete;
  SimFolder& operator=(const SimFolder&) = delete;

  const std::string& path() const { return path_; }
  // The files of the drive of /dev/nst0 (name "nst0") unless named.
  std::string image(const std::string& drive = "nst0") const;
  void load(const std::vector<tapesim::Item>& items, const std::string& drive = "nst0") const;
  tapesim::Parsed tape(const std::string& drive = "nst0") const;
  std::vector<std::string> journal(const std::string& drive = "nst0") const;
  void clear_journal(const std::string& drive = "nst0") const;
  void scenario(const std::string& text, const std::string& drive = "nst0") const;
  bool exists(const std::string& file) const;

 private:
  std::string path_;
};

// An 80-byte label from its text, blank-padded.
tapesim::Item label(const std::string& text);
// VOL1, HDR1 and HDR2 texts as the library writes them.
std::string vol1_text(const std::string& volume);
std::string hdr1_text(const std::string& kind, const std::string& name, const std::string& volume);
std::string hdr2_text(const std::string& kind, char format, int blen, int rlen, bool blocked);
// A labelled file: header group, the blocks, trailer group.
void add_file(std::vector<tapesim::Item>& tape, const std::string& name, const std::string& volume,
              const std::vector<Bytes>& blocks, int blen = 65536, int rlen = 65536);
tapesim::Item block(const Bytes& bytes);
// A Tarquen event block of `length` bytes: its header (block number,
// nbytes), then words counting up from `seed`.
Bytes event_block(int length, int blockno, int nbytes, uint16_t seed);

// A file of an IN2P3-header tape (dts-in2p3): a " FILEH  " and an " EVENTH "
// record of 16384 bytes, the run number as text at bytes 73-80 of the
// latter, the data records, a tape mark.
void add_in2p3_file(std::vector<tapesim::Item>& tape, int run, const std::vector<Bytes>& records);

// Lines of a journal that name one operation ("rewind", "fsr 4", ...).
int count(const std::vector<std::string>& lines, const std::string& line);

// The text of a field of an 80-byte label.
std::string field(const Bytes& label, int offset, int width);

// A loaded shared object.
class Plugin {
 public:
  explicit Plugin(const std::string& path);
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;
  void* symbol(const char* name) const;
  template <class F>
  F entry(const char* name) const {
    return reinterpret_cast<F>(symbol(name));
  }
  bool ok() const { return handle_ != nullptr; }

 private:
  void* handle_ = nullptr;
};

}  // namespace tapetest
