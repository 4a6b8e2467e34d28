// The event search's actions in this process: the run-time actions on
// hand-made records against spectra of the test's own, and the set-up
// modules' share of the generated source, the gate maps they build and
// their refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "action_record.h"
#include "actionmodules.h"
#include "estest.h"
#include "eshost.h"
#include "gatemap.h"
#include "nodesetup.h"
#include "spectrum_header.h"
#include "testsupport.h"

using plosk::test::capture_stdout;
using plosk::test::read_file;
using plosk::test::TempDir;
using plosk::test::write_file;

namespace {

using estest::Entry;
using estest::item;
using estest::Record;

class RunTimeActions : public ::testing::Test {
 protected:
  EBshared* b = estest::heap_block();
  int32_t h1[1024] = {};
  uint16_t h2[16 * 8] = {};

  void SetUp() override {
    b->nspectra = 3;
    b->spectable[1] = spectable{};
    b->spectable[1].dimensions = 1;
    b->spectable[1].precision = 4;
    b->spectable[1].ranges[0] = 1024;
    b->spectable[1].address = h1;
    b->spectable[2] = spectable{};
    b->spectable[2].dimensions = 2;
    b->spectable[2].precision = 2;
    b->spectable[2].ranges[0] = 16;
    b->spectable[2].ranges[1] = 8;
    b->spectable[2].address = h2;
  }
  void TearDown() override { b->nspectra = 0; }

  // A histogram record: x (group, instance, offset, type, range, scale),
  // y likewise, in the generated field order.
  static ActionRecord histogram(int index, int gx, int ix, int ox, int tx, int rx, int sx, int gy = 0, int iy = 0,
                                int oy = 0, int ty = 0, int ry = 0, int sy = 0, int indexedx = 0, int indexedy = 0) {
    ActionRecord a{};
    a.p0 = index;
    a.p1 = gx, a.p2 = gy, a.p3 = ix, a.p4 = iy, a.p5 = ox, a.p6 = oy, a.p7 = tx, a.p8 = ty;
    a.p9 = rx, a.p10 = ry, a.p11 = sx, a.p12 = sy, a.p13 = indexedx, a.p14 = indexedy;
    return a;
  }
  static ActionRecord tac(int gate1, int gate2, int delay, int range = 1024, int scale = 0) {
    ActionRecord a{};
    a.p0 = 1;
    a.p1 = 0, a.p2 = 0, a.p3 = 1, a.p4 = 2, a.p5 = 0, a.p6 = 0;
    a.p7 = gate1, a.p8 = gate2, a.p9 = range, a.p10 = scale, a.p13 = delay;
    return a;
  }
  long total1() const {
    long t = 0;
    for (int32_t c : h1) t += c;
    return t;
  }
};

TEST_F(RunTimeActions, OneDimensionalChannels) {
  Record rec;
  rec.group(0, {{2, item(0, 5000)}, {3, item(0, 40)}}).group(1, {{7, item(0, 9, 0x123)}});
  struct Case {
    int group, instance, offset, type, scale;
    int channel;  // -1: nothing counted
  } cases[] = {
      {0, 3, 0, 0, 2, 10},      // data >> scale
      {0, 2, 0, 0, 2, 1023},    // at or above the range: the last channel
      {0, 2, 1, 0, 0, 40},      // the entry after the found one
      {0, 3, 1, 0, 0, -1},      // past the group's last entry: no value
      {0, 9, 0, 0, 0, -1},      // no such instance
      {1, 7, 0, 0, 0, 9},       // a group of one entry
      {1, 7, 0, 2, 4, 0x12},    // the label
      {1, 5, 0, 1, 0, 5},       // the instance number itself
      {2, 0, 0, 0, 0, -1},      // an empty group
      {0, 3, 0, 0, 33, 20},     // the scale taken modulo 32
  };
  for (const Case& c : cases) {
    std::memset(h1, 0, sizeof h1);
    ActionRecord a = histogram(1, c.group, c.instance, c.offset, c.type, 1024, c.scale);
    EXPECT_EQ(ESaction_histogram_1d_simple(&a, &rec.r), 1);
    if (c.channel < 0) {
      EXPECT_EQ(total1(), 0) << c.group << "/" << c.instance << "/" << c.offset;
    } else {
      EXPECT_EQ(total1(), 1);
      EXPECT_EQ(h1[c.channel], 1) << c.group << "/" << c.instance << "/" << c.offset << "/" << c.type;
    }
  }
  // Positions, and a table entry that is no 1-D spectrum counts nothing.
  rec.r.xpos = 77;
  ActionRecord pos = histogram(1, 0, 0, 0, 4, 1024, 0);
  std::memset(h1, 0, sizeof h1);
  ESaction_histogram_1d_simple(&pos, &rec.r);
  EXPECT_EQ(h1[77], 1);
  ActionRecord wrong = histogram(2, 0, 3, 0, 0, 1024, 0);
  std::memset(h1, 0, sizeof h1);
  ESaction_histogram_1d_simple(&wrong, &rec.r);
  ActionRecord none = histogram(9, 0, 3, 0, 0, 1024, 0);
  ESaction_histogram_1d_simple(&none, &rec.r);
  EXPECT_EQ(total1(), 0);
}

TEST_F(RunTimeActions, IndexedHistograms) {
  Record rec;
  rec.group(0, {{0, item(0, 0)}, {1, item(0, 8)}, {2, item(0, 12)}}).group(1, {{0, item(0, 0)}, {1, item(0, 3)}});
  // 1-D indexed: every slot counts, zero data in channel 0.
  ActionRecord a = histogram(1, 0, 0, 0, 0, 1024, 2, 0, 0, 0, 0, 0, 0, 1);
  ESaction_histogram_1d_indexed(&a, &rec.r);
  EXPECT_EQ(h1[0], 1);
  EXPECT_EQ(h1[2], 1);
  EXPECT_EQ(h1[3], 1);
  EXPECT_EQ(total1(), 3);
  // 2-D indexed XY skips zero data on either axis: (8,3) and (12,3) only.
  ActionRecord m = histogram(2, 0, 0, 0, 0, 16, 0, 1, 0, 0, 0, 8, 0, 1, 1);
  ESaction_histogram_2d(&m, &rec.r, &rec.r);
  long total = 0;
  for (uint16_t c : h2) total += c;
  EXPECT_EQ(total, 2);
  EXPECT_EQ(h2[8 * 8 + 3], 1);
  EXPECT_EQ(h2[12 * 8 + 3], 1);
  // Indexed X with a single y: one increment per slot of x, y clamped.
  std::memset(h2, 0, sizeof h2);
  ActionRecord ix = histogram(2, 0, 0, 0, 0, 16, 0, 1, 1, 0, 0, 8, 0, 1, 0);
  ESaction_histogram_2d(&ix, &rec.r, &rec.r);
  EXPECT_EQ(h2[0 * 8 + 3] + h2[8 * 8 + 3] + h2[12 * 8 + 3], 3);
  // An offset that reaches past the group gives no value for the last slot.
  std::memset(h1, 0, sizeof h1);
  ActionRecord off = histogram(1, 0, 0, 1, 0, 1024, 0, 0, 0, 0, 0, 0, 0, 1);
  ESaction_histogram_1d_indexed(&off, &rec.r);
  EXPECT_EQ(total1(), 2);
  EXPECT_EQ(h1[8], 1);
  EXPECT_EQ(h1[12], 1);
}

TEST_F(RunTimeActions, TimeDifferencesAndGates) {
  const uint64_t T = uint64_t{5} << 28;
  Record start(T + 1000), stop(T + 1000);
  start.group(0, {{1, item(1000, 1)}});
  struct Case {
    uint32_t stop_ts;
    int result;
  } cases[] = {{1099, 0}, {1100, 1}, {1105, 1}, {1110, 1}, {1111, 0}};
  for (const Case& c : cases) {
    Record s(T + 1000);
    s.group(0, {{2, item(c.stop_ts, 1)}});
    std::memset(h1, 0, sizeof h1);
    ActionRecord a = tac(100, 110, 0);
    EXPECT_EQ(ESaction_tac_simple(&a, &start.r, &s.r), c.result) << c.stop_ts;
    EXPECT_EQ(h1[c.stop_ts - 1000], 1);
  }
  // The delay is added before the gate; the type-3 values are the channel
  // (x) and the unscaled difference (y).
  Record s(T + 1000);
  s.group(0, {{2, item(1050, 1)}});
  ActionRecord d = tac(100, 110, 52, 1024, 1);
  EXPECT_EQ(ESaction_tac_simple(&d, &start.r, &s.r), 1);
  ActionRecord last = histogram(2, 0, 0, 0, 3, 16, 0, 0, 0, 0, 3, 8, 0);
  std::memset(h2, 0, sizeof h2);
  ESaction_histogram_2d_simple(&last, &start.r, &start.r);
  EXPECT_EQ(h2[15 * 8 + 7], 1);  // 51 and 102 clamped to the ranges
  // A missing start parameter passes and counts nothing.
  Record empty(T);
  std::memset(h1, 0, sizeof h1);
  EXPECT_EQ(ESaction_tac_simple(&d, &empty.r, &s.r), 1);
  EXPECT_EQ(total1(), 0);
  // A stop just after a roll-over of the 28-bit counter is in the next period.
  Record early(T + 0x0FFFFFF0), late(T + 0x0FFFFFF0);
  early.group(0, {{1, item(0x0FFFFFF0, 1)}});
  late.group(0, {{2, item(0x00000010, 1)}});
  ActionRecord w = tac(0x20, 0x20, 0);
  EXPECT_EQ(ESaction_tac_simple(&w, &early.r, &late.r), 1);

  // The 2-D gate looks up its map at (x channel, y channel).
  unsigned char map[16 * 16] = {};
  map[5 * 16 + 5] = 1;
  Record g;
  g.group(0, {{0, item(0, 5)}, {1, item(0, 5)}, {2, item(0, 6)}});
  ActionRecord gate = histogram(0, 0, 0, 0, 0, 16, 0, 0, 1, 0, 0, 16, 0);
  gate.pptr = map;
  EXPECT_EQ(ESaction_gate2d_simple(&gate, &g.r, &g.r), 1);
  gate.p4 = 2;
  EXPECT_EQ(ESaction_gate2d_simple(&gate, &g.r, &g.r), 0);
  gate.p4 = 9;  // no value: undecided, passes
  EXPECT_EQ(ESaction_gate2d_simple(&gate, &g.r, &g.r), 1);
}

// ---- the set-up modules --------------------------------------------------------------

class ActionModules : public ::testing::Test {
 protected:
  TempDir dir;
  EBshared* b = estest::heap_block();
  std::string out;

  void SetUp() override {
    b->trace = 0;
    b->debug = 0;
    estest::clear_clusters(b);
    estest::add_cluster(b, "ta", "A");
    estest::add_cluster(b, "mwpc", "B");
    estest::add_group(b, 0, "a", 4, {"e", "t"});
    estest::add_group(b, 1, "b", 1, {"x1", "x2", "y1", "y2"});
    std::snprintf(b->specdir, sizeof b->specdir, "%s", dir.file("spectra").c_str());
    std::filesystem::create_directories(dir.file("spectra"));
  }
  int read(const std::string& actions1, const std::string& actions2 = "") {
    write_file(dir.file("currentsetup.ndef"),
               "node nodebase\nup node1\nnode node1\nname one\ndetectors A\nup node2\n" + actions1 +
                   "node node2\nname two\ndetectors B\ndown node1\nwidth 100\n" + actions2);
    int ret = 0;
    out = capture_stdout([&] { ret = es::read_eventsearchsetupfile(dir.path().c_str()); });
    return ret;
  }
  std::string source() const { return read_file(dir.file("eventsearch.c")); }
  bool has(const std::string& text) const { return source().find(text) != std::string::npos; }
};

TEST_F(ActionModules, HistogramsTacsAndFold) {
  ASSERT_EQ(read("action fold g 1\n", "action histogram h1 x1 1024 2\naction histogram h2 one:e 64 0 &x1 32 1\n"
                     "action histogram h3 x1 16 0 x2 0 0\naction tac t1 one:e x1 1024 0 100 110 100\n"
                     "action fold f 2\n"),
            0)
      << out;
  EXPECT_TRUE(has("int *two_h1;\n")) << source();
  EXPECT_TRUE(has("  ret=hist1d_define(\"two.h1\",&two_h1, 1024);\n  if(ret) return -1;\n"));
  EXPECT_TRUE(has("  ret=hist2d_define(\"two.h2\",&two_h2, 64, 32);\n"));
  EXPECT_TRUE(has("  ret=hist1d_define(\"two.h3\",&two_h3, 16);\n"));  // rangey 0: 1-D
  EXPECT_TRUE(has("  AR_two_h1.p0=(int)two_h1;\n"));
  EXPECT_TRUE(has("  ESaction_histogram_1d_simple(&AR_two_h1,current_clusptr[2]);\n"));
  EXPECT_TRUE(has("  ESaction_histogram_2d_simple(&AR_two_h2,current_clusptr[1],current_clusptr[2]);\n"));
  EXPECT_TRUE(has("  ret=ESaction_tac_simple(&AR_two_t1,current_clusptr[1],current_clusptr[2]);\n"
                  "  if(!ret) goto search0path0end;\n"));
  EXPECT_TRUE(has("ActionRecord AR_two_t1={\"Tac\",0,0,0,0,0,0,0,0,0,0,100,110,1024,0,0,0,100};\n"));
  EXPECT_TRUE(has("  clusters_fold[2]=2;\n"));
  EXPECT_FALSE(has("clusters_fold[1]"));  // a fold of 1 writes nothing

  // Refusals: argument counts, names the code cannot carry, unresolved names.
  struct Case {
    const char* line;
    const char* message;
  } cases[] = {
      {"action histogram h1 e 1024\n", "Setup_action: Node 2 Invalid action args ... 3"},
      {"action tac t1 x1 x2 1024 0 100 110\n", "Setup_action: Node 2 Invalid action args ... 7"},
      {"action histogram bad-name x1 16 0\n", "name bad-name is not an identifier"},
      {"action histogram int x1 16 0\n", "name int is not an identifier"},
      {"action histogram h x9 16 0\n", "find_param_offset returned 0 for x9"},
      {"action output o 3 Events\n", "channel 3 is not an event channel"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read("", c.line), -1) << c.line;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.line << out;
  }
}

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST_F(ActionModules, OutputsOpenAndCloseTheirBlocks) {
  ASSERT_EQ(read("action output f 2 Clusters_Filtered\naction output o1 1 Events\n",
                 "action output ev 1 Tarquen_Events\naction output g 2 Clusters_Filtered\n"),
            0)
      << out;
  const std::string s = source();
  // Node 1 opens channel 1; node 2's output on it does not open it again,
  // its event takes no record below the opener, and the braces balance.
  EXPECT_NE(s.find("  if(ESoutputStart(1))\n    {\n    ret=ESoutputevent(1,1,0);\n"), std::string::npos) << s;
  EXPECT_EQ(count(s, "if(ESoutputStart(1))"), 1u);
  EXPECT_EQ(count(s, "if(ESoutputQXStart(1))"), 0u);
  EXPECT_NE(s.find("    ret=ESoutputQXevent(1,2,1);\n    if(ret<0) return -1;\n    if(ret) goto search0path0end;\n"
                   "    ESoutputQXend(1);\n    stats->eventsearch_events1_found++;\n"),
            std::string::npos)
      << s;
  // Filtered clusters of a node with up nodes: its record without event
  // start or end; on the top node the mode is that of "Events", and its
  // channel (whose opener is not node 1) opens again.
  EXPECT_NE(s.find("  if(ESoutputStart(2))\n    {\n    ESoutputcluster(2,1,0);\n    }\n"), std::string::npos) << s;
  EXPECT_NE(s.find("  if(ESoutputStart(2))\n    {\n    ret=ESoutputevent(2,2,1);\n    if(ret<0) return -1;\n"
                   "    if(ret) goto search0path0end;\n    ret=ESoutputcluster(2,1,0);\n"),
            std::string::npos)
      << s;
  // One flush line per channel, the first output's format.
  EXPECT_EQ(count(s, "  ESoutputFlush(1);\n"), 1u);
  EXPECT_EQ(count(s, "  ESoutputFlush(2);\n"), 1u);
  EXPECT_EQ(count(s, "ESoutputQXFlush"), 1u);  // its declaration only
  long depth = 0;
  for (char ch : s) depth += ch == '{' ? 1 : ch == '}' ? -1 : 0;
  EXPECT_EQ(depth, 0);
}

TEST_F(ActionModules, GateMapsFromPolygons) {
  ASSERT_EQ(read("", "action gate2d g1 x1 x2 16 0 16 0 gates=2\ngate2d =1 0 0 10 0 10 10 0 10\n"
                     "# a comment between the gate lines\ngate2d =2 8 0 14 0 14 4 8 4 8 0\n"),
            0)
      << out;
  EXPECT_NE(out.find("map2d_create: filename " + dir.file("spectra") + "/maps/two.g1\n"), std::string::npos) << out;
  EXPECT_TRUE(has("  ret=map2d_define(\"two.g1\",&two_g1, 0, 16, 0, 16);\n"));
  EXPECT_TRUE(has("  AR_two_g1.pptr=map_address(\"two.g1\",256);\n  if(!AR_two_g1.pptr) return -1;\n"));
  EXPECT_TRUE(has("  ret=ESaction_gate2d_simple(&AR_two_g1,current_clusptr[2],current_clusptr[2]);\n"));
  const std::string map = read_file(dir.file("spectra/maps/two.g1"));
  ASSERT_EQ(map.size(), 512u + 256u);
  auto cell = [&](int x, int y) { return static_cast<int>(static_cast<unsigned char>(map[512 + x * 16 + y])); };
  EXPECT_EQ(cell(5, 5), 1);
  EXPECT_EQ(cell(9, 5), 1);  // one left of the vertical edge counts as on it
  EXPECT_EQ(cell(11, 5), 0);
  EXPECT_EQ(cell(9, 2), 2);  // the later gate wins the overlap
  EXPECT_EQ(cell(13, 2), 2);
  EXPECT_EQ(cell(15, 15), 0);

  // The overlap warning needs trace and the event search's debug bit.
  b->trace = 1;
  b->debug = es::kDebugEventSearch;
  ASSERT_EQ(read("", "action gate2d g1 x1 x2 16 0 16 0 gates=2\ngate2d =1 0 0 10 0 10 10 0 10\n"
                     "gate2d =2 8 0 14 0 14 4 8 4\n"),
            0);
  EXPECT_NE(out.find("***Warning: Gate 2 overlaps gate 1 for X=8 in window "), std::string::npos) << out;
  b->trace = 0;
  b->debug = 0;

  for (const char* bad : {"action gate2d g1 x1 x2 16 0 16 0 gates=1\ngate2d =2 0 0 10 0 10 10\n",
                          "action gate2d g1 x1 x2 16 0 16 0\n", "action gate2d g1 x1 x2 16 0 16 0 gates=9\n",
                          "action gate2d g1 x1 x2 16 0 20000 0 gates=1\ngate2d =1 0 0 1 1\n",
                          "action gate2d g1 x1 x2 16 0 16 0 gates=1\n"})
    EXPECT_EQ(read("", bad), -1) << bad << out;
  std::string many = "action gate2d g1 x1 x2 16 0 16 0 gates=1\ngate2d =1";
  for (int k = 0; k < 33; ++k) many += " " + std::to_string(k) + " 0";
  EXPECT_EQ(read("", many + "\n"), -1);
  EXPECT_NE(out.find("has more than 32 points"), std::string::npos) << out;
}

TEST_F(ActionModules, PositionSetsAndMatches) {
  write_file(dir.file("currentsetup.ndef"),
             "node nodebase\nup node1\nnode node1\nname one\ndetectors B\nxyparams x1 x2 y1 y2\nup node2\n"
             "node node2\nname two\ndetectors B\ndown node1\nwidth 100\nxyparams x1 x2 y1 y2\n"
             "action xymatch m one two 3 4\n");
  int ret = 0;
  out = capture_stdout([&] { ret = es::read_eventsearchsetupfile(dir.path().c_str()); });
  ASSERT_EQ(ret, 0) << out;
  EXPECT_TRUE(has("ActionRecord AR_one_XYset={\"XYset\",0,0,0,0,0,0,0,0,0,0,0,0,0,1,2,3};\n")) << source();
  EXPECT_TRUE(has("  ret=ESaction_mwpc_XYinit(&AR_one_XYset);\n  if(ret) return -1;\n"));
  EXPECT_TRUE(has("  ret=ESaction_mwpc_XYset(&AR_two_XYset,current_clusptr[2]);\n"));
  EXPECT_TRUE(has("ActionRecord AR_m_XYmatch={\"XYmatch\",0,0,0,3,4};\n"));
  EXPECT_TRUE(has("  ret=ESaction_mwpc_XYmatch(&AR_m_XYmatch,current_clusptr[1],current_clusptr[2]);\n"));
  EXPECT_TRUE(has("  ret=ESaction_mwpc_XYtidy(&AR_one_XYset);\n"));
}

}  // namespace

namespace {

// ---- position families -------------------------------------------------------------

class Positions : public ::testing::Test {
 protected:
  TempDir dir;
  EBshared* b = estest::heap_block();
  void SetUp() override {
    b->eventsearch_setup_filename[0] = '\0';
    std::snprintf(b->configdir, sizeof b->configdir, "%s", dir.path().c_str());
    std::filesystem::create_directories(dir.file("posmaps"));
  }
};

TEST_F(Positions, MapFilesAndPositions) {
  ActionRecord a{};
  // A file of the wrong mode is refused with the mode line.
  write_file(dir.file("posmaps/mwpc"), "# wire chamber\nmode 1\n");
  std::string out = capture_stdout([&] { EXPECT_NE(ESaction_mwpc_XYinit(&a), 0); });
  EXPECT_NE(out.find("actionsetup_xyinitmap_open: " + dir.file("posmaps/mwpc") + " mode 2 read 1\n"),
            std::string::npos)
      << out;
  write_file(dir.file("posmaps/mwpc"), "mode 2\nparameter X 3\n1.5 2 0.5\n\nparameter Y 3\n-1 1 0\n");
  ASSERT_EQ(ESaction_mwpc_XYinit(&a), 0);
  // x1..y2: group 0 offsets 0..3 from its first entry.
  a.p9 = 0, a.p10 = 1, a.p11 = 2, a.p12 = 3;
  Record w;
  w.group(0, {{0, item(0, 7)}, {0, item(0, 3)}, {0, item(0, 10)}, {0, item(0, 4)}});
  ASSERT_EQ(ESaction_mwpc_XYset(&a, &w.r), 1);
  EXPECT_EQ(static_cast<int>(w.r.xpos), static_cast<int>((0.5f * 4 + 2) * 4 + 1.5f));  // d = 4: 17
  EXPECT_EQ(static_cast<int>(w.r.ypos), 5);                                           // d = 6: 6 - 1
  Record missing;
  EXPECT_EQ(ESaction_mwpc_XYset(&a, &missing.r), 0);
  EXPECT_EQ(ESaction_mwpc_XYtidy(&a), 0);

  // Strip tables: an index equal to the size is ignored; left halves first,
  // the right when the left groups are empty; strips past a table fail.
  write_file(dir.file("posmaps/sistrip"),
             "mode 1\nparameter X xl\ngroup g 2 origin=100\n3 5\n60 9\nparameter Y yl\ngroup g 1 origin=0\n2 8\n"
             "parameter X xr\ngroup g 1 origin=1000\n4 1\nparameter Y yr\ngroup g 1 origin=0\n39 77\n");
  ASSERT_EQ(ESaction_sistrip_XYinit(&a), 0);
  Record left;
  left.group(0, {{3, item(0, 1)}}).group(1, {{2, item(0, 1)}});
  ASSERT_EQ(ESaction_sistrip_XYset(&a, &left.r), 1);
  EXPECT_EQ(left.r.xpos, 105u);
  EXPECT_EQ(left.r.ypos, 8u);
  Record right;
  right.group(2, {{4, item(0, 1)}}).group(3, {{39, item(0, 1)}});
  ASSERT_EQ(ESaction_sistrip_XYset(&a, &right.r), 1);
  EXPECT_EQ(right.r.xpos, 1001u);
  EXPECT_EQ(right.r.ypos, 77u);
  Record wide;
  wide.group(2, {{60, item(0, 1)}}).group(3, {{0, item(0, 1)}});
  EXPECT_EQ(ESaction_sistrip_XYset(&a, &wide.r), 0);

  // Planar: no instances in group 0 keeps the old position and passes.
  write_file(dir.file("posmaps/planar"), "mode 1\nparameter X x\ngroup g 0 origin=0\nparameter Y y\ngroup g 0 origin=0\n");
  ASSERT_EQ(ESaction_planar_XYinit(&a), 0);
  Record none;
  none.r.xpos = 42;
  EXPECT_EQ(ESaction_planar_XYset(&a, &none.r), 1);
  EXPECT_EQ(none.r.xpos, 42u);
  // A table block with a bad line fails.
  write_file(dir.file("posmaps/planar"), "mode 1\nparameter Z x\n");
  out = capture_stdout([&] { EXPECT_NE(ESaction_planar_XYinit(&a), 0); });
  EXPECT_NE(out.find("actionsetup_xyinitmap_parameters: read error"), std::string::npos);

  // Matches: equal positions pass with widths 0; the window is closed.
  ActionRecord m{};
  Record p, q;
  p.r.xpos = 10, p.r.ypos = 20, q.r.xpos = 10, q.r.ypos = 20;
  EXPECT_EQ(ESaction_planar_XYmatch(&m, &p.r, &q.r), 1);
  q.r.xpos = 13;
  EXPECT_EQ(ESaction_planar_XYmatch(&m, &p.r, &q.r), 0);
  m.p0 = 3;
  EXPECT_EQ(ESaction_planar_XYmatch(&m, &p.r, &q.r), 1);
  q.r.xpos = 7;  // the difference's sign does not matter
  EXPECT_EQ(ESaction_planar_XYmatch(&m, &p.r, &q.r), 1);
  // Families without rules.
  EXPECT_EQ(ESaction_quad_XYset(&a, &p.r), 1);
  EXPECT_EQ(p.r.xpos, 0u);
}

// A wire chamber's position that no 32-bit word holds is no position: the
// path ends there.  A map's coefficient must be a finite number.
TEST_F(Positions, WirePositionsOutsideTheWordEndThePath) {
  ActionRecord a{};
  a.p9 = 0, a.p10 = 1, a.p11 = 2, a.p12 = 3;
  write_file(dir.file("posmaps/mwpc"), "mode 2\nparameter X 3\n0 0 1\nparameter Y 3\n-2 1 0\n");
  ASSERT_EQ(ESaction_mwpc_XYinit(&a), 0);
  const struct {
    uint16_t x1, x2;
    int result;
    int64_t xpos;
  } cases[] = {
      {46340, 0, 1, 2147395584},  // 46340 squared (in floats) still fits
      {46341, 0, 0, 0},           // its square does not
      {0, 65535, 0, 0},
      {3, 1, 1, 4},
  };
  for (const auto& c : cases) {
    Record w;
    w.group(0, {{0, item(0, c.x1)}, {0, item(0, c.x2)}, {0, item(0, 7)}, {0, item(0, 2)}});
    EXPECT_EQ(ESaction_mwpc_XYset(&a, &w.r), c.result) << c.x1 << " " << c.x2;
    if (c.result == 1) {
      EXPECT_EQ(static_cast<int32_t>(w.r.xpos), c.xpos) << c.x1 << " " << c.x2;
      EXPECT_EQ(static_cast<int32_t>(w.r.ypos), 3);
    }
  }
  for (const char* bad : {"nan 0 0", "0 inf 0", "0 0 -infinity", "1e39 0 0"}) {
    write_file(dir.file("posmaps/mwpc"), std::string("mode 2\nparameter X 3\n") + bad + "\nparameter Y 3\n0 1 0\n");
    std::string out = capture_stdout([&] { EXPECT_NE(ESaction_mwpc_XYinit(&a), 0) << bad; });
    EXPECT_NE(out.find("actionsetup_xyinitmap_parameters: read error"), std::string::npos) << bad;
    actionsetup_xyinitmap_close();
  }
}

}  // namespace
