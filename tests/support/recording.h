// Reading what dlreceiver recorded of a data-link connection.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "byteorder.h"
#include "testsupport.h"

namespace plosk::test {

// The bytes of one connection, cut into the Restart block (if any) and the
// blocks that follow.
struct Recording {
  std::string restart;
  std::vector<std::string> blocks;
  std::string rest;  // a trailing part of a block
};

inline Recording cut(const std::string& bytes, bool with_restart, size_t block_size) {
  Recording r;
  size_t pos = 0;
  if (with_restart) {
    r.restart = bytes.substr(0, 1024);
    pos = r.restart.size();
  }
  while (pos + block_size <= bytes.size()) {
    r.blocks.push_back(bytes.substr(pos, block_size));
    pos += block_size;
  }
  r.rest = bytes.substr(pos);
  return r;
}

inline std::string hex(const std::string& s, size_t from, size_t n) {
  std::string out;
  char b[4];
  for (size_t i = from; i < from + n && i < s.size(); ++i) {
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(s[i]));
    if (!out.empty()) out += ' ';
    out += b;
  }
  return out;
}

inline uint32_t be32_at(const std::string& s, size_t off) { return load_be32(s.data() + off); }
inline uint16_t be16_at(const std::string& s, size_t off) { return load_be16(s.data() + off); }

// A dlreceiver in the background, recording to <dir>/r.<connection>.
class Receiver {
 public:
  Receiver(const TempDir& dir, int port, std::vector<std::string> extra = {}) : dir_(dir) {
    std::vector<std::string> argv = {bin_path("dlreceiver"), "--port", std::to_string(port), "--record",
                                     dir.file("r")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    bg_ = std::make_unique<Background>(argv, dir.path());
    ready_ = eventually([&] { return bg_->out().find("listening") != std::string::npos; });
  }
  bool ready() const { return ready_; }
  std::string out() const { return bg_->out(); }
  // Waits until connection n has ended, then gives its bytes.
  std::string connection(int n) {
    std::string tag = "connection " + std::to_string(n) + " ";
    bool ended = eventually([&] {
      std::string o = bg_->out();
      size_t p = 0;
      while ((p = o.find(tag, p)) != std::string::npos) {
        size_t eol = o.find('\n', p);
        std::string line = o.substr(p, eol - p);
        if (line.find(" closed ") != std::string::npos || line.find(" failed") != std::string::npos)
          return true;
        p = eol;
      }
      return false;
    });
    EXPECT_TRUE(ended) << "connection " << n << " did not end\n" << bg_->out();
    return read_file(dir_.file("r." + std::to_string(n)));
  }
  // The bytes recorded so far (connection still open).
  std::string so_far(int n) const { return read_file(dir_.file("r." + std::to_string(n))); }

 private:
  const TempDir& dir_;
  std::unique_ptr<Background> bg_;
  bool ready_ = false;
};

}  // namespace plosk::test
