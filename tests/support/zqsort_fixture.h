// A running ZQsortSchedule for tests of the sort as programs: started in a
// fresh base directory on a fixed port, driven with the command language
// over SOAP (curl with hand-written envelopes), and checked for what it
// leaves behind.  By default the handler processes it starts are the stubs
// of tests/support/zqhandler; a test that sets `handlers` to the build's
// bin directory gets the real ones.  Tests that use it run isolated
// (plosk_isolated_gtest): the port, /dev/shm and the SysV keys are fixed.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sort_cntl_struct.h"
#include "sort_msgcomms.h"
#include "testsupport.h"

namespace zqtest {

inline constexpr int kPort = 15011;  // key 0x3aa3

inline bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

inline off_t size_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

inline std::string xml_escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else out += c;
  }
  return out;
}

inline std::string envelope(const std::string& body) {
  return "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:ns=\"urn:zqsort\"><SOAP-ENV:Body>" +
         body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

inline std::string post(const std::string& xml, int port = kPort, const std::vector<std::string>& extra = {}) {
  return plosk::test::post_xml(xml, port, extra);
}

inline std::string between(const std::string& s, const std::string& open, const std::string& close) {
  return plosk::test::text_between(s, open, close);
}

inline std::string unescaped(std::string s) {
  for (auto [from, to] : {std::pair<std::string, std::string>{"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
    for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
  }
  return s;
}

// The reply of one command over SOAP.
inline std::string zq(const std::string& command, int port = kPort) {
  std::string r = post(envelope("<ns:zqsortcommand><command>" + xml_escaped(command) +
                                "</command></ns:zqsortcommand>"),
                       port);
  if (r.find("<ret/>") != std::string::npos) return "";
  return unescaped(between(r, "<ret>", "</ret>"));
}

// The line of `ipcs` for a SysV key, or "".
inline std::string ipcs_line(const char* kind, unsigned key) {
  char k[16];
  std::snprintf(k, sizeof k, "0x%08x", key);
  std::istringstream in(plosk::test::run({"/usr/bin/ipcs", kind}).out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(k, 0) == 0) return line;
  return "";
}

// Nothing of the sort of `key` is left: segments, semaphore sets, queue.
inline bool no_sort_objects(int key) {
  char name[64];
  std::snprintf(name, sizeof name, "/dev/shm/control%d", key);
  return !exists(name) && ipcs_line("-s", SORT_SYSTEM_SEM_KEY(key)).empty() &&
         ipcs_line("-s", SORT_BUFFER_SEM_KEY(key)).empty() && ipcs_line("-q", MSGCOMMS_KEY(key)).empty() &&
         ipcs_line("-m", SORT_CONTROL_SHM_KEY(key)).empty() && ipcs_line("-m", SORT_LOCALDATA_SHM_KEY(key)).empty() &&
         !exists("/dev/shm/localdata" + std::to_string(key));
}

// The blocks a recording user sort wrote (lib/zqrecord, "recordsort.out"):
// each a 32-bit length in bytes and the bytes the user code was given.
inline std::vector<std::string> recorded_blocks(const std::string& all) {
  std::vector<std::string> blocks;
  for (std::size_t at = 0; at + 4 <= all.size();) {
    uint32_t n = 0;
    std::memcpy(&n, all.data() + at, 4);
    if (at + 4 + n > all.size()) {
      ADD_FAILURE() << "recorded block cut short";
      break;
    }
    blocks.push_back(all.substr(at + 4, n));
    at += 4 + n;
  }
  return blocks;
}

class SortTest : public ::testing::Test {
 protected:
  plosk::test::TempDir base;
  plosk::test::TempDir logs;
  // The experiment the event process connects at each load of the user
  // code (EXPERIMENTDIR, unless a test gives its own): an empty capability
  // file, no spectrum server claimed.
  plosk::test::TempDir experiment;
  std::unique_ptr<plosk::test::Background> sched;
  // Where the handler programs are found (first on PATH).
  std::string handlers = plosk::test::bin_path("zqhandler.d");

  // Settings every scheduler of the test is started with.
  std::vector<std::string> settings;

  std::vector<std::string> environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env = extra;
    env.insert(env.end(), settings.begin(), settings.end());
    auto given = [&](const char* name) {
      for (const std::string& e : extra)
        if (e.rfind(name, 0) == 0) return true;
      return false;
    };
    if (!given("ZQSORT_WAIT_DIVISOR=")) env.push_back("ZQSORT_WAIT_DIVISOR=100");
    if (!given("EXPERIMENTDIR=")) {
      plosk::test::write_file(experiment.file("capabilities"), "qx-capabilities 1\n");
      env.push_back("EXPERIMENTDIR=" + experiment.path());
    }
    if (!given("PATH="))
      env.push_back("PATH=" + handlers + ":" + plosk::test::bin_path("zqspeccopy.d") + ":" +
                    std::string(std::getenv("PATH")));
    return env;
  }

  void start(const std::vector<std::string>& env = {}, int port = kPort, const std::string& dir = "") {
    sched = std::make_unique<plosk::test::Background>(
        std::vector<std::string>{plosk::test::bin_path("ZQsortSchedule"), "-d", dir.empty() ? base.path() : dir,
                                 "-p", std::to_string(port)},
        logs.path(), environment(env));
    // Serving once its command thread runs (the port is bound before the
    // sort's objects are made).
    ASSERT_TRUE(plosk::test::eventually(
        [&] { return out().find("Command thread entered") != std::string::npos; }, std::chrono::seconds(30)));
  }

  // Ends the scheduler with "s exit"; its exit status.
  int exit_sort() {
    EXPECT_EQ(zq("s exit"), "OK");
    plosk::test::eventually([&] { return !sched->running(); }, std::chrono::seconds(60));
    return sched->stop();
  }

  std::string out() const { return sched->out(); }

  // Names the sort directory (by default there is no run file in it) and
  // starts the three handler processes.
  void ready_handlers(const std::string& dir_reply = "") {
    EXPECT_EQ(zq("s dir " + base.path()),
              dir_reply.empty() ? "Error opening input runfile " + base.file("rundata") : dir_reply);
    // Asked again until all three have reported (the start-up poll is
    // shortened with the other waits).
    ASSERT_TRUE(plosk::test::eventually(
        [&] {
          EXPECT_EQ(zq("s ready"), "OK");
          return out().find("ZQsort processes ready for Use") != std::string::npos;
        },
        std::chrono::seconds(30)));
  }

  // The sort with the real handlers, the test disc plug-in, the user code
  // `user_code` (copied in as ZQsortEvent.so) and the null output, made
  // ready to go (after "s run").
  void ready_disc_sort(const std::string& user_code) {
    std::filesystem::copy_file(user_code, base.file("ZQsortEvent.so"),
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_NO_FATAL_FAILURE(start({"ZQSORT_WAIT_DIVISOR=10"}));
    ASSERT_EQ(zq("s specdir sp"), "OK");
    ASSERT_NO_FATAL_FAILURE(ready_handlers("OK"));
    const std::vector<std::pair<std::string, std::string>> table = {
        {"s libpath " + plosk::test::lib_path("zqtest"), "OK"},
        {"i handler testdisc", "OK"},
        {"o handler 1 " + plosk::test::lib_path("ZQsortOutputNull"), "OK"},
        {"s run", "OK"},
    };
    for (const auto& [command, reply] : table) ASSERT_EQ(zq(command), reply) << command;
  }

  // Sorts each input in a sort of its own with the input plug-in `plugin`
  // (a library name under the build's lib directory), the pass-through
  // user sort (ZQsortEvent.so in the base directory) and the test output
  // plug-in, and gives each sort's output file (its event blocks).  Each
  // input is one run-file record "<kind> <input> 0 0"; `detected` names the
  // line the disc reader prints for the input's kind ("" none).  Needs the
  // real handlers (`handlers` set to the build's bin directory).
  std::vector<std::string> pass_through_outputs(const std::string& plugin,
                                                const std::vector<std::pair<std::string, std::string>>& inputs,
                                                const std::string& kind = "DISC") {
    using plosk::test::eventually;
    auto sortlog = [&] { return plosk::test::read_file(base.file("sortlog")); };
    auto contains = [](const std::string& text, const std::string& part) {
      return text.find(part) != std::string::npos;
    };
    std::vector<std::string> outputs;
    int k = 0;
    auto finishes = [&] {
      const std::string log = sortlog();
      size_t n = 0;
      for (size_t at = log.find("Sort finished"); at != std::string::npos; at = log.find("Sort finished", at + 1)) ++n;
      return n;
    };
    for (const auto& [input, detected] : inputs) {
      ++k;
      EXPECT_EQ(plosk::test::run({plosk::test::bin_path("zqrundata"), "make", base.file("rundata")},
                                 kind + " " + input + " 0 0\n")
                    .status,
                0);
      const size_t before = finishes();
      start({"ZQSORT_WAIT_DIVISOR=10"});
      EXPECT_EQ(zq("s specdir sp"), "OK");
      ready_handlers("OK");
      const std::string out_file = base.file("events" + std::to_string(k));
      for (const auto& [command, reply] : std::vector<std::pair<std::string, std::string>>{
               {"s libpath " + plosk::test::lib_path("zqtest"), "OK"},
               {"i handler " + plosk::test::lib_path(plugin), "OK"},
               {"o handler 1 testout", "OK"},
               {"o runinfo 1 1 DISC " + out_file + " 0 0", "OK"},
               {"s run", "OK"},
               {"e setpass 1", "OK"},
               {"s go", "OK"}})
        EXPECT_EQ(zq(command), reply) << command;
      EXPECT_TRUE(eventually([&] { return finishes() > before; }, std::chrono::seconds(60))) << input << "\n"
                                                                                            << sortlog();
      EXPECT_TRUE(eventually([&] { return contains(sortlog(), "Output stream 1 file (DISC) " + out_file); }));
      const std::string log = sortlog();
      const size_t at = log.rfind("Output stream 1 file (DISC) " + out_file);
      std::string name;
      if (at != std::string::npos) {
        const size_t named = at + 28;
        name = log.substr(named, log.find(' ', named) - named);
        EXPECT_TRUE(eventually([&] { return contains(sortlog(), "Output stream 1 file (DISC) " + name + " completed"); }));
      }
      if (!detected.empty()) {
        EXPECT_TRUE(contains(out(), detected + " " + input)) << input << "\n" << out();
      }
      EXPECT_EQ(exit_sort(), 0);
      outputs.push_back(name.empty() ? std::string() : plosk::test::read_file(name));
    }
    return outputs;
  }

  // Sorts with the input plug-in `plugin` (a library name under the
  // build's lib directory), the recording user sort (lib/zqrecord) and the
  // null output, one sort for each entry of `runs`: the run file's records
  // of that sort, one a line ("DISC <file> 0 0").  Gives, per sort, the
  // event blocks the user code was given, in order, as bytes (what lies
  // between eventptr and eventend).  Needs the real handlers.
  std::vector<std::vector<std::string>> recorded_sorts(const std::string& plugin,
                                                       const std::vector<std::string>& runs) {
    using plosk::test::eventually;
    std::vector<std::vector<std::string>> sorts;
    for (const std::string& records : runs) {
      ready_recorded_sort(plugin, records);
      EXPECT_EQ(zq("s go"), "OK");
      EXPECT_TRUE(eventually([&] { return exists(base.file("recordsort.out")); }, std::chrono::seconds(60)))
          << records << plosk::test::read_file(base.file("sortlog"));
      EXPECT_EQ(exit_sort(), 0);
      sorts.push_back(recorded_blocks(plosk::test::read_file(base.file("recordsort.out"))));
    }
    return sorts;
  }

  // One sort of recorded_sorts made ready to go (after "s run"): the run
  // file's records `records`, the input plug-in `plugin`, the recording
  // user sort and the null output.
  void ready_recorded_sort(const std::string& plugin, const std::string& records) {
    std::filesystem::remove(base.file("recordsort.out"));
    std::filesystem::copy_file(plosk::test::lib_path("zqrecord") + "/ZQsortEvent.so", base.file("ZQsortEvent.so"),
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(plosk::test::run({plosk::test::bin_path("zqrundata"), "make", base.file("rundata")}, records).status, 0);
    start({"ZQSORT_WAIT_DIVISOR=10"});
    EXPECT_EQ(zq("s specdir sp"), "OK");
    ready_handlers("OK");
    for (const auto& [command, reply] : std::vector<std::pair<std::string, std::string>>{
             {"s libpath " + plosk::test::lib_path("zqtest"), "OK"},
             {"i handler " + plosk::test::lib_path(plugin), "OK"},
             {"o handler 1 " + plosk::test::lib_path("ZQsortOutputNull"), "OK"},
             {"s run", "OK"}})
      EXPECT_EQ(zq(command), reply) << command;
  }

  int pid_of(const char* program) {
    std::ifstream f(base.file(std::string(".pid_") + program));
    int pid = 0;
    f >> pid;
    return pid;
  }
};

// A sort of generated block files named in "rundata", read by the test
// disc plug-in, walked by the counting user sort (lib/zqcount), with the
// null output: the real scheduler and handler programs.
class DiscSortTest : public SortTest {
 protected:
  DiscSortTest() { handlers = plosk::test::bin_path(""); }

  static bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }

  // A generated run of `blocks` blocks of `kib` KiB.
  std::string make_run(const std::string& name, int blocks, int kib = 32, int seed = 7) {
    const std::string path = base.file(name);
    EXPECT_EQ(plosk::test::run({plosk::test::bin_path("vknblk"), "gen", "-o", path, "-s", std::to_string(kib), "-n",
                                std::to_string(blocks), "--seed", std::to_string(seed), "--pad-every", "9"})
                  .status,
              0);
    return path;
  }

  // The run file: one record a line ("DISC <file> <start> <end>").
  void rundata(const std::string& records) {
    ASSERT_EQ(plosk::test::run({plosk::test::bin_path("zqrundata"), "make", base.file("rundata")}, records).status, 0);
  }

  // The sort made ready to go; `settings` are (file, text) pairs written
  // into the sort directory first.
  void ready(const std::vector<std::string>& settings = {}) {
    for (size_t i = 0; i + 1 < settings.size(); i += 2)
      plosk::test::write_file(base.file(settings[i]), settings[i + 1]);
    ready_disc_sort(plosk::test::lib_path("zqcount") + "/ZQsortEvent.so");
  }

  std::string sortlog() { return plosk::test::read_file(base.file("sortlog")); }

  // The sort has ended by itself: its input ran out and it was flushed.
  bool finished() {
    return plosk::test::eventually(
        [&] { return contains(sortlog(), "Sort finished") && exists(base.file("countsort.out")); },
        std::chrono::seconds(60));
  }

  std::string rundata_dump() {
    return plosk::test::run({plosk::test::bin_path("zqrundata"), "dump", base.file("rundata")}).out;
  }

  // The start block the run file gives the record of `file`.
  int progress_of(const std::string& file) {
    const std::string dump = rundata_dump();
    const size_t at = dump.find("DISC " + file + " ");
    EXPECT_NE(at, std::string::npos) << dump;
    int start = 0;
    if (at != std::string::npos) std::istringstream(dump.substr(at + 6 + file.size())) >> start;
    return start;
  }
};

}  // namespace zqtest
