// The cluster set-up reader, the channel map and the gains file, over a
// control block of the test's own (in its memory, not shared).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "cluster_records.h"
#include "clusterrecords.h"
#include "ebcommon.h"
#include "ebsetup.h"
#include "gains.h"
#include "testsupport.h"
#include "vxiconfig.h"

using plosk::test::TempDir;
using plosk::test::write_file;

namespace {

// Functions the binding hands out, told apart by address.
int marker0(ActionRecord*, int, ClusterData*) { return 1; }
// The bodies match on purpose of comparison alone: the checks here look at which address a record
// holds and do not rely on the return value.
int marker1(ActionRecord*, int, ClusterData*) { return 1; }
int marker_default(ActionRecord*, int, ClusterData*) { return 1; }
int marker_generic(ActionRecord*, int, ClusterData*) { return 1; }
// Holds the last request put to generic() as "type/action", so a test can see which pair the
// reader asked for; an earlier request is overwritten.
std::string generic_asked;
eb_function generic(const char* type, const char* action) {
  generic_asked = std::string(type) + "/" + action;
  return reinterpret_cast<eb_function>(marker_generic);
}
// Brings a marker to the pointer type that the records store. The result serves for comparison; a
// call through it would first need the cast back to the real signature.
eb_function fn(int (*f)(ActionRecord*, int, ClusterData*)) { return reinterpret_cast<eb_function>(f); }

// Only slot 1 of the eight carries marker1, so an action of type 1, a TAC, shows by its address
// that the reader indexed this table by type. The closing action and the generic lookup have
// markers of their own for the same reason.
const clustersetup::ActionBinding binding = {
    {fn(marker0), fn(marker1), fn(marker0), fn(marker0), fn(marker0), fn(marker0), fn(marker0), fn(marker0)},
    fn(marker_default),
    generic,
};

// Output of the latest captured call, overwritten by the next one. Failed checks print it, so a
// refused line can be seen together with the reader's own message.
std::string captured;

// Gives each test a new control block and a directory that also serves as the configuration
// directory. Tests write a file, call a reader and then look at the tables in the block and at the
// captured text.
class Setup : public ::testing::Test {
 protected:
  // Must stay declared before b, which is initialised from it: members are initialised in the
  // order of their declaration.
  std::unique_ptr<EBshared> block{new EBshared{}};
  EBshared* b = block.get();
  TempDir dir;

  void SetUp() override {
    // Readers such as gainsfile_read() take no block as argument, so the global pointer has to
    // lead to this test's block before one of them is called.
    eb::ebsh = b;
    std::snprintf(b->configdir, sizeof b->configdir, "%s", dir.path().c_str());
    // The trace and debug switches are passed as addresses in the block, so a test can turn
    // messages on later just by setting b->trace and b->debug.
    clustersetup::diagnostics = {"Cluster", &b->trace, &b->debug, 0x2};
    // Runs over labels 0 to 4096 inclusive, since 4096 is used for a parameter without a channel.
    // The value -1 means no cluster; the zeros of a new block would assign every label to cluster
    // 0.
    for (int l = 0; l < 4097; ++l) b->clusterfromparam[l] = -1;
    // Cleared before each test so that none starts from the value an earlier test left behind.
    fileread = 0;
  }
  // Runs before the fixture's members are destroyed, so the global pointer is cleared while the
  // block still exists and does not dangle between tests.
  void TearDown() override { eb::ebsh = nullptr; }

  // Reads `text` as the set-up file; the printed lines in `captured`.
  int read(const std::string& text) {
    write_file(dir.file("currentsetup.cdef"), text);
    // The reader adds spectra to the table. A test that reads several texts therefore needs it
    // emptied each time, or names and indexes from the previous text would mix with the new ones.
    eb::shmhist_reset_spectable();
    eb::hist_init();
    int ret = 0;
    // GoogleTest allows one capture of stdout at a time, so a caller must not have one open when
    // it calls read(). Nothing may return between this line and the one that fetches the text.
    testing::internal::CaptureStdout();
    ret = clustersetup::read_eb_setup(b, dir.file("currentsetup.cdef").c_str(), &binding);
    captured = testing::internal::GetCapturedStdout();
    return ret;
  }

  // Returns the index of the first spectrum with this name, or -1 if there is none. The same index
  // is what the records' histogram and p0 fields are compared with after hist_address().
  int spectrum(const std::string& name) {
    for (int i = 0; i < b->nspectra; ++i)
      if (name == b->spectable[i].name) return i;
    return -1;
  }
};

using clustertest::chan;

TEST_F(Setup, CommentsOnlyResetTheTables) {
  // Leftovers of an earlier set-up, some of them at the high end of their tables (label 4096 with
  // element 15, label 4095), where a reset loop that stops too early would miss them.
  b->nclusters = 5;
  b->fast_slow[7] = 2;
  b->bgo_filter_bgoparam[7] = 3;
  b->bgo_filter_geparam[4096][15] = 3;
  b->tsadjust[4095] = 9;
  std::snprintf(b->clusterdesc[3].cluster_name, 31, "old");
  EXPECT_EQ(read("# nothing\n\n# more\n"), 0) << captured;
  EXPECT_EQ(b->nclusters, 0);
  EXPECT_EQ(b->fast_slow[7], 0);
  // The filter tables go back to -1 and not to 0, because an entry is 16 * label + element and 0
  // would therefore name element 0 of label 0.
  EXPECT_EQ(b->bgo_filter_bgoparam[7], -1);
  EXPECT_EQ(b->bgo_filter_geparam[4096][15], -1);
  EXPECT_EQ(b->tsadjust[4095], 0);
  // A cluster the file no longer gives is no longer defined.
  EXPECT_EQ(b->clusterdesc[3].cluster_name[0], '\0');
  EXPECT_EQ(std::string(VXIfile), dir.file("VXIconfig"));
}

TEST_F(Setup, AClusterFillsItsSlotTablesAndSpectra) {
  // The second histparams value is 0, which asks for the default length: histlength2d becomes 1024
  // below while histlength1d keeps the given 4096.
  std::string text = "cluster test ge\nwidth 100\nmaxinstances 4 ge\nhistparams 4096 0\n";
  for (int i = 0; i < 4; ++i)
    text += "instance " + std::to_string(i) + "\n   param e " + chan(10 + i) +
            " req=Y hist=Y dts=" + std::to_string(i - 1) + "\n";
  // Init and Accept are written with a capital and still have to be recognised. There is no viable
  // or store line, so the test also covers what those two names hold when left out.
  text += "Init setup\nAccept count\naction tac t 0 e e 100 100 110 5\n";
  ASSERT_EQ(read(text), 0) << captured;
  ASSERT_EQ(b->nclusters, 1);
  EXPECT_STREQ(b->cluster_type_name[0], "test");
  EXPECT_STREQ(b->cluster_name_name[0], "ge");
  const ClusterDesc& d = b->clusterdesc[0];
  EXPECT_STREQ(d.cluster_name, "ge");
  EXPECT_STREQ(d.cluster_type, "test");
  EXPECT_STREQ(d.initialise_name, "setup");
  EXPECT_STREQ(d.accept_name, "count");
  EXPECT_STREQ(d.viable_name, "default");
  EXPECT_EQ(d.store_name[0], '\0');
  EXPECT_EQ(d.width, 100);
  // No fold is given in this text, so it is 1; a third word on the viable line, as in "viable
  // default x 3", sets another value.
  EXPECT_EQ(d.fold, 1);
  EXPECT_EQ(d.ngroups, 1);
  // Each of the four entries adds 8 to the fixed 96, which makes 128.
  EXPECT_EQ(d.length, 96 + 4 * 8);
  const GroupRecord& g = d.group[0];
  EXPECT_STREQ(g.instance_name, "ge");
  EXPECT_EQ(g.maxinstances, 4);
  EXPECT_EQ(g.ninstances, 4);
  EXPECT_EQ(g.ninstancesrequired, 1);
  EXPECT_EQ(g.histlength1d, 4096);
  EXPECT_EQ(g.histlength2d, 1024);
  for (int i = 0; i < 4; ++i) {
    const int L = 10 + i;
    EXPECT_EQ(b->clusterfromparam[L], 0);
    EXPECT_EQ(b->clusterinstancefromparam[L], i);
    EXPECT_EQ(b->clusteroffsetfromparam[L], i);  // position 0, running offset i
    EXPECT_EQ(b->tsadjust[L], i - 1);
    EXPECT_EQ(g.instance[i].number, i);
    EXPECT_EQ(g.instance[i].nparams, 1);
    EXPECT_EQ(g.instance[i].nrequired, 1);
    EXPECT_EQ(g.instance[i].clusteroffset, i);
    EXPECT_EQ(g.instance[i].param[0].label, L);
    EXPECT_STREQ(g.instance[i].param[0].param_name, "e");
  }
  // One spectrum per entry, "ge.<i>.e", and the TAC's.
  EXPECT_EQ(d.nhistograms, 5);
  // Stops the test if the name is missing, since the next line uses the result as an index and -1
  // would read in front of the table.
  ASSERT_GE(spectrum("ge.2.e"), 0);
  EXPECT_EQ(b->spectable[spectrum("ge.2.e")].ranges[0], 4096);
  // The TAC's spectrum does not follow histparams: it has 16384 channels although the group's 1-D
  // length was set to 4096.
  EXPECT_EQ(b->spectable[spectrum("ge.t")].ranges[0], 16384);
  // Has to come before the checks of histogram and p0 below, which expect the final spectrum
  // indexes in the records.
  ASSERT_EQ(eb::hist_address(), 0);
  EXPECT_EQ(g.instance[2].param[0].histogram, spectrum("ge.2.e"));
  // The TAC: start and stop resolved, its numbers in place; then the
  // closing default action.
  EXPECT_EQ(d.nactions, 2);
  // The word after the action's name ends up in p14: 0 here, and 1 for the indexed TAC of the next
  // test.
  const ActionRecord& a = d.action[0];
  EXPECT_STREQ(a.action_name, "t");
  EXPECT_EQ(a.type, 1);
  EXPECT_EQ(a.fn, fn(marker1));
  EXPECT_EQ(a.p13, 100);
  EXPECT_EQ(a.p7, 100);
  EXPECT_EQ(a.p8, 110);
  EXPECT_EQ(a.p9, 16384);
  EXPECT_EQ(a.p14, 0);
  EXPECT_EQ(a.p0, spectrum("ge.t"));
  // The reader appends this action itself, so nactions is one more than the number of action
  // lines: 1 + 1 = 2 here, 5 + 1 = 6 in the next test.
  EXPECT_EQ(d.action[1].fn, fn(marker_default));
  // Labels outside the cluster stay undefined.
  EXPECT_EQ(b->clusterfromparam[9], -1);
  // Labels 9 and 14 lie directly on either side of the used range 10 to 13, so an assignment that
  // is off by one would show here.
  EXPECT_EQ(b->clusterfromparam[14], -1);
}

TEST_F(Setup, NamesOfSpectraActionsAndResolution) {
  // Two groups; the second of four instances named "bgo".
  std::string text = "cluster test det\nmaxinstances 1\nparam ge " + chan(1) + " req=Y hist=Y dts=0\n";
  text += "maxinstances 4 bgo\n";
  for (int i = 0; i < 4; ++i)
    text += "instance " + std::to_string(i) + "\nparam e " + chan(20 + i) + " req=N hist=Y dts=0\n";
  text +=
      "action histogram h1 0 &ge 0 2\n"             // 1-D of the instance number, 16384 channels
      "action histogram h2 0 bgo.e 512 1 ge 0 0\n"  // 2-D, x over the instances of bgo
      "action histogram h3 1 bgo.e 64 0\n"          // one 1-D spectrum per instance
      "action tac t 1 bgo.e bgo.e 0 0 10 0\n"       // indexed TAC
      "action sum 7\n";                             // a generic action
  ASSERT_EQ(read(text), 0) << captured;
  const ClusterDesc& d = b->clusterdesc[0];
  EXPECT_EQ(d.ngroups, 2);
  // How a spectrum is named depends on the group. An unnamed group gives "det.ge"; a group called
  // bgo in cluster det gives "det_bgo.3.e" with the instance number; in the previous test group
  // and cluster were both "ge", and the name appeared just once, as in "ge.2.e".
  EXPECT_GE(spectrum("det.ge"), 0);
  EXPECT_GE(spectrum("det_bgo.3.e"), 0);
  // The group is in the upper 16 bits and the instance in the lower ones. Label 22 is 20 + 2, so
  // it belongs to instance 2 of group 1, which gives 65536 + 2.
  EXPECT_EQ(b->clusterinstancefromparam[22], 1 << 16 | 2);
  // Here the upper half is the position within the instance and the lower half the running offset
  // in the cluster. Parameter ge takes offset 0 and the bgo instances 1 to 4, so instance 2 has
  // offset 3.
  EXPECT_EQ(b->clusteroffsetfromparam[22], 0 << 16 | 3);
  const ActionRecord& h1 = d.action[0];
  EXPECT_EQ(h1.type, 2);
  EXPECT_EQ(h1.p7, 1);  // "&": the instance number
  EXPECT_EQ(h1.p11, 2);
  // The length 0 on the h1 line stands for the default, which is 16384 for a 1-D histogram; for
  // the 2-D one below it is 1024.
  EXPECT_EQ(h1.p9, 16384);
  const ActionRecord& h2 = d.action[1];
  EXPECT_EQ(h2.type, 5);  // 2-D, x indexed
  EXPECT_EQ(h2.p1, 1);
  EXPECT_EQ(h2.p13, 1);
  EXPECT_EQ(h2.p14, 0);
  EXPECT_EQ(h2.p9, 512);
  EXPECT_EQ(h2.p10, 1024);  // a length of 0
  const int s2 = spectrum("det.h2");
  ASSERT_GE(s2, 0);
  EXPECT_EQ(b->spectable[s2].dimensions, 2);
  const ActionRecord& h3 = d.action[2];
  EXPECT_EQ(h3.type, 3);
  for (int k = 0; k < 4; ++k) EXPECT_GE(spectrum("det.h3." + std::to_string(k)), 0) << k;
  const ActionRecord& t = d.action[3];
  EXPECT_EQ(t.p14, 1);
  // An indexed TAC gets one spectrum per instance, as h3 does, so the last of the four has the
  // suffix 3.
  EXPECT_GE(spectrum("det.t.3"), 0);
  const ActionRecord& g = d.action[4];
  EXPECT_EQ(g.type, 8);
  EXPECT_STREQ(g.action_name, "sum");
  EXPECT_EQ(g.p1, 7);
  EXPECT_EQ(g.fn, fn(marker_generic));
  // The lookup receives the cluster's type, "test", and not its name "det", followed by the
  // action's word.
  EXPECT_EQ(generic_asked, "test/sum");
  EXPECT_EQ(d.nactions, 6);
  ASSERT_EQ(eb::hist_address(), 0);
  // For an indexed histogram p0 holds the index of the first spectrum, and the others must follow
  // without a gap: instance k is found at p0 + k, so h3.3 is at p0 + 3.
  EXPECT_EQ(h3.p0, spectrum("det.h3.0"));
  EXPECT_EQ(spectrum("det.h3.3"), h3.p0 + 3);
}

TEST_F(Setup, GroupsAfterHookLinesAndTheLastGroupCount) {
  // A group started after a hook line is a group of its own; a cluster
  // that ends without a hook line still counts its last group.
  std::string text = "cluster test a\nmaxinstances 1\nparam p " + chan(1) +
                     " req=Y hist=N dts=0\nviable default\nmaxinstances 1\nparam q " + chan(2) +
                     " req=Y hist=N dts=0\ncluster test b\nmaxinstances 3 x\nninstances 3\ninstance 2\nparam r " +
                     chan(3) + " req=Y hist=N dts=0\n";
  ASSERT_EQ(read(text), 0) << captured;
  EXPECT_EQ(b->clusterdesc[0].ngroups, 2);
  EXPECT_EQ(b->clusterinstancefromparam[2], 1 << 16);
  EXPECT_EQ(b->clusterdesc[1].ngroups, 1);
  // The instance number is kept as written, 2, although instances 0 and 1 were never described;
  // group 0 leaves the upper half empty.
  EXPECT_EQ(b->clusterinstancefromparam[3], 2);
  // maxinstances 1 without a name, then ninstances 3: three instances.
  ASSERT_EQ(
      read("cluster test c\nmaxinstances 1\nninstances 3\ninstance 2\nparam p " + chan(4) + " req=y hist=n dts=0\n"), 0)
      << captured;
  EXPECT_EQ(b->clusterdesc[0].group[0].maxinstances, 3);
  EXPECT_EQ(b->clusterdesc[0].group[0].instance_name[0], '\0');
  // The keys were given as req=y and hist=n, so lower-case answers have to count as well.
  EXPECT_EQ(b->clusterdesc[0].group[0].instance[2].param[0].required, 1);
}

// A cluster is recognised by its name alone. The second "two" comes with another type, yet it
// reuses slot 1, replaces the type stored there and leaves nclusters at 2. The reader reports the
// repetition but does not fail.
TEST_F(Setup, RepeatedClusterKeepsItsSlot) {
  const std::string p = " req=Y hist=N dts=0\n";
  ASSERT_EQ(read("cluster test one\nmaxinstances 1\nparam a " + chan(1) + p +
                 "cluster other two\nmaxinstances 1\n"
                 "param b " +
                 chan(2) + p + "cluster test two\nmaxinstances 1\nparam c " + chan(3) + p),
            0)
      << captured;
  EXPECT_EQ(b->nclusters, 2);
  EXPECT_STREQ(b->cluster_type_name[1], "test");
  EXPECT_EQ(b->clusterfromparam[3], 1);
  EXPECT_NE(captured.find("cluster two given again"), std::string::npos) << captured;
}

TEST_F(Setup, PatternsAndBgoTables) {
  // Group 0: one BGO pattern word; group 1: Ge instances whose entries
  // after the first carry a bit of it.
  const std::string text = "cluster test ge\nbgocluster pattern\nprefilter fast\nmaxinstances 1\nparam bgo " +
                           chan(100) + " req=N hist=N dts=0\nmaxinstances 2 ge\ninstance 0\nparam e " + chan(1) +
                           " req=Y hist=N dts=0\nparam f " + chan(2) + " req=N hist=N dts=0\npattern bgo b 3\n";
  ASSERT_EQ(read(text), 0) << captured;
  const ClusterDesc& d = b->clusterdesc[0];
  // A pattern line takes up an ordinary entry of its instance, here index 2 after e and f, with a
  // different layout over the same storage. The cast is valid only for entries whose param_type
  // marks them as a pattern.
  const auto& pat = reinterpret_cast<const PatternRecord&>(d.group[1].instance[0].param[2]);
  EXPECT_EQ(pat.param_type, 1);
  EXPECT_EQ(pat.group, 0);
  EXPECT_EQ(pat.instance, 0);
  EXPECT_EQ(pat.param, 0);
  EXPECT_EQ(pat.pattern, 1 << 3);
  EXPECT_EQ(b->param_type[100], 1);
  // The prefilter line reaches the parameters of both groups: label 1 is a Ge entry and label 100
  // the pattern word.
  EXPECT_EQ(b->fast_slow[1], 2);
  EXPECT_EQ(b->fast_slow[100], 2);
  // Entries 0 and 1 before the pattern: shield elements 3 and 4.
  EXPECT_EQ(b->bgo_filter_bgoparam[1], 16 * 100 + 3);
  // The bit on the pattern line belongs to the instance's first entry, and each further entry
  // takes the next one: 3 + 0 for label 1, 3 + 1 for label 2. The stored values are 1603 and 1604;
  // dividing by 16 gives back label 100, with the element as remainder.
  EXPECT_EQ(b->bgo_filter_bgoparam[2], 16 * 100 + 4);
  // The same relation in the other direction: from the pattern word's label and an element to the
  // label of the Ge entry.
  EXPECT_EQ(b->bgo_filter_geparam[100][3], 1);
  EXPECT_EQ(b->bgo_filter_geparam[100][4], 2);
  // adc: the first entry of each instance of group 0.
  ASSERT_EQ(read("cluster test b\nbgocluster adc\nmaxinstances 2 x\ninstance 1\nparam e " + chan(7) +
                 " req=Y hist=N dts=0\n"),
            0)
      << captured;
  // Without a pattern the element is 0, so the value is 16 * 7 = 112. The 1 on the next line
  // cannot be a label as it was above, because 7 is the only label in this set-up.
  EXPECT_EQ(b->bgo_filter_bgoparam[7], 16 * 7);
  EXPECT_EQ(b->bgo_filter_geparam[7][0], 1);
}

TEST_F(Setup, NoChannelAndSplitLines) {
  ASSERT_EQ(read("cluster test a\nmaxinstances 1\nparam none \"\" req=Y hist=N dts=0\n"), 0) << captured;
  EXPECT_NE(captured.find("Cluster-Setup Warning: param none ... VXI label not allocated\n"), std::string::npos);
  // 4096 is one past the highest channel label, and the tables have a slot for it. The parameter
  // is therefore still assigned to its cluster, as the next check shows.
  EXPECT_EQ(b->clusterdesc[0].group[0].instance[0].param[0].label, 4096);
  EXPECT_EQ(b->clusterfromparam[4096], 0);
  // A line of more than 127 characters goes on as a further line.
  const std::string long_comment = "#" + std::string(140, 'x') + "\n";
  EXPECT_EQ(read("cluster test a\n" + long_comment), -1);
  EXPECT_NE(captured.find("Cluster: Read setupfile line 3: Error at xxxx"), std::string::npos) << captured;
}

// Lines that are refused, each ending the read with a line message; what
// each case reads is a small cluster with the line under test.
struct Refused {
  const char* what;
  std::string lines;
  const char* message;  // part of what is printed
};

// Makes an entry without a histogram, so that cases about other limits do not also create spectra.
std::string param(const std::string& name, int label) {
  return "param " + name + " " + chan(label) + " req=Y hist=N dts=0\n";
}

std::string many(const std::string& line, int n) {
  std::string s;
  for (int k = 0; k < n; ++k) s += line;
  return s;
}

TEST_F(Setup, HostileLinesAreRefusedLineByLine) {
  std::string seventeen;
  // One entry more than the 16 an instance can hold; the labels differ so that only the count is
  // at fault.
  for (int k = 0; k < 17; ++k) seventeen += param("p" + std::to_string(k), k + 1);
  std::string nine_groups;
  for (int k = 0; k < 9; ++k) nine_groups += "maxinstances 1\n" + param("g" + std::to_string(k), k + 1);
  std::string wide;  // 256 instances of two entries: 512 data slots
  for (int k = 0; k < 256; ++k) wide += "instance " + std::to_string(k) + "\n" + param("a", 1) + param("b", 2);
  std::string clusters33;
  // Together with the "cluster test a" that the loop puts in front, these come to 34. Cluster a
  // and c0 to c30 fill the 32 slots, so c31 is the one refused.
  for (int k = 0; k < 33; ++k) clusters33 += "cluster test c" + std::to_string(k) + "\nmaxinstances 1\n";
  const std::string n31(31, 'n');
  // Many cases sit just past a limit, so a limit that is changed in the reader needs its case
  // changed too. "no setup function" means that no keyword matched, which includes a known keyword
  // with nothing after it; "in setup function" means that the keyword matched and its handler
  // refused the values.
  const Refused cases[] = {
      {"unknown keyword", "frobnicate 3\n", "Error at frobnicate 3\n, no setup function"},
      {"keyword alone", "maxinstances 1\nviable\n", "no setup function"},
      {"width 0", "width 0\n", "in setup function"},
      {"width too large", "width 100000001\n", "in setup function"},
      {"maxgroups 9", "maxgroups 9\n", "in setup function"},
      {"several instances without a name", "maxinstances 4\n", "in setup function"},
      {"instance past maxinstances", "maxinstances 4 x\ninstance 4\n", "Cluster-Setup:  invalid instance 4"},
      {"instance 256", "maxinstances 256 x\ninstance 256\n", "in setup function"},
      {"seventeen entries", "maxinstances 1\n" + seventeen, "already has 16 entries"},
      {"nine groups", nine_groups, "more than 8 groups"},
      {"nine actions", "maxinstances 1\n" + param("e", 1) + many("action x\n", 9), "already has 8 actions"},
      {"thirty-three clusters", clusters33, "all 32 cluster slots are in use"},
      {"name of 31 characters", "maxinstances 1\nparam " + n31 + " VXI0.c1 req=Y hist=N dts=0\n",
       "longer than 30 characters"},
      {"cluster name of 31 characters", "cluster test " + n31 + "\n", "name longer than 30 characters"},
      {"hook name of 31 characters", "accept " + n31 + "\n", "name longer than 30 characters"},
      {"pattern bit 16", "maxinstances 1\n" + param("e", 1) + "pattern e x 16\n", "bit 16 outside 0..15"},
      {"pattern without its parameter", "maxinstances 1\n" + param("e", 1) + "pattern f x 1\n", "no earlier parameter"},
      {"param key", "maxinstances 1\nparam e VXI0.c1 reqd=Y hist=N dts=0\n", "in setup function"},
      {"param of four words", "maxinstances 1\nparam e VXI0.c1 req=Y hist=N\n", "in setup function"},
      {"unknown channel", "maxinstances 1\nparam e VXI64.c0 req=Y hist=N dts=0\n", "in setup function"},
      {"param outside a group", param("e", 1), "before the group's maxinstances line"},
      {"action of an unknown parameter", "maxinstances 1\n" + param("e", 1) + "action histogram h 0 f 0 0\n",
       "no parameter f"},
      {"histogram of six values", "maxinstances 1\n" + param("e", 1) + "action histogram h 0 e 0 0 e\n",
       "in setup function"},
      {"viable with two words", "maxinstances 1\nviable default x\n", "in setup function"},
      {"outputmode past 16 bits", "maxinstances 1\noutputmode 70000\n", "does not fit 16 bits"},
      {"a type that is no name", "cluster ../x a\n", "only letters, digits and _"},
      {"spectrum name too long",
       "maxinstances 200 instances\ninstance 150\n"
       "param eeeeeeeeeeeeeeeeeeeeeeeeeeee VXI0.c1 req=Y hist=Y dts=0\ncluster test b\n",
       "longer than 30 characters"},
      {"records past 256 slots", "maxinstances 256 x\n" + wide + "viable default\ncluster test z\n", "more than 256"},
  };
  for (const Refused& c : cases) {
    EXPECT_EQ(read("cluster test a\n" + c.lines), -1) << c.what << "\n" << captured;
    EXPECT_NE(captured.find(c.message), std::string::npos) << c.what << "\n" << captured;
    // The last line read names the line number.
    EXPECT_NE(captured.find("Read setupfile line "), std::string::npos) << c.what << "\n" << captured;
  }
}

TEST_F(Setup, RangesAndFoldWithTraceMessages) {
  // Both switches are set here. The detailed messages checked below come in addition to the
  // general line message that the table of refused lines looks for.
  b->trace = 1;
  b->debug = 2;
  // The viable line takes one word or three, the third being the fold; the same line with two
  // words is among the refused ones above.
  ASSERT_EQ(read("cluster test a\nmaxinstances 1\nviable default x 3\n"), 0) << captured;
  EXPECT_EQ(b->clusterdesc[0].fold, 3);
  EXPECT_EQ(read("cluster test a\nwidth 0\n"), -1);
  EXPECT_NE(captured.find("Cluster-Setup: invalid width 0 ...\n"), std::string::npos) << captured;
  EXPECT_EQ(read("cluster test a\nmaxinstances 0\n"), -1);
  EXPECT_NE(captured.find("Cluster-Setup: invalid instance 0 ...\n"), std::string::npos) << captured;
  EXPECT_EQ(read("cluster test a\nmaxinstances 1\nparam e VXI64.c0 req=Y hist=N dts=0\n"), -1);
  EXPECT_NE(captured.find("Cluster-Setup: param e ... Invalid VXI label VXI64.c0\n"), std::string::npos) << captured;
  // The blank after the keyword matters: with it the line reaches the action handler, which
  // reports what it could not scan, while a keyword followed directly by the line's end is not
  // matched at all.
  EXPECT_EQ(read("cluster test a\nmaxinstances 1\naction \n"), -1);
  EXPECT_NE(captured.find("Cluster-Action: scan args <"), std::string::npos) << captured;
  // histparams never fails: other counts take the defaults.
  ASSERT_EQ(read("cluster test a\nmaxinstances 1\nhistparams 1 2 3\n"), 0);
  // Three values were given where two are expected, so none of them is used: the length is the
  // default 16384 and not 1.
  EXPECT_EQ(b->clusterdesc[0].group[0].histlength1d, 16384);
}

TEST_F(Setup, MissingFile) {
  testing::internal::CaptureStdout();
  // Calls the reader directly, because read() would first create the file it is given to read.
  EXPECT_EQ(clustersetup::read_eb_setup(b, dir.file("none.cdef").c_str(), &binding), -1);
  captured = testing::internal::GetCapturedStdout();
  EXPECT_NE(captured.find("Cluster: read_clustersetupfile " + dir.file("none.cdef") + " ...\n"), std::string::npos);
}

// ---- the channel map -----------------------------------------------------------

TEST_F(Setup, BuiltInChannelMap) {
  // No VXIconfig file has been written in this test, so the names are the built-in ones, with
  // label 32 * module + channel: 2 * 32 + 5 = 69 and 63 * 32 + 31 = 2047. Module 64 would start at
  // 2048 and is not known.
  EXPECT_EQ(VXIlabel("VXI2.c5"), 69);
  EXPECT_EQ(VXIlabel("VXI63.c31"), 2047);
  EXPECT_EQ(VXIlabel("VXI64.c0"), -1);
  EXPECT_EQ(VXIlabel(""), 0);
}

TEST_F(Setup, ChannelMapFile) {
  // Two lines in the middle are unusable, one for its label and one for its name of 40 characters.
  // Both are skipped with a message, and the reading goes on to Ge3 and still returns 0.
  write_file(dir.file("VXIconfig"),
             "# name and six numbers, the fourth the label\n\nGe1 0 0 0 300 0 0\nGe2 0 0 0 301 0 0\n"
             "Bad 0 0 0 5000 0 0\n" +
                 std::string(40, 'L') + " 0 0 0 7 0 0\nGe3 1 2 3 302 5 6\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(read_vxiconfigfile(dir.file("VXIconfig").c_str()), 0);
  captured = testing::internal::GetCapturedStdout();
  EXPECT_EQ(VXIlabel("Ge1"), 300);
  EXPECT_EQ(VXIlabel("Ge3"), 302);  // entry 2: the bad lines were skipped
  EXPECT_STREQ(VXIconfig[2].name, "Ge3");
  EXPECT_EQ(VXIlabel("Bad"), -1);
  EXPECT_NE(captured.find("label 5000 of Bad outside 0..4095, line skipped"), std::string::npos) << captured;
  EXPECT_NE(captured.find("channel name longer than 31 characters"), std::string::npos) << captured;
  // Five integers end the reading; the next lookup fills the built-in
  // names again over entries 0..2047.
  write_file(dir.file("VXIconfig"), "Ge9 0 0 0 9 0 0\nShort 1 2 3 4 5\n");
  // A line with too few numbers is treated differently from a bad label: it makes the whole
  // reading fail, and Ge9 from the valid line before it cannot be looked up afterwards.
  EXPECT_EQ(read_vxiconfigfile(dir.file("VXIconfig").c_str()), -1);
  EXPECT_EQ(VXIlabel("Ge9"), -1);
  EXPECT_EQ(VXIlabel("VXI0.c9"), 9);
  testing::internal::CaptureStdout();
  EXPECT_EQ(read_vxiconfigfile(dir.file("none").c_str()), -1);
  captured = testing::internal::GetCapturedStdout();
  EXPECT_NE(captured.find("Cluster VXIconfig File Open " + dir.file("none")), std::string::npos);
}

// ---- the gains file --------------------------------------------------------------

TEST_F(Setup, GainsFile) {
  // The struct refers to the arrays in the block, so reset_gains() works on the block itself. The
  // reset is needed because a new block holds zeros, while the identity has a B of 1.
  clustersetup::GainTables t{b->paramGainEnable, b->paramGainA, b->paramGainB, b->paramGainC};
  clustersetup::reset_gains(t);
  // Missing: the identity stays.
  testing::internal::CaptureStdout();
  // A missing gains file is not an error, unlike a missing channel map or set-up file: the call
  // returns 0 and the tables stay as they were.
  EXPECT_EQ(gainsfile_read(), 0);
  captured = testing::internal::GetCapturedStdout();
  EXPECT_NE(captured.find("Cluster Gains: Error opening gains file ... proceeding without gain matching ...\n"),
            std::string::npos);
  EXPECT_EQ(b->paramGainB[12], 1.0f);
  // Labels up to 4096 are accepted here, one more than in the channel map. Label 5000 is skipped,
  // 4096 is taken, and the short line for 13 ends the reading before 14 is reached.
  write_file(dir.file("gains"), "# label g0 g1 g2\n12 1.5 2.0 0.001\n\n5000 1 1 1\n4096 0 2 0\n13 1 1\n14 1 1 1\n");
  testing::internal::CaptureStdout();
  // The short line does not turn the result into a failure; gains read before it, for labels 12
  // and 4096, stay in force.
  EXPECT_EQ(gainsfile_read(), 0);
  captured = testing::internal::GetCapturedStdout();
  EXPECT_EQ(b->paramGainEnable[12], 1);
  EXPECT_FLOAT_EQ(b->paramGainA[12], 1.5f);
  EXPECT_FLOAT_EQ(b->paramGainB[12], 2.0f);
  EXPECT_FLOAT_EQ(b->paramGainC[12], 0.001f);
  EXPECT_EQ(b->paramGainEnable[4096], 1);
  EXPECT_NE(captured.find("label 5000 outside 0..4096, line skipped"), std::string::npos) << captured;
  // The line with three numbers ends the reading.
  EXPECT_NE(captured.find("Cluster Gains: read error ... nparams=3 instead of 4\n"), std::string::npos) << captured;
  EXPECT_EQ(b->paramGainEnable[13], 0);
  EXPECT_EQ(b->paramGainEnable[14], 0);
  // The early end must also leave the file pointer cleared, not just a reading that reaches the
  // end of the file.
  EXPECT_EQ(filefp, nullptr);
}

}  // namespace
