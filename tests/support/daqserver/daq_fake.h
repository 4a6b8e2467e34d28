// The test DAQ-control server as the tests start it: in the background on a
// port, recording the requests it reads into a directory of its own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testsupport.h"

namespace plosk::test {

class DaqFake {
 public:
  explicit DaqFake(int port, std::vector<std::string> options = {}) {
    std::vector<std::string> argv = {bin_path("daq_fake_server"), "-p", std::to_string(port), "--record",
                                     dir_.path()};
    argv.insert(argv.end(), options.begin(), options.end());
    server_ = std::make_unique<Background>(argv, logs_.path());
    EXPECT_TRUE(wait_tcp_listening(port)) << port;
  }
  // The names of the recorded requests ("conn<C>-req<N>"), in order of N.
  std::vector<std::string> names() const {
    std::vector<std::pair<int, std::string>> found;
    for (auto& f : std::filesystem::directory_iterator(dir_.path())) {
      const std::string n = f.path().filename();
      const size_t at = n.find("-req");
      if (at != std::string::npos && n.find(".part") == std::string::npos)
        found.emplace_back(std::stoi(n.substr(at + 4)), n);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& [number, name] : found) out.push_back(name);
    return out;
  }
  // The recorded requests, headers and body, in order.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const std::string& n : names()) out.push_back(read_file(dir_.file(n)));
    return out;
  }

 private:
  TempDir dir_, logs_;
  std::unique_ptr<Background> server_;
};

}  // namespace plosk::test
