// ZQsortInputGammasphereDiscFMA through the real sort processes with a
// pass-through sort: a generated Gammasphere disc file (tape and file
// headers, big-endian event data records) and its gzip copy give output
// event blocks that are byte-for-byte the Tarquen events the generator
// says the events translate to, in order, each exactly once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "gsphere/gsphere_gen.h"
#include "testsupport.h"
#include "zqsort_fixture.h"

using plosk::test::bin_path;
using plosk::test::lib_path;
using plosk::test::run;
using plosk::test::write_file;

namespace {

using gsphere_test::Words;

class GsphereDataPath : public zqtest::SortTest {
 protected:
  GsphereDataPath() { handlers = bin_path(""); }
};

// The Tarquen events of an output file of event blocks (a 24-byte header
// whose last word is the data length, then the events up to the end marker).
std::vector<Words> events_of_output(const std::string& bytes, std::string* error) {
  std::vector<Words> events;
  size_t at = 0;
  while (at + 24 <= bytes.size()) {
    int32_t nbytes;
    std::memcpy(&nbytes, bytes.data() + at + 20, 4);
    if (nbytes < 0 || at + 24 + static_cast<size_t>(nbytes) > bytes.size()) {
      *error = "block at byte " + std::to_string(at) + " runs past the file";
      return events;
    }
    Words w(static_cast<size_t>(nbytes) / 2);
    std::memcpy(w.data(), bytes.data() + at + 24, 2 * w.size());
    size_t i = 0;
    while (i + 1 < w.size() && w[i] == 0xFFFF && w[i + 1] != 0) {
      const size_t n = w[i + 1] / 2;
      if (n < 2 || i + n > w.size()) {
        *error = "bad event length";
        return events;
      }
      events.emplace_back(w.begin() + static_cast<long>(i), w.begin() + static_cast<long>(i + n));
      i += n;
    }
    at += 24 + static_cast<size_t>(nbytes);
  }
  if (at != bytes.size()) *error = "trailing bytes";
  return events;
}

TEST_F(GsphereDataPath, TheDiscPlugInGivesTheGeneratedEventsFromPlainAndGzipFiles) {
  std::mt19937 rng(21);
  const std::vector<gsphere_test::Event> events = gsphere_test::random_fera_events(rng, 3000, 0x70);
  const std::string plain = base.file("run7.gs");
  write_file(plain, [&] {
    const gsphere_test::Bytes f = gsphere_test::disc_file(gsphere_test::pack_records(events), 0x70, true);
    return std::string(f.begin(), f.end());
  }());
  ASSERT_EQ(run({"/bin/sh", "-c", "gzip -c '" + plain + "' > '" + plain + ".gz'"}).status, 0);
  std::filesystem::copy_file(lib_path("zqcount") + "/ZQsortEvent.so", base.file("ZQsortEvent.so"));
  const std::vector<std::pair<std::string, std::string>> kinds = {{plain, ""}, {plain + ".gz", "Gzip file detected"}};
  const std::vector<std::string> outputs = pass_through_outputs("ZQsortInputGammasphereDiscFMA", kinds);
  ASSERT_EQ(outputs.size(), kinds.size());
  std::vector<Words> expected;
  for (const gsphere_test::Event& e : events) expected.push_back(gsphere_test::tarquen_of_fera(e));
  for (size_t k = 0; k < outputs.size(); ++k) {
    std::string error;
    const std::vector<Words> got = events_of_output(outputs[k], &error);
    EXPECT_EQ(error, "") << kinds[k].first;
    ASSERT_EQ(got.size(), expected.size()) << kinds[k].first;
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << kinds[k].first << " event " << i;
  }
  EXPECT_TRUE(outputs[1] == outputs[0]);
}

}  // namespace
