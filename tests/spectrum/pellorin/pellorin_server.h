// Pellorin started in the background for a test, up once it answers a null
// call; stopped when the object goes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testsupport.h"

namespace plosk::test {

class PellorinServer {
 public:
  explicit PellorinServer(std::vector<std::string> args = {"-f"}, const std::string& logdir = "/tmp") {
    args.insert(args.begin(), bin_path("Pellorin"));
    bg_ = std::make_unique<Background>(args, logdir);
    up_ = wait_udp_bound(10235) &&
          eventually([] { return run({bin_path("sasclient"), "-n", "null"}).out.find("null reply") != std::string::npos; });
  }
  bool up() const { return up_; }
  Background& bg() { return *bg_; }

 private:
  std::unique_ptr<Background> bg_;
  bool up_ = false;
};

}  // namespace plosk::test
