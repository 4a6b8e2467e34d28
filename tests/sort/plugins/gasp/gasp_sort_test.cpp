// ZQsortInputGaspDisc inside a whole sort: the real scheduler and handler
// processes read GASP files (in this machine's order, in the other, and
// gzip-compressed) with a pass-through sort; the output files are
// byte-identical, and their events are exactly the generated ones.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "gasp/gasp_gen.h"
#include "testsupport.h"
#include "ts_block_header.h"
#include "zqsort_fixture.h"

namespace {

using plosk::test::bin_path;
using plosk::test::lib_path;
using Words = std::vector<uint16_t>;

class GaspSort : public zqtest::SortTest {
 protected:
  // The constructor runs before SetUp, so the handler directory is in place by the time the base
  // fixture sets itself up.
  GaspSort() { handlers = bin_path(""); }
};

// Records follow each other without any separator, as in a file on disc, so a reader finds them by
// their fixed length alone.
std::string joined(const std::vector<std::vector<uint8_t>>& records) {
  std::string s;
  for (const auto& r : records) s.append(reinterpret_cast<const char*>(r.data()), r.size());
  return s;
}

TEST_F(GaspSort, APassThroughSortWritesTheTranslatedEventsFromEveryKindOfFile) {
  using gasp_test::Order;
  // expected grows in step with the words put into the records, so it is also the order in which
  // the events must come out.
  std::vector<Words> expected;
  std::vector<std::vector<uint8_t>> native, swapped;
  std::vector<std::vector<uint16_t>> data;
  for (int r = 0; r < 12; ++r) {
    Words d;
    for (int e = 0; e < 400; ++e) {
      std::vector<gasp_test::Hit> ge, bgo;
      // Gives 1 to 6 germanium hits; with r = 2 and e = 5 it is 1 + 7 % 6 = 2. The phase moves
      // with the record, so records do not repeat the same run of event lengths.
      for (int k = 0; k < 1 + (e + r) % 6; ++k)
        ge.push_back({static_cast<uint16_t>(k + e % 20), static_cast<uint16_t>(r * 500 + e), static_cast<uint16_t>(k)});
      for (int k = 0; k < e % 3; ++k) bgo.push_back({static_cast<uint16_t>(k), static_cast<uint16_t>(e), 1});
      const auto ev = gasp_test::make_event(1 + e % 4, ge, bgo, static_cast<uint16_t>(e));
      const Words w = gasp_test::words(ev);
      // The 32 bytes are the record header. Leaving the loop before either list is extended keeps
      // expected equal to what the file really holds, with no event cut by a record's end.
      if (2 * (d.size() + w.size()) + 32 > 32768) break;
      d.insert(d.end(), w.begin(), w.end());
      expected.push_back(gasp_test::tarquen(ev));
    }
    data.push_back(d);
  }
  for (Order order : {Order::native, Order::swapped16}) {
    auto& recs = order == Order::native ? native : swapped;
    // The header record has number 1, so the data records are numbered from 2.
    recs.push_back(gasp_test::record("HG", 1, {}, 32768, order));
    for (std::size_t r = 0; r < data.size(); ++r)
      recs.push_back(gasp_test::record("DG", static_cast<uint16_t>(r + 2), data[r], 32768, order));
  }
  const std::string plain = base.file("gasp"), other = base.file("gasp-other");
  plosk::test::write_file(plain, joined(native));
  plosk::test::write_file(other, joined(swapped));
  // With -c gzip writes to its standard output and leaves the plain file, which is itself one of
  // the inputs.
  ASSERT_EQ(plosk::test::run({"/bin/sh", "-c", "gzip -c '" + plain + "' > '" + plain + ".gz'"}).status, 0);
  std::filesystem::copy_file(lib_path("zqcount") + "/ZQsortEvent.so", base.file("ZQsortEvent.so"));
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {plain, ""}, {other, ""}, {plain + ".gz", "Gzip file detected"}};
  const std::vector<std::string> outputs = pass_through_outputs("ZQsortInputGaspDisc", kinds);
  // Must hold before outputs[0] is used as the reference below.
  ASSERT_EQ(outputs.size(), kinds.size());
  // Comparing inside EXPECT_TRUE makes a failure print the two sizes and not the whole binary
  // files.
  for (std::size_t i = 1; i < outputs.size(); ++i)
    EXPECT_TRUE(outputs[i] == outputs[0])
        << kinds[i].first << ": " << outputs[i].size() << " bytes against " << outputs[0].size();
  // The events of the output blocks, in order.
  const std::string& bytes = outputs[0];
  std::vector<Words> seen;
  // Each block is a 24-byte header followed by nbytes of data, and the step to the next one is
  // their sum.
  for (std::size_t at = 0; at + 24 <= bytes.size();) {
    ts_block_header h;
    std::memcpy(&h, bytes.data() + at, sizeof h);
    ASSERT_EQ(std::string(h.name, 8), "WUXADATA") << at;
    // This and the next check keep the event loop inside the file; a negative nbytes would turn
    // into a huge size in the casts.
    ASSERT_GE(h.nbytes, 4);
    ASSERT_LE(at + 24 + static_cast<std::size_t>(h.nbytes), bytes.size());
    const auto* w = reinterpret_cast<const uint16_t*>(bytes.data() + at + 24);
    const std::size_t words = static_cast<std::size_t>(h.nbytes) / 2;
    // An event starts with 0xFFFF and then its length in bytes, these two words included, so a
    // length of 16 means 8 words. Any other first word, or a length of zero, ends the block's
    // events.
    for (std::size_t i = 0; i + 2 <= words && w[i] == 0xFFFF && w[i + 1] != 0; i += w[i + 1] / 2)
      seen.emplace_back(w + i, w + i + w[i + 1] / 2);
    at += 24 + static_cast<std::size_t>(h.nbytes);
  }
  EXPECT_EQ(seen.size(), expected.size());
  EXPECT_TRUE(seen == expected);
}

}  // namespace
