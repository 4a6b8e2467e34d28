// The rig of the vhsdaq tests: a simulated crate from a scenario, the
// program started with preset network variables and driven the way a
// front-end drives it (EXEC_* variables and the named events), and what
// the crate's seeded generator delivers, turned into the items the program
// must ship.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "harlix.h"
#include "link_record.h"
#include "testsupport.h"
#include "trelm_store.h"
#include "vhsadac_sim.h"
#include "win.h"

namespace vhsdaq_test {

using plosk::test::Background;
using plosk::test::bin_path;
using plosk::test::eventually;
using plosk::test::TempDir;

struct Item {
  uint32_t label, t;
  bool operator==(const Item&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Item& i) {
  return os << std::hex << "{0x" << i.label << ", 0x" << i.t << "}" << std::dec;
}

// ---- what the program must make of the generated events --------------------------

struct Shape {
  int module = 1;  // group base + board - 1
  bool compact = false;
  int format = 4;
  bool suppress_ts = false, suppress_seq = false, suppress_baseline = false;
};

inline uint32_t info_word(int m, int code, uint32_t i) { return 0x80000000u | m << 24 | code << 20 | (i & 0xFFFFF); }
inline uint32_t data_word(int m, bool fail, bool veto, int c, uint16_t v) {
  return 0xC0000000u | (fail ? 1u << 29 : 0) | (veto ? 1u << 28 : 0) | m << 21 | c << 16 | v;
}

// The items of one event (`seq` the board's sequence counter).
inline std::vector<Item> items_of(const vhsadac_sim::Event& ev, const Shape& s, uint32_t& seq) {
  const uint64_t ts = s.compact && !ev.dac ? ev.timestamp & 0x0FFFFFFF : ev.timestamp;
  const uint32_t t = static_cast<uint32_t>(ts) & 0x0FFFFFFF, ext = static_cast<uint32_t>(ts >> 28) & 0xFFFFF;
  std::vector<Item> out;
  auto sequence = [&] {
    if (!s.suppress_seq) out.push_back({info_word(s.module, 13, seq++ & 0xFFFFF), t});
  };
  if (ev.dac) {
    if (s.format == 4) {
      const int code = ev.channel == 1 ? 2 : ev.channel == 2 ? 3 : 4;
      out.push_back({info_word(s.module, code, ext), t});
      sequence();
    }
    return out;
  }
  const int f = ev.f & 7;
  const bool veto = f & 1;
  const int code = (f & 2) ? 1 : (f & 4) ? 9 : 0;
  if (!s.suppress_ts) out.push_back({info_word(s.module, 7, ext), t});
  sequence();
  out.push_back({data_word(s.module, code != 0, veto, ev.channel, ev.e), t});
  if (!s.suppress_baseline) out.push_back({data_word(s.module, code != 0, veto, ev.channel + 16, ev.v), t});
  if (code) out.push_back({info_word(s.module, code, static_cast<uint32_t>(ev.channel)), t});
  return out;
}

// The generated events of a device of `scenario` in the order delivered,
// over its first `blocks` generated blocks, leaving out those in `lost`.
inline std::vector<vhsadac_sim::Event> generated(const std::string& scenario, int device, int blocks,
                                                 const std::set<int>& lost = {}) {
  vhsadac_sim::reset(scenario, false);
  const uint16_t length = vhsadac_sim::fpga_register(device, 0x30), format = vhsadac_sim::fpga_register(device, 0x82);
  const bool compact = (format & 0xF00) != 0;
  const int channels = (format & 0xFF) == 0 ? 16 : std::min(format & 0xFF, 16);
  vhsadac_sim::EventSource source(vhsadac_sim::data_settings(device), device);
  std::vector<vhsadac_sim::Event> all;
  std::vector<uint16_t> words(vhsadac_sim::kBlockWords);
  for (int k = 0; k < blocks; ++k) {
    auto events = source.fill(words.data(), 2u * (length & 0xFFFu), compact, channels);
    if (!lost.count(k)) all.insert(all.end(), events.begin(), events.end());
  }
  return all;
}

inline std::vector<Item> expected_items(const std::vector<vhsadac_sim::Event>& events, const Shape& s) {
  std::vector<Item> out;
  uint32_t seq = 0;
  for (const auto& ev : events) {
    auto items = items_of(ev, s, seq);
    out.insert(out.end(), items.begin(), items.end());
  }
  return out;
}

// The items of format-4 blocks (the data behind each header, end mark off).
inline std::vector<Item> shipped_items(const std::vector<Connection>& conns) {
  std::vector<Item> out;
  for (const Connection& c : conns) {
    for (const auto& b : c.blocks) {
      std::vector<uint32_t> w = block_words(b);
      EXPECT_FALSE(w.empty());
      if (w.empty()) continue;
      EXPECT_EQ(w.back(), 0xFFFFFFFFu);
      for (size_t i = 0; i + 1 < w.size(); i += 2) out.push_back({w[i], w[i + 1]});
    }
  }
  return out;
}

// ---- the program -------------------------------------------------------------------

inline int int_var(const std::string& name, int index = 0) {
  int v = -1;
  readNetInt(name.c_str(), index, 1, &v);
  return v;
}

inline std::string text_var(const std::string& name) {
  char text[NETVAR_STRING_SIZE] = "";
  readNetString(name.c_str(), 0, 1, text);
  return text;
}

inline void set_int(const std::string& name, int v) { ASSERT_EQ(assignNetInt(name.c_str(), 0, 1, v), 0) << name; }
inline void set_text(const std::string& name, const std::string& v) {
  ASSERT_EQ(assignNetString(name.c_str(), 0, 1, v.c_str()), 0) << name;
}

// Objects of /dev/shm whose names begin with `prefix`.
inline std::vector<std::string> shm_objects(const std::string& prefix) {
  std::vector<std::string> found;
  if (DIR* d = opendir("/dev/shm")) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name).rfind(prefix, 0) == 0) found.push_back(e->d_name);
    closedir(d);
  }
  return found;
}

// Presets of a run that ships to `port` of this host: one thread a board,
// format 4, idle boards pushed every 32 ms; `more` adds or overrides.
inline std::map<std::string, int> shipping(int port, const std::map<std::string, int>& more = {}) {
  std::map<std::string, int> all = {{"TS_Port", port},      {"DACQ_TxEnable", 1},  {"DACQ_UseReadOutThreads", 1},
                                    {"Format_Option", 4},   {"DACQ_PushEnable", 2}};
  for (const auto& [k, v] : more) all[k] = v;
  return all;
}
inline const std::map<std::string, std::string> kLocalServer = {{"TS_Server", "127.0.0.1"}};

class Daq {
 public:
  // Every network variable but the memory spectrum store's directory
  // goes, so that each run starts from a clean slate; the named variables
  // are then preset.
  Daq(const std::string& scenario, const std::map<std::string, int>& ints,
      const std::map<std::string, std::string>& texts = {}, std::vector<std::string> env = {}) {
    for (const auto& v : plosk::trelm::list_variables())
      if (v.name.rfind("Vastrel", 0) != 0) freeNetVar(v.name.c_str());
    plosk::test::write_file(sim_.file("vhsadac.scenario"), scenario);
    for (const auto& [k, v] : ints) set_int(k, v);
    for (const auto& [k, v] : texts) set_text(k, v);
    env.insert(env.end(), {"PLOSK_DEVSIM=" + sim_.path(), "VHSDAQ_WAIT_DIVISOR=20", "LC_ALL=C", "TZ=UTC"});
    daq_ = std::make_unique<Background>(std::vector<std::string>{bin_path("vhsdaq")}, logs_.path(), env);
    pid_ = daq_->pid();
    ready_ = eventually([&] { return out().find("Data Acquisition now all ready to start\n") != std::string::npos; });
  }
  ~Daq() {
    if (daq_->running()) daq_->stop();
    // The sanitizers of a sanitize build report here.
    const std::string e = err();
    EXPECT_EQ(e.find("ThreadSanitizer"), std::string::npos) << e;
    EXPECT_EQ(e.find("runtime error"), std::string::npos) << e;
    // The named events went with the program.
    EXPECT_TRUE(shm_objects("event.Sig" + std::to_string(pid_) + "_").empty());
  }

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  std::string out() const { return daq_->out(); }
  std::string err() const { return daq_->err(); }
  Background& process() { return *daq_; }
  const TempDir& sim() const { return sim_; }

  // Raises "Sig<pid>_<kind>" as the Eventset package does.
  void raise(const char* kind) {
    const std::string name = "Sig" + std::to_string(pid_) + "_" + kind;
    plosk::win::HANDLE e = plosk::win::OpenEvent(name.c_str());
    ASSERT_NE(e, nullptr) << name;
    ASSERT_TRUE(plosk::win::SetEvent(e));
    plosk::win::CloseHandle(e);
  }

  // One command as a front-end gives it: parameter, action, signal flag,
  // the event; done when the program has cleared the action and the flag.
  void act(const char* kind, int action, const std::string& parameter = "") {
    if (!parameter.empty()) set_text("EXEC_Parameter", parameter);
    set_int("EXEC_Action", action);
    set_int("EXEC_Signal", 1);
    raise(kind);
    ASSERT_TRUE(eventually([] { return int_var("EXEC_Signal") == 0 && int_var("EXEC_Action") == 0; },
                           std::chrono::seconds(30)))
        << kind << " " << action << "\n"
        << out();
  }
  void go() {
    act("USR1", 1);
    act("USR1", 2);
  }
  void stop() { act("USR1", 1); }
  // A whole run: go, until `events` events are processed, stop.
  void run(uint32_t events) {
    go();
    ASSERT_TRUE(counter_reaches(0, 13, events)) << out();
    stop();
  }

  // A counter of DACQ_Stats as published at the signal INT.
  uint32_t counter(int block, int n) {
    set_int("EXEC_Signal", 1);
    raise("INT");
    EXPECT_TRUE(eventually([] { return int_var("EXEC_Signal") == 0; }));
    return static_cast<uint32_t>(int_var("DACQ_Stats", block * 48 + n));
  }
  // Waits until the counter reaches `value`.
  bool counter_reaches(int block, int n, uint32_t value, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return eventually([&] { return counter(block, n) >= value; }, limit);
  }

  bool wait_out(const std::string& part) {
    return eventually([&] { return out().find(part) != std::string::npos; });
  }

 private:
  TempDir sim_, logs_;
  std::unique_ptr<Background> daq_;
  pid_t pid_ = 0;
  bool ready_ = false;
};

// A dlreceiver recording to its own directory.
class Receiver {
 public:
  explicit Receiver(int port, std::vector<std::string> options = {}) {
    std::vector<std::string> argv = {bin_path("dlreceiver"), "--port", std::to_string(port), "--record",
                                     dir_.file("rec"), "--quiet"};
    argv.insert(argv.end(), options.begin(), options.end());
    bg_ = std::make_unique<Background>(argv, dir_.path());
    up_ = plosk::test::wait_tcp_listening(port);
  }
  bool up() const { return up_; }
  std::string out() const { return bg_->out(); }
  // Waits until `n` connections have ended, then reads them all.
  std::vector<Connection> connections(int n) {
    EXPECT_TRUE(eventually([&] {
      const std::string o = out();
      size_t ended = 0;
      for (size_t at = o.find(" transfers"); at != std::string::npos; at = o.find(" transfers", at + 1)) ++ended;
      return ended >= static_cast<size_t>(n);
    })) << out();
    return read_connections(dir_.file("rec"));
  }

 private:
  TempDir dir_;
  std::unique_ptr<Background> bg_;
  bool up_ = false;
};

}  // namespace vhsdaq_test
