/*
 * Builds the simulated tapes the tests run against and reads back what a drive did to them. Tests
 * compose a list of items from the label and block builders, and SimFolder writes it as a drive's
 * image in a folder the tape layer finds through the environment. Afterwards the image and the
 * journal are read from that folder again. Plugin loads the shared object under test and looks up
 * its entry points.
 */
#include "tape_fixture.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ts_block_header.h"

namespace tapetest {

namespace fs = std::filesystem;

SimFolder::SimFolder() {
  char tmpl[] = "/tmp/tapesim.XXXXXX";
  // mkdtemp fills in the X's in place, so the template has to be a writable array.
  const char* d = mkdtemp(tmpl);
  path_ = d != nullptr ? d : "/tmp";
  setenv("PLOSK_TAPESIM", path_.c_str(), 1);
  // The library's and the plug-ins' waits (a second at each mount, the
  // waits for a tape), read once at their first use.
  setenv("ZQSORT_WAIT_DIVISOR", "1000", 1);
}

SimFolder::~SimFolder() {
  // The variable is process-wide, so two folders alive at once would disturb each other.
  unsetenv("PLOSK_TAPESIM");
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string SimFolder::image(const std::string& drive) const { return tapesim::image_path(path_, drive); }

void SimFolder::load(const std::vector<tapesim::Item>& items, const std::string& drive) const {
  tapesim::write_image(image(drive), items);
}

tapesim::Parsed SimFolder::tape(const std::string& drive) const {
  tapesim::Parsed p;
  // An unloaded tape is kept under another name, so a test can still inspect it after the drive
  // has ejected it.
  if (!tapesim::read_image(image(drive), p)) tapesim::read_image(path_ + "/" + drive + ".unloaded", p);
  return p;
}

std::vector<std::string> SimFolder::journal(const std::string& drive) const {
  std::vector<std::string> lines;
  std::ifstream in(tapesim::journal_path(path_, drive));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

void SimFolder::clear_journal(const std::string& drive) const {
  std::error_code ec;
  fs::remove(tapesim::journal_path(path_, drive), ec);
}

void SimFolder::scenario(const std::string& text, const std::string& drive) const {
  // The temporary stream closes at the end of this statement, so the script is complete on return
  // and replaces any earlier one.
  std::ofstream(path_ + "/" + drive + ".scenario") << text;
}

bool SimFolder::exists(const std::string& file) const { return fs::exists(path_ + "/" + file); }

tapesim::Item label(const std::string& text) {
  std::string t = text;
  // Longer text is cut to 80 bytes as well.
  t.resize(80, ' ');
  return tapesim::Item::block(t.data(), t.size());
}

namespace {
std::string pad(const std::string& s, size_t n) {
  std::string t = s.substr(0, n);
  t.resize(n, ' ');
  return t;
}
}  // namespace

std::string vol1_text(const std::string& volume) {
  std::string t = "VOL1" + pad(volume, 6);
  t.resize(79, ' ');
  // The final character lands at offset 79, which makes the label exactly 80 bytes.
  return t + "3";
}

std::string hdr1_text(const std::string& kind, const std::string& name, const std::string& volume) {
  // The six zeros at offsets 54-59 are the block count. add_file uses this text for EOF1 too, so
  // its trailers say 000000 however many blocks precede them.
  return kind + pad(name, 17) + pad(volume, 6) + "000100010001" + "00" + " 09365" + " 00000" + " " + "000000" +
         "DUVORAZA-VOV ";
}

std::string hdr2_text(const std::string& kind, char format, int blen, int rlen, bool blocked) {
  char text[81];
  // Format F with both lengths 65536 gives "HDR2F6553665536"; a length above 99999 would shift the
  // later fields.
  std::snprintf(text, sizeof text, "%s%c%05d%05d", kind.c_str(), format, blen, rlen);
  std::string t = text;
  t.resize(38, ' ');
  // The blocking flag sits at offset 38.
  t += blocked ? "B" : " ";
  t.resize(50, ' ');
  t += "00";
  return t;
}

tapesim::Item block(const Bytes& bytes) { return tapesim::Item::block(bytes.data(), bytes.size()); }

void add_file(std::vector<tapesim::Item>& tape, const std::string& name, const std::string& volume,
              const std::vector<Bytes>& blocks, int blen, int rlen) {
  tape.push_back(label(hdr1_text("HDR1", name, volume)));
  tape.push_back(label(hdr2_text("HDR2", 'F', blen, rlen, false)));
  tape.push_back(tapesim::Item::tape_mark());
  for (const Bytes& b : blocks) tape.push_back(block(b));
  tape.push_back(tapesim::Item::tape_mark());
  tape.push_back(label(hdr1_text("EOF1", name, volume)));
  tape.push_back(label(hdr2_text("EOF2", 'F', blen, rlen, false)));
  // This mark closes the trailer group only; callers add one more after the last file to end the
  // volume.
  tape.push_back(tapesim::Item::tape_mark());
}

void add_in2p3_file(std::vector<tapesim::Item>& tape, int run, const std::vector<Bytes>& records) {
  Bytes fileh(16384, ' ');
  std::memcpy(fileh.data(), " FILEH  ", 8);
  Bytes eventh(16384, ' ');
  std::memcpy(eventh.data(), " EVENTH ", 8);
  char text[16];
  // Right-aligned in eight columns: run 12 becomes six blanks and "12".
  std::snprintf(text, sizeof text, "%8d", run);
  std::memcpy(eventh.data() + 73, text, 8);
  tape.push_back(block(fileh));
  tape.push_back(block(eventh));
  for (const Bytes& r : records) tape.push_back(block(r));
  tape.push_back(tapesim::Item::tape_mark());
}

Bytes event_block(int length, int blockno, int nbytes, uint16_t seed) {
  // The length must cover at least the header, which is copied in unchecked.
  Bytes b(static_cast<size_t>(length));
  ts_block_header h{};
  std::memcpy(h.name, "QXEVENTD", 8);
  h.blockno = blockno;
  h.QXdatastreamno = 1;
  h.streamno = 1;
  h.TSEndian = 1;
  h.DataEndian = 1;
  h.nbytes = nbytes;
  std::memcpy(b.data(), &h, sizeof h);
  for (size_t i = TS_BLOCK_HEADER_SIZE; i + 1 < b.size(); i += 2) {
    // The byte offset is added, so words rise by 2: with seed 3 the word at byte 100 is 103,
    // wrapping at 65536.
    const uint16_t w = static_cast<uint16_t>(seed + i);
    std::memcpy(&b[i], &w, 2);
  }
  return b;
}

int count(const std::vector<std::string>& lines, const std::string& line) {
  int n = 0;
  // Whole lines must match, so "fsr 4" does not count "fsr 40".
  for (const std::string& l : lines) n += l == line ? 1 : 0;
  return n;
}

std::string field(const Bytes& label, int offset, int width) {
  // A short label gives an empty string, so a comparison fails instead of reading past the end.
  if (label.size() < static_cast<size_t>(offset + width)) return "";
  return std::string(reinterpret_cast<const char*>(label.data()) + offset, static_cast<size_t>(width));
}

Plugin::Plugin(const std::string& path) {
  // RTLD_NOW makes an unresolved host symbol fail here, not at a later call; RTLD_LOCAL keeps
  // plug-ins that share entry names apart.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) std::fprintf(stderr, "dlopen %s: %s\n", path.c_str(), dlerror());
}

Plugin::~Plugin() {
  // Entry points obtained from this object must not be called after this.
  if (handle_ != nullptr) dlclose(handle_);
}

void* Plugin::symbol(const char* name) const { return handle_ != nullptr ? dlsym(handle_, name) : nullptr; }

}  // namespace tapetest
