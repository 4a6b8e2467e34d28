// The plug-in bench for the tests of a loaded input plug-in: its entries
// by name, and its translator run over queued blocks on the stand-in host
// until the input ends, every buffer checked against the Tarquen stream's
// rules and against writes beyond its end.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "input_host.h"
#include "sort_input_plugin.h"
#include "input_entries.h"
#include "tape_fixture.h"
#include "tarquen/tarquen_events.h"

namespace plugin_bench {

using Words = std::vector<uint16_t>;

// The plug-in of that name in the build's library folder.
inline std::string plugin_path(const char* name) { return std::string(PLOSK_PLUGIN_DIR) + "/" + name + ".so"; }

using Entries = tapetest::InputEntries;

// A control table of its own, an empty sort log, the run going, waits
// shortened.
class Test : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZQSORT_WAIT_DIVISOR", "1000", 1);
    cntl_ = std::make_unique<sort_cntl_struct>();
    sort_cntl = cntl_.get();
    input_host::sortlog.clear();
    input_run_state = 5;
  }
  void TearDown() override { sort_cntl = nullptr; }
  // Loads the plug-in of that name: `plugin`, its entries `entries`.
  void load(const char* name) {
    plugin = std::make_unique<tapetest::Plugin>(plugin_path(name));
    ASSERT_TRUE(plugin->ok());
    entries = std::make_unique<Entries>(*plugin);
  }
  bool logged(const std::string& text) const { return input_host::sortlog.find(text) != std::string::npos; }
  // The run record of input stream 1.
  void input_record(const char* volume, const char* file, int nth = 1, const char* device = "st0") {
    input_stream_struct& i = sort_cntl->input[0];
    i.data_record = datarec{};
    std::snprintf(i.data_record.vol_name, sizeof i.data_record.vol_name, "%s", volume);
    std::snprintf(i.data_record.file_name, sizeof i.data_record.file_name, "%s", file);
    std::snprintf(i.device, sizeof i.device, "%s", device);
    i.nth_record = nth;
  }

  std::unique_ptr<sort_cntl_struct> cntl_;
  std::unique_ptr<tapetest::Plugin> plugin;
  std::unique_ptr<Entries> entries;
};

// A disc plug-in loaded (plugin_name()): d its entries.
class DiscTest : public Test {
 protected:
  virtual const char* plugin_name() const = 0;
  void SetUp() override {
    Test::SetUp();
    ASSERT_NO_FATAL_FAILURE(load(plugin_name()));
    d = entries.get();
  }
  Entries* d = nullptr;
};

// The byte strings one after another, as a file's contents.
inline std::string joined(const std::vector<std::vector<uint8_t>>& parts) {
  std::string s;
  for (const auto& p : parts) s.append(reinterpret_cast<const char*>(p.data()), p.size());
  return s;
}

// A block of the bytes (zero-padded to 8-byte units).
inline std::vector<uint64_t> block_of(const void* data, std::size_t bytes) {
  std::vector<uint64_t> b((bytes + 7) / 8, 0);
  if (bytes != 0) std::memcpy(b.data(), data, bytes);
  return b;
}
inline std::vector<uint64_t> block_of(const Words& w) { return block_of(w.data(), 2 * w.size()); }

// The events the translator gives for the blocks (their words, in order),
// its first result and the host's counters.
struct Translated {
  std::vector<Words> events;
  int good = 0, bad = 0, first = 1, buffers = 0;
};

inline Translated translate(tarquen_translator_fn translate, const std::vector<std::vector<uint64_t>>& blocks,
                            int buffer_bytes = 16384) {
  input_host::queued.assign(blocks.begin(), blocks.end());
  inbuf = inptr = inend = nullptr;
  goodevents = badevents = 0;
  Translated t;
  std::vector<uint16_t> out(static_cast<std::size_t>(buffer_bytes) / 2 + 16, 0xAAAA);
  for (int call = 0; call < 100000; ++call) {
    const int r =
        translate(1, reinterpret_cast<short*>(out.data()), reinterpret_cast<short*>(out.data() + buffer_bytes / 2));
    if (call == 0) t.first = r;
    if (r <= 0) break;
    ++t.buffers;
    EXPECT_LE(r, buffer_bytes);
    EXPECT_EQ(out[static_cast<std::size_t>(buffer_bytes) / 2], 0xAAAA) << "written past the buffer's end";
    const auto b = tarquen_test::read_buffer(out.data(), static_cast<std::size_t>(r));
    EXPECT_EQ(b.error, "");
    EXPECT_EQ(b.bytes, static_cast<std::size_t>(r));
    for (std::size_t i = 0; i + 1 < static_cast<std::size_t>(r) / 2 && out[i + 1] != 0; i += out[i + 1] / 2)
      t.events.emplace_back(out.begin() + static_cast<long>(i), out.begin() + static_cast<long>(i + out[i + 1] / 2));
  }
  t.good = goodevents;
  t.bad = badevents;
  return t;
}

// The data blocks a handler delivers from its open record until it answers
// 0 (or an error, returned in *end).
inline std::vector<std::vector<uint64_t>> read_all(const Entries& e, int* end = nullptr) {
  std::vector<std::vector<uint64_t>> blocks;
  std::vector<char> buf(SORT_INPUT_BLOCK_BYTES);
  int r = 0;
  for (int i = 0; i < 10000; ++i) {
    int offset = -1;
    r = e.read(1, buf.data(), &offset);
    if (r <= 0) break;
    EXPECT_GE(offset, 0);
    EXPECT_LE(offset + r, SORT_INPUT_BLOCK_BYTES);
    blocks.push_back(block_of(buf.data() + offset, static_cast<std::size_t>(r)));
  }
  if (end != nullptr) *end = r;
  return blocks;
}

}  // namespace plugin_bench
