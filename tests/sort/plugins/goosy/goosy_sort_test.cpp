// Conservation of ZQsortInputGoosyDisc through the real sort: the
// scheduler with its handler processes and a user sort that records every
// event block it is given.  A GOOSY disc file (a file-header buffer, then
// 4096-byte buffers of type-4 events, an event split over each pair of
// buffers) gives every whole event once, with its values, in order; the
// split events are not translated.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "goosy/goosy_gen.h"
#include "tarquen/recorded_events.h"
#include "testsupport.h"
#include "zqsort_fixture.h"

namespace {

namespace g = goosy_test;
using tarquen_test::EventWords;

class GoosySort : public zqtest::SortTest {
 protected:
  GoosySort() { handlers = plosk::test::bin_path(""); }
};

TEST_F(GoosySort, EveryWholeEventComesOutOnceWithItsValues) {
  constexpr std::size_t kSize = 4096;
  std::mt19937 rng(121);
  std::vector<g::Bytes> buffers = {g::file_header(kSize, g::Order::native)};
  std::vector<EventWords> want;
  constexpr int kBuffers = 9;
  for (int b = 0; b < kBuffers; ++b) {
    g::Data data;
    g::BufferFlags f;
    if (b > 0) {
      f.fragend = true;  // the rest of the event split from the buffer before
      data.add(g::type4(std::vector<uint16_t>(12, 0x7777)));
    }
    while (data.bytes.size() < kSize - 48 - 200) {
      std::vector<uint16_t> words(1 + rng() % 12);
      for (uint16_t& w : words) w = rng() % 3 == 0 ? 0 : static_cast<uint16_t>(rng());
      words[rng() % words.size()] = static_cast<uint16_t>(1 + rng() % 0xFFFE);
      data.add(g::type4(words));
      want.push_back(g::tarquen4(words));
    }
    if (b + 1 < kBuffers) {
      // The first part of an event of 10 + 12 words.
      f.fragbegin = true;
      f.lasteventlen = 22;
      data.add(g::type4(std::vector<uint16_t>(10, 0x5555)));
    }
    buffers.push_back(g::buffer(data.bytes, data.turn, kSize, g::Order::native, f, b + 1));
  }
  std::string file;
  for (const g::Bytes& b : buffers) file.append(b.begin(), b.end());
  const std::string path = base.file("run1.goosy");
  plosk::test::write_file(path, file);
  const auto sorts = recorded_sorts("ZQsortInputGoosyDisc", {"DISC " + path + " 0 0\n"});
  ASSERT_EQ(sorts.size(), 1u);
  const std::vector<EventWords> got = tarquen_test::recorded_events(sorts[0]);
  ASSERT_GT(sorts[0].size(), 1u) << "the events fill more than one event buffer";
  EXPECT_TRUE(got == want) << tarquen_test::first_difference(got, want);
}

}  // namespace
