// The xsys translator on the stand-in host: the configuration reader's
// records and refusals, module mode, the group map with its variable part,
// and the hit-pattern forms.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "digitiser/digitiser_gen.h"
#include "input_host.h"
#include "sort_input_plugin.h"
#include "tarquen/tarquen_events.h"
#include "testsupport.h"
#include "xsys_translator.h"

namespace {

sort_cntl_struct cntl;

class Xsys : public ::testing::Test {
 protected:
  void SetUp() override {
    sort_cntl = &cntl;
    xsys_translator::reset();
    input_host::queued.clear();
    inbuf = inptr = inend = nullptr;
    goodevents = badevents = 0;
  }
  // Init with `config` as the file: its result, and what it printed.
  int init(const std::string& config, std::string* out = nullptr) {
    const std::string path = dir_.file(".zqsort.cf");
    std::ofstream(path) << config;
    std::snprintf(xsys_translator::cf_file, sizeof xsys_translator::cf_file, "%s", path.c_str());
    int r = 0;
    const std::string printed = plosk::test::capture_stdout([&] { r = tarquen_translator_init(); });
    if (out != nullptr) *out = printed;
    return r;
  }
  // The events of one block of words (no framing: raw read-out).
  std::vector<tarquen_test::Event> events(const std::vector<uint16_t>& words) {
    std::vector<uint16_t> w = words;
    while (w.size() % 4 != 0) w.push_back(0);
    std::vector<uint64_t> b(w.size() / 4);
    std::memcpy(b.data(), w.data(), 2 * w.size());
    input_host::queued.push_back(b);
    std::vector<tarquen_test::Event> all;
    std::vector<uint16_t> buf(32768);
    for (int calls = 0; calls < 1000; ++calls) {
      const int r = tarquen_translator(1, reinterpret_cast<short*>(buf.data()), reinterpret_cast<short*>(buf.data()) + buf.size());
      if (r <= 0) break;
      const auto parsed = tarquen_test::read_buffer(buf.data(), static_cast<size_t>(r));
      EXPECT_EQ(parsed.error, "");
      all.insert(all.end(), parsed.events.begin(), parsed.events.end());
    }
    return all;
  }
  plosk::test::TempDir dir_;
};

TEST_F(Xsys, ConfigurationRecords) {
  struct Case {
    const char* config;
    int result;
    const char* message;  // part of what the init prints
  };
  const std::vector<Case> cases = {
      {"# comment\nmodule adc1 12 0 32 12 100\n", 0, "Afrodite Fera format translator init completed ... retcode 0"},
      {"MODULE adc1 12 0 32 12 100\n  group 40 12:0 12:1 id=4 12:2 12:3\n", 0, "retcode 0"},
      {"module adc1 12 0 32 12 100\n\nmodule adc2 13 0 32 12 100\n", -1, "Afrodite Fera init: Invalid record \n"},
      {"module adc1 12 0 32\n", -1, "Afrodite Fera init: Invalid config record <module adc1 12 0 32\n> n=3"},
      {"module adc1 256 0 32 12 100\n", -1, "Afrodite Fera init: Invalid VSN value 256"},
      {"module adc1 12 0 33 12 100\n", -1, "Afrodite Fera init: Invalid NCHANS value 33"},
      {"module adc1 12 0 32 17 100\n", -1, "Afrodite Fera init: Invalid NDATABITS value 17"},
      {"module adc1 12 0 32 12 -1\n", -1, "Afrodite Fera init: Invalid BASEGROUP value -1"},
      {"module adc1 12 4 32 12 100\n", -1, "Afrodite Fera init: Invalid PATTERN value 4"},
      {"group 300 12:0\n", -1, "Afrodite Fera init: Invalid group number 300"},
      {"group 40 12:0 x 12:1\n", -1, "Afrodite Fera init: Invalid config record <x> n=1"},
      {"group 40 12:64\n", -1, "Invalid item 12:64 in group 40"},
      {"adc 1 2 3\n", -1, "Afrodite Fera init: Invalid record adc 1 2 3"},
      {"module adc1 12 0 32 12 100", 0, "retcode 0"},  // no newline at the end
  };
  for (const Case& c : cases) {
    SetUp();
    std::string out;
    EXPECT_EQ(init(c.config, &out), c.result) << c.config;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.config << " printed " << out;
  }
  SetUp();
  std::string out;
  EXPECT_EQ(init("", &out), 0);
  xsys_translator::cf_file[0] = '\0';
  out = plosk::test::capture_stdout([] { EXPECT_EQ(tarquen_translator_init(), -1); });
  EXPECT_NE(out.find("Afrodite Fera init:Config file not specified ..."), std::string::npos) << out;
  std::string many;
  for (int k = 0; k < 65; ++k) many += "module m " + std::to_string(k) + " 0 1 12 0\n";
  EXPECT_EQ(init(many, &out), -1);
  std::string wide = "group 5";
  for (int k = 0; k < 64; ++k) wide += " 1:" + std::to_string(k % 60);
  EXPECT_EQ(init(wide + "\n", &out), -1) << "more positions than a short group carries";
}

TEST_F(Xsys, ModuleModeGivesOneShortGroupPerWord) {
  ASSERT_EQ(init("module adc1 12 0 32 12 100\nmodule adc2 13 1 32 12 10\n"), 0);
  // vsn 12, two words; vsn 13 with a hit-pattern word; an unconfigured vsn
  // 20; the event ends at 0xFFFF.
  const auto ev = events({0x820C, 0x5123, 0x0456, 0x810D, 0xAAAA, 0x2007, 0x8114, 0x0001, 0xFFFF, 0x810C, 0x1FFF});
  ASSERT_EQ(ev.size(), 2u);
  ASSERT_EQ(ev[0].items.size(), 3u);
  EXPECT_EQ(ev[0].items[0].number, 105u);
  EXPECT_EQ(ev[0].items[0].words, std::vector<uint16_t>{0x0123});
  EXPECT_EQ(ev[0].items[1].number, 100u);
  EXPECT_EQ(ev[0].items[2].number, 12u);
  EXPECT_EQ(ev[0].items[2].words, std::vector<uint16_t>{0x0007});
  EXPECT_EQ(ev[1].items[0].number, 101u);
  EXPECT_EQ(goodevents, 2);
}

TEST_F(Xsys, GroupMapWithAVariablePart) {
  ASSERT_EQ(init("module adc1 12 2 4 12 100\ngroup 40 12:0 12:1 id=4 12:2 12:3\n"), 0);
  EXPECT_TRUE(xsys_translator::group_mode());
  // Pattern 2: four data words, hit bits 3..0 for words 0..3 (word 2 not hit:
  // its position of the variable part is left out).
  const auto ev = events({0x840C, 0x000D, 0x0111, 0x0222, 0x0333, 0x0ABC, 0xFFFF});
  ASSERT_EQ(ev.size(), 1u);
  const auto* g = ev[0].group(40);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->words, (std::vector<uint16_t>{0x0111, 0x0222, 0x3ABC}));
}

TEST_F(Xsys, ThePattern3WordMasks) {
  ASSERT_EQ(init("module q 7 3 14 12 20\ngroup 30 7:0 7:1 7:5 7:13\n"), 0);
  std::vector<uint16_t> w = {0x8107, 0x3FFF};  // every one of the 14 words hit
  for (int i = 0; i < 14; ++i) w.push_back(0xFFFE);
  w.push_back(0xFFFF);
  // 0xFFFE words are data here, not the end of the event.
  const auto ev = events(w);
  ASSERT_EQ(ev.size(), 1u);
  const auto* g = ev[0].group(30);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->words, (std::vector<uint16_t>{0x7FFE, 0x3FFE, 0x0FFE, 0x0FFE}));
}

}  // namespace
