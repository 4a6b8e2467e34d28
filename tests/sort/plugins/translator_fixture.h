// Steps the translator tests on the stand-in host share: a translator's
// init with a configuration file, blocks of 16-bit words queued, and every
// event the queued blocks give.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "input_host.h"
#include "sort_input_plugin.h"
#include "tarquen/tarquen_events.h"
#include "testsupport.h"

namespace translator_fixture {

// Writes `config` to `path`, names it in the translator's `cf_file` and runs
// tarquen_translator_init: its result; what it printed into *out.
inline int init_with(char* cf_file, std::size_t size, const std::string& path, const std::string& config,
                     std::string* out = nullptr) {
  std::ofstream(path) << config;
  std::snprintf(cf_file, size, "%s", path.c_str());
  int r = 0;
  const std::string printed = plosk::test::capture_stdout([&] { r = tarquen_translator_init(); });
  if (out != nullptr) *out = printed;
  return r;
}

// Queues a block of the words (padded to whole 8-byte units).
inline void queue_words(const std::vector<uint16_t>& words) {
  std::vector<uint64_t> b((2 * words.size() + 7) / 8, 0);
  if (!words.empty()) std::memcpy(b.data(), words.data(), 2 * words.size());
  input_host::queued.push_back(b);
}

// Every event the translator makes of the queued blocks with buffers of
// `bytes`; each buffer must keep the stream's rules and its size.
inline std::vector<tarquen_test::Event> translate_queued(std::size_t bytes = 65536, int* calls_made = nullptr) {
  std::vector<tarquen_test::Event> all;
  std::vector<uint16_t> buf(bytes / 2);
  int calls = 0;
  for (; calls < 100000; ++calls) {
    const int r =
        tarquen_translator(1, reinterpret_cast<short*>(buf.data()), reinterpret_cast<short*>(buf.data()) + buf.size());
    if (r <= 0) break;
    EXPECT_LE(static_cast<std::size_t>(r), bytes);
    const auto parsed = tarquen_test::read_buffer(buf.data(), static_cast<size_t>(r));
    EXPECT_EQ(parsed.error, "");
    all.insert(all.end(), parsed.events.begin(), parsed.events.end());
  }
  if (calls_made != nullptr) *calls_made = calls;
  return all;
}

}  // namespace translator_fixture
