// The prefilter's two filters in this process, over buffers in memory: the
// golden fixtures (the filters and the model both give the fixture's
// outcome), the rules of each stage on small streams whose outcome is
// written out here, and the cases where a stage must not hold, follow or
// write what it no longer owns.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "filterio.h"
#include "fixture.h"
#include "model.h"
#include "testsupport.h"
#include "vkndata.h"
#include "vkngen.h"

using filtertest::run_library;
using prefiltermodel::Blocks;
using prefiltermodel::Config;

namespace {

const std::string kGolden = plosk::test::source_path("tests/eb/prefilter/golden");

// Collects the .fix files and passes over anything else. The directory iterator gives no fixed
// order, so the paths are sorted to make runs and their failures repeatable.
std::vector<std::string> golden_files() {
  std::vector<std::string> f;
  for (const auto& e : std::filesystem::directory_iterator(kGolden))
    if (e.path().extension() == ".fix") f.push_back(e.path().string());
  std::sort(f.begin(), f.end());
  return f;
}

TEST(PrefilterGolden, FiltersAndModelGiveEveryFixturesOutcome) {
  const auto files = golden_files();
  // The exact number makes a lost fixture or a wrong directory fail instead of passing with fewer
  // comparisons. It has to change whenever a fixture is added or removed.
  ASSERT_EQ(files.size(), 7u);
  for (const std::string& path : files) {
    prefiltermodel::Fixture f;
    std::string error;
    ASSERT_TRUE(prefiltermodel::read_fixture(path, f, error)) << error;
    ASSERT_FALSE(f.input.empty()) << path;
    // Model and filters are each compared with the stored outcome, not only with each other, so a
    // change made alike to both still shows up here.
    EXPECT_EQ(prefiltermodel::differences(f.expected, prefiltermodel::run_model(f.config, f.input)), "") << path;
    const auto r = run_library(f.config, f.input);
    EXPECT_EQ(prefiltermodel::differences(f.expected, r.outcome), "") << path;
    EXPECT_EQ(r.faults, "") << path;
    // Without a hold limit stage 2 has no need to judge a word before its slow word comes.
    EXPECT_EQ(r.relieved, 0) << path;
  }
}

// Reads a fixture, writes it out and reads it again. The input, the outcome and the parts of the
// configuration compared below must survive the trip through text.
TEST(PrefilterGolden, FixturesRoundTripThroughTheirText) {
  prefiltermodel::Fixture f, g;
  std::string error;
  ASSERT_TRUE(prefiltermodel::read_fixture(kGolden + "/both-odd.fix", f, error)) << error;
  plosk::test::TempDir dir;
  plosk::test::write_file(dir.file("x.fix"), prefiltermodel::write_fixture(f, "again"));
  ASSERT_TRUE(prefiltermodel::read_fixture(dir.file("x.fix"), g, error)) << error;
  EXPECT_EQ(g.input, f.input);
  EXPECT_EQ(prefiltermodel::differences(f.expected, g.expected), "");
  EXPECT_EQ(g.config.bgo, f.config.bgo);
  EXPECT_EQ(g.config.ge, f.config.ge);
  EXPECT_EQ(g.config.settings, f.config.settings);
}

// ---- small streams ------------------------------------------------------------

// Blocks from word-list lines ("block" ends a block; the last ends by itself).
Blocks blocks(const std::string& text) {
  // Starts with one open block, so text without a "block" line gives a single block. A "block"
  // line at the very end leaves an empty block behind it.
  Blocks b(1);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find("block") != std::string::npos) {
      b.emplace_back();
      continue;
    }
    // One line can give several words: "trace 11 2 1000" gives a header and two more. They are
    // added together, so an item is never split between blocks.
    std::vector<uint64_t> item;
    std::string error;
    EXPECT_TRUE(vkngen::parse_item(line, item, error)) << line << ": " << error;
    b.back().insert(b.back().end(), item.begin(), item.end());
  }
  return b;
}

// Flattens the blocks into one list of word texts, so expectations do not depend on where a stage
// ends its output blocks.
std::vector<std::string> texts(const Blocks& b) {
  std::vector<std::string> t;
  for (const auto& x : b)
    for (uint64_t w : x) t.push_back(prefiltermodel::word_text(w));
  return t;
}

Config config(int enable, std::initializer_list<std::pair<const char*, int>> settings) {
  Config c;
  c.settings["prefilter_enable"] = enable;
  // The output buffer size in bytes: 64 words of 8 bytes and 8 bytes more. It is set before the
  // loop, so a caller's own "fill" replaces it.
  c.settings["fill"] = 8 * 64 + 8;
  for (auto [name, v] : settings) c.settings[name] = v;
  return c;
}
// Ge channel `ge` guarded by the single shield `shield`.
void guard(Config& c, int ge, int shield) {
  c.cluster[static_cast<size_t>(ge)] = 0;
  // A shield reference is the shield's label times 16 plus the element, here element 0. The two
  // tables must point at each other: guard(c, 11, 12) gives bgo[11] = 192 and ge[12][0] = 11.
  c.bgo[static_cast<size_t>(ge)] = shield * 16;
  c.cluster[static_cast<size_t>(shield)] = 0;
  c.ge[static_cast<size_t>(shield)][0] = ge;
}
// Puts a label into cluster 0 and gives its speed: 2 is fast, 1 slow and 0 neither. A label left
// out of this and of guard() keeps the default, which the cases use for a channel of no cluster.
void channel(Config& c, int l, int fastslow, bool ge = false) {
  c.cluster[static_cast<size_t>(l)] = 0;
  c.fastslow[static_cast<size_t>(l)] = fastslow;
  if (ge) c.bgo[static_cast<size_t>(l)] = 100 * 16;  // guarded by a shield that never fires
}

uint64_t count(const filtertest::LibraryRun& r, const char* name) {
  auto it = r.outcome.counts.find(name);
  return it == r.outcome.counts.end() ? 0 : it->second;
}
// The outcome keeps only channels with a nonzero content, so a missing spectrum or channel reads
// as 0.
int64_t spectrum(const filtertest::LibraryRun& r, const char* name, int ch) {
  auto it = r.outcome.spectra.find(name);
  if (it == r.outcome.spectra.end()) return 0;
  auto c = it->second.find(ch);
  return c == it->second.end() ? 0 : c->second;
}

// One stream with its expected result. counts names only the counters that matter to the case;
// check() covers the others, and the spectra, through the comparison with the model.
struct Case {
  const char* what;
  Config config;
  std::string input;
  std::vector<std::string> output;
  std::vector<std::pair<const char*, uint64_t>> counts;
};

// Each case's outcome, and the model's agreement with the filters on it.
void check(const Case& c) {
  SCOPED_TRACE(c.what);
  const Blocks in = blocks(c.input);
  const auto r = run_library(c.config, in);
  EXPECT_EQ(texts(r.outcome.output), c.output);
  for (auto [name, v] : c.counts) EXPECT_EQ(count(r, name), v) << name;
  EXPECT_EQ(r.faults, "");
  EXPECT_EQ(prefiltermodel::differences(prefiltermodel::run_model(c.config, in), r.outcome), "");
}

// Stage 1 alone, with Ge channels 11 and 13 guarded by shields 12 and 14. Mode 0 marks a vetoed Ge
// word and mode 1 removes it; width is the largest distance in ticks at which a shield hit still
// vetoes.
Config bgo(int mode, int width = 20) {
  Config c = config(1, {{"bgo_filter_mode", mode}, {"bgo_filter_width", width}, {"bgo_filter_pileup_mode", 1}});
  guard(c, 11, 12);
  guard(c, 13, 14);
  return c;
}

TEST(BgoFilter, VetoMarksOrRemovesAndShieldsNeverLeave) {
  // A mark is a bit added to the energy: a veto adds 32768, so 700 becomes 33468, and pileup adds
  // 16384, giving 17084. With the width of 20, a distance of 15 vetoes and 21 does not. Shield
  // words are removed and counted as rejected in both modes, which is why mark mode counts one
  // rejected word and remove mode two. Channel 5016 is 63 * 32 + 3000, beyond the label tables of
  // 4097 entries, so it must not be looked up there.
  const Case cases[] = {
      {"mark mode: a shield hit 15 ticks before the Ge word marks it",
       bgo(0),
       "info 4 0 1 100\nadc 12 50 1000\nadc 11 700 1015\n",
       {"info 4 0 1 100", "adc 11 33468 1015"},
       {{"bgofilter_params_rejected", 1}, {"bgofilter_params_accepted", 1}, {"bgofilter_params_incoming", 2}}},
      {"remove mode: the Ge word goes",
       bgo(1),
       "info 4 0 1 100\nadc 12 50 1000\nadc 11 700 1015\n",
       {"info 4 0 1 100"},
       {{"bgofilter_params_rejected", 2}, {"bgofilter_params_accepted", 0}}},
      {"remove mode: a Ge word 21 ticks after stays, the waiting shield hit goes",
       bgo(1),
       "info 4 0 1 100\nadc 12 50 1000\nadc 11 700 1021\n",
       {"info 4 0 1 100", "adc 11 700 1021"},
       {{"bgofilter_params_rejected", 1}, {"bgofilter_params_accepted", 1}}},
      {"a shield hit in the next buffer still marks the held Ge word",
       bgo(0),
       "info 4 0 1 100\nadc 11 700 1000\nblock\nadc 12 50 1010\n",
       {"info 4 0 1 100", "adc 11 33468 1000"},
       {{"bgofilter_params_rejected", 1}}},
      {"a shield hit two buffers later no longer reaches it",
       bgo(0),
       "info 4 0 1 100\nadc 11 700 1000\nblock\nadc 5 1 1005\nblock\nadc 12 50 1010\n",
       {"info 4 0 1 100", "adc 11 700 1000", "adc 5 1 1005"},
       {{"bgofilter_params_rejected", 1}}},
      {"pileup 500 ticks after the Ge word marks it, the pileup word goes",
       bgo(0),
       "info 4 0 1 100\nadc 13 700 1000\ninfo 1 0 13 1500\n",
       {"info 4 0 1 100", "adc 13 17084 1000"},
       {{"bgofilter_pileup_accepted", 1}, {"bgofilter_pileup_invalid", 0}}},
      {"pileup 701 ticks after: no mark, invalid and rejected",
       bgo(0),
       "info 4 0 1 100\nadc 13 700 1000\ninfo 1 0 13 1701\n",
       {"info 4 0 1 100", "adc 13 700 1000"},
       {{"bgofilter_pileup_accepted", 0}, {"bgofilter_pileup_invalid", 1}, {"bgofilter_pileup_rejected", 1}}},
      {"a pileup word of no channel (module 63, channel 5016) passes, invalid",
       bgo(0),
       "info 4 0 1 100\ninfo 1 63 3000 1500\n",
       {"info 4 0 1 100", "info 1 63 3000 1500"},
       {{"bgofilter_pileup_invalid", 1}, {"bgofilter_tokens_incoming", 2}}},
      {"words before the first time word go, a channel of no cluster passes",
       bgo(1),
       "adc 11 5 50\ninfo 2 0 0 60\ninfo 4 0 1 100\nadc 30 9 1000 fail\n",
       {"info 4 0 1 100", "adc 30 9 1000 fail"},
       {{"bgofilter_params_rejected", 2}, {"bgofilter_params_incoming", 1}, {"bgofilter_params_accepted", 1}}},
  };
  for (const Case& c : cases) check(c);
}

// The shield hit at 1990 is 10 ticks from the second Ge word and 990 from the first. Only the
// second is removed, and its trace must go with it, or the data would be left without their energy
// word.
TEST(BgoFilter, TracesFollowTheirEnergyWords) {
  const Blocks in =
      blocks("info 4 0 1 100\nadc 11 700 1000\ntrace 11 2 1000\nadc 12 50 1990\nadc 11 800 2000\ntrace 11 2 2000\n");
  const auto r = run_library(bgo(1), in);
  // The first Ge word and its trace block (header and both samples) only.
  ASSERT_EQ(r.outcome.output.size(), 1u);
  // The time word, the first Ge word, its trace header and the two words behind that header.
  const std::vector<uint64_t> expected = {in[0][0], in[0][1], in[0][2], in[0][3], in[0][4]};
  EXPECT_EQ(r.outcome.output[0], expected);
  // The words of the removed trace are not counted as rejected.
  EXPECT_EQ(count(r, "bgofilter_params_rejected"), 2u);  // the shield and the vetoed Ge word
  EXPECT_EQ(prefiltermodel::differences(prefiltermodel::run_model(bgo(1), in), r.outcome), "");
}

TEST(BgoFilter, FoldKeepsGroupsAndRemovesLoneWords) {
  // Fold mode 2 with a width of 100 keeps a Ge word only in company. 1000 and 1050 form a pair,
  // which the word at 1200 closes. 1200 itself has no neighbour within 100, and the pair 1400 and
  // 1420 is still open when the input ends, so these three are rejected.
  Config c = config(
      1,
      {{"bgo_filter_mode", 1}, {"bgo_filter_width", 20}, {"bgo_filter_fold1mode", 2}, {"bgo_filter_fold1width", 100}});
  guard(c, 11, 12);
  guard(c, 13, 14);
  check({"two Ge words 50 apart stay once a word 200 later comes; lone and pending words go",
         c,
         "info 4 0 1 100\nadc 11 10 1000\nadc 13 11 1050\nadc 11 12 1200\nadc 13 13 1400\nadc 11 14 1420\n",
         {"info 4 0 1 100", "adc 11 10 1000", "adc 13 11 1050"},
         {{"bgofilter_params_rejected", 3}, {"bgofilter_params_accepted", 2}}});
  // With stage 2 on, stage 1 leaves the fold to it.
  c.settings["prefilter_enable"] = 3;
  channel(c, 11, 1, true);
  channel(c, 13, 1, true);
  // The two Ge words are 400 ticks apart, so a fold in stage 1 would reject both; a count of 0
  // shows that it left them alone.
  const auto r = run_library(c, blocks("info 4 0 1 100\nadc 11 10 1000\nadc 13 13 1400\n"));
  EXPECT_EQ(count(r, "bgofilter_params_rejected"), 0u);
}

// ---- stage 2 ----------------------------------------------------------------------

Config window(std::initializer_list<std::pair<const char*, int>> settings) {
  // Stage 2 alone, over a fixed set of channels; a case chooses only the delay and the folds.
  Config c = config(2, settings);
  channel(c, 5, 2);        // fast
  channel(c, 6, 1);        // slow
  channel(c, 7, 1);        // slow
  channel(c, 8, 0);        // neither
  channel(c, 1, 2, true);  // fast Ge
  channel(c, 3, 2, true);
  // Channel 20 is a pattern channel: each bit of its value stands for one element, and only
  // element 0 guards a Ge channel, 21. A value of 1 is therefore a shield hit, while 2 guards
  // nothing.
  c.cluster[20] = 0;
  c.type[20] = 1;
  c.ge[20][0] = 21;
  return c;
}

TEST(WindowFilter, FastWordsLiveOnlyInTheWindowBeforeASlowWord) {
  // A delay of -100 opens a window from 100 ticks before a slow word up to that word: for a slow
  // word at 1000, a fast word at 850 goes and one at 950 stays. For the slow word at 50 the window
  // begins at -50, so times must be compared as signed values. In the case of equal times, the
  // word at 990 follows the first slow word in the stream; the second opens no new scan, and the
  // next window begins only at 1900. In the fold case the three rejected words are 1990, 2500 and
  // 2510.
  const Case cases[] = {
      {"delay -100: 150 before the slow word goes, 50 before stays; after the last slow word it goes",
       window({{"fast_slow_delay", -100}}),
       "info 4 0 1 100\nadc 5 1 850\nadc 5 2 950\nadc 6 3 1000\nadc 8 4 1050\nadc 5 5 1100\n",
       {"info 4 0 1 100", "adc 5 2 950", "adc 6 3 1000"},
       {{"fastfilter_params_rejected", 3}, {"fastfilter_params_accepted", 2}, {"fastfilter_params_incoming", 5}}},
      {"times below the delay early in a run: the window begins before time 0 and is not wrapped",
       window({{"fast_slow_delay", -100}}),
       "info 4 0 0 10\nadc 5 1 20\nadc 6 3 50\nadc 5 2 60\nadc 6 4 300\n",
       {"info 4 0 0 10", "adc 5 1 20", "adc 6 3 50", "adc 6 4 300"},
       {{"fastfilter_params_rejected", 1}, {"fastfilter_params_accepted", 3}}},
      {"a word of no cluster never passes",
       window({{"fast_slow_delay", -100}}),
       "info 4 0 1 100\nadc 30 1 990\nadc 6 3 1000\n",
       {"info 4 0 1 100", "adc 6 3 1000"},
       {{"fastfilter_params_undefined", 1}, {"fastfilter_params_rejected", 1}}},
      {"two slow words of one time: the second scan returns at once",
       window({{"fast_slow_delay", -100}}),
       "info 4 0 1 100\nadc 6 1 1000\nadc 5 2 990\nadc 7 3 1000\nadc 6 4 2000\n",
       {"info 4 0 1 100", "adc 6 1 1000", "adc 7 3 1000", "adc 6 4 2000"},
       {{"fastfilter_params_rejected", 1}}},
      {"a pattern word whose set bits guard nothing is accepted",
       window({{"fast_slow_delay", -100}}),
       "info 4 0 1 100\nadc 20 2 990\nadc 20 1 995\nadc 6 3 1000\n",
       {"info 4 0 1 100", "adc 20 2 990", "adc 6 3 1000"},
       {{"fastfilter_params_accepted", 2}, {"fastfilter_params_rejected", 1}}},
      {"Ge folds: a pair stays once a later Ge word is out of the width; zone changes reject pending groups; a "
       "trace of a fold-rejected word goes",
       window({{"fast_slow_delay", -200},
               {"bgo_filter_fold1mode", 2},
               {"bgo_filter_fold1width", 40},
               {"bgo_filter_fold2mode", 2},
               {"bgo_filter_fold2width", 40}}),
       "info 4 0 1 100\nadc 1 1 1910\nadc 3 2 1920\nadc 1 3 1990\ntrace 1 1 1990\nadc 6 4 2000\nadc 3 5 2500\n"
       "adc 1 6 2510\nadc 3 7 2850\nadc 6 8 3000\n",
       {"info 4 0 1 100", "adc 1 1 1910", "adc 3 2 1920", "adc 6 4 2000", "adc 3 7 2850", "adc 6 8 3000"},
       {{"fastfilter_params_rejected", 3}}},
  };
  for (const Case& c : cases) check(c);
  // The word of no cluster is counted at its label.
  const auto r =
      run_library(window({{"fast_slow_delay", -100}}), blocks("info 4 0 1 100\nadc 30 1 990\nadc 6 3 1000\n"));
  // A word of no cluster is counted three times over: as incoming, as undefined and as rejected,
  // each at its own label.
  EXPECT_EQ(spectrum(r, "fastfilter.params.undefined", 30), 1);
  EXPECT_EQ(spectrum(r, "fastfilter.params.rejected", 30), 1);
  EXPECT_EQ(spectrum(r, "fastfilter.params.incoming", 30), 1);
}

// If the zapped word at 1000 opened a window, the fast word at 950 would lie inside it and stay.
// By default it goes, as does the one at 1500, which is 500 ticks before the only valid slow word.
TEST(WindowFilter, ZappedSlowWordsOpenNoWindow) {
  Config c = window({{"fast_slow_delay", -100}});
  const uint64_t zapped_slow = vkn::zapped(vkn::make_adc(6, 5, 1000));
  const std::string text = "info 4 0 1 100\nadc 5 1 950\n0x" + [&] {
    char t[24];
    std::snprintf(t, sizeof t, "%016llx", static_cast<unsigned long long>(zapped_slow));
    return std::string(t);
  }() + "\nadc 5 2 1500\nadc 6 3 2000\n";
  const auto r = run_library(c, blocks(text));
  EXPECT_EQ(texts(r.outcome.output), (std::vector<std::string>{"info 4 0 1 100", "adc 6 3 2000"}));
  // Taken as a slow word, it opens a window whose time the fast scan never
  // meets; the scan still stops at it.
  prefilter::Variant literal;
  // With this variant the window at 1000 does open and 950 is kept, but the zapped word itself
  // still does not leave the stage.
  literal.slow_anchors_zapped = true;
  const auto l = run_library(c, blocks(text), SIZE_MAX, literal);
  EXPECT_EQ(texts(l.outcome.output), (std::vector<std::string>{"info 4 0 1 100", "adc 5 1 950", "adc 6 3 2000"}));
  EXPECT_EQ(l.faults, "");
}

// A long stretch without slow words: the stage holds no more input buffers
// than it may, and every word is judged once.
TEST(WindowFilter, HoldsNoMoreBuffersThanItMayWithoutSlowWords) {
  Config c = window({{"fast_slow_delay", -100}});
  std::string text = "info 4 0 1 100\n";
  int t = 1000;
  // 30 blocks of five words, each 1000 ticks after the last and none of them slow, so that waiting
  // for a slow word would pile up buffers.
  for (int b = 0; b < 30; ++b) {
    for (int k = 0; k < 5; ++k, t += 1000)
      text += "adc " + std::to_string(k == 2 ? 8 : 5) + " 1 " + std::to_string(t) + "\n";
    text += "block\n";
  }
  // Ends the stretch with a fast word 50 ticks before the first slow word, inside the window of
  // 100, so the run also has a word to keep.
  text += "adc 5 9 " + std::to_string(t - 50) + "\nadc 6 9 " + std::to_string(t) + "\n";
  const Blocks in = blocks(text);
  const auto all = run_library(c, in);
  // The run without a limit is the reference, so it must not have judged any word early itself.
  ASSERT_EQ(all.relieved, 0);
  for (size_t limit : {6, 4}) {
    SCOPED_TRACE(limit);
    const auto r = run_library(c, in, limit);
    EXPECT_LE(r.most_held, limit);
    EXPECT_EQ(r.faults, "");
    // Every word but the last lies more than 100 ticks before the slow word
    // (and the one after it): judged before it comes, with the same outcome.
    EXPECT_EQ(prefiltermodel::differences(all.outcome, r.outcome), "");
  }
  // Words within the delay of each other: the stage judges them against the
  // slow scan's time to free a buffer; each is counted once all the same.
  text = "info 4 0 1 100\n";
  // 20 blocks of two words, all within 19 ticks and with no slow word at all. No word is old
  // enough to be given up by its time, so a limit of 3 buffers forces early judgements.
  for (int b = 0; b < 20; ++b)
    text += "adc 5 1 " + std::to_string(1000 + b) + "\nadc 8 1 " + std::to_string(1000 + b) + "\nblock\n";
  const auto r = run_library(c, blocks(text), 3);
  EXPECT_GT(r.relieved, 0);
  EXPECT_LE(r.most_held, 3u);
  EXPECT_EQ(r.faults, "");
  EXPECT_EQ(count(r, "fastfilter_params_incoming"), 40u);
  // Early judgements may differ from those of a run without a limit, so only the sum is checked:
  // 20 * 2 = 40 words, each accepted or rejected once.
  EXPECT_EQ(count(r, "fastfilter_params_accepted") + count(r, "fastfilter_params_rejected"), 40u);
}

// ---- what a stage must not do ---------------------------------------------------------

TEST(PrefilterBounds, ReferencesAndBlocksStayInsideWhatTheStageHolds) {
  // A trace header claiming more words than its buffer holds: only its own
  // buffer's words are zapped.
  Config c = bgo(1);
  // The header added to the first block claims 200 words but has one behind it. Header and data
  // go, and the word at 950 in the next block must survive, as it would not if the claimed length
  // were followed across the buffer's end.
  Blocks in = blocks("info 4 0 1 100\nadc 5 1 900\nblock\nadc 5 2 950\n");
  in[0].push_back(vkn::make_trace_header(1, 200, 1000));
  in[0].push_back(0x0200'0200'0200'0200ull);
  auto r = run_library(c, in);
  EXPECT_EQ(texts(r.outcome.output), (std::vector<std::string>{"info 4 0 1 100", "adc 5 1 900", "adc 5 2 950"}));
  EXPECT_EQ(r.faults, "");

  // A shield hit after the Ge word's buffer went back: nothing is written
  // into that buffer.
  in = blocks("info 4 0 1 100\nadc 11 700 1000\nblock\nadc 5 1 1001\nblock\nadc 5 1 1002\nblock\nadc 12 50 1010\n");
  // Kept for comparison, since the stage changes words in place. The shield hit is only 10 ticks
  // after this Ge word, but by then the buffer that holds it has been given back.
  const uint64_t ge = in[0][1];
  // Set up by hand because run_library() keeps its MemoryIo to itself, and the input buffers must
  // be read after the run. The filter works through pointers into arrays and counting, so both
  // must outlive it.
  filtertest::TableArrays arrays(c);
  filtertest::Counting counting;
  filtertest::MemoryIo io(filtertest::settings_of(c), in);
  prefilter::BgoFilter f(arrays.tables(), counting.stage1(), io);
  f.run();
  EXPECT_EQ(io.input()[0][1], ge);
  EXPECT_EQ(io.faults(), "");

  // A trace block longer than an output buffer is left out, not split.
  c.settings["fill"] = 8 * 8 + 8;
  // The buffer now holds 8 words, while the trace is a header and 12 more. The whole block is
  // dropped, and the words before and after it still come through.
  r = run_library(c, blocks("info 4 0 1 100\nadc 11 700 1000\ntrace 11 12 1000\nadc 5 1 1100\n"));
  EXPECT_EQ(texts(r.outcome.output), (std::vector<std::string>{"info 4 0 1 100", "adc 11 700 1000", "adc 5 1 1100"}));
}

}  // namespace
