// The test KLV server as the tests start it: in the background on a port,
// with its request log in a directory of its own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testsupport.h"

namespace plosk::test {

class KlvFake {
 public:
  explicit KlvFake(int port, std::vector<std::string> options = {}) : log_(dir_.file("log")) {
    std::vector<std::string> argv = {bin_path("klv_fake_server"), "-p", std::to_string(port), "--log",
                                     log_};
    argv.insert(argv.end(), options.begin(), options.end());
    server_ = std::make_unique<Background>(argv, dir_.path());
    EXPECT_TRUE(wait_udp_bound(port)) << port;
  }
  // One line per request: "proc=P vers=V cap=HEX res=R reg=G cookie=K count=N".
  std::string requests() const { return read_file(log_); }
  // How many request lines hold `what`.
  size_t count(const std::string& what) const {
    const std::string r = requests();
    size_t n = 0;
    for (size_t at = r.find(what); at != std::string::npos; at = r.find(what, at + 1)) ++n;
    return n;
  }

 private:
  TempDir dir_;
  std::string log_;
  std::unique_ptr<Background> server_;
};

}  // namespace plosk::test
