// The scheduler's command language and control table, in the test process:
// the replies of the four keyword tables without handler processes, the
// table's creation values, the range checks of every number, the user
// variables of a localdata segment and the bounds of the buffer dumps.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "inprocess.h"
#include "testsupport.h"

using zqtest::InProcessScheduler;

namespace {


// Sends command lines to a scheduler running inside the test process and compares the full reply
// text, then reads the shared control table and the scheduler's state variables to see what the
// command really changed. Each test builds its own InProcessScheduler and stops at once if it did
// not come up, because sort_cntl and the buffer addresses are used directly afterwards. An
// Exchange pairs one command with its reply, and expect_replies plays a list of them in order on
// the same scheduler. Order matters within a list: a query such as "s trace ?" shows what the
// lines before it left behind.
struct Exchange {
  // Passed to the scheduler as it stands, so letter case, blanks and the empty string are part of
  // what is tested.
  const char* command;
  // The whole reply, not a prefix: the trailing blank of "OK " has to match too.
  const char* reply;
};

// Takes the scheduler by non-const reference since the commands change its state. A mismatch is
// reported with its command and the list goes on, so after one wrong reply later lines may fail
// merely because they depend on it.
void expect_replies(InProcessScheduler& z, const std::vector<Exchange>& exchanges) {
  for (const Exchange& e : exchanges) EXPECT_EQ(z(e.command), e.reply) << "command <" << e.command << ">";
}

// Reads the table straight after start-up, before any command has run. These values are the base
// that other tests in this file build on, for instance trace levels of 0 and a single enabled
// output stream.
TEST(ControlTable, CreationValues) {
  InProcessScheduler z;
  ASSERT_TRUE(z.ok());
  const sort_cntl_struct& t = *sort_cntl;
  EXPECT_EQ(t.version, 0x00040007);
  EXPECT_EQ(t.buffers_start, 8192);
  EXPECT_EQ(t.output_style, 7);
  // The scheduler runs inside the test, so its process id is the test's own.
  EXPECT_EQ(t.scheduler_pid, getpid());
  EXPECT_EQ(t.output_maxstreams, 4);
  EXPECT_EQ(t.output_streams_inuse, 0);
  EXPECT_EQ(t.output_blocklength, 32768);
  EXPECT_EQ(t.zqsort_syssemkey, 0x40003aa3);
  EXPECT_EQ(t.zqsort_iosemkey, 0x50003aa3);
  EXPECT_EQ(t.comms_port, 15011);
  // Agrees with output_maxfile of 2 below: 2 * 2^30 - 65536 = 0x7fff0000. OutputTable checks the
  // same relation for 4 and for 0.
  EXPECT_EQ(t.output_maxfileoffset, 0x7fff0000);
  EXPECT_EQ(t.output_maxfile, 2);
  EXPECT_EQ(t.scheduler_command_source, -1);
  EXPECT_EQ(t.input[0].enabled, 1);
  EXPECT_EQ(t.output[0].enabled, 1);
  EXPECT_EQ(t.output[1].enabled, 0);
  // Streams are numbered from 1 in commands and in this field, but from 0 in the array: stream 4
  // is output[3].
  EXPECT_EQ(t.output[3].stream, 4);
  EXPECT_EQ(t.event[0].enabled, 1);
  EXPECT_EQ(std::string(t.divider), std::string(79, '+') + "\n");
  EXPECT_EQ(std::string(t.sortlog_file), z.dir().file("sortlog"));
  EXPECT_EQ(t.input_buffer_offset[0], 8192);
  // The input, event and output buffers lie one after another from offset 8192, 16 of each, at a
  // stride of 0x10400 bytes. The event buffers therefore start 16 strides in.
  EXPECT_EQ(t.event_buffer_offset[0], 8192 + 16 * 0x10400);
  // The end of the last output buffer: 8192 + 48 * 0x10400 = 0x30e000. A change to the number or
  // the stride of the buffers moves this sum.
  EXPECT_EQ(t.output_buffer_offset[15] + 0x10400, 0x30e000);
  // Output buffer 4 is number 36 overall, after 16 input and 16 event buffers. The address is a
  // fixed one, and it is low enough to fit the 32-bit range, which matters because the table keeps
  // buffer addresses as sort_addr.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(output_buffer_address[4]), 0x62000000u + 8192 + 36 * 0x10400);
  // Locks free, channel free, load lock free, nothing else posted.
  for (int n = 0; n < SORT_SYSTEM_SEMS; ++n) {
    // Just these three start at 1, so that the first taker gets through without waiting. Any other
    // system semaphore must start at 0, or a waiter would run on an event that never happened.
    int expected = n == SYSSEM_LOAD_LOCK || n == SYSSEM_LOG_LOCK || n == SYSSEM_CHANNEL_FREE ? 1 : 0;
    EXPECT_EQ(sema_val(t.zqsort_syssemkey, n), expected) << "system semaphore " << n;
  }
  // No buffer has been filled or handed over yet, so a count above 0 would announce a buffer that
  // does not exist.
  for (int n = 0; n < SORT_BUFFER_SEMS; ++n) EXPECT_EQ(sema_val(t.zqsort_iosemkey, n), 0);
}

// Runs the table's initialisation a second time over a table already in use. A level from 0 to 5
// is carried over, here 5, while 6 and -1 lie just outside at either end and fall back to 0.
TEST(ControlTable, HandlerTraceLevelsSurviveAnInitOnlyFromZeroToFive) {
  InProcessScheduler z;
  ASSERT_TRUE(z.ok());
  sort_cntl->input_trace = 5;
  sort_cntl->event_trace = 6;
  sort_cntl->output_trace = -1;
  zqsched::init_control_table();
  EXPECT_EQ(sort_cntl->input_trace, 5);
  EXPECT_EQ(sort_cntl->event_trace, 0);
  EXPECT_EQ(sort_cntl->output_trace, 0);
}

// Walks the "s" keywords in one session. A number out of range still gets "OK" but leaves the old
// value: after "s trace 12", "s trace ?" gives 0. A keyword must match as a whole, so "statex" is
// refused. Stopping works once, and the second "s stop" is turned away because the state has
// already changed.
TEST(Commands, SchedulerTable) {
  InProcessScheduler z;
  ASSERT_TRUE(z.ok());
  expect_replies(
      z, {
             {"s help", "OK state exit go stop run basedir binpath libpath dir specdir ready sigs pids trace help "
                        "initiate log pausemode"},
             {"S STATE", "OK Uninitialised"},
             {"s BASEDIR /x", "Invalid scheduler command"},
             {"s statex", "Invalid scheduler command"},
             {"q", "ERROR: Invalid command"},
             {"", "ERROR: Invalid command"},
             {"s", "Invalid scheduler command"},
             {"i", "Invalid input command"},
             {"-s", "OK"},
             {"s initiate", "OK "},
             {"s trace 12", "OK"},
             {"s trace ?", "OK 0"},
             {"s trace -1", "OK"},
             {"s trace 99999999999999", "OK"},
             {"s trace ?", "OK 0"},
             {"s trace", "Invalid trace command!"},
             {"s log 3", "OK"},
             {"s log ?", "OK 3"},
             {"s log 0", "OK"},
             {"s log", "Invalid log command!"},
             {"s pausemode 2", "OK"},
             {"s pausemode ?", "OK 0"},
             {"s pausemode 1", "OK"},
             {"s pausemode ?", "OK 1"},
             {"s pausemode", "Invalid pausemode command!"},
             {"s pids", "OK Pids Input=0 Event=0 Output=0"},
             {"s run", "No sort directory defined!"},
             {"s stop", "OK"},
             {"s stop", "Command invalid when stopped!"},
             {"s libpath /opt/zq/lib", "OK"},
             {"s libpath ?", "OK /opt/zq/lib"},
             {"s libpath", "Invalid libpath!"},
             {"s binpath ?", "OK "},
             {"s binpath", "Invalid binpath!"},
             {"s specdir ?", "OK"},
             {"s specdir", "Invalid directory!"},
             {"s dir", "Invalid directory!"},
             {"s dir ~x", "Invalid directory!"},
             {"s basedir", "Invalid basedir!"},
             {"s basedir ~nobody", "Invalid basedir!"},
             {"s nothing", "Invalid scheduler command"},
         });
  // For specdir the question mark is not a query as it is for libpath: it was taken as the
  // directory name and stored.
  EXPECT_STREQ(sort_cntl->specdir, "?");
  // Set by "s pausemode 1"; the earlier 2 was answered with "OK" but not stored.
  EXPECT_EQ(sort_cntl->event_pause, 1);
  EXPECT_EQ(zqsched::run_state, HS_STOPPED);
  // Checks the start of the reply only, since the mask that follows depends on the process the
  // test runs in. Searching with rfind from position 0 is a prefix test.
  EXPECT_EQ(z("s sigs").rfind("OK Signal mask ", 0), 0u);
}

// With no handler process running, a command that needs one is refused with the "exited" reply,
// while state, null and exit still answer. Loading differs: it only records a name in the table,
// so it succeeds here.
TEST(Commands, HandlerCommandsAnswerWithTheirGuardsWithoutProcesses) {
  InProcessScheduler z;
  ASSERT_TRUE(z.ok());
  expect_replies(z, {
                        {"i go", "Command invalid when exited!"},
                        {"i state", "OK Exited"},
                        {"i null", "OK Exited"},
                        {"i exit", "OK"},
                        {"i pause", "Command invalid when exited!"},
                        {"i revoke", "Command invalid when exited!"},
                        {"i handlerstats", "Command invalid when exited!"},
                        {"i command 1 hello", "Command invalid when exited!"},
                        {"e go", "Command invalid when exited!"},
                        {"e resume", "Command invalid when exited!"},
                        {"e setpass 3", "Command invalid when exited!"},
                        {"e state", "OK Exited"},
                        {"o stop", "Command invalid when exited!"},
                        {"o state", "OK Exited"},
                        {"e variable 1 g 2 0", "Handler not loaded"},
                        {"s ready", "OK"},
                        {"s go", "Input stream 1: No more runfiles to process!"},
                    });
  // Loads are kept for when the processes run.
  EXPECT_EQ(z("i load testin"), "OK");
  // A bare name is put under the plugin directory, "~/" is replaced by the test's directory, and
  // an absolute path is kept as given. "~bad", with no slash after the tilde, is refused.
  EXPECT_STREQ(sort_cntl->input_loadname, "/plugins/testin");
  EXPECT_EQ(z("i load ~/mine"), "OK");
  EXPECT_EQ(std::string(sort_cntl->input_loadname), z.dir().path() + "/mine");
  EXPECT_EQ(z("i handler /abs/plug"), "OK");
  EXPECT_EQ(z("i handler ?"), "OK /abs/plug");
  EXPECT_EQ(z("i load ~bad"), "Invalid input load filename!");
  EXPECT_EQ(z("o load 2 testout"), "OK");
  // Stream 2 of the command is index 1 of the array.
  EXPECT_STREQ(sort_cntl->output_loadname[1], "/plugins/testout");
  // An event load depends on the sort directory, which this test never sets; EventTable goes
  // through the full order.
  EXPECT_EQ(z("e load sortcode"), "Sort directory not defined!");
}

// Covers the "i" keywords, mostly their refusals. In runinfo the record number is checked first,
// then the form of the command, then the fields: block numbers must be whole, not negative and
// within range, and the names must fit. Only a request that passes all of this gets as far as
// "Runfile not connected".
TEST(Commands, InputTable) {
  InProcessScheduler z;
  ASSERT_TRUE(z.ok());
  expect_replies(z, {
                        {"i help", "OK null state exit stream handler go stop pause resume runfile revoke runinfo "
                                   "current device load stats handlerstats block truss trace command help"},
                        {"i stream 2", "OK "},
                        {"i stream", "Invalid stream command!"},
                        {"i runinfo 1001 ?", "Invalid input runinfo record!"},
                        {"i runinfo 0 ?", "Invalid input runinfo record!"},
                        {"i runinfo 1", "Invalid input runinfo command format!"},
                        {"i runinfo", "Invalid input runinfo command format!"},
                        {"i runinfo 1 ?", "Runfile not connected"},
                        {"i runinfo 2 A run1 3", "Invalid input runinfo record!"},
                        {"i runinfo 2 A run1 x 7", "Invalid input runinfo record!"},
                        {"i runinfo 2 A run1 3 99999999999", "Invalid input runinfo record!"},
                        {"i runinfo 2 A run1 -3 7", "Invalid input runinfo record!"},
                        {"i runinfo 2 VOLUMENAMETOOLONG run1 3 7", "Invalid input runinfo record length!"},
                        {"i current", "OK Undefined"},
                        {"i device ?", "OK "},
                        {"i device /dev/nst0", "OK"},
                        {"i device ?", "OK /dev/nst0"},
                        {"i device /dev/a-device-name-of-thirty-two-chars", "Invalid input device!"},
                        {"i device", "Invalid input device!"},
                        {"i stats", "OK Input statistics stream 1: 0 blocks 0 current"},
                        {"i block", "Invalid input block read command!"},
                        {"i block all", "Input stream 1: no event buffer in use"},
                        {"i truss", "OK"},
                        {"i trace 4", "OK"},
                        {"i trace ?", "OK 4"},
                        {"i trace 10", "OK"},
                        {"i trace ?", "OK 4"},
                        {"i trace", "Invalid trace command!"},
                        {"i command", "Invalid input command!"},
                        {"i command 12 text", "Invalid input command!"},
                        {"i command 1", "Invalid input command!"},
                        {"i runfile", "Invalid input runfile filename!"},
                        {"i runfile /x/runs", "Error opening input runfile /x/runs"},
                        {"i nothing", "Invalid input command"},
                    });
  // A file name of at most 200 characters (it may fill its record field).
  EXPECT_EQ(z("i runinfo 2 A " + std::string(201, 'f') + " 1 2"), "Invalid input runinfo record length!");
  // The reply changes from a length error to "Runfile not connected", which shows that 200
  // characters passed the length check and the command stopped at a later one.
  EXPECT_EQ(z("i runinfo 2 A " + std::string(200, 'f') + " 1 2"), "Runfile not connected");
  EXPECT_EQ(sort_cntl->input_trace, 4);
  // Clears the record first so that no old text or block number can show up in the replies, then
  // fills it by hand, as no run file is connected to do it.
  sort_cntl->input[0].data_record = datarec{};
  std::snprintf(sort_cntl->input[0].data_record.vol_name, 12, "DISC");
  std::snprintf(sort_cntl->input[0].data_record.file_name, 200, "/d/run1");
  sort_cntl->input[0].data_record.start_block = 3;
  sort_cntl->input[0].data_record.end_block = 9;
  // Larger than a 32-bit integer holds, so a counter or a print format cut to 32 bits would show
  // up in the stats reply.
  sort_cntl->input[0].blocks_processed = 5000000000LL;
  EXPECT_EQ(z("i current"), "OK DISC /d/run1 start=3 end=9 ");
  // The figure before "current" is 3, the start_block set above, not the end block 9.
  EXPECT_EQ(z("i stats"), "OK Input statistics stream 1: 5000000000 blocks 3 current");
}

// Output commands carry a stream number that input commands lack, so a missing number is an error
// of its own: "o device ?" is refused while "o device 2 ?" answers. As elsewhere, a number out of
// range gets "OK" and changes nothing: "o stream 3 7" leaves stream 3 at 0.
TEST(Commands, OutputTable) {
  InProcessScheduler z;
  ASSERT_TRUE(z.ok());
  expect_replies(z, {
                        {"o help",
                         "OK null state exit stream handler go stop pause resume runfile revoke runinfo "
                         "current device load stats block style truss trace command help maxfile"},
                        {"o maxfile 0", "OK"},
                        {"o maxfile ?", "OK 0"},
                        {"o maxfile -3", "OK"},
                        {"o maxfile 2147483647", "OK"},
                        {"o maxfile 99999999999", "OK"},
                        {"o maxfile ?", "OK 0"},
                        {"o maxfile 4", "OK"},
                        {"o maxfile ?", "OK 4"},
                        {"o maxfile", "Invalid maxfile command!"},
                        {"o device /dev/rmt/0", "Invalid output device!"},
                        {"o device ?", "Invalid output device!"},
                        {"o device 2 /dev/rmt/0", "OK"},
                        {"o device 2 ?", "OK /dev/rmt/0"},
                        {"o device", "Invalid stream command!"},
                        {"o stream 2 1", "OK "},
                        {"o stream 2 ?", "OK 1"},
                        {"o stream 3 7", "OK "},
                        {"o stream 3 ?", "OK 0"},
                        {"o stream 9 ?", "OK 0"},
                        {"o stream", "Invalid stream command!"},
                        {"o style 1 3", "OK"},
                        {"o style 1 ?", "OK 3"},
                        {"o style 1 10", "OK"},
                        {"o style 1 ?", "OK 3"},
                        {"o style 1", "Invalid output-style command!"},
                        {"o runinfo 1 1025 ?", "Invalid output runinfo record!"},
                        {"o runinfo 1 1", "Invalid output runinfo command format!"},
                        {"o current 1", "OK Undefined"},
                        {"o stats 2", "OK Output statistics stream 2: 0 blocks 0 current"},
                        {"o block 1", "Invalid output block read command!"},
                        {"o block 1 all", "Output stream 1: no output buffer in use"},
                        {"o command 1", "Invalid output command! No number"},
                        {"o command 1 x y", "Invalid output command! No number"},
                        {"o command 1 12 text", "Invalid output command! Invalid number"},
                        {"o command 1 3", "Invalid output command! No text"},
                        {"o command 1 3 text", "Command invalid when exited!"},
                        {"o nothing", "Invalid output command"},
                    });
  // A relative run file name is looked up under "sortdirs" in the test's directory.
  EXPECT_EQ(z("o runfile 1 outs"), "Error opening output runfile " + z.dir().path() + "/sortdirs/outs");
  // Follows from the last accepted "o maxfile 4": 4 * 2^30 - 65536 = 4294901760. This no longer
  // fits 32 bits, so the offset has to be computed and kept in 64.
  EXPECT_EQ(sort_cntl->output_maxfileoffset, 4294901760LL);
  EXPECT_EQ(z("o maxfile 0"), "OK");
  // The same sum with 0 gives -65536, so a maxfile of 0 shows up as a negative offset. Code that
  // reads the field must expect that.
  EXPECT_EQ(sort_cntl->output_maxfileoffset, -65536);
  // "o device 2" wrote to stream 2 alone, and the forms without a stream number were refused, so
  // stream 1 still has its own device.
  EXPECT_STREQ(sort_cntl->output[0].device, "/dev/rmt/1mbn");
  EXPECT_EQ(sort_cntl->output[1].enabled, 1);
  // Streams 1 and 2 are enabled; stream 3 was given the invalid value 7 and does not count.
  EXPECT_EQ(sort_cntl->output_streams_inuse, 2);
  EXPECT_EQ(zqsched::current_output_stream, 1);
}

// Besides the replies, this follows the order an event load needs: first a sort directory, then a
// spectra directory, and only then is the name accepted. Each missing step has its own message.
TEST(Commands, EventTable) {
  InProcessScheduler z;
  ASSERT_TRUE(z.ok());
  expect_replies(z, {
                        {"e help", "OK null state exit go stop pause resume handler load stats zerostats truss trace "
                                   "badpeak setpass command variable help"},
                        {"e badpeak 2", "OK"},
                        {"e badpeak ?", "OK 2"},
                        {"e badpeak x", "Invalid autogain_badpeak command format!"},
                        {"e badpeak 99999999999", "Invalid autogain_badpeak command format!"},
                        {"e badpeak", "Invalid autogain_badpeak command!"},
                        {"e setpass", "Invalid setpasss command!"},
                        {"e trace 3", "OK"},
                        {"e trace ?", "OK 3"},
                        {"e command", "Invalid event command! No number"},
                        {"e command 0 x", "Invalid event command! Invalid number"},
                        {"e command 4", "Invalid event command! No text"},
                        {"e variable", "Invalid Event Variable command!"},
                        {"e variable 3 g 2 0", "Invalid event command! Invalid number"},
                        {"e variable 1", "Invalid event command! No text"},
                        {"e handler", "Invalid event load filename!"},
                        {"e nothing", "Invalid event-processor command"},
                    });
  // Picks the first and the last counter that stats prints, plus bad_address, which it does not
  // print, so that both the reply and the reset are checked at their edges.
  sort_cntl->event_statistics.blocks_input1 = 11;
  sort_cntl->event_statistics.events_output4 = 7;
  sort_cntl->event_statistics.bad_address = 3;
  EXPECT_EQ(z("e stats"), "OK Event stats: InBlks 11 EvtBlks 0 Events 0 No: StartEvnt 0 EndEvnt 0 BlkEnd 0 BadData 0 "
                          "RepData 0 OutBlks1 0 OutEvnt1 0 OutBlks2 0 OutEvnt2 0 OutBlks3 0 OutEvnt3 0 OutBlks4 0 "
                          "OutEvnt4 7");
  EXPECT_EQ(z("e zerostats"), "OK");
  EXPECT_EQ(sort_cntl->event_statistics.blocks_input1, 0);
  EXPECT_EQ(sort_cntl->event_statistics.events_output4, 0);
  EXPECT_EQ(sort_cntl->event_statistics.bad_address, 3) << "only the counters stats shows are zeroed";
  // The reply reports that the run data could not be opened, yet the directory itself has been
  // stored, and the loads below rely on it.
  EXPECT_EQ(z("s dir /tmp/sd"), "Error opening input runfile /tmp/sd/rundata");
  EXPECT_STREQ(sort_cntl->sortdir, "/tmp/sd");
  EXPECT_EQ(z("e load code"), "Spectra directory not defined!");
  EXPECT_EQ(z("s specdir sp"), "OK");
  EXPECT_EQ(z("e load code"), "OK");
  EXPECT_STREQ(sort_cntl->event_loadname, "/plugins/code");
  // Only the target letter and the keyword are folded: names keep their case.
  EXPECT_EQ(z("E LOAD ZQsortEvent"), "OK");
  EXPECT_STREQ(sort_cntl->event_loadname, "/plugins/ZQsortEvent");
  EXPECT_EQ(z("s dir /tmp/Sd"), "Error opening input runfile /tmp/Sd/rundata");
}

// Pushes lengths to the edge of each field. A name that does not fit is refused whole rather than
// cut short, since a shortened path could name another file.
TEST(Commands, RepliesAndNamesNeverOverrunTheirFields) {
  InProcessScheduler z;
  ASSERT_TRUE(z.ok());
  const std::string long_path = "/" + std::string(240, 'p');
  // The path has 241 characters, so "OK " plus the path is 244 and still fits a reply.
  EXPECT_EQ(z("s libpath " + long_path), "OK");
  EXPECT_EQ(z("s libpath ?"), "OK " + long_path);
  // The load name (128 characters in the table) would not fit.
  EXPECT_EQ(z("o load 1 x"), "Invalid output load filename!");
  EXPECT_EQ(z("i handler x"), "Invalid input load filename!");
  // The refusal left the field empty, with no half-written path in it.
  EXPECT_EQ(sort_cntl->input_loadname[0], '\0');
  EXPECT_EQ(z("s specdir /" + std::string(127, 's')), "Invalid directory!");
  EXPECT_EQ(z("s dir /" + std::string(127, 'd')), "Invalid directory!");
  // Exactly 255 characters with the "s ", so it passes the length check and fails only as an
  // unknown keyword. The next one has 302 and is stopped before its keyword is looked at.
  EXPECT_EQ(z("s " + std::string(253, 'x')), "Invalid scheduler command");
  EXPECT_EQ(z("s " + std::string(300, 'x')), "ERROR: Command longer than 255 characters");
  // A command holding a control character is refused (a tab is a blank).
  for (const auto& [command, code] : std::vector<std::pair<std::string, const char*>>{
           {std::string("s st\0ate", 8), "00"},
           {"s state\n", "0a"},
           {"s basedir /x\n* * * * * root sh", "0a"},
           {"s sta\rte", "0d"},
           {"s \x1b[2Jstate", "1b"},
           {"s state\x7f", "7f"},
           {"\x01s state", "01"}})
    EXPECT_EQ(z(command), std::string("ERROR: Command holds a control character 0x") + code) << command;
  EXPECT_EQ(z("s\tstate"), "OK Uninitialised");
  EXPECT_LT(std::strlen(zqsched::retmsg), 256u);
}

// Lines starting with "<" are what handlers report to the scheduler, here typed as commands. They
// move the state variables, so a malformed one must be refused: an unknown stream such as 7 or 9,
// a missing status, or extra letters as in "restartx".
TEST(Commands, HandlerMessagesFromTheCommandLine) {
  InProcessScheduler z;
  ASSERT_TRUE(z.ok());
  expect_replies(z, {
                        {"<z what", "Not valid command!"},
                        {"<i nothing", "<i Invalid command"},
                        {"<i open 7 0", "<i Invalid command"},
                        {"<i open 1", "<i Invalid command"},
                        {"<o eof 9", "<o Invalid command"},
                        {"<o error 1 shut", "<o Invalid command"},
                        {"<e restartx", "<e Invalid command"},
                        {"<i exit", "<i Invalid command"},
                        {"<", "Not valid command!"},
                        {"<i open 1 -3", "OK"},
                        {"<o ready", "OK"},
                        {"<e ready", "OK"},
                    });
  // "<i open 1 -3" was answered with "OK", but its negative status means the open failed, so the
  // input does not become opened. The same message with 0 does that below.
  EXPECT_EQ(zqsched::input_state, HS_STOPPED);
  EXPECT_EQ(z("<i open 1 0"), "OK");
  EXPECT_EQ(zqsched::input_state, HS_OPENED);
  EXPECT_EQ(z("<o error 2 open"), "OK");
  EXPECT_EQ(zqsched::run_state, HS_STOPPED);
  EXPECT_EQ(zqsched::output_state, HS_STOPPED);
}

// In these commands 1 reads and 2 writes, followed by a name, a type, a byte offset and, for a
// write, the value. Types 1, 2 and 4 are integers of 16, 32 and 64 bits, and 3 is floating point.
// The whole item must lie inside the 64 bytes: type 4 fits at 56 (56 + 8 = 64) but not at 57, and
// type 2 fits at 60 but not at 61. Values too large for their type are refused too, such as 70000
// for type 1.
TEST(UserVariables, ReadAndWrittenInsideTheLocaldataSegmentOnly) {
  InProcessScheduler z;
  ASSERT_TRUE(z.ok());
  // The segment must exist first; without it a variable command answers "Handler not loaded".
  ASSERT_EQ(create_localdata_segment(64), 0);  // as the user code would
  expect_replies(z, {
                        {"e variable 2 gain 2 16 7", "OK gain"},
                        {"e variable 1 gain 2 16", "OK 7"},
                        {"e variable 2 gain 1 16 -5", "OK gain"},
                        {"e variable 1 gain 1 16", "OK -5"},
                        {"e variable 2 big 4 8 -9000000000", "OK big"},
                        {"e variable 1 big 4 8", "OK -9000000000"},
                        {"e variable 2 f 3 0 2.5", "OK f"},
                        {"e variable 1 f 3 0", "OK 2.500000"},
                        {"e variable 2 x 4 56 1", "OK x"},
                        {"e variable 1 x 4 57", "Invalid format"},
                        {"e variable 1 x 2 60", "OK 0"},
                        {"e variable 1 x 2 61", "Invalid format"},
                        {"e variable 1 x 2 4096", "Invalid format"},
                        {"e variable 1 x 2 -4", "Invalid format"},
                        {"e variable 1 x 2 99999999999", "Invalid format"},
                        {"e variable 1 x 5 0", "Invalid format"},
                        {"e variable 1 x 2", "Invalid format"},
                        {"e variable 2 x 2 0", "Invalid format"},
                        {"e variable 2 x 2 0 abc", "Invalid format"},
                        {"e variable 2 x 1 0 70000", "Invalid format"},
                        {"e variable 2 x 2 0 4294967296", "Invalid format"},
                        {"e variable 2 x 4 0 99999999999999999999", "Invalid format"},
                    });
  const auto* bytes = static_cast<const unsigned char*>(localdata);
  int32_t word;
  // Copies the bytes instead of casting the pointer, which avoids any alignment or aliasing
  // trouble. The word holds both writes made at offset 16: 7 as type 2, then -5 as type 1, giving
  // 0xfffb0007.
  std::memcpy(&word, bytes + 16, 4);
  // Type 1 is the 16-bit integer at offset + 2.
  EXPECT_EQ(static_cast<int16_t>(word >> 16), -5);
  // The 16-bit write touched only the upper half, so the 7 written before it is still there.
  EXPECT_EQ(word & 0xffff, 7);
}

// Sets up the ring by hand and counts the lines of each dump. A dump prints one header line and
// then lines of 32 bytes, each marked with "+" and its offset, so the number of lines tells how
// much of the buffer was read.
TEST(BufferDumps, StayInsideTheBufferTheRingNames) {
  InProcessScheduler z;
  ASSERT_TRUE(z.ok());
  char* buffer = event_buffer_address[2];
  for (int i = 0; i < SORT_BUFFER_SIZE; ++i) buffer[i] = static_cast<char>(i);
  event_stream_struct& ev = sort_cntl->event[0];
  // Ring slot 5 is made to name event buffer 2. The different numbers matter: the dump has to go
  // through the slot's address and must not use the slot number as a buffer number.
  sort_cntl->event_buffer_ready[5] = static_cast<sort_addr>(reinterpret_cast<uintptr_t>(buffer));
  // For an event stream this is an index into the ring, whereas an output stream keeps the
  // buffer's address in the field of the same name.
  ev.current_buffer = 5;
  ev.eventstart = sort_cntl->event_buffer_ready[5];
  // Word 200 is byte 800, or 0x320.
  ev.eventptr = ev.eventstart + 4 * 200;
  std::string out = plosk::test::capture_stdout([&] { EXPECT_EQ(z("i block current"), "OK"); });
  EXPECT_NE(out.find("Input stream 1 buffer 5 (event start="), std::string::npos);
  EXPECT_NE(out.find("+0220: "), std::string::npos) << out;  // word 200 - 64 = byte 0x220
  // 64 words before the read position and 64 after it make 512 bytes, which is 16 lines.
  EXPECT_EQ(std::count(out.begin(), out.end(), '+'), 16);
  out = plosk::test::capture_stdout([&] { EXPECT_EQ(z("i block 130"), "OK"); });
  // 130 bytes need five lines of 32, since a started line is printed whole.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1 + 5);
  out = plosk::test::capture_stdout([&] { EXPECT_EQ(z("i block 5"), "OK"); });
  // A request for 5 bytes still prints four lines, so small requests are raised to a minimum.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1 + 4);
  // A read position far past the buffer is shown up to the buffer's end.
  ev.eventptr = ev.eventstart + 0x7fff0000;
  out = plosk::test::capture_stdout([&] { EXPECT_EQ(z("i block current"), "OK"); });
  // Only the header is left, because no part of the window around such a position lies inside the
  // buffer.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  // Eight bytes before the end, at 0x103f8. The window starts 256 bytes earlier at 0x102f8, and
  // its eighth line is at 0x103d8; a line at 0x103f8 would run past 0x10400, so it is dropped.
  ev.eventptr = ev.eventstart + (SORT_BUFFER_SIZE - 8);
  out = plosk::test::capture_stdout([&] { EXPECT_EQ(z("i block current"), "OK"); });
  EXPECT_NE(out.find("+103d8: "), std::string::npos) << out;  // the last whole line
  EXPECT_EQ(out.find("+103f8: "), std::string::npos) << out;
  // A ring index or an address that names no event buffer is refused.
  ev.current_buffer = 99;
  EXPECT_EQ(z("i block all"), "Input stream 1: no event buffer in use");
  // Back to a valid slot, so that the next refusal can come only from the address.
  ev.current_buffer = 5;
  // Still points inside the buffer, but an address counts only if it is exactly the start of one.
  sort_cntl->event_buffer_ready[5] += 16;
  EXPECT_EQ(z("i block all"), "Input stream 1: no event buffer in use");
  // Any output buffer will do, as the address is looked up among all of them; stream 3 is index 2.
  sort_cntl->output[2].current_buffer = static_cast<sort_addr>(reinterpret_cast<uintptr_t>(output_buffer_address[9]));
  out = plosk::test::capture_stdout([&] { EXPECT_EQ(z("o block 3 all"), "OK"); });
  // "all" gives 65504 / 32 = 2047 lines after the header, which is less than the full buffer size.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1 + 65504 / 32);
  sort_cntl->output[2].current_buffer = 0x7ffffff0;
  EXPECT_EQ(z("o block 3 all"), "Output stream 3: no output buffer in use");
}

}  // namespace
