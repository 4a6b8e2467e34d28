// VKNFilter's control service on a control block of this process: what each
// class reads and writes, the previous reply of commands without one, and
// the bounds of every index, number and string that comes from a client.
#include <gtest/gtest.h>

#include <string>

#include "ebcontrol.h"
#include "filtertest.h"

namespace {

using namespace vknfilter;

// The reply, or "FAULT:" and the fault string.
std::string cmd(const std::string& cls, const std::string& command, const std::string& value) {
  // On success the service returns null and leaves its answer in eb::retstring. That text outlives
  // the call, so a command that writes no answer shows the one before it; several expectations
  // below are such leftovers.
  const char* fault = eb::control_command(filter_service(), cls.c_str(), command.c_str(), value.c_str());
  return fault != nullptr ? std::string("FAULT:") + fault : std::string(eb::retstring);
}

// filter_setup() makes the control block once per process and later only renews the rings. A word
// changed by one test can therefore reach the next, unless SetUp sets it, so each test first
// writes the words it depends on or puts them back.
class Service : public ::testing::Test {
 protected:
  Serverdata* b = nullptr;
  void SetUp() override {
    b = filtertest::filter_setup();
    pool_inputbuffersize = pool_outputbuffersize = 1024;
    b->systemState = INITIALISEREADY;
    b->new_state = NOACTION;
    eb::runindex = 0;
    // Emptied so that a first command without an answer of its own gives "" and not the text of an
    // earlier test.
    eb::retstring[0] = '\0';
  }
};

TEST_F(Service, RunCommandsFollowTheAcceptanceRule) {
  struct Case {
    int state;
    const char* value;
    const char* reply;
    int written;
  };
  // Each row gives the state before, the value sent, the answer and new_state afterwards. A
  // refused command must leave NOACTION. The names are compared in exact case: "go" is refused in
  // INITIALISED, where "GO" is taken.
  const Case cases[] = {
      {INITIALISEREADY, "GO", "FAULT:Invalid State Change", NOACTION},
      {INITIALISEREADY, "STOP", "FAULT:Invalid State Change", NOACTION},
      {INITIALISEREADY, "INITIALISE", "0", INITIALISE},
      {GOING, "INITIALISE", "FAULT:Invalid State Change", NOACTION},
      {GOING, "GO", "FAULT:Invalid State Change", NOACTION},
      {GOING, "STOP", "0", STOP},
      {INITIALISED, "GO", "0", GO},
      {STOPPED, "GO", "0", GO},
      {STOPPED, "INITIALISE", "0", INITIALISE},
      {UNINITIALISED, "EXIT", "0", EXIT},
      {INITIALISED, "FLUSH", "FAULT:Invalid State Change", NOACTION},
      {INITIALISED, "NOACTION", "FAULT:Invalid State Change", NOACTION},
      {INITIALISED, "go", "FAULT:Invalid State Change", NOACTION},
  };
  for (const Case& c : cases) {
    b->systemState = c.state;
    // Reset for each row, or a refused command would show what the row before had written.
    b->new_state = NOACTION;
    EXPECT_EQ(cmd("config", "state", c.value), c.reply) << c.state << " " << c.value;
    EXPECT_EQ(b->new_state, c.written) << c.state << " " << c.value;
  }
  b->systemState = POST_INITIALISEREADY;
  EXPECT_EQ(cmd("config", "state", "?"), "POST_INITIALISEREADY");
  // A GO the run control would refuse (a stop had to force a thread's
  // answer, so the rings are not set up afresh) is refused here: the client
  // learns it; an INITIALISE is taken.
  process.rings_pending.store(true);
  // The table above has GO taken from STOPPED, so the refusal here comes from rings_pending alone.
  b->systemState = STOPPED;
  b->new_state = NOACTION;
  EXPECT_EQ(cmd("config", "state", "GO"), "FAULT:Invalid State Change");
  EXPECT_EQ(b->new_state, NOACTION);
  EXPECT_EQ(cmd("config", "state", "INITIALISE"), "0");
  process.rings_pending.store(false);
}

TEST_F(Service, CommandsWithoutAReplyAnswerTheLastOne) {
  b->debug = 3;
  EXPECT_EQ(cmd("config", "debug", "?"), "3");
  b->debug = 0;
  // debug is 0 again by now, so "3" can only be the text left by the read, not a fresh one.
  EXPECT_EQ(cmd("config", "trace", "5"), "3");
  EXPECT_EQ(b->trace, 0);
  EXPECT_EQ(cmd("config", "experiment", "exp1"), "3");
  EXPECT_EQ(cmd("config", "experiment", "?"), "exp1");
  EXPECT_EQ(cmd("statistics", "clnames index1", "?"), "exp1");
  EXPECT_EQ(cmd("statistics", "other index1", "?"), "exp1");
  EXPECT_EQ(cmd("config", "resource", "x"), "Unknown register class");
  EXPECT_EQ(cmd("nothing", "state", "?"), "Unknown register class");
}

TEST_F(Service, DirectoriesAndTheSetupFile) {
  EXPECT_EQ(cmd("config", "setupdir", "/s/e"), "");
  EXPECT_STREQ(b->cluster_setup_filename, "/s/e/currentsetup.cdef");
  // With the 18 characters of "/currentsetup.cdef" the derived name would have 258. The refusal
  // must leave both the directory and the derived name as they were.
  EXPECT_EQ(cmd("config", "setupdir", std::string(240, 'a')), "-1");
  EXPECT_STREQ(b->setupdir, "/s/e");
  EXPECT_STREQ(b->cluster_setup_filename, "/s/e/currentsetup.cdef");
  EXPECT_EQ(cmd("config", "specdir", std::string(256, 's')), "-1");
  // Setting a directory writes no answer, so each set shows the reply before it: "-1" from the
  // refused specdir for the first, then the directory read in the previous round, such as
  // "/libdir" when bindir is set.
  std::string last = "-1";
  for (const char* c : {"libdir", "bindir", "basedir", "configdir", "specdir"}) {
    EXPECT_EQ(cmd("config", c, std::string("/") + c), last);  // the reply before
    last = std::string("/") + c;
    EXPECT_EQ(cmd("config", c, "?"), last);
  }
}

TEST_F(Service, OptionsReadAndSetTheirWords) {
  EXPECT_EQ(cmd("option", "zerospectraongo", "1"), "0");
  EXPECT_EQ(b->zero_on_go, 1);
  // Two options share this word: prefilter drives the bit of value 2 and prefilter1 the bit of
  // value 1. The 7 counts as plain "on" and gives 2, prefilter1 makes it 3, and switching
  // prefilter off leaves 1.
  b->prefilter_enable = 0;
  EXPECT_EQ(cmd("option", "prefilter", "7"), "0");
  EXPECT_EQ(b->prefilter_enable, 2);
  EXPECT_EQ(cmd("option", "prefilter1", "1"), "0");
  EXPECT_EQ(cmd("option", "prefilter", "0"), "0");
  EXPECT_EQ(b->prefilter_enable, 1);
  EXPECT_EQ(cmd("option", "prefilterdelay", "-100"), "0");
  EXPECT_EQ(b->fast_slow_delay, -100);
  EXPECT_EQ(cmd("option", "prefilter2foldwidth", "?"), std::to_string(b->bgo_filter_fold2width));
  // The block size is the output buffers' size: never above the pool's.
  EXPECT_EQ(cmd("option", "outputblocksize", "512"), "0");
  EXPECT_EQ(b->outputbuffersize, 512);
  EXPECT_EQ(cmd("option", "outputblocksize", "2048"), "-1");
  EXPECT_EQ(cmd("option", "inputbuffersize", "1025"), "-1");
  EXPECT_EQ(cmd("option", "outputfilesize", "0"), "-1");
  EXPECT_EQ(b->outputbuffersize, 512);
  // Put back because the block is shared with the tests that follow.
  b->outputbuffersize = 1024;
  // The event builder's words that the filter does not have.
  for (const char* w : {"clusterinput", "eventsearch", "triggerlabel", "triggeroffset", "scopemode"})
    EXPECT_EQ(cmd("option", w, "1"), "Unknown register class") << w;
}

TEST_F(Service, OutputEnablesKeepTheModeTable) {
  for (IOchannel& c : b->OutChannel) c.enabled = 0;
  // Numeric settings answer "0".
  EXPECT_EQ(cmd("ebio", "outputenable1", "2"), "0");
  // Emptied so that the next "0" is known to be written by the command and not left from the one
  // before.
  eb::retstring[0] = '\0';
  EXPECT_EQ(cmd("ebio", "outputenable0", "1"), "0");
  // OutModeEnable[m] tells whether some channel is set to mode m. Channel 1 has mode 2 and channel
  // 0 mode 1, so entries 1 and 2 are set. Entry 0 stays 0 although the other channels are at mode
  // 0, and entry 2 falls once channel 1 leaves it.
  EXPECT_EQ(b->OutModeEnable[0], 0);
  EXPECT_EQ(b->OutModeEnable[1], 1);
  EXPECT_EQ(b->OutModeEnable[2], 1);
  EXPECT_EQ(cmd("ebio", "outputenable1", "0"), "0");
  EXPECT_EQ(b->OutModeEnable[2], 0);
  for (const char* c : {"inputenable", "inputhandler", "inputstream", "outputhandler1", "outputstream2"}) {
    eb::retstring[0] = '\0';
    EXPECT_EQ(cmd("ebio", c, "1"), "0") << c;
    EXPECT_EQ(cmd("ebio", c, "?"), "1") << c;
  }
  // Beyond the modes and the channels, and unknown items.
  EXPECT_EQ(cmd("ebio", "outputenable2", "3"), "-1");
  EXPECT_EQ(b->OutChannel[2].enabled, 0);
  EXPECT_EQ(cmd("ebio", "outputenable4", "1"), "-1");
  // The colon follows '9' in ASCII, so taken as a digit it would be channel 10.
  EXPECT_EQ(cmd("ebio", "outputenable:", "1"), "-1");
  EXPECT_EQ(cmd("ebio", "outputhandler3", "4"), "-1");
  EXPECT_EQ(cmd("ebio", "outputhandler3", "2"), "0");
  EXPECT_EQ(cmd("ebio", "outputhandler3", "?"), "2");
  EXPECT_EQ(cmd("ebio", "inputnothing", "?"), "Unknown register class");
  EXPECT_EQ(cmd("ebio", "nothing", "?"), "FAULT:Invalid IO option");
  // Names no longer than their fields.
  EXPECT_EQ(cmd("ebio", "outputvolume2", "VOL0001"), "Unknown register class");
  // The 7 characters before were taken without an answer, which is why the text of inputnothing
  // showed again; 8 are too many.
  EXPECT_EQ(cmd("ebio", "outputvolume2", "VOL00012"), "-1");
  EXPECT_EQ(cmd("ebio", "outputfile0", std::string(128, 'f')), "-1");
  // The device is taken: "-1" is left from the refused file name, and the field itself shows the
  // new value.
  EXPECT_EQ(cmd("ebio", "inputdevice", "/dev/nst0"), "-1");
  EXPECT_STREQ(b->InChannel.device, "/dev/nst0");
  // The data-link port, one for input and output.
  EXPECT_EQ(cmd("ebio", "inputport", "10400"), "-1");
  EXPECT_EQ(cmd("ebio", "outputport3", "?"), "10400");
  // The reply before was "10400", so this "-1" is the refusal's own; 70000 is above the highest
  // port, 65535.
  EXPECT_EQ(cmd("ebio", "inputport", "70000"), "-1");
  EXPECT_EQ(cmd("ebio", "inputport", "10305"), "-1");
}

TEST_F(Service, RunRecordsAreDefinedListedAndCut) {
  b->NInRunInfoRecords = 0;
  b->NewInRunInfoRecords = 0;
  EXPECT_EQ(cmd("ebio", "inputdata", "0 vol1 /data/run7_* 0 0"), "");
  // An end block given as 0 is stored as the largest int, so the record has no upper limit.
  EXPECT_EQ(b->InRunInfo[0].end_block, 2147483647);
  EXPECT_EQ(cmd("ebio", "inputdata", "1 vol2 /data/run8 3 9"), "");
  // Two records exist, so the next free index is 2; an index of 3 would leave a gap and is
  // refused.
  EXPECT_EQ(cmd("ebio", "inputdata", "3 vol3 x 0 0"), "-1");
  EXPECT_EQ(cmd("io", "index", "0"), "0");
  // Each read gives the record at the cursor and moves it on, until "-1" marks the end of the
  // list.
  EXPECT_EQ(cmd("ebio", "inputdata", "?"), "0 vol1 /data/run7_* 0 2147483647");
  EXPECT_EQ(cmd("ebio", "inputdata", "?"), "1 vol2 /data/run8 3 9");
  EXPECT_EQ(cmd("ebio", "inputdata", "?"), "-1");
  // The volume name END cuts the list at its index, here to one record. The "-1" is left from the
  // read past the end.
  EXPECT_EQ(cmd("ebio", "inputdata", "1 END x 0 0"), "-1");
  EXPECT_EQ(b->NInRunInfoRecords, 1);
  EXPECT_EQ(b->NewInRunInfoRecords, 1);
  // Output lists per channel; a volume of 12 characters does not fit.
  b->NOutRunInfoRecords[3] = 0;
  EXPECT_EQ(cmd("ebio", "outputdata3", "0 VOLUME123456 f 1 1"), "-1");
  // 11 characters fit and the record is stored, as the count shows; the reply is still that of the
  // refusal above.
  EXPECT_EQ(cmd("ebio", "outputdata3", "0 VOLUME12345 f 1 1"), "-1");
  EXPECT_EQ(b->NOutRunInfoRecords[3], 1);
  b->NOutRunInfoRecords[3] = 128;
  // The list is full at 128 records, indices 0 to 127, so the count must not move.
  EXPECT_EQ(cmd("ebio", "outputdata3", "128 V f 1 1"), "-1");
  EXPECT_EQ(b->NOutRunInfoRecords[3], 128);
  // A negative index empties the list, whatever the leftover reply says.
  EXPECT_EQ(cmd("ebio", "outputdata3", "-1 V f 1 1"), "-1");
  EXPECT_EQ(b->NOutRunInfoRecords[3], 0);
  // A cursor above the bound answers -1 and is kept as given: the list
  // then answers -1; a negative one is refused and not kept.
  EXPECT_EQ(cmd("io", "index", "200"), "-1");
  EXPECT_EQ(cmd("io", "index", "?"), "200");
  EXPECT_EQ(cmd("ebio", "outputdata3", "?"), "-1");
  EXPECT_EQ(cmd("io", "index", "-5"), "-1");
  EXPECT_EQ(cmd("io", "index", "?"), "200");
}

TEST_F(Service, StatisticsAddressTheCountersByNumberFromOne) {
  for (Stat& s : b->statistics) s = 0;
  EXPECT_EQ(cmd("statistics", "event count9", "12"), "");
  EXPECT_EQ(b->statistics[8], 12u);
  // Several blanks may separate the words, and -1 is stored in the unsigned counter as all ones.
  EXPECT_EQ(cmd("statistics", "event   index64", "-1"), "");
  EXPECT_EQ(b->statistics[63], ~Stat{0});
  EXPECT_EQ(cmd("statistics", "event count9", "?"), "12");
  for (const char* bad : {"event count65", "event count0", "event x", "event"})
    EXPECT_EQ(cmd("statistics", bad, "?"), "-1") << bad;
  // 64 numbers each followed by a blank, however large they are.
  for (Stat& s : b->statistics) s = 0x8000000000000000ull;
  const std::string all = cmd("statistics", "eventall x", "?");
  // The counters are printed as signed numbers. This value is the longest there is: a sign, 19
  // digits and a blank make 21 characters, 1344 for all 64.
  EXPECT_EQ(all.size(), 64u * 21u);
  EXPECT_EQ(all.substr(0, 21), "-9223372036854775808 ");
  // Setting eventall clears the counters; the 1 sent with it is not stored.
  EXPECT_EQ(cmd("statistics", "eventall x", "1"), "0");
  EXPECT_EQ(b->statistics[0], 0u);
  EXPECT_EQ(b->statistics[63], 0u);
}

TEST_F(Service, RingReportsOfTheInputAndTheFirstOutputQueue) {
  EXPECT_EQ(cmd("io", "rawbufferinfo", "?"), "0 8 32768 nq=8 8 : 0 0 32768 nq=0 sval 0");
  // Moves one of the four output buffers of queue 0 from the free ring to the ready ring, so the
  // report shows nq=3 on one side and nq=1 on the other.
  void* buf = output_free_buffer_get(0);
  output_ready_buffer_put(buf, 8, 0);
  EXPECT_EQ(cmd("io", "outputbufferinfo", "x"), "1 4 4 nq=3 3 : 0 1 4 nq=1 sval 1");
  // The buffer goes back to the free ring of the queue it was taken from, which the get call
  // reports in q.
  int len = 0, q = 0;
  output_free_buffer_put(output_ready_buffer_get(&len, &q), q);
  for (const char* w : {"filt1bufferinfo", "filt2bufferinfo", "filtbufferinfo", "clusterbufferinfo",
                        "clustertimeranges"})
    EXPECT_EQ(cmd("io", w, "?"), "Unknown register class") << w;
}

}  // namespace
