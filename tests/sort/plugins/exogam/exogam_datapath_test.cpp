// ZQsortInputExogamDisc through the real sort processes with a
// pass-through sort: an EXOGAM disc file, the same gzip-compressed and
// written in the other byte order, each give output event blocks whose
// events are byte for byte those the group map makes of the generated
// events (of one to four subevents in each framing, with every count of
// skipped words), none counted bad.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "exogam/exogam_gen.h"
#include "testsupport.h"
#include "ts_block_header.h"
#include "zqsort_fixture.h"

using plosk::test::bin_path;
using plosk::test::lib_path;
using plosk::test::run;

namespace {

using exogam_gen::Pair;
using exogam_gen::Words;

class ExogamDataPath : public zqtest::SortTest {
 protected:
  ExogamDataPath() { handlers = bin_path(""); }
};

// Groups 1..8 of four items each: addresses 16g .. 16g + 3.
constexpr int kGroups = 8;

// The Tarquen event the translator makes of the pairs (distinct addresses).
Words expected_event(const std::vector<Pair>& pairs) {
  std::vector<int> order;
  uint16_t items[kGroups + 1][4] = {};
  for (const Pair& p : pairs) {
    const int a = p.address & 0x3FFF, g = a / 16, k = a % 16;
    if (g < 1 || g > kGroups || k > 3) continue;
    if (std::find(order.begin(), order.end(), g) == order.end()) order.push_back(g);
    items[g][k] = static_cast<uint16_t>((p.value & 0x3FFF) | (p.address & 0xC000));
  }
  if (order.empty()) return {};
  Words w = {0xFFFF, 0};
  for (int g : order) {
    w.push_back(static_cast<uint16_t>(0x4000 | 4 << 8 | g));
    w.insert(w.end(), items[g], items[g] + 4);
    w.push_back(0);
  }
  w[1] = static_cast<uint16_t>(2 * w.size());
  return w;
}

// The events' bytes of the output blocks (each holds one or more event
// buffers, every one closed by its end marker), without the markers.
std::string events_of(const std::string& output) {
  std::string events;
  std::size_t at = 0;
  while (at + TS_BLOCK_HEADER_SIZE <= output.size()) {
    ts_block_header h;
    std::memcpy(&h, output.data() + at, sizeof h);
    const std::size_t n = static_cast<std::size_t>(h.nbytes);
    if (at + TS_BLOCK_HEADER_SIZE + n > output.size()) break;
    const char* d = output.data() + at + TS_BLOCK_HEADER_SIZE;
    for (std::size_t i = 0; i + 4 <= n;) {
      uint16_t w[2];
      std::memcpy(w, d + i, 4);
      if (w[0] != 0xFFFF) break;
      if (w[1] == 0) {
        i += 4;
        continue;
      }
      events.append(d + i, std::min<std::size_t>(w[1], n - i));
      i += w[1];
    }
    at += TS_BLOCK_HEADER_SIZE + n;
  }
  return events;
}

TEST_F(ExogamDataPath, DiscFilesOfEveryKindGiveTheExpectedEventsByteForByte) {
  std::string cf;
  for (int g = 1; g <= kGroups; ++g)
    cf += "group " + std::to_string(g) + " " + std::to_string(16 * g) + " 0x" + [&] {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%x", 16 * g + 1);
      return std::string(hex);
    }() + " " + std::to_string(16 * g + 2) + "\n " + std::to_string(16 * g + 3) + "\n";
  plosk::test::write_file(base.file(".zqsort.cf"), cf);

  std::mt19937 rng(25);
  std::vector<std::vector<Words>> blocks(1);
  std::size_t words_in_block = 0;
  std::string expected;
  int written = 0;
  auto expect = [&](const std::vector<Pair>& pairs) {
    const Words out = expected_event(pairs);
    expected.append(reinterpret_cast<const char*>(out.data()), 2 * out.size());
    if (!out.empty()) ++written;
  };
  // One subevent of two pairs, its length counting the words after its
  // header: both pairs arrive.
  blocks.back().push_back({0xFF00, 0x0008, 0x0001, 0x0005, 16, 0x0123, 17, 0x0456});
  words_in_block += 8;
  expect({{16, 0x0123}, {17, 0x0456}});
  for (int e = 0; e < 6000; ++e) {
    std::vector<Pair> pairs;
    std::vector<int> used;
    const int n = 1 + static_cast<int>(rng() % 8);
    while (static_cast<int>(pairs.size()) < n) {
      const int a = static_cast<int>(rng() % 160);
      if (std::find(used.begin(), used.end(), a) != used.end()) continue;
      used.push_back(a);
      pairs.push_back({static_cast<uint16_t>(a | (rng() % 4 == 0 ? 0x4000 : 0)), static_cast<uint16_t>(1 + rng() % 0x3FFF)});
    }
    // Every framing with one to four subevents (some of them empty) and
    // each count (0-3) of skipped words, in turn.
    exogam_gen::Event event;
    event.framing = static_cast<exogam_gen::Framing>(e % 3);
    const int subs = 1 + e / 3 % 4, skip = e / 12 % 4;
    event.status = skip;
    event.evnum = 3 - skip;
    for (int k = 0; k < subs; ++k) {
      exogam_gen::Subevent sub;
      sub.detsys = k % 2;
      sub.clock = (skip + k) % 4;
      sub.status = (skip + 2 * k) % 4;
      sub.evnum = (skip + 3 * k) % 4;
      for (std::size_t i = static_cast<std::size_t>(k); i < pairs.size(); i += static_cast<std::size_t>(subs))
        sub.pairs.push_back(pairs[i]);
      event.subs.push_back(sub);
    }
    const Words ev = exogam_gen::event_words(event);
    if (words_in_block + ev.size() + 2 > (16384 - 32) / 2) {
      blocks.emplace_back();
      words_in_block = 0;
    }
    blocks.back().push_back(ev);
    words_in_block += ev.size();
    std::vector<Pair> in_order;
    for (const exogam_gen::Subevent& sub : event.subs) in_order.insert(in_order.end(), sub.pairs.begin(), sub.pairs.end());
    expect(in_order);
  }
  // A block of another name among them is passed over; the events of the
  // block after it arrive whole.
  exogam_gen::Bytes other_name(16384, 'x');
  std::memcpy(other_name.data(), " SCALER ", 8);
  auto write = [&](const std::string& path, bool other_order) {
    std::ofstream f(path, std::ios::binary);
    for (std::size_t k = 0; k < blocks.size(); ++k) {
      const exogam_gen::Bytes bytes = exogam_gen::block(blocks[k], 16384, other_order);
      f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      if (k == 2) f.write(reinterpret_cast<const char*>(other_name.data()), static_cast<std::streamsize>(other_name.size()));
    }
  };
  const std::string plain = base.file("run1.exo"), other = base.file("run1-other.exo");
  write(plain, false);
  write(other, true);
  ASSERT_EQ(run({"/bin/sh", "-c", "gzip -c '" + plain + "' > '" + plain + ".gz'"}).status, 0);
  std::filesystem::copy_file(lib_path("zqcount") + "/ZQsortEvent.so", base.file("ZQsortEvent.so"));
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {plain, ""}, {plain + ".gz", "Gzip file detected"}, {other, ""}};
  const std::vector<std::string> outputs = pass_through_outputs("ZQsortInputExogamDisc", kinds);
  ASSERT_EQ(outputs.size(), kinds.size());
  ASSERT_GT(expected.size(), 50000u);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const std::string got = events_of(outputs[i]);
    std::size_t diff = 0;
    while (diff < got.size() && diff < expected.size() && got[diff] == expected[diff]) ++diff;
    EXPECT_TRUE(got == expected) << kinds[i].first << ": " << got.size() << " bytes of events against "
                                 << expected.size() << ", first difference at byte " << diff;
  }
  // The last sort's translator: every event written, none bad.
  EXPECT_NE(out().find("goodevents " + std::to_string(written) + " badevents 0"), std::string::npos) << out();
}

}  // namespace
