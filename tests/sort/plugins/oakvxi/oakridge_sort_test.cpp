// The Oak Ridge disc plug-in through the real sort processes (scheduler,
// ZQsortInput, ZQsortEvent with a pass-through sort, ZQsortOutput with
// the Tarquen disc output): a generated Oak Ridge file, plain and gzip,
// gives output blocks whose events are, byte for byte, the events the
// format's rules make of the generated data, and the two outputs are
// identical; the raw VXI disc plug-in likewise, with a user sort that
// records what it is given.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "oakvxi/oakvxi_gen.h"
#include "tarquen/recorded_events.h"
#include "testsupport.h"
#include "ts_block_header.h"
#include "zqsort_fixture.h"

using plosk::test::bin_path;
using plosk::test::lib_path;
using plosk::test::run;
using plosk::test::write_file;

namespace {

using namespace oakvxi_test;

class OakRidgeSort : public zqtest::SortTest {
 protected:
  OakRidgeSort() { handlers = bin_path(""); }
};

// The events of an output file (each block its 24-byte header and the
// header's nbytes of data), in order, as words.
Words events_of_output(const std::string& bytes, std::string* error) {
  Words events;
  std::size_t at = 0;
  while (at < bytes.size()) {
    ts_block_header h;
    if (bytes.size() - at < sizeof h || bytes.compare(at, 8, TS_BLOCK_DATA_NAME) != 0) {
      *error = "no block header at " + std::to_string(at);
      return events;
    }
    std::memcpy(&h, bytes.data() + at, sizeof h);
    at += sizeof h;
    if (h.nbytes < 0 || static_cast<std::size_t>(h.nbytes) > bytes.size() - at) {
      *error = "block before " + std::to_string(at) + " has nbytes " + std::to_string(h.nbytes);
      return events;
    }
    Words w(static_cast<std::size_t>(h.nbytes) / 2);
    std::memcpy(w.data(), bytes.data() + at, 2 * w.size());
    at += static_cast<std::size_t>(h.nbytes);
    // The block's events, up to its end marker.
    for (std::size_t i = 0; i + 1 < w.size() && w[i] == 0xFFFF && w[i + 1] != 0;) {
      const std::size_t n = w[i + 1] / 2;
      if (n < 2 || i + n > w.size()) {
        *error = "bad event length in the block before " + std::to_string(at);
        return events;
      }
      events.insert(events.end(), w.begin() + static_cast<std::ptrdiff_t>(i),
                    w.begin() + static_cast<std::ptrdiff_t>(i + n));
      i += n;
    }
  }
  return events;
}

TEST_F(OakRidgeSort, TheDiscPlugInGivesTheFormatsEventsByteForByte) {
  const OakConfig config = {{1, {0, 1, 2}}, {2, {10, 11, 12, 13}}, {3, {20}}, {40, {100, 101, 102, 103, 104, 105}}};
  write_file(base.file(".zqsort.cf"), oak_config_text(config));
  std::vector<int> addresses;
  for (const auto& [g, a] : config) addresses.insert(addresses.end(), a.begin(), a.end());
  addresses.push_back(700);  // met but not configured
  std::mt19937 rng(11);
  Bytes file;
  Words expected;
  for (int r = 0; r < 8; ++r) {
    Words data;
    while (data.size() < 16000) {
      std::vector<int> pick = addresses;
      std::shuffle(pick.begin(), pick.end(), rng);
      pick.resize(1 + rng() % 6);
      Pairs pairs;
      for (int a : pick) pairs.push_back({static_cast<uint16_t>(a), static_cast<uint16_t>(1 + rng() % 0xFFFE)});
      append(data, oak_event(pairs));
      append(expected, oak_expected(config, pairs));
    }
    const Bytes rec = oak_record(data);
    file.insert(file.end(), rec.begin(), rec.end());
    if (r == 3) {  // a record of another kind is passed over
      const Bytes other = oak_record({1, 2, 3, 0xFFFF, 0}, "SCAL");
      file.insert(file.end(), other.begin(), other.end());
    }
  }
  const std::string plain = base.file("run12.dat");
  write_file(plain, std::string(file.begin(), file.end()));
  ASSERT_EQ(run({"/bin/sh", "-c", "gzip -c '" + plain + "' > '" + plain + ".gz'"}).status, 0);
  std::filesystem::copy_file(lib_path("zqcount") + "/ZQsortEvent.so", base.file("ZQsortEvent.so"));
  const std::vector<std::string> outputs =
      pass_through_outputs("ZQsortInputOakRidgeDisc", {{plain, ""}, {plain + ".gz", "Gzip file detected"}});
  ASSERT_EQ(outputs.size(), 2u);
  std::string error;
  const Words got = events_of_output(outputs[0], &error);
  EXPECT_EQ(error, "");
  EXPECT_GT(expected.size(), 50000u);
  EXPECT_TRUE(got == expected) << got.size() << " words of events against " << expected.size();
  EXPECT_TRUE(outputs[1] == outputs[0]) << "gzip input: " << outputs[1].size() << " bytes against "
                                        << outputs[0].size();
}

// The raw VXI disc plug-in with a user sort that records every event
// block it is given: records of 16384 bytes (padded with the padding
// address word 0) of events closed by their end word give every event once,
// with its values, in order.
TEST_F(OakRidgeSort, TheRawVxiDiscPlugInGivesEveryEventOnce) {
  std::mt19937 rng(124);
  Bytes file;
  std::vector<Words> want;
  for (int r = 0; r < 6; ++r) {
    Words data;
    for (;;) {
      std::vector<unsigned> pick;
      while (pick.size() < 1 + rng() % 6) {
        const unsigned a = vxi_address(1 + rng() % 40, rng() % 8);
        if (std::find(pick.begin(), pick.end(), a) == pick.end()) pick.push_back(a);
      }
      const Pairs triggers = {{vxi_address(0xFF, rng() % 2), static_cast<uint16_t>(1 + rng() % 0xFFFE)}};
      Pairs pairs;
      for (unsigned a : pick) pairs.push_back({static_cast<uint16_t>(a), static_cast<uint16_t>(1 + rng() % 0xFFFE)});
      const Words ev = vxi_event(triggers, pairs, true, static_cast<uint16_t>(pairs.size()));
      if (2 * (data.size() + ev.size()) > 16384) break;
      append(data, ev);
      want.push_back(vxi_expected(triggers, pairs));
    }
    const Bytes rec = to_bytes(filled(data, 16384 / 2, kVxiPad), true);
    file.insert(file.end(), rec.begin(), rec.end());
  }
  const std::string path = base.file("vxi.dat");
  write_file(path, std::string(file.begin(), file.end()));
  const auto sorts = recorded_sorts("ZQsortInputRawVXIDisc", {"DISC " + path + " 0 0\n"});
  ASSERT_EQ(sorts.size(), 1u);
  ASSERT_GT(sorts[0].size(), 1u) << "the events fill more than one event buffer";
  const std::vector<tarquen_test::EventWords> got = tarquen_test::recorded_events(sorts[0]);
  EXPECT_TRUE(got == want) << tarquen_test::first_difference(got, want);
}

}  // namespace
