// The events of event blocks a user sort recorded (zqsort_fixture.h,
// recorded_sorts), as word lists, for conservation tests through the real
// sort, and where two such lists first differ.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tarquen_test {

using EventWords = std::vector<uint16_t>;

// Every event of the blocks, in order: 0xFFFF and a length word (bytes, or
// 16-bit words where the format says so), each block closed by its end
// marker 0xFFFF 0x0000.
inline std::vector<EventWords> recorded_events(const std::vector<std::string>& blocks, bool length_in_words = false) {
  std::vector<EventWords> events;
  for (const std::string& b : blocks) {
    std::vector<uint16_t> w(b.size() / 2);
    std::memcpy(w.data(), b.data(), 2 * w.size());
    std::size_t i = 0;
    while (i + 1 < w.size() && w[i] == 0xFFFF && w[i + 1] != 0) {
      const std::size_t n = length_in_words ? w[i + 1] : w[i + 1] / 2u;
      if (n < 2 || i + n > w.size()) break;
      events.emplace_back(w.begin() + static_cast<std::ptrdiff_t>(i), w.begin() + static_cast<std::ptrdiff_t>(i + n));
      i += n;
    }
    EXPECT_TRUE(i + 1 < w.size() && w[i] == 0xFFFF && w[i + 1] == 0) << "block without its end marker at word " << i;
  }
  return events;
}

// For a failure message: the counts and the first event that differs.
inline std::string first_difference(const std::vector<EventWords>& got, const std::vector<EventWords>& want) {
  std::size_t k = 0;
  while (k < got.size() && k < want.size() && got[k] == want[k]) ++k;
  return std::to_string(got.size()) + " events against " + std::to_string(want.size()) + ", first difference at " +
         std::to_string(k);
}

}  // namespace tarquen_test
