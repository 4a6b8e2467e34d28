// A Vastrel server for tests of its clients, and its spectra made, written,
// read and deleted through the spectrum access protocol (sasclient).  For
// tests under tests/support/isolate (fixed port, global object names).
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sasclient_reply.h"
#include "testsupport.h"

namespace plosk::test {

class VastrelPeer {
 public:
  static constexpr int kPort = 10230;
  static constexpr int kMaxRead = 2048;  // counts per read request

  explicit VastrelPeer(std::vector<std::string> args = {"-f"}) {
    args.insert(args.begin(), bin_path("Vastrel"));
    bg_ = std::make_unique<Background>(args, dir_.path());
    up_ = wait_udp_bound(kPort) && eventually([&] { return call({"null"}).out.find("null reply") != std::string::npos; });
    if (up_) {
      SasReply a = call({"auth", "nobody", "anything", "1"});
      up_ = a.status == 0;
      cap_ = a.field["cap"];
    }
  }
  bool up() const { return up_; }
  Background& server() { return *bg_; }

  // sasclient with the capability after the command word.
  SasReply call(const std::vector<std::string>& args) const { return sasclient_at(kPort, cap_, args); }
  // A 1-D spectrum of unsigned 32-bit counts: its protocol status.
  int create(const std::string& name, int channels) const {
    return call({"create", name, "1", "0", std::to_string(channels), "0", "4"}).status;
  }
  int remove(const std::string& name) const { return call({"delete", name}).status; }
  // Writes counts from channel `first` on (in this host's byte order).
  int write(const std::string& name, int first, const std::vector<uint32_t>& counts) const {
    std::string values;
    for (uint32_t v : counts) values += (values.empty() ? "" : ",") + std::to_string(v);
    const std::string n = std::to_string(counts.size());
    return call({"write", name, "1", "0", n, std::to_string(first), n, "0x104", values}).status;
  }
  // Channels 0 .. channels-1; empty when a read fails.
  std::vector<uint32_t> read(const std::string& name, int channels) const {
    std::vector<uint32_t> out;
    for (int first = 0; first < channels; first += kMaxRead) {
      const int n = std::min(kMaxRead, channels - first);
      SasReply r = call({"read", name, "1", "0", std::to_string(n), std::to_string(first), std::to_string(n), "4"});
      if (r.status != 0) return {};
      std::istringstream in(r.field["values"]);
      uint32_t v;
      while (in >> v) out.push_back(v);
    }
    if (out.size() != size_t(channels)) return {};
    return out;
  }

 private:
  TempDir dir_;
  std::unique_ptr<Background> bg_;
  bool up_ = false;
  std::string cap_ = "0000000000000000";
};

}  // namespace plosk::test
