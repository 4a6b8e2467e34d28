// Reading the simulated drive's files in the tape driver's tests: the tape
// image as a line of labels, blocks and tape marks, and the journal.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tapesim.h"

namespace tapetest {

// One item as text: "VOL1(VOL001)", "HDR1(RUN1,0001)", "HDR2",
// "EOF1(RUN1,0001,000003)", "EOF2", "TM", or "<n>B" for a data block of n
// bytes.
inline std::string describe(const tapesim::Item& it) {
  if (it.mark) return "TM";
  const std::string d(it.data.begin(), it.data.end());
  auto field = [&](size_t col, size_t width) {
    std::string f = d.substr(col - 1, width);
    return f.substr(0, f.find(' '));
  };
  if (d.size() == 80) {
    const std::string head = d.substr(0, 4);
    if (head == "VOL1") return "VOL1(" + field(5, 6) + ")";
    if (head == "HDR1") return "HDR1(" + field(5, 17) + "," + d.substr(31, 4) + ")";
    if (head == "EOF1") return "EOF1(" + field(5, 17) + "," + d.substr(31, 4) + "," + d.substr(54, 6) + ")";
    if (head == "HDR2" || head == "EOF2") return head;
  }
  return std::to_string(d.size()) + "B";
}

inline std::vector<tapesim::Item> items(const std::string& image) {
  tapesim::Parsed p;
  if (!tapesim::read_image(image, p)) return {};
  return p.items;
}

// The whole image, items separated by " | ".
inline std::string describe_image(const std::string& image) {
  std::string s;
  for (const tapesim::Item& it : items(image)) s += (s.empty() ? "" : " | ") + describe(it);
  return s;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A simulation folder with drive "nst0" (device /dev/nst0) holding a blank
// tape; PLOSK_TAPESIM names it while the object lives.
class Simulation {
 public:
  explicit Simulation(const std::string& folder) : folder_(folder) {
    tapesim::write_image(image(), {});
    setenv("PLOSK_TAPESIM", folder_.c_str(), 1);
  }
  ~Simulation() { unsetenv("PLOSK_TAPESIM"); }
  std::string image() const { return tapesim::image_path(folder_, "nst0"); }
  std::string journal() const { return read_text(tapesim::journal_path(folder_, "nst0")); }
  void clear_journal() const { std::ofstream(tapesim::journal_path(folder_, "nst0"), std::ios::trunc); }
  void scsi(const std::string& items) const { std::ofstream(folder_ + "/nst0.scsi") << items; }
  void scenario(const std::string& items) const { std::ofstream(folder_ + "/nst0.scenario") << items; }

 private:
  std::string folder_;
};

}  // namespace tapetest
