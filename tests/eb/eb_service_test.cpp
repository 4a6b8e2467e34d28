// The command classes of the control service on a control block of this
// process: what each command reads and writes, and the bounds of every
// index and string that comes from a client.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "ebcontrol.h"
#include "server_shell.h"
#include "ebtest.h"

namespace {

// The reply, or "FAULT:" and the fault string.
std::string cmd(const char* cls, const char* command, const std::string& value) {
  // A null result means that the command was carried out and its reply is in eb::retstring. The
  // reply is copied into a string, since the next command reuses that buffer.
  const char* fault = eb::control_command(cls, command, value.c_str());
  return fault != nullptr ? std::string("FAULT:") + fault : std::string(eb::retstring);
}

// Each test starts from a freshly prepared control block in a known state. Tests then read and
// write the same block through b that the commands work on.
class Service : public ::testing::Test {
 protected:
  EBshared* b = nullptr;
  void SetUp() override {
    ebtest::master_setup();
    b = eb::ebsh;
    b->systemState = INITIALISEREADY;
    b->new_state = NOACTION;
    // The read position of the run lists lives outside the control block, so it is reset
    // separately.
    eb::runindex = 0;
  }
};

// A "?" reads the present state, while any other word is a request that goes into new_state. Words
// are compared with their case, and a refused one leaves new_state at NOACTION.
TEST_F(Service, StateCommandsWriteOnlyAcceptedCommands) {
  EXPECT_EQ(cmd("config", "state", "?"), "INITIALISEREADY");
  EXPECT_EQ(cmd("config", "state", "GO"), "FAULT:Invalid State Change");
  EXPECT_EQ(cmd("config", "state", "FLUSH"), "FAULT:Invalid State Change");
  EXPECT_EQ(cmd("config", "state", "go"), "FAULT:Invalid State Change");
  EXPECT_EQ(b->new_state, NOACTION);
  EXPECT_EQ(cmd("config", "state", "INITIALISE"), "0");
  EXPECT_EQ(b->new_state, INITIALISE);
  // A later accepted request replaces the one still stored.
  EXPECT_EQ(cmd("config", "state", "EXIT"), "0");
  EXPECT_EQ(b->new_state, EXIT);
}

// "prefilter" is bit 0x2 and "prefilter1" is bit 0x1. Starting from 0x1, setting the first gives
// 0x3, and clearing the second then leaves 0x2, so neither command disturbs the other's bit.
TEST_F(Service, PrefilterOptionsAreBitsOfOneWord) {
  b->prefilter_enable = 0x1;
  EXPECT_EQ(cmd("option", "prefilter", "1"), "0");
  EXPECT_EQ(b->prefilter_enable, 0x3);
  EXPECT_EQ(cmd("option", "prefilter1", "?"), "1");
  EXPECT_EQ(cmd("option", "prefilter1", "0"), "0");
  EXPECT_EQ(b->prefilter_enable, 0x2);
  EXPECT_EQ(cmd("option", "prefilter", "?"), "1");
  EXPECT_EQ(cmd("option", "triggeroffset", "-12"), "0");
  EXPECT_EQ(b->trigger_offset, -12);
  // Text that is not a number is taken as 0 and not refused.
  EXPECT_EQ(cmd("option", "scopemode", "abc"), "0");
  EXPECT_EQ(b->scope_mode, 0);
}

TEST_F(Service, OutputEnableKeepsTheModeTableInStep) {
  for (int s = 0; s < 4; ++s) b->OutChannel[s].enabled = 0;
  // The table starts with every mode marked, so the check below also proves that stale marks are
  // cleared.
  for (int m = 0; m < 6; ++m) b->OutModeEnable[m] = 1;
  EXPECT_EQ(cmd("ebio", "outputenable2", "3"), "");
  EXPECT_EQ(b->OutChannel[2].enabled, 3);
  // Only stream 2 is on, with mode 3, so only entry 3 stays set. The streams at 0 do not mark
  // entry 0.
  for (int m = 0; m < 6; ++m) EXPECT_EQ(b->OutModeEnable[m], m == 3 ? 1 : 0) << m;
  // Mode 9 lies outside the six-entry table and is refused before the channel is changed.
  EXPECT_EQ(cmd("ebio", "outputenable1", "9"), "-1");
  EXPECT_EQ(b->OutChannel[1].enabled, 0);
  EXPECT_EQ(cmd("ebio", "outputfile3", "run7"), "");
  EXPECT_STREQ(b->OutChannel[3].filename, "run7");
  // The digit at the end of the command selects the stream, and 0 to 3 exist.
  EXPECT_EQ(cmd("ebio", "outputfile4", "x"), "-1");
  EXPECT_EQ(cmd("ebio", "inputvolume", "VOL0001"), "");
  // Seven characters fit and eight do not. The refused name leaves the earlier one whole instead
  // of storing it cut.
  EXPECT_EQ(cmd("ebio", "inputvolume", "VOL00012"), "-1");
  EXPECT_STREQ(b->InChannel.volname, "VOL0001");
  EXPECT_EQ(cmd("ebio", "nothing", "?"), "FAULT:Invalid IO option");
}

// The first number of a record is its place in the list, which may be at most the present count,
// so no gaps arise. An END record closes the list without being counted: two runs and END leave a
// count of 2.
TEST_F(Service, RunListsAreWrittenAndReadInOrder) {
  b->NInRunInfoRecords = 0;
  b->NewInRunInfoRecords = 0;
  EXPECT_EQ(cmd("ebio", "inputdata", "0 VOL001 run1 5 0"), "");
  EXPECT_EQ(cmd("ebio", "inputdata", "1 VOL002 run2 0 9"), "");
  EXPECT_EQ(cmd("ebio", "inputdata", "3 VOL003 run3 0 9"), "-1");  // past the end
  EXPECT_EQ(cmd("ebio", "inputdata", "2 END x 0 0"), "");
  EXPECT_EQ(b->NInRunInfoRecords, 2);
  EXPECT_EQ(b->NewInRunInfoRecords, 1);
  EXPECT_EQ(cmd("io", "index", "0"), "");
  // Each "?" returns one record and moves the read position on, until -1 marks the end. An end
  // value given as 0 reads back as 2147483647, the largest int, so the run has no upper limit.
  EXPECT_EQ(cmd("ebio", "inputdata", "?"), "0 VOL001 run1 5 2147483647");
  EXPECT_EQ(cmd("ebio", "inputdata", "?"), "1 VOL002 run2 0 9");
  EXPECT_EQ(cmd("ebio", "inputdata", "?"), "-1");
  // Output lists are per stream; a volume name longer than its field is
  // refused, and a full list takes no record past its end.
  b->NOutRunInfoRecords[1] = 0;
  EXPECT_EQ(cmd("ebio", "outputdata1", "0 VOLUME123456 f 1 1"), "-1");
  EXPECT_EQ(b->NOutRunInfoRecords[1], 0);
  b->NOutRunInfoRecords[1] = 128;
  // The count of the neighbouring stream serves as a witness that the refused write did not spill
  // over.
  int after = b->NOutRunInfoRecords[2] = 5;
  EXPECT_EQ(cmd("ebio", "outputdata1", "128 V f 1 1"), "-1");
  EXPECT_EQ(b->NOutRunInfoRecords[1], 128);
  EXPECT_EQ(b->NOutRunInfoRecords[2], after);
  // Record number -1 empties the list, here from 128 entries to none.
  EXPECT_EQ(cmd("ebio", "outputdata1", "-1 V f 1 1"), "");
  EXPECT_EQ(b->NOutRunInfoRecords[1], 0);
  // A record keeps who named it: a local user other than root and the
  // server's own, whose rights its file is opened with; 0 for the server.
  EXPECT_EQ(cmd("ebio", "outputdata1", "0 V f 1 1"), "");
  EXPECT_EQ(b->OutRunInfo[1][0].writer_uid, 0u);
  plosk::server::Peer other;
  other.local = true;
  other.uid = 2002;
  {
    // The scope makes this peer the caller of the command, and only until the enclosing braces
    // close.
    plosk::server::PeerScope scope(other);
    EXPECT_EQ(cmd("ebio", "outputdata1", "1 V g 1 1"), "");
  }
  EXPECT_EQ(b->OutRunInfo[1][1].writer_uid, 2002u);
}

// Counters are numbered from 1 across the whole statistics block: 33 is the first
// clusters_cluster_block entry and 96 is the last, test[15]. The number of blanks inside the
// command does not matter.
TEST_F(Service, StatisticsAddressTheCountersByNumber) {
  EXPECT_EQ(cmd("statistics", "event count33", "12"), "");
  EXPECT_EQ(b->stats.clusters_cluster_block[0], 12u);
  EXPECT_EQ(cmd("statistics", "event   count96", "-1"), "");
  // The counters are unsigned, so -1 is stored as a word with all bits set.
  EXPECT_EQ(b->stats.test[15], ~Stat{0});
  EXPECT_EQ(cmd("statistics", "event count33", "?"), "12");
  std::snprintf(b->clusterdesc[31].cluster_name, EB_NAME_LENGTH, "ge");
  // Name indexes also start at 1, so client index 32 reads array element 31.
  EXPECT_EQ(cmd("statistics", "clnames index32", "?"), "ge");
  std::snprintf(b->eventsearchdesc[63].node_name, EB_NAME_LENGTH, "node");
  EXPECT_EQ(cmd("statistics", "esnames index64", "?"), "node");
  for (const char* bad : {"event count97", "event count0", "event x", "event", "clnames index33", "esnames index0"})
    EXPECT_EQ(cmd("statistics", bad, "?"), "-1") << bad;
  // The longest list there is fits the reply.
  for (int k = 0; k < N_STATISTICS_WORDS; ++k) statistics_words(&b->stats)[k] = 0x8000000000000000ull;
  std::string all = cmd("statistics", "eventall index1", "?");
  EXPECT_EQ(all.size(), 96u * 21u);
  EXPECT_EQ(all.substr(0, 21), "-9223372036854775808 ");
  EXPECT_EQ(cmd("statistics", "eventall index1", "0"), "0");
  EXPECT_EQ(b->stats.test[15], 0u);
}

// Setting the directory also rebuilds both set-up file names from it. A directory that is too long
// is refused as a whole, so the three fields stay consistent.
TEST_F(Service, DirectoriesAndStringsFitTheirFields) {
  EXPECT_EQ(cmd("config", "setupdir", "/s/e"), "");
  EXPECT_STREQ(b->cluster_setup_filename, "/s/e/currentsetup.cdef");
  EXPECT_STREQ(b->eventsearch_setup_filename, "/s/e/currentsetup.ndef");
  EXPECT_EQ(cmd("config", "setupdir", std::string(120, 'a')), "-1");
  EXPECT_STREQ(b->setupdir, "/s/e");
  EXPECT_EQ(cmd("config", "resource", std::string(31, 'r')), "");
  // 31 characters are accepted and 32 are not, which leaves room for the terminating null.
  EXPECT_EQ(cmd("config", "resource", std::string(32, 'r')), "-1");
  EXPECT_EQ(cmd("config", "resource", "?"), std::string(31, 'r'));
  EXPECT_EQ(cmd("config", "specdir", std::string(256, 's')), "-1");
  EXPECT_EQ(cmd("config", "specdir", "/spec"), "");
  EXPECT_EQ(cmd("config", "specdir", "?"), "/spec");
  EXPECT_EQ(cmd("config", "trace", "3"), "0");
  EXPECT_EQ(cmd("config", "trace", "?"), "3");
  b->trace = 0;
  // A command without a reply of its own leaves no earlier text behind.
  EXPECT_EQ(cmd("io", "index", "500"), "-1");
  EXPECT_EQ(cmd("config", "bindir", "/bin"), "");
  // A request holding a control character, in any of its three parts, is
  // refused and changes nothing (a tab is a blank).
  for (const auto& [cls, command, value, code] : std::vector<std::tuple<std::string, std::string, std::string, const char*>>{
           {"config", "setupdir", "/s/x\n* * * * * root sh", "0a"},
           {"config", "setupdir", "/s/x\r", "0d"},
           {"config", "setup\x1b" "dir", "/s/x", "1b"},
           {"con\x7f" "fig", "setupdir", "/s/x", "7f"}})
    EXPECT_EQ(cmd(cls.c_str(), command.c_str(), value), std::string("FAULT:Request refused: it holds a control character 0x") + code)
        << value;
  // The escaped strings above are split because a following d or f would be read as another hex
  // digit.
  EXPECT_STREQ(b->setupdir, "/s/e");
  EXPECT_EQ(cmd("config", "experiment", "a\tb"), "");
}

TEST_F(Service, RingReportsCountQueuedEntries) {
  // The end lies below the start, as it does after the ring positions wrap, so a plain difference
  // would be negative.
  b->clusterfree.start = 32760;
  b->clusterfree.end = 5;
  std::string r = cmd("io", "clusterbufferinfo", "?");
  EXPECT_EQ(r.substr(0, r.find(" :")), "32760 5 16 nq=14 16");
  // The part before the colon describes the free ring, here with all 6 buffers queued, and the
  // part after it a ring that is still empty.
  EXPECT_EQ(cmd("io", "outputbufferinfo", "?"), "0 6 6 nq=6 6 : 0 0 6 nq=0 sval 0");
  EXPECT_EQ(cmd("io", "filt2bufferinfo", "?"), "0 10 10 nq=10 10 : 0 0 10 nq=0 sval 0");
}

}  // namespace
