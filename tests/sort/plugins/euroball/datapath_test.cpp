// ZQsortInputEuroballDisc through the real sort processes: a pass-through
// sort of Euroball block files (plain and gzip) whose output event stream
// must equal, byte for byte, the events the family table makes of the
// generated data.  Fixed port, /dev/shm and SysV keys: isolated.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "euroball/euroball_gen.h"
#include "testsupport.h"
#include "zqsort_fixture.h"

namespace {

using plosk::test::bin_path;
using plosk::test::lib_path;
using plosk::test::run;

// The events of a sort's output file (event blocks of a 24-byte header and
// events closed by the end marker), concatenated; empty on a malformed file.
std::vector<uint16_t> events_of_output(const std::string& bytes) {
  std::vector<uint16_t> events;
  std::size_t at = 0;
  while (at + 24 <= bytes.size()) {
    int32_t nbytes;
    std::memcpy(&nbytes, bytes.data() + at + 20, 4);
    if (nbytes < 0 || at + 24 + static_cast<std::size_t>(nbytes) > bytes.size()) return {};
    std::vector<uint16_t> w(static_cast<std::size_t>(nbytes) / 2);
    std::memcpy(w.data(), bytes.data() + at + 24, 2 * w.size());
    std::size_t i = 0;
    while (i + 1 < w.size() && w[i] == 0xFFFF && w[i + 1] != 0) {
      const std::size_t n = w[i + 1] / 2;
      if (n < 2 || i + n > w.size()) return {};
      events.insert(events.end(), w.begin() + static_cast<std::ptrdiff_t>(i), w.begin() + static_cast<std::ptrdiff_t>(i + n));
      i += n;
    }
    at += 24 + static_cast<std::size_t>(nbytes);
  }
  return events;
}

class EuroballDataPath : public zqtest::SortTest {
 protected:
  EuroballDataPath() { handlers = bin_path(""); }
};

TEST_F(EuroballDataPath, APassThroughSortGivesTheTranslatedEventsByteForByte) {
  constexpr int kBlocks = 6, kPerBlock = 900;
  const std::string plain = base.file("run1.eb");
  std::vector<uint16_t> expected;
  {
    std::ofstream f(plain, std::ios::binary);
    for (int b = 0; b < kBlocks; ++b) {
      const uint16_t seed = static_cast<uint16_t>(1 + 1000 * b);
      const eb_gen::Bytes block = eb_gen::eb_block(static_cast<uint32_t>(b + 1), eb_gen::sample_events(kPerBlock, seed));
      f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
      const std::vector<uint16_t> e = eb_gen::sample_tarquen(kPerBlock, seed);
      expected.insert(expected.end(), e.begin(), e.end());
    }
  }
  ASSERT_EQ(run({"/bin/sh", "-c", "gzip -c '" + plain + "' > '" + plain + ".gz'"}).status, 0);
  plosk::test::write_file(base.file(".zqsort.cf"), eb_gen::sample_config());
  std::filesystem::copy_file(lib_path("zqcount") + "/ZQsortEvent.so", base.file("ZQsortEvent.so"));
  const std::vector<std::pair<std::string, std::string>> kinds = {{plain, ""}, {plain + ".gz", "Gzip file detected"}};
  const std::vector<std::string> outputs = pass_through_outputs("ZQsortInputEuroballDisc", kinds);
  ASSERT_EQ(outputs.size(), kinds.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    SCOPED_TRACE(kinds[i].first);
    const std::vector<uint16_t> got = events_of_output(outputs[i]);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
  }
  EXPECT_TRUE(outputs[1] == outputs[0]);
}

}  // namespace
