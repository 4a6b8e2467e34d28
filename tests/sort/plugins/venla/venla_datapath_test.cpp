// ZQsortInputVenlaDisc through the real sort processes (scheduler, input,
// event and output processes) with the pass-through user sort: a generated
// VENLA run written most significant byte first, plain, gzip- and
// bzip2-compressed, gives byte-identical output event blocks, and the
// events in them are, byte for byte, the Tarquen events worked out from the
// run's layout.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testsupport.h"
#include "ts_block_header.h"
#include "venla/venla_gen.h"
#include "zqsort_fixture.h"

namespace {

using plosk::test::bin_path;
using plosk::test::lib_path;
using plosk::test::run;

class VenlaDataPath : public zqtest::SortTest {
 protected:
  VenlaDataPath() { handlers = bin_path(""); }
};

// The events of the output blocks of a file: each block is a 24-byte header
// and `nbytes` bytes of events closed by the end marker.
std::vector<venla_test::Words> events_of(const std::string& file, std::string* error) {
  std::vector<venla_test::Words> events;
  std::size_t at = 0;
  while (at + TS_BLOCK_HEADER_SIZE <= file.size()) {
    ts_block_header h;
    std::memcpy(&h, file.data() + at, sizeof h);
    at += TS_BLOCK_HEADER_SIZE;
    if (h.nbytes < 4 || at + static_cast<std::size_t>(h.nbytes) > file.size()) {
      *error = "bad block header at " + std::to_string(at);
      return events;
    }
    std::vector<uint16_t> w(static_cast<std::size_t>(h.nbytes) / 2);
    std::memcpy(w.data(), file.data() + at, 2 * w.size());
    at += static_cast<std::size_t>(h.nbytes);
    std::size_t i = 0;
    while (i + 2 <= w.size() - 2 && w[i] == 0xFFFF && w[i + 1] != 0) {
      const std::size_t n = w[i + 1] / 2;
      if (n < 2 || i + n > w.size()) {
        *error = "bad event length";
        return events;
      }
      events.emplace_back(w.begin() + static_cast<std::ptrdiff_t>(i), w.begin() + static_cast<std::ptrdiff_t>(i + n));
      i += n;
    }
  }
  return events;
}

TEST_F(VenlaDataPath, AVenlaRunPassesThroughTheSortUnchanged) {
  const venla_test::Run venla = venla_test::venla_run(300, 1024, 77);
  const std::string plain = base.file("venla.dat");
  {
    std::ofstream out(plain, std::ios::binary);
    for (std::size_t i = 0; i < venla.records.size(); ++i) {
      const venla_test::Bytes b = venla_test::record(venla.records[i], 1024, true);
      out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
      if (i == 150) {
        // A record with no event start is passed over by the handler.
        const venla_test::Bytes junk = venla_test::record({0x7777, 1, 3, 0, 1, 5}, 1024, true);
        out.write(reinterpret_cast<const char*>(junk.data()), static_cast<std::streamsize>(junk.size()));
      }
    }
  }
  ASSERT_EQ(run({"/bin/sh", "-c", "gzip -c '" + plain + "' > '" + plain + ".gz' && bzip2 -c '" + plain + "' > '" +
                                       plain + ".bz2'"})
                .status,
            0);
  std::filesystem::copy_file(lib_path("zqcount") + "/ZQsortEvent.so", base.file("ZQsortEvent.so"));
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {plain, ""}, {plain + ".gz", "Gzip file detected"}, {plain + ".bz2", "BZ2 file detected"}};
  const std::vector<std::string> outputs = pass_through_outputs("ZQsortInputVenlaDisc", kinds);
  ASSERT_EQ(outputs.size(), kinds.size());
  std::string error;
  const std::vector<venla_test::Words> events = events_of(outputs[0], &error);
  EXPECT_EQ(error, "");
  ASSERT_EQ(events.size(), venla.events.size());
  EXPECT_TRUE(events == venla.events);
  for (std::size_t i = 1; i < outputs.size(); ++i)
    EXPECT_TRUE(outputs[i] == outputs[0]) << kinds[i].first << ": " << outputs[i].size() << " bytes against "
                                          << outputs[0].size();
}

}  // namespace
