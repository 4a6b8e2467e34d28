// ZQsortInputTigressDisc through the real sort processes with a
// pass-through sort: one run of events written as a plain file, as a gzip
// file and as a machine of the other byte order writes it gives
// byte-identical event blocks at the output, holding every event of id 1
// as a well-formed Tarquen event.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tarquen/tarquen_events.h"
#include "testsupport.h"
#include "ts_block_header.h"
#include "tigress/tigress_gen.h"
#include "zqsort_fixture.h"

using plosk::test::bin_path;
using plosk::test::lib_path;
using plosk::test::run;
using plosk::test::write_file;

namespace {

class TigressSort : public zqtest::SortTest {
 protected:
  TigressSort() { handlers = bin_path(""); }
};

// The events of an output file: blocks of a 24-byte header ("WUXADATA")
// and a Tarquen buffer of its data length.
std::vector<tarquen_test::Event> events_of(const std::string& file, std::string* error) {
  std::vector<tarquen_test::Event> events;
  std::size_t at = 0;
  while (at + 24 <= file.size()) {
    int32_t nbytes;
    std::memcpy(&nbytes, file.data() + at + 20, 4);
    if (std::memcmp(file.data() + at, TS_BLOCK_DATA_NAME, 8) != 0 || nbytes < 4 ||
        at + 24 + static_cast<std::size_t>(nbytes) > file.size()) {
      *error = "bad block at " + std::to_string(at) + ":";
      for (std::size_t i = at; i < at + 48 && i < file.size(); ++i) {
        char h[4];
        std::snprintf(h, sizeof h, " %02x", static_cast<unsigned char>(file[i]));
        *error += h;
      }
      return events;
    }
    std::vector<uint16_t> w(static_cast<std::size_t>(nbytes) / 2);
    std::memcpy(w.data(), file.data() + at + 24, 2 * w.size());
    const auto b = tarquen_test::read_buffer(w.data(), 2 * w.size());
    if (!b.error.empty()) {
      *error = b.error + " in block at " + std::to_string(at);
      return events;
    }
    events.insert(events.end(), b.events.begin(), b.events.end());
    at += 24 + static_cast<std::size_t>(nbytes);
  }
  return events;
}

TEST_F(TigressSort, TheTigressDiscPlugInGivesTheSameEventsFromEveryKindOfFile) {
  constexpr int kEvents = 400;
  const std::string plain = base.file("run.mid"), swapped = base.file("run-swapped.mid");
  for (const auto& [path, order] : {std::pair{plain, tigress_test::Order{false}}, std::pair{swapped, tigress_test::Order{true}}}) {
    const tigress_test::Bytes data = tigress_test::file_of(tigress_test::run_events(kEvents, order, 17), order, 50000);
    write_file(path, std::string(data.begin(), data.end()));
  }
  ASSERT_EQ(run({"/bin/sh", "-c", "gzip -c '" + plain + "' > '" + plain + ".gz'"}).status, 0);
  write_file(base.file(".zqsort.cf"), tigress_test::standard_config());
  std::filesystem::copy_file(lib_path("zqcount") + "/ZQsortEvent.so", base.file("ZQsortEvent.so"));
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {plain, ""}, {plain + ".gz", "Gzip file detected"}, {swapped, ""}};
  const std::vector<std::string> outputs = pass_through_outputs("ZQsortInputTigressDisc", kinds);
  ASSERT_EQ(outputs.size(), kinds.size());
  ASSERT_GT(outputs[0].size(), 100000u);
  for (std::size_t i = 1; i < outputs.size(); ++i)
    EXPECT_TRUE(outputs[i] == outputs[0]) << kinds[i].first << ": " << outputs[i].size() << " bytes against "
                                          << outputs[0].size();
  std::string error;
  const auto events = events_of(outputs[0], &error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(events.size(), static_cast<std::size_t>(kEvents - kEvents / 11));
  EXPECT_NE(out().find("Tigress: detected 1 endian header"), std::string::npos);
}

}  // namespace
